// Zorlet screenshot binding: a desktop screenshot from the chat panel lands in
// the conversation that was open when it started, as a pending attachment of
// the composer; nothing is sent. Joined into the frame (frame-head.js), whose
// callShell is the road to the desktop.
(function () {
  'use strict';
  if (window.__VARN_DESKTOP_ZORLET_CAPTURE_BOUND__) return;
  window.__VARN_DESKTOP_ZORLET_CAPTURE_BOUND__ = true;

  var CAPTURE_TIMEOUT_MS = 120000;
  var SHORTCUT_KEY = 'varn_zorlet_screenshot_shortcut_v1';
  var COMPOSER = '.varn-private-compose-v574, .varn-group-compose-v576';
  var TEXT = {
    invokeMissing: 'VOZE Rizuzav 本地截图桥未加载。',
    listenMissing: 'VOZE Rizuzav 事件桥未加载。',
    timeout: '截图等待超时，请重试。',
    badImage: '截图数据无效。',
    buttonTitle: '桌面截图（全局 Alt+Q）：复制到剪贴板；当前有聊天时自动加入对话，不自动发送',
    filePrefix: '截图-'
  };
  var busy = false;

  function noop() {}

  function errorText(e) {
    if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function invoke(command, args) {
    return callShell('invoke', TEXT.invokeMissing, [command, args]);
  }

  function listen(event, handler) {
    return callShell('listen', TEXT.listenMissing, [event, handler]);
  }

  function readShortcut() {
    var fallback = { code: 'KeyQ', alt: true, ctrl: false, shift: false, meta: false };
    try {
      var raw = localStorage.getItem(SHORTCUT_KEY);
      if (!raw) return fallback;
      var record = JSON.parse(raw);
      if (!record || typeof record !== 'object' || !record.code) return fallback;
      return record;
    } catch (e) {
      return fallback;
    }
  }

  function isDefaultShortcut(s) {
    return s.code === 'KeyQ' && s.alt === true && !s.ctrl && !s.shift && !s.meta;
  }

  async function attach(composer, image) {
    if (!composer || !composer.isConnected) return;
    var input = composer.querySelector('input[type="file"]');
    if (!input) return;
    var match = /^data:image\/png;base64,([\s\S]+)$/i.exec(typeof image === 'string' ? image : '');
    if (!match) throw new Error(TEXT.badImage);
    var binary = atob(match[1]);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    var file = new File([bytes], TEXT.filePrefix + Date.now() + '.png', { type: 'image/png' });
    var transfer = new DataTransfer();
    transfer.items.add(file);
    input.files = transfer.files;
    var change = new Event('change', { bubbles: true });
    if (typeof input.onchange === 'function') await input.onchange.call(input, change);
    else input.dispatchEvent(change);
  }

  // Never rejects: every failure is shown here and ends the capture.
  async function captureToChat() {
    if (busy) return;
    var composer = document.querySelector(COMPOSER);
    busy = true;
    var timer = null;
    var unlisteners = [];
    var ended = false;
    function drop(unlisten) {
      try {
        Promise.resolve(unlisten()).catch(noop);
      } catch (e) {
        // a listener that will not go is harmless once the capture has ended
      }
    }
    try {
      var outcome = await new Promise(function (resolve, reject) {
        function keep(unlisten) {
          if (typeof unlisten !== 'function') return;
          if (ended) drop(unlisten);
          else unlisteners.push(unlisten);
        }
        var listening = [
          listen('varn-capture-complete', function (event) {
            resolve({ image: event ? event.payload : undefined });
          }).then(keep),
          listen('varn-capture-cancelled', function () {
            resolve(null);
          }).then(keep)
        ];
        timer = setTimeout(function () {
          reject(new Error(TEXT.timeout));
        }, CAPTURE_TIMEOUT_MS);
        Promise.all(listening).then(function () {
          return invoke('start_capture_overlay');
        }).catch(reject);
      });
      ended = true;
      clearTimeout(timer);
      if (outcome) await attach(composer, outcome.image);
    } catch (e) {
      console.error('[VOZE Rizuzav native capture]', e);
      window.alert(errorText(e));
    } finally {
      ended = true;
      clearTimeout(timer);
      unlisteners.splice(0).forEach(drop);
      busy = false;
    }
  }

  function markButtons() {
    document.querySelectorAll('[data-zorlet-shot]').forEach(function (b) {
      if (b.dataset.desktopNativeCapture !== '1') b.dataset.desktopNativeCapture = '1';
      if (b.title !== TEXT.buttonTitle) b.title = TEXT.buttonTitle;
    });
  }

  window.__VARN_DESKTOP_CAPTURE_TO_CHAT__ = captureToChat;

  listen('varn-global-capture-request', function () {
    captureToChat();
  }).catch(function (e) {
    console.error('[VOZE Rizuzav global capture binding]', e);
  });

  document.addEventListener('click', function (event) {
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    if (!target || typeof target.closest !== 'function') return;
    if (!target.closest('[data-zorlet-shot], [data-capture]')) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    captureToChat();
  }, true);

  document.addEventListener('keydown', function (event) {
    var target = event.target;
    if (target && typeof target.matches === 'function' && target.matches('[data-shortcut-input]')) return;
    var s = readShortcut();
    if (isDefaultShortcut(s)) return;
    if (event.code !== s.code || event.altKey !== (s.alt === true) || event.ctrlKey !== (s.ctrl === true) ||
        event.shiftKey !== (s.shift === true) || event.metaKey !== (s.meta === true) ||
        event.repeat || event.isComposing) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    captureToChat();
  }, true);

  markButtons();
  new MutationObserver(markButtons).observe(document.documentElement, { childList: true, subtree: true });
})();
