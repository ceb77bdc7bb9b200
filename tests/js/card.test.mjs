// The computer-access card in Chromium: entry points, the dialog, the
// sections and every list and button against a fake of the native commands.
import assert from 'node:assert/strict';
import { after, before, describe, it, launch, openPage, PNG_1x1, startService, waitFor } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const workspace = `<!doctype html><html><head><meta charset="utf-8"></head><body>
  <div class="app-topbar"><span>VARN</span></div>
  <input id="search">
  <div data-app-view="settings"><div class="settings-grid"><section class="card" id="other">other</section></div></div>
</body></html>`;
const chat = '<!doctype html><html><head><meta charset="utf-8"></head><body><header>Zorlet</header></body></html>';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const FOLDERS = ['/home/u/docs', '/home/u/' + HOSTILE];
const GRANTS = [
  { control: true, id: 'a1', name: 'Calc' + HOSTILE, path: '/usr/bin/calc', sha256: 'x' },
  { control: false, id: 'a2', name: 'Edit', path: '/opt/' + HOSTILE, sha256: 'y' },
];

// `native` overrides single commands: a value, or a function of the args.
async function card(options = {}, body) {
  const defaults = { agent_device_info: { deviceId: 'd' }, list_grants: FOLDERS, list_app_grants: GRANTS,
    wms_connection: { connected: true, software: 'WMS', status: 'ok' } };
  const overrides = options.native || {};
  const svc = await startService({ pages: { '/app': workspace, '/zorlet/index.html': chat }, me: options.me });
  const token = options.token === undefined ? 'tok' : options.token;
  const t = await openPage(browser, svc, {
    window: options.window || 'main',
    path: options.path || '/app',
    before: token ? `sessionStorage.setItem('qox_access_token', ${JSON.stringify(token)});` : undefined,
    invoke: async (cmd, args) => {
      const v = cmd in overrides ? overrides[cmd] : defaults[cmd];
      if (typeof v === 'function') return v(args);
      return v === undefined ? null : v;
    },
  });
  t.svc = svc;
  // The card asks for the folders without arguments; the worker of the same
  // window asks with an empty object when it registers.
  t.cardFolders = () => t.commands('list_grants').filter((c) => c.args === null).length;
  t.settings = () => t.page.locator('[data-app-view="settings"] .varn-desktop-settings-card');
  t.snapshot = (root) => t.page.evaluate((root) => {
    const c = document.querySelector(root);
    const rows = (sel) => [...c.querySelectorAll(sel + ' > *')].map((r) => r.tagName === 'SMALL' ? 'small:' + r.textContent
      : [...r.querySelectorAll('code, strong, small, button')].map((e) => e.tagName.toLowerCase() + ':' + e.textContent).join(' | '));
    return {
      state: c.querySelector('.varn-desktop-status').dataset.state,
      connection: c.querySelector('[data-desktop-connection]').textContent,
      folders: rows('.varn-desktop-folder-list'),
      apps: rows('.varn-desktop-app-list'),
      wms: c.querySelector('[data-wms-note]').textContent,
      code: c.querySelector('[data-wms-code]').value,
      injected: document.querySelectorAll('.varn-desktop-settings-card img').length + (window.__pwned ? 1 : 0),
    };
  }, root);
  try {
    await t.page.waitForFunction(() => window.__VARN_DESKTOP_BRIDGE_BOUND__ === true);
    await body(t);
  } finally {
    await t.close();
    await svc.close();
  }
}

const SETTINGS = '[data-app-view="settings"] .varn-desktop-settings-card';
const settled = (t, root = SETTINGS) => waitFor(async () => {
  const s = await t.snapshot(root);
  return s.folders.length > 0 && s.apps.length > 0 && s.state !== 'pending' && s;
}, 'card filled');

describe('entry points', () => {
  it('mounts one entry button and one settings card, again once after a redraw', async () => {
    await card({}, async (t) => {
      const count = () => t.page.evaluate(() => ({
        entries: document.querySelectorAll('[data-desktop-access]').length,
        cards: document.querySelectorAll('.varn-desktop-settings-card').length,
        first: document.querySelector('.settings-grid').firstElementChild.className,
        styles: document.querySelectorAll('style').length,
      }));
      assert.deepEqual(await count(), { entries: 1, cards: 1, first: 'card settings-card varn-desktop-settings-card', styles: 1 });
      const entry = await t.page.evaluate(() => {
        const b = document.querySelector('.app-topbar [data-desktop-access]');
        return [b.type, b.dataset.desktopAccess, b.textContent, b.getAttribute('style')];
      });
      assert.deepEqual(entry, ['button', '1', '电脑访问',
        'padding:8px 12px;border:1px solid #45606c;border-radius:8px;color:inherit;background:transparent;white-space:nowrap']);
      await t.page.evaluate(() => {
        document.querySelector('.settings-grid').innerHTML = '<section class="card">redrawn</section>';
        document.querySelector('.app-topbar').className = 'app-topbar redrawn';
      });
      await waitFor(async () => (await count()).cards === 1, 'card again');
      await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.deepEqual(await count(), { entries: 1, cards: 1, first: 'card settings-card varn-desktop-settings-card', styles: 1 });
    });
  });

  it('in the chat panel brings the workspace forward and asks it for the card', async () => {
    await card({ window: 'zorlet', path: '/zorlet/index.html' }, async (t) => {
      await t.page.click('[data-desktop-access]');
      await waitFor(() => t.commands('plugin:event|emit_to').length === 1, 'emit');
      assert.deepEqual(t.calls.filter((c) => ['show_main', 'plugin:event|emit_to'].includes(c.cmd)),
        [{ cmd: 'show_main', args: null }, { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'varn-open-computer-access', payload: null } }]);
      assert.equal(await t.page.locator('dialog').count(), 0);
      assert.equal(t.commands('plugin:event|listen').filter((c) => c.args.event === 'varn-open-computer-access').length, 0);
    });
    await card({ window: 'zorlet', path: '/zorlet/index.html', native: { show_main: () => { throw '找不到 VARN 主窗口'; } } }, async (t) => {
      await t.page.click('[data-desktop-access]');
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.alerts, ['找不到 VARN 主窗口']);
      assert.equal(t.commands('plugin:event|emit_to').length, 0);
    });
  });

  it('the workspace opens the dialog when the chat panel asks', async () => {
    await card({}, async (t) => {
      await waitFor(() => t.page.evaluate(() => window.__FAKE__.listeners().includes('varn-open-computer-access')), 'listening');
      await t.page.evaluate(() => window.__FAKE__.fire('varn-open-computer-access', null));
      await t.page.waitForSelector('#varn-desktop-access-dialog[open]');
    });
  });

  // The card comes in front as every question does: the workspace tells
  // Zorlet (which stays above every window) when it opens and closes, and
  // Zorlet, shown, steps aside and brings the workspace forward, then comes
  // back with the card's end.
  it('the open card moves Zorlet aside until it closes', async () => {
    const told = (t) => t.commands('plugin:event|emit_to').filter((c) => c.args.event === 'varn-access-card')
      .map((c) => [c.args.target, c.args.payload]);
    await card({}, async (t) => {
      await t.page.click('[data-desktop-access]');
      await waitFor(() => told(t).length === 1, 'Zorlet told of the card');
      await t.page.keyboard.press('Escape');
      await waitFor(() => told(t).length === 2, 'Zorlet told of the close');
      assert.deepEqual(told(t), [['zorlet', { open: true }], ['zorlet', { open: false }]]);
    });
    await card({ window: 'zorlet', path: '/zorlet/index.html' }, async (t) => {
      const moves = () => t.calls.filter((c) => ['hide_zorlet', 'show_main', 'show_zorlet'].includes(c.cmd)).map((c) => c.cmd);
      await waitFor(() => t.page.evaluate(() => window.__FAKE__.listeners().includes('varn-access-card')), 'listening');
      // A close of a card that moved nothing brings nothing back.
      await t.page.evaluate(() => window.__FAKE__.fire('varn-access-card', { open: false }));
      await t.page.evaluate(() => window.__FAKE__.fire('varn-access-card', { open: true }));
      await waitFor(() => moves().length === 2, 'Zorlet stepping aside');
      await t.page.evaluate(() => window.__FAKE__.fire('varn-access-card', { open: false }));
      await waitFor(() => moves().length === 3, 'Zorlet back');
      assert.deepEqual(moves(), ['hide_zorlet', 'show_main', 'show_zorlet']);
    });
  });
});

describe('dialog', () => {
  it('opens once for two clicks, closes on Escape and gives the focus back', async () => {
    await card({}, async (t) => {
      await t.page.focus('#search');
      await t.page.evaluate(() => {
        const b = document.querySelector('[data-desktop-access]');
        b.click();
        b.click();
      });
      const open = await t.page.evaluate(() => {
        const d = document.getElementById('varn-desktop-access-dialog');
        return { count: document.querySelectorAll('dialog').length, open: d.open, modal: d.matches(':modal'),
          label: d.getAttribute('aria-label'), focus: document.activeElement.className,
          kids: [...d.children].map((c) => c.className) };
      });
      assert.deepEqual(open, { count: 1, open: true, modal: true, label: '电脑访问', focus: 'varn-desktop-access-close',
        kids: ['varn-desktop-access-close', 'card settings-card varn-desktop-settings-card'] });
      await t.page.keyboard.press('Escape');
      await waitFor(() => t.page.evaluate(() => !document.querySelector('dialog')), 'dialog removed');
      assert.equal(await t.page.evaluate(() => document.activeElement.id), 'search');
      // Each opening asks the native side again.
      const before = t.cardFolders();
      await t.page.click('[data-desktop-access]');
      await waitFor(() => t.cardFolders() === before + 1, 'asked again');
      await t.page.click('.varn-desktop-access-close');
      await waitFor(() => t.page.evaluate(() => !document.querySelector('dialog')), 'closed by the button');
    });
  });

  it('holds the sections in order, with their texts and controls', async () => {
    await card({}, async (t) => {
      await t.page.click('[data-desktop-access]');
      const shape = await t.page.evaluate(() => {
        const c = document.querySelector('#varn-desktop-access-dialog .varn-desktop-settings-card');
        const heading = c.querySelector(':scope > .varn-desktop-access-heading');
        const sections = [...c.querySelectorAll(':scope > .varn-desktop-access-body > section.varn-desktop-access-section')];
        return {
          heading: [...heading.children].map((e) => e.tagName + ':' + e.textContent),
          sections: sections.map((s) => [...s.querySelectorAll('h3, p, button, input')].filter((e) => !e.closest('.varn-desktop-folder')).map((e) => e.tagName === 'INPUT'
            ? ['input', e.getAttribute('inputmode'), e.getAttribute('maxlength'), e.placeholder, e.getAttribute('aria-label')].join('/')
            : e.tagName.toLowerCase() + ':' + e.textContent)),
          buttonTypes: [...c.querySelectorAll('button')].every((b) => b.type === 'button'),
        };
      });
      assert.deepEqual(shape.heading.slice(0, 2), ['H2:电脑访问', 'P:管理 VARN / Tarvo 在这台电脑上的访问权限']);
      assert.deepEqual(shape.sections, [
        ['h3:授权文件夹', 'button:＋ 授权文件夹', 'p:只有你明确授权的文件夹可以被读取，随时可以取消授权。'],
        ['h3:WMS 查询工具连接', 'p:连接 WMS 查询 V2.0.54，供 Tarvo 查询任务共用。首次使用原软件「连接 Tarvo」的连接码，凭据保存在 Windows 凭据管理器；WMS 重启或断开后需重新连接。',
          'input/numeric/8/8 位连接码/WMS 连接码', 'button:连接 WMS', 'button:检查连接', 'button:断开 WMS', 'p:'],
        ['h3:授权软件', 'button:＋ 授权软件', 'p:选择软件的 .exe 主程序，可仅允许打开，或允许读取窗口并请求操作。',
          'p:窗口可能包含已打开的文件内容；点击和输入仍需逐次确认。文件夹权限单独管理。'],
        ['h3:快捷工具', 'button:全屏截图', 'button:打开 Zorlet'],
      ]);
      assert.equal(shape.buttonTypes, true);
    });
  });
});

describe('lists', () => {
  it('shows folders and applications as text, markup included', async () => {
    await card({}, async (t) => {
      const s = await settled(t);
      assert.deepEqual(s, {
        state: 'connected', connection: '本地能力已连接',
        folders: ['code:/home/u/docs | button:打开 | button:取消授权', 'code:/home/u/' + HOSTILE + ' | button:打开 | button:取消授权'],
        apps: ['strong:Calc' + HOSTILE + ' | code:/usr/bin/calc | small:允许打开及窗口读取；操作逐次确认 | button:取消授权',
          'strong:Edit | code:/opt/' + HOSTILE + ' | small:仅允许打开 | button:取消授权'],
        wms: '', code: '', injected: 0,
      });
      assert.equal(await t.page.locator(SETTINGS + ' .varn-desktop-application code').nth(1).getAttribute('title'), '/opt/' + HOSTILE);
      // The worker of the workspace window asks too; both under the account.
      assert.ok(t.commands('list_app_grants').every((c) => c.args.owner === 'user-tok'));
      const me = t.svc.requests.filter((r) => r.path === '/api/auth/me');
      assert.ok(me.length >= 1 && me.every((r) => r.token === 'tok'));
    });
  });

  const states = [
    { name: 'empty lists', native: { list_grants: [], list_app_grants: [] }, folders: ['small:还没有授权本地文件夹。'], apps: ['small:当前账号尚未授权软件。'] },
    { name: 'native failures', native: { list_grants: () => { throw '本地文件权限状态不可用'; }, list_app_grants: () => { throw '软件授权文件损坏，请重新授权'; },
      agent_device_info: () => { throw '任务工具只能由主桌面窗口调用'; } },
      folders: ['small:无法读取文件夹授权：本地文件权限状态不可用'], apps: ['small:软件授权文件损坏，请重新授权'], state: 'error', connection: '本机连接失败：任务工具只能由主桌面窗口调用' },
    { name: 'logged out', token: '', apps: ['small:请先登录 VARN，再授权软件'] },
    { name: 'expired login', me: () => ({ status: 401, body: {} }), apps: ['small:登录已失效，请重新登录'] },
    { name: 'account without id', me: () => ({ status: 200, body: { user: { id: '' } } }), apps: ['small:无法确认账号'] },
  ];
  for (const c of states) {
    it(`shows ${c.name}`, async () => {
      await card(c, async (t) => {
        const s = await settled(t);
        if (c.folders) assert.deepEqual(s.folders, c.folders);
        assert.deepEqual(s.apps, c.apps);
        assert.equal(s.state, c.state || 'connected');
        if (c.connection) assert.equal(s.connection, c.connection);
        if (c.token === '') assert.equal(t.commands('list_app_grants').length, 0);
      });
    });
  }

  it('folder buttons: open, revoke, add, cancelled picker', async () => {
    let folders = [...FOLDERS];
    const native = {
      list_grants: () => folders,
      open_local_file: () => { throw 'Windows 未成功打开文件'; },
      revoke_folder: ({ path }) => { folders = folders.filter((f) => f !== path); return null; },
      choose_folder: () => null,
    };
    await card({ native }, async (t) => {
      await settled(t);
      const rows = t.page.locator(SETTINGS + ' .varn-desktop-folder-list > .varn-desktop-folder');
      await rows.nth(1).getByRole('button', { name: '打开' }).click();
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.alerts, ['Windows 未成功打开文件']);
      assert.deepEqual(t.commands('open_local_file').map((c) => c.args), [{ path: FOLDERS[1] }]);

      const asked = t.cardFolders();
      await t.page.click(SETTINGS + ' [data-desktop-add-folder]');
      await waitFor(() => t.commands('choose_folder').length === 1, 'picker');
      await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.equal(t.cardFolders(), asked, 'a cancelled picker refreshed the list');
      assert.equal(t.alerts.length, 1);

      await rows.nth(0).getByRole('button', { name: '取消授权' }).click();
      await waitFor(async () => (await t.snapshot(SETTINGS)).folders.length === 1, 'revoked');
      assert.deepEqual((await t.snapshot(SETTINGS)).folders, ['code:/home/u/' + HOSTILE + ' | button:打开 | button:取消授权']);

      native.choose_folder = () => { folders = [...folders, '/srv/new']; return folders; };
      await t.page.click(SETTINGS + ' [data-desktop-add-folder]');
      await waitFor(async () => (await t.snapshot(SETTINGS)).folders.length === 2, 'added');
    });
  });

  it('a failed folder revocation shows nothing and keeps the row', async () => {
    await card({ native: { revoke_folder: () => { throw '本地文件权限状态不可用'; } } }, async (t) => {
      await settled(t);
      await t.page.locator(SETTINGS + ' .varn-desktop-folder-list > .varn-desktop-folder').nth(0).getByRole('button', { name: '取消授权' }).click();
      await waitFor(() => t.commands('revoke_folder').length === 1, 'revoke');
      await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.deepEqual(t.alerts, []);
      assert.equal((await t.snapshot(SETTINGS)).folders.length, 2);
    });
  });

  it('application buttons: grant and revoke tell the worker, failures alert', async () => {
    let grants = [...GRANTS];
    const native = {
      list_app_grants: () => grants,
      choose_application: () => { grants = [...grants, { control: false, id: 'a3', name: 'New', path: '/bin/new' }]; return grants.at(-1); },
      revoke_application: ({ id }) => { grants = grants.filter((g) => g.id !== id); return null; },
    };
    await card({ native }, async (t) => {
      await settled(t);
      await t.page.evaluate(() => { window.__changes = 0; window.addEventListener('tarvo-permissions-changed', () => window.__changes++); });
      await t.page.click(SETTINGS + ' [data-desktop-add-app]');
      await waitFor(async () => (await t.snapshot(SETTINGS)).apps.length === 3, 'granted');
      assert.deepEqual(t.commands('choose_application').map((c) => c.args), [{ owner: 'user-tok' }]);
      await t.page.locator(SETTINGS + ' .varn-desktop-application').nth(0).getByRole('button', { name: '取消授权' }).click();
      await waitFor(async () => (await t.snapshot(SETTINGS)).apps.length === 2, 'revoked');
      assert.deepEqual(t.commands('revoke_application').map((c) => c.args), [{ owner: 'user-tok', id: 'a1' }]);
      assert.equal(await t.page.evaluate(() => window.__changes), 2);

      native.choose_application = () => { throw '软件授权不可用'; };
      native.revoke_application = () => { throw '窗口观察不可用'; };
      await t.page.click(SETTINGS + ' [data-desktop-add-app]');
      // One alert at a time: a click made while the first one is up can be
      // lost with it.
      await waitFor(() => t.alerts.length === 1, 'the grant failure alert');
      await t.page.locator(SETTINGS + ' .varn-desktop-application').nth(0).getByRole('button', { name: '取消授权' }).click();
      await waitFor(() => t.alerts.length === 2, 'alerts');
      assert.deepEqual(t.alerts.sort(), ['窗口观察不可用', '软件授权不可用'].sort());
      assert.equal(await t.page.evaluate(() => window.__changes), 2);
    });
  });

  it('granting an application while logged out alerts and asks nothing', async () => {
    await card({ token: '' }, async (t) => {
      await settled(t);
      await t.page.click(SETTINGS + ' [data-desktop-add-app]');
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.alerts, ['请先登录 VARN，再授权软件']);
      assert.equal(t.commands('choose_application').length, 0);
    });
  });
});

describe('WMS link', () => {
  it('sends the trimmed code for connect and null otherwise, and shows the outcome', async () => {
    const replies = [{ connected: true }, { connected: false }, '请输入 WMS 本地连接窗口的 8 位连接码', { connected: false }];
    await card({ native: { wms_connection: () => { const r = replies.shift(); if (typeof r === 'string') throw r; return r; } } }, async (t) => {
      await settled(t);
      const steps = [
        { code: ' 1234 5678\t', button: '[data-wms-connect]', args: { operation: 'connect', code: '1234 5678' }, note: 'WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。', left: '' },
        { code: '999', button: '[data-wms-status]', args: { operation: 'status', code: null }, note: 'WMS 已断开', left: '' },
        { code: '12<b>', button: '[data-wms-connect]', args: { operation: 'connect', code: '12<b>' }, note: '请输入 WMS 本地连接窗口的 8 位连接码', left: '12<b>' },
        { code: '5', button: '[data-wms-disconnect]', args: { operation: 'disconnect', code: null }, note: 'WMS 已断开', left: '' },
      ];
      for (const [i, step] of steps.entries()) {
        await t.page.evaluate(([sel, v]) => { document.querySelector(sel).value = v; }, [SETTINGS + ' [data-wms-code]', step.code]);
        await t.page.click(SETTINGS + ' ' + step.button);
        await waitFor(() => t.commands('wms_connection').length === i + 1, 'wms call');
        await waitFor(async () => (await t.snapshot(SETTINGS)).wms === step.note, 'note ' + step.note);
        assert.deepEqual(t.commands('wms_connection')[i].args, { owner: 'user-tok', ...step.args });
        assert.equal((await t.snapshot(SETTINGS)).code, step.left);
      }
    });
  });

  it('Enter typed in the code field connects as the button does; other keys and an input method composing do not', async () => {
    await card({}, async (t) => {
      await settled(t);
      const field = t.page.locator(SETTINGS + ' [data-wms-code]');
      await field.click();
      await t.page.keyboard.type('8765');
      await t.page.keyboard.press('Tab');
      await field.focus();
      // A key event as an input method sends it while it composes.
      const composing = await field.evaluate((f) => {
        const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, isComposing: true });
        f.dispatchEvent(e);
        return e.defaultPrevented;
      });
      assert.equal(composing, false);
      await t.page.keyboard.type('4321');
      await t.page.keyboard.press('Enter');
      await waitFor(() => t.commands('wms_connection').length === 1, 'the connect that Enter makes');
      assert.deepEqual(t.commands('wms_connection')[0].args, { owner: 'user-tok', operation: 'connect', code: '87654321' });
      await waitFor(async () => (await t.snapshot(SETTINGS)).wms === 'WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。', 'the outcome');
      await waitFor(async () => !(await t.busyNow()), 'the page settled');
      assert.equal(t.commands('wms_connection').length, 1);
    });
  });

  it('logged out, every WMS button says to log in and calls nothing', async () => {
    await card({ token: '' }, async (t) => {
      await settled(t);
      for (const b of ['[data-wms-connect]', '[data-wms-status]', '[data-wms-disconnect]']) {
        await t.page.evaluate((sel) => { document.querySelector(sel).textContent = ''; }, SETTINGS + ' [data-wms-note]');
        await t.page.click(SETTINGS + ' ' + b);
        await waitFor(async () => (await t.snapshot(SETTINGS)).wms === '请先登录 VARN，再授权软件', b);
      }
      assert.equal(t.commands('wms_connection').length, 0);
    });
  });
});

describe('quick tools', () => {
  it('screenshot previews the image, a cancel shows nothing, a failure alerts; Zorlet opens', async () => {
    await card({ native: { preview_screenshot: () => { throw '截图数据无法解码。'; } } }, async (t) => {
      await settled(t);
      const shoot = async (event, payload) => {
        const n = t.commands('start_capture_overlay').length;
        await t.page.click(SETTINGS + ' [data-desktop-shot]');
        await waitFor(() => t.commands('start_capture_overlay').length === n + 1, 'overlay');
        await t.page.evaluate(([e, p]) => window.__FAKE__.fire(e, p), [event, payload]);
      };
      await shoot('varn-capture-cancelled', null);
      await shoot('varn-capture-complete', PNG_1x1);
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.commands('preview_screenshot').map((c) => c.args), [{ dataUrl: PNG_1x1 }]);
      assert.deepEqual(t.alerts, ['截图数据无法解码。']);
      await t.page.click(SETTINGS + ' [data-desktop-zorlet]');
      await waitFor(() => t.commands('show_zorlet').length === 1, 'show_zorlet');
    });
  });
});
