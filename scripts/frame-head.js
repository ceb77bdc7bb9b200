(function () {
  'use strict';
  if (window.top !== window || location.origin !== "@VARN_SERVICE_ORIGIN@") return;
  window.__VARN_DESKTOP__ = true;
  function mount() {
    if (window.__VARN_DESKTOP_BRIDGE_BOUND__) return;
    window.__VARN_DESKTOP_BRIDGE_BOUND__ = true;
    var style = document.createElement('style');
    style.textContent = 