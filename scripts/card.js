  // Computer-access card. This text continues the native bridge's function
  // (bridge.js) and ends it: it starts the bridge once everything is defined.

  var CARD_TEXT = {
    title: '电脑访问',
    subtitle: '管理 VARN / Tarvo 在这台电脑上的访问权限',
    checking: '正在检查本机连接…',
    connected: '本地能力已连接',
    connectionFailed: '本机连接失败：',
    foldersTitle: '授权文件夹',
    addFolder: '＋ 授权文件夹',
    foldersNote: '只有你明确授权的文件夹可以被读取，随时可以取消授权。',
    wmsTitle: 'WMS 查询工具连接',
    wmsNote: '连接 WMS 查询 V2.0.54，供 Tarvo 查询任务共用。首次使用原软件「连接 Tarvo」的连接码，凭据保存在 Windows 凭据管理器；WMS 重启或断开后需重新连接。',
    wmsPlaceholder: '8 位连接码',
    wmsLabel: 'WMS 连接码',
    wmsConnect: '连接 WMS',
    wmsStatus: '检查连接',
    wmsDisconnect: '断开 WMS',
    wmsConnected: 'WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。',
    wmsDisconnected: 'WMS 已断开',
    appsTitle: '授权软件',
    addApp: '＋ 授权软件',
    appsNote: '选择软件的 .exe 主程序，可仅允许打开，或允许读取窗口并请求操作。',
    appsPermissionNote: '窗口可能包含已打开的文件内容；点击和输入仍需逐次确认。文件夹权限单独管理。',
    toolsTitle: '快捷工具',
    shot: '全屏截图',
    openZorlet: '打开 Zorlet',
    open: '打开',
    revoke: '取消授权',
    scopeControl: '允许打开及窗口读取；操作逐次确认',
    scopeOpen: '仅允许打开',
    foldersFailed: '无法读取文件夹授权：',
    noFolders: '还没有授权本地文件夹。',
    noApps: '当前账号尚未授权软件。',
    loginFirst: '请先登录 VARN，再授权软件',
    loginExpired: '登录已失效，请重新登录',
    noAccount: '无法确认账号',
    close: '关闭'
  };
  var ENTRY_STYLE = 'padding:8px 12px;border:1px solid #45606c;border-radius:8px;color:inherit;' +
    'background:transparent;white-space:nowrap';
  var DIALOG_ID = 'varn-desktop-access-dialog';

  function readAccessToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  // The account the native side keeps application grants and the WMS link under.
  function findAccount() {
    var token = readAccessToken();
    if (!token) return Promise.reject(new Error(CARD_TEXT.loginFirst));
    return window.fetch('/api/auth/me', { headers: { Authorization: 'Bearer ' + token } })
      .then(function (response) {
        if (!response.ok) throw new Error(CARD_TEXT.loginExpired);
        return response.json();
      })
      .then(function (body) {
        var id = body && body.user ? body.user.id : undefined;
        if (id === undefined || id === null || id === '') throw new Error(CARD_TEXT.noAccount);
        return String(id);
      });
  }

  function permissionsChanged() {
    window.dispatchEvent(new Event('tarvo-permissions-changed'));
  }

  function showAlert(e) {
    window.alert(errorText(e));
  }

  function button(attrs, text) {
    var b = el('button', attrs, text);
    b.type = 'button';
    return b;
  }

  function sectionHeading(title, action) {
    var heading = el('div', { class: 'varn-desktop-section-heading' });
    heading.append(el('h3', null, title));
    if (action) heading.append(action);
    return heading;
  }

  function listLine(list, text) {
    list.replaceChildren(el('small', null, text));
  }

  function refreshFolders(list) {
    list.replaceChildren();
    invoke('list_grants').then(function (paths) {
      list.replaceChildren();
      if (!Array.isArray(paths) || paths.length === 0) {
        listLine(list, CARD_TEXT.noFolders);
        return;
      }
      paths.forEach(function (path) {
        var row = el('div', { class: 'varn-desktop-folder' });
        var open = button(null, CARD_TEXT.open);
        var revoke = button(null, CARD_TEXT.revoke);
        open.addEventListener('click', function () {
          invoke('open_local_file', { path: path }).catch(showAlert);
        });
        revoke.addEventListener('click', function () {
          invoke('revoke_folder', { path: path }).then(function () {
            refreshFolders(list);
          }, noop);
        });
        row.append(el('code', null, path), open, revoke);
        list.append(row);
      });
    }, function (e) {
      listLine(list, CARD_TEXT.foldersFailed + errorText(e));
    });
  }

  function refreshApplications(list) {
    list.replaceChildren();
    var owner;
    findAccount().then(function (id) {
      owner = id;
      return invoke('list_app_grants', { owner: owner });
    }).then(function (grants) {
      list.replaceChildren();
      if (!Array.isArray(grants) || grants.length === 0) {
        listLine(list, CARD_TEXT.noApps);
        return;
      }
      var rows = grants.map(function (grant) {
        var row = el('div', { class: 'varn-desktop-folder varn-desktop-application' });
        var info = el('div', { class: 'varn-desktop-grant-info' });
        var path = el('code', null, grant.path);
        path.title = String(grant.path);
        info.append(el('strong', null, grant.name), path,
          el('small', null, grant.control === true ? CARD_TEXT.scopeControl : CARD_TEXT.scopeOpen));
        var revoke = button(null, CARD_TEXT.revoke);
        revoke.addEventListener('click', function () {
          invoke('revoke_application', { owner: owner, id: grant.id }).then(function () {
            permissionsChanged();
            refreshApplications(list);
          }, showAlert);
        });
        row.append(info, revoke);
        return row;
      });
      list.replaceChildren.apply(list, rows);
    }).catch(function (e) {
      listLine(list, errorText(e));
    });
  }

  function buildCard() {
    var card = el('section', { class: 'card settings-card varn-desktop-settings-card' });

    var heading = el('div', { class: 'varn-desktop-access-heading' });
    var status = el('div', { class: 'varn-desktop-status', 'data-state': 'pending' });
    var connection = el('span', { 'data-desktop-connection': '' }, CARD_TEXT.checking);
    status.append(el('span', { class: 'varn-desktop-dot' }), connection);
    heading.append(el('h2', null, CARD_TEXT.title), el('p', { class: 'settings-note' }, CARD_TEXT.subtitle), status);

    var body = el('div', { class: 'varn-desktop-access-body' });
    var folders = el('section', { class: 'varn-desktop-access-section' });
    var addFolder = button({ 'data-desktop-add-folder': '' }, CARD_TEXT.addFolder);
    var folderList = el('div', { class: 'varn-desktop-folder-list' });
    folders.append(sectionHeading(CARD_TEXT.foldersTitle, addFolder),
      el('p', { class: 'settings-note' }, CARD_TEXT.foldersNote), folderList);
    body.append(folders);
    card.append(heading, body);

    invoke('agent_device_info').then(function () {
      connection.textContent = CARD_TEXT.connected;
      status.setAttribute('data-state', 'connected');
    }, function (e) {
      connection.textContent = CARD_TEXT.connectionFailed + errorText(e);
      status.setAttribute('data-state', 'error');
    });

    var wms = el('section', { class: 'varn-desktop-access-section' });
    var code = el('input', {
      'data-wms-code': '', inputmode: 'numeric', maxlength: '8',
      placeholder: CARD_TEXT.wmsPlaceholder, 'aria-label': CARD_TEXT.wmsLabel
    });
    var connect = button({ 'data-wms-connect': '' }, CARD_TEXT.wmsConnect);
    var check = button({ 'data-wms-status': '' }, CARD_TEXT.wmsStatus);
    var disconnect = button({ 'data-wms-disconnect': '' }, CARD_TEXT.wmsDisconnect);
    var outcome = el('p', { 'data-wms-note': '', role: 'status' });
    wms.append(el('h3', null, CARD_TEXT.wmsTitle), el('p', null, CARD_TEXT.wmsNote), code, connect, check,
      disconnect, outcome);

    var apps = el('section', { class: 'varn-desktop-access-section' });
    var addApp = button({ 'data-desktop-add-app': '' }, CARD_TEXT.addApp);
    var appList = el('div', { class: 'varn-desktop-app-list' });
    apps.append(sectionHeading(CARD_TEXT.appsTitle, addApp),
      el('p', { class: 'settings-note' }, CARD_TEXT.appsNote),
      el('p', { class: 'varn-desktop-permission-note' }, CARD_TEXT.appsPermissionNote), appList);

    var tools = el('section', { class: 'varn-desktop-access-section' });
    var actions = el('div', { class: 'varn-desktop-actions' });
    var shot = button({ 'data-desktop-shot': '' }, CARD_TEXT.shot);
    var zorlet = button({ 'data-desktop-zorlet': '' }, CARD_TEXT.openZorlet);
    actions.append(shot, zorlet);
    tools.append(sectionHeading(CARD_TEXT.toolsTitle), actions);

    body.append(wms, apps, tools);

    addFolder.addEventListener('click', function () {
      invoke('choose_folder').then(function (list) {
        if (list !== null && list !== undefined) refreshFolders(folderList);
      }, showAlert);
    });
    addApp.addEventListener('click', function () {
      findAccount().then(function (owner) {
        return invoke('choose_application', { owner: owner });
      }).then(function () {
        permissionsChanged();
        refreshApplications(appList);
      }, showAlert);
    });
    [[connect, 'connect'], [check, 'status'], [disconnect, 'disconnect']].forEach(function (pair) {
      pair[0].addEventListener('click', function () {
        var operation = pair[1];
        var value = operation === 'connect' ? code.value.trim() : null;
        findAccount().then(function (owner) {
          return invoke('wms_connection', { owner: owner, operation: operation, code: value });
        }).then(function (reply) {
          code.value = '';
          outcome.textContent = reply && reply.connected === true ? CARD_TEXT.wmsConnected : CARD_TEXT.wmsDisconnected;
        }, function (e) {
          outcome.textContent = errorText(e);
        });
      });
    });
    // Enter in the code field connects, as a click on 连接 WMS does (not
    // while an input method is still composing the text).
    code.addEventListener('keydown', function (event) {
      if (event.key !== 'Enter' || event.isComposing || event.repeat) return;
      event.preventDefault();
      connect.click();
    });
    shot.addEventListener('click', function () {
      capture().then(function (image) {
        return invoke('preview_screenshot', { dataUrl: image });
      }).catch(function (e) {
        if (e && e.message === CAPTURE_CANCELLED) return;
        showAlert(e);
      });
    });
    zorlet.addEventListener('click', function () {
      invoke('show_zorlet').catch(noop);
    });

    refreshApplications(appList);
    refreshFolders(folderList);
    return card;
  }

  // The card is a question of the program's, and comes in front as the
  // others do: while it is open in "main", Zorlet (which stays above every
  // window) steps aside, and it comes back when the card closes. "main"
  // tells Zorlet's page, which knows whether it is shown.
  var ACCESS_CARD_EVENT = 'varn-access-card';
  var cardMovedZorlet = false;

  function tellZorletOfCard(open) {
    emitTo('zorlet', ACCESS_CARD_EVENT, { open: open }).catch(noop);
  }

  // In Zorlet's page: the card opened or closed in "main".
  function followAccessCard(event) {
    var open = !!(event && event.payload && event.payload.open === true);
    if (open && document.visibilityState === 'visible') {
      cardMovedZorlet = true;
      invoke('hide_zorlet').then(function () {
        return invoke('show_main');
      }).catch(noop);
    } else if (!open && cardMovedZorlet) {
      cardMovedZorlet = false;
      invoke('show_zorlet').catch(noop);
    }
  }

  function openAccessDialog() {
    if (document.getElementById(DIALOG_ID)) return;
    var previous = document.activeElement;
    var dialog = el('dialog', { id: DIALOG_ID, 'aria-label': CARD_TEXT.title });
    var close = button({ class: 'varn-desktop-access-close' }, CARD_TEXT.close);
    close.addEventListener('click', function () {
      dialog.close();
    });
    // A page that goes away with the card open closes it all the same.
    var leaving = function () {
      tellZorletOfCard(false);
    };
    dialog.addEventListener('close', function () {
      window.removeEventListener('pagehide', leaving);
      dialog.remove();
      tellZorletOfCard(false);
      if (previous && typeof previous.focus === 'function' && previous.isConnected) previous.focus();
    });
    dialog.append(close, buildCard());
    document.body.append(dialog);
    dialog.showModal();
    close.focus();
    window.addEventListener('pagehide', leaving);
    tellZorletOfCard(true);
  }

  function onEntryClick() {
    if (location.pathname.indexOf('/zorlet/') === 0) {
      invoke('show_main').then(function () {
        return emitTo('main', 'varn-open-computer-access');
      }).catch(showAlert);
      return;
    }
    openAccessDialog();
  }

  // The chat panel asked for the card: the same as a click on the entry
  // button, also on a page that has no top bar to hold one.
  function openAccessFromChat() {
    var entry = document.querySelector('[data-desktop-access]');
    if (entry) entry.click();
    else openAccessDialog();
  }

  function mountAccessEntryPoints() {
    var bar = document.querySelector('.app-topbar') || document.querySelector('header');
    if (bar && !bar.querySelector('[data-desktop-access]')) {
      var entry = button({ 'data-desktop-access': '1', style: ENTRY_STYLE }, CARD_TEXT.title);
      entry.addEventListener('click', onEntryClick);
      bar.append(entry);
    }
    var grid = document.querySelector('[data-app-view="settings"] .settings-grid');
    if (grid && !grid.querySelector('.varn-desktop-settings-card')) grid.prepend(buildCard());
  }

  start();
})();
