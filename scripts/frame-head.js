(function () {
  'use strict';
  if (window.top !== window || location.origin !== "@VARN_SERVICE_ORIGIN@") return;
  window.__VARN_DESKTOP__ = true;
  // The one road from the scripts below to the desktop: the page interface's
  // `method` called with `args`, as a promise; rejected with `missing` when
  // the interface (or the method) is not there, and with what the call threw
  // when it throws, so a caller handles every failure in one place.
  function callShell(method, missing, args) {
    var s = window.__WEBSHELL__;
    if (!s || typeof s[method] !== 'function') return Promise.reject(new Error(missing));
    try {
      return Promise.resolve(s[method].apply(s, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function mount() {
    if (window.__VARN_DESKTOP_BRIDGE_BOUND__) return;
    window.__VARN_DESKTOP_BRIDGE_BOUND__ = true;
    var style = document.createElement('style');
    style.textContent = 