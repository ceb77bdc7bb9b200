// Native bridge: the desktop's common layer in every service page of "main"
// and "zorlet". The computer-access card (card.js) is joined right after this
// text at build time and closes this function, so the two share one scope:
// the card uses invoke, listen, the capture function and the mounting below.
// The frame around it all (frame-head.js) holds callShell, the road to the
// desktop that these scripts share.
(function () {
  'use strict';

  var CAPTURE_TIMEOUT_MS = 120000;
  var CAPTURE_CANCELLED = 'VARN_CAPTURE_CANCELLED';
  var TEXT = {
    bridgeMissing: 'VOZE Rizuzav native bridge is unavailable.',
    eventsMissing: 'VOZE Rizuzav event bridge is unavailable.',
    captureTimeout: '截图等待超时，请重试。',
    loginButton: '使用 Google 登录',
    loginNote: '将打开系统浏览器完成 VARN / Google 身份验证，再返回桌面程序。',
    loginWaiting: '请在系统浏览器完成登录…',
    loginNoToken: '登录完成，但没有收到 VARN Session。'
  };
  var TOKEN_KEY = 'qox_access_token';
  var REFRESH_KEY = 'qox_refresh_token';
  var PERSISTENCE_KEY = 'varn_auth_persistence';
  var NAV_SELECTOR = '[data-open-zorlet], #varn-chat-nav-v563, #varn-chat-nav-v562, ' +
    'a[href="/zorlet/index.html"], a[href="/app"]';

  function noop() {}

  // Command failures arrive as plain message texts, other failures as Errors.
  function errorText(e) {
    if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function invoke(command, args) {
    return callShell('invoke', TEXT.bridgeMissing, [command, args]);
  }

  function listen(event, handler) {
    return callShell('listen', TEXT.eventsMissing, [event, handler]);
  }

  function emitTo(label, event, payload) {
    return callShell('emitTo', TEXT.eventsMissing, [label, event, payload]);
  }

  function isWebAddress(url) {
    return url.protocol === 'http:' || url.protocol === 'https:';
  }

  function resolveAddress(text) {
    try {
      return new URL(text, location.href);
    } catch (e) {
      return null;
    }
  }

  // Builds an element whose texts are set as text, never parsed as markup.
  function el(tag, attrs, text) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (name) {
        node.setAttribute(name, attrs[name]);
      });
    }
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  // One capture of the overlay. Both listeners are in place before the
  // overlay starts, so a quick answer cannot slip past them.
  function capture() {
    return new Promise(function (resolve, reject) {
      var settled = false;
      var timer = null;
      var unlisteners = [];

      function drop(unlisten) {
        try {
          Promise.resolve(unlisten()).catch(noop);
        } catch (e) {
          // removal errors do not matter once the capture has ended
        }
      }
      function keep(unlisten) {
        if (typeof unlisten !== 'function') return;
        if (settled) drop(unlisten);
        else unlisteners.push(unlisten);
      }
      function finish(settle, value) {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        unlisteners.splice(0).forEach(drop);
        settle(value);
      }

      var listening = [
        listen('varn-capture-complete', function (event) {
          finish(resolve, event ? event.payload : undefined);
        }).then(keep),
        listen('varn-capture-cancelled', function () {
          finish(reject, new Error(CAPTURE_CANCELLED));
        }).then(keep)
      ];
      timer = setTimeout(function () {
        finish(reject, new Error(TEXT.captureTimeout));
      }, CAPTURE_TIMEOUT_MS);
      Promise.all(listening).then(function () {
        if (settled) return undefined;
        return invoke('start_capture_overlay');
      }).catch(function (e) {
        finish(reject, e);
      });
    });
  }

  function openReplacement(pageOpen) {
    return function open(url, target, features) {
      var resolved = resolveAddress(url === undefined ? '' : String(url));
      if (resolved && isWebAddress(resolved)) {
        invoke('open_external', { url: resolved.href }).catch(noop);
        return null;
      }
      return pageOpen ? pageOpen.apply(window, arguments) : null;
    };
  }

  function routeClick(event) {
    var target = event.target;
    if (target && target.nodeType !== 1) target = target.parentElement;
    if (!target || typeof target.closest !== 'function') return;
    var nav = target.closest(NAV_SELECTOR);
    if (nav) {
      event.preventDefault();
      event.stopImmediatePropagation();
      invoke(nav.getAttribute('href') === '/app' ? 'show_main' : 'show_zorlet').catch(noop);
      return;
    }
    var link = target.closest('a[href]');
    if (!link) return;
    var url = resolveAddress(link.getAttribute('href'));
    if (!url || !isWebAddress(url) || url.origin === location.origin) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    invoke('open_external', { url: url.href }).catch(noop);
  }

  function clearStoredLogin() {
    [sessionStorage, localStorage].forEach(function (storage) {
      [TOKEN_KEY, REFRESH_KEY, PERSISTENCE_KEY].forEach(function (key) {
        storage.removeItem(key);
      });
    });
  }

  function desktopLogin(button) {
    var oldText = button.textContent;
    button.disabled = true;
    button.textContent = TEXT.loginWaiting;
    return invoke('browser_login').then(function (reply) {
      var token = reply && reply.token;
      if (token === undefined || token === null || token === '') throw new Error(TEXT.loginNoToken);
      var remember = document.getElementById('auth-remember-device');
      var persist = !!(remember && remember.checked);
      clearStoredLogin();
      var storage = persist ? localStorage : sessionStorage;
      storage.setItem(TOKEN_KEY, String(token));
      if (reply.refreshToken !== undefined && reply.refreshToken !== null && reply.refreshToken !== '') {
        storage.setItem(REFRESH_KEY, String(reply.refreshToken));
      }
      storage.setItem(PERSISTENCE_KEY, persist ? 'persistent' : 'session');
      location.reload();
    }).catch(function (e) {
      var box = document.getElementById('auth-message');
      if (box) {
        box.hidden = false;
        box.textContent = errorText(e);
      } else {
        window.alert(errorText(e));
      }
    }).then(function () {
      button.disabled = false;
      button.textContent = oldText;
    });
  }

  function mountLoginButton() {
    var container = document.getElementById('google-login-container');
    if (!container || container.querySelector('.varn-desktop-google-btn')) return;
    container.replaceChildren();
    container.hidden = false;
    var button = el('button', { type: 'button', class: 'varn-desktop-google-btn' }, TEXT.loginButton);
    button.addEventListener('click', function (event) {
      event.preventDefault();
      event.stopPropagation();
      desktopLogin(button);
    });
    container.append(button, el('div', { class: 'varn-desktop-login-note' }, TEXT.loginNote));
    var or = document.getElementById('auth-or');
    if (or) or.hidden = false;
  }

  function mountAll() {
    mountLoginButton();
    mountAccessEntryPoints();
  }

  function start() {
    window.__VARN_DESKTOP__ = true;
    var pageOpen = typeof window.open === 'function' ? window.open.bind(window) : null;

    if (location.pathname === '/' || location.pathname === '/index.html') {
      try {
        history.replaceState({}, '', '/app');
      } catch (e) {
        // the address bar keeps the old address; nothing else depends on it
      }
    }

    try {
      if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
        navigator.serviceWorker.getRegistrations().then(function (registrations) {
          registrations.forEach(function (registration) {
            try {
              Promise.resolve(registration.unregister()).catch(noop);
            } catch (e) {
              // a worker that will not go stays; the desktop does not need it gone
            }
          });
        }).catch(noop);
      }
    } catch (e) {
      // no service-worker support in this document
    }

    window.__VARN_DESKTOP_CAPTURE__ = capture;
    window.open = openReplacement(pageOpen);
    document.addEventListener('click', routeClick, true);

    if (location.pathname.indexOf('/zorlet/') !== 0) {
      listen('varn-open-computer-access', function () {
        openAccessFromChat();
      }).catch(noop);
    } else {
      listen(ACCESS_CARD_EVENT, followAccessCard).catch(noop);
    }

    mountAll();
    new MutationObserver(mountAll).observe(document.documentElement, {
      childList: true,
      subtree: true,
      attributes: true,
      attributeFilter: ['hidden', 'class']
    });
  }
