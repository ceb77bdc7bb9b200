// The desktop stylesheet as Chromium applies it to the desktop's elements, in
// a wide (1000 px) and a narrow (500 px) window.
import assert from 'node:assert/strict';
import { after, before, describe, it, launch, openPage, startService, waitFor } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const LONG = '/home/u/' + 'very-long-folder-name-'.repeat(20) + 'end';
const FOLDERS = [LONG, ...Array.from({ length: 15 }, (_, i) => '/srv/share/' + i)];
const workspace = `<!doctype html><html><head><meta charset="utf-8"><style>
  .settings-grid { width: 700px; } .card { padding: 20px; }
  #google-login-container { display: block; width: 50%; }
</style></head><body>
  <div class="app-topbar"><span>VARN</span></div>
  <div id="auth-modal"><div id="google-login-container"></div></div>
  <div data-app-view="settings"><div class="settings-grid"></div></div>
</body></html>`;

async function styled(width, body) {
  const svc = await startService({ pages: { '/app': workspace } });
  const t = await openPage(browser, svc, {
    viewport: { width, height: 800 },
    before: "sessionStorage.setItem('qox_access_token', 'tok');",
    invoke: (cmd) => ({
      agent_device_info: { deviceId: 'd' },
      list_grants: FOLDERS,
      list_app_grants: [{ control: true, id: 'a', name: 'Calc', path: '/usr/bin/calc' }],
    })[cmd] ?? null,
  });
  try {
    await t.page.click('[data-desktop-access]');
    await waitFor(() => t.page.evaluate(() => document.querySelectorAll('#varn-desktop-access-dialog .varn-desktop-folder').length === 17), 'rows');
    await body(t);
  } finally {
    await t.close();
    await svc.close();
  }
}

// Computed values of `props` for the first element matching each selector.
function computed(t, table) {
  return t.page.evaluate((table) => Object.fromEntries(Object.entries(table).map(([sel, props]) => {
    const e = document.querySelector(sel);
    if (!e) return [sel, null];
    const cs = getComputedStyle(e);
    return [sel, Object.fromEntries(props.map((p) => [p, cs.getPropertyValue(p)]))];
  })), table);
}

const D = '#varn-desktop-access-dialog';
const boxes = (t, sel) => t.page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => {
  const r = e.getBoundingClientRect();
  return { left: Math.round(r.left), right: Math.round(r.right), top: Math.round(r.top), bottom: Math.round(r.bottom), width: Math.round(r.width) };
}), sel);

describe('wide window', () => {
  it('the dialog, its heading, body, rows and buttons', async () => {
    await styled(1000, async (t) => {
      const c = await computed(t, {
        [D]: ['width', 'padding-top', 'border-top-left-radius', 'background-color', 'color', 'font-size', 'line-height', 'font-family', 'overflow-x', 'box-sizing', 'border-top-color', 'box-shadow'],
        [D + ' .varn-desktop-access-close']: ['position', 'top', 'right', 'min-height', 'padding-left', 'border-top-left-radius', 'font-size', 'white-space', 'cursor'],
        [D + ' .varn-desktop-access-heading']: ['padding-top', 'padding-right', 'padding-bottom', 'border-bottom-width'],
        [D + ' .varn-desktop-access-heading h2']: ['font-size', 'margin-right'],
        [D + ' .varn-desktop-access-body']: ['overflow-x', 'overflow-y', 'padding-left', 'padding-bottom', 'min-height'],
        [D + ' .varn-desktop-settings-card']: ['display', 'flex-direction', 'padding-top', 'border-top-width', 'box-shadow'],
        [D + ' .varn-desktop-folder']: ['display', 'padding-top', 'column-gap', 'border-top-left-radius', 'align-items'],
        [D + ' .varn-desktop-application']: ['grid-template-columns'],
        [D + ' .varn-desktop-folder code']: ['white-space', 'overflow-wrap', 'font-size', 'color'],
        [D + ' .varn-desktop-section-heading button']: ['color', 'background-color'],
        [D + ' .varn-desktop-permission-note']: ['padding-top', 'padding-left', 'color', 'font-size'],
        [D + ' .varn-desktop-actions']: ['display', 'flex-wrap', 'column-gap'],
      });
      assert.deepEqual(c, {
        [D]: { width: '780px', 'padding-top': '0px', 'border-top-left-radius': '20px', 'background-color': 'rgb(17, 27, 36)', color: 'rgb(232, 239, 245)',
          'font-size': '14px', 'line-height': '22.4px', 'font-family': '"system-ui", "Segoe UI", sans-serif', 'overflow-x': 'hidden', 'box-sizing': 'border-box',
          'border-top-color': 'rgb(52, 70, 81)', 'box-shadow': 'rgba(0, 0, 0, 0.533) 0px 24px 90px 0px' },
        [D + ' .varn-desktop-access-close']: { position: 'absolute', top: '25px', right: '26px', 'min-height': '36px', 'padding-left': '13px',
          'border-top-left-radius': '9px', 'font-size': '13px', 'white-space': 'nowrap', cursor: 'pointer' },
        [D + ' .varn-desktop-access-heading']: { 'padding-top': '26px', 'padding-right': '28px', 'padding-bottom': '20px', 'border-bottom-width': '1px' },
        [D + ' .varn-desktop-access-heading h2']: { 'font-size': '23px', 'margin-right': '80px' },
        [D + ' .varn-desktop-access-body']: { 'overflow-x': 'hidden', 'overflow-y': 'auto', 'padding-left': '28px', 'padding-bottom': '12px', 'min-height': '0px' },
        [D + ' .varn-desktop-settings-card']: { display: 'flex', 'flex-direction': 'column', 'padding-top': '0px', 'border-top-width': '0px', 'box-shadow': 'none' },
        [D + ' .varn-desktop-folder']: { display: 'grid', 'padding-top': '14px', 'column-gap': '10px', 'border-top-left-radius': '12px', 'align-items': 'center' },
        [D + ' .varn-desktop-application']: c[D + ' .varn-desktop-application'],
        [D + ' .varn-desktop-folder code']: { 'white-space': 'normal', 'overflow-wrap': 'anywhere', 'font-size': '12px', color: 'rgb(158, 175, 191)' },
        [D + ' .varn-desktop-section-heading button']: { color: 'rgb(141, 224, 204)', 'background-color': 'rgba(104, 202, 182, 0.07)' },
        [D + ' .varn-desktop-permission-note']: { 'padding-top': '10px', 'padding-left': '12px', color: 'rgb(148, 180, 177)', 'font-size': '12px' },
        [D + ' .varn-desktop-actions']: { display: 'flex', 'flex-wrap': 'wrap', 'column-gap': '8px' },
      });
      assert.equal(c[D + ' .varn-desktop-application']['grid-template-columns'].split(' ').length, 2);

      // The long path wraps inside its row; only the body scrolls.
      const [dialog] = await boxes(t, D);
      const [row] = await boxes(t, D + ' .varn-desktop-folder');
      const [code] = await boxes(t, D + ' .varn-desktop-folder code');
      assert.equal(dialog.width, 780);
      assert.ok(code.right <= row.right && row.right <= dialog.right, JSON.stringify({ dialog, row, code }));
      assert.ok(dialog.bottom <= 800 - 24, JSON.stringify(dialog));
      const scroll = await t.page.evaluate((D) => {
        const b = document.querySelector(D + ' .varn-desktop-access-body');
        const before = document.querySelector(D + ' .varn-desktop-access-heading').getBoundingClientRect().top;
        b.scrollTop = 10000;
        return { scrolls: b.scrollHeight > b.clientHeight, moved: b.scrollTop > 0, wide: b.scrollWidth > b.clientWidth,
          heading: document.querySelector(D + ' .varn-desktop-access-heading').getBoundingClientRect().top === before };
      }, D);
      assert.deepEqual(scroll, { scrolls: true, moved: true, wide: false, heading: true });
    });
  });

  it('the status dot by state, the login button, the settings card', async () => {
    await styled(1000, async (t) => {
      const states = {};
      for (const state of ['pending', 'connected', 'error']) {
        await t.page.evaluate((s) => document.querySelector('.settings-grid .varn-desktop-status').setAttribute('data-state', s), state);
        const c = await computed(t, { '.settings-grid .varn-desktop-dot': ['background-color', 'box-shadow', 'width', 'border-top-left-radius', 'flex-shrink'],
          '.settings-grid .varn-desktop-status': ['color', 'display', 'font-size'] });
        states[state] = [c['.settings-grid .varn-desktop-dot']['background-color'], c['.settings-grid .varn-desktop-dot']['box-shadow'], c['.settings-grid .varn-desktop-status'].color];
        assert.deepEqual(c['.settings-grid .varn-desktop-dot'].width, '8px');
        assert.deepEqual(c['.settings-grid .varn-desktop-dot']['flex-shrink'], '0');
      }
      assert.deepEqual(states, {
        pending: ['rgb(151, 168, 182)', 'none', 'rgb(152, 171, 186)'],
        connected: ['rgb(75, 211, 154)', 'rgba(75, 211, 154, 0.55) 0px 0px 14px 0px', 'rgb(115, 212, 187)'],
        error: ['rgb(237, 170, 117)', 'none', 'rgb(152, 171, 186)'],
      });

      const login = await computed(t, {
        '#google-login-container': ['display', 'flex-direction', 'row-gap', 'width'],
        '.varn-desktop-google-btn': ['background-color', 'color', 'border-top-left-radius', 'font-weight', 'padding-left', 'cursor'],
        '.varn-desktop-login-note': ['margin-top', 'font-size', 'color'],
      });
      assert.deepEqual(login, {
        '#google-login-container': { display: 'flex', 'flex-direction': 'column', 'row-gap': '8px', width: login['#google-login-container'].width },
        '.varn-desktop-google-btn': { 'background-color': 'rgb(255, 255, 255)', color: 'rgb(31, 31, 31)', 'border-top-left-radius': '10px',
          'font-weight': '650', 'padding-left': '11px', cursor: 'pointer' },
        '.varn-desktop-login-note': { 'margin-top': '0px', 'font-size': '12px', color: 'rgb(127, 138, 150)' },
      });
      const [container] = await boxes(t, '#google-login-container');
      const [button] = await boxes(t, '.varn-desktop-google-btn');
      const [note] = await boxes(t, '.varn-desktop-login-note');
      assert.equal(container.width, 1000 - 16, 'the page\'s own width overridden');
      assert.deepEqual([button.width, note.width], [container.width, container.width]);
      assert.ok(button.bottom <= note.top);

      // In the settings view the card keeps the page's card style.
      const card = await computed(t, { '.settings-grid .varn-desktop-settings-card': ['padding-top'],
        '.settings-grid .varn-desktop-settings-card .settings-note': ['margin-top', 'margin-bottom', 'font-size', 'color'] });
      assert.deepEqual(card, { '.settings-grid .varn-desktop-settings-card': { 'padding-top': '20px' },
        '.settings-grid .varn-desktop-settings-card .settings-note': { 'margin-top': '6px', 'margin-bottom': '14px', 'font-size': '13px', color: 'rgb(148, 165, 180)' } });
    });
  });
});

describe('narrow window', () => {
  it('the dialog fills the width and rows break into two lines', async () => {
    await styled(500, async (t) => {
      const c = await computed(t, {
        [D]: ['width', 'border-top-left-radius'],
        [D + ' .varn-desktop-access-heading']: ['padding-top', 'padding-right', 'padding-bottom'],
        [D + ' .varn-desktop-access-body']: ['padding-left', 'padding-bottom'],
        [D + ' .varn-desktop-access-close']: ['top', 'right'],
      });
      assert.deepEqual(c, {
        [D]: { width: '476px', 'border-top-left-radius': '14px' },
        [D + ' .varn-desktop-access-heading']: { 'padding-top': '20px', 'padding-right': '18px', 'padding-bottom': '16px' },
        [D + ' .varn-desktop-access-body']: { 'padding-left': '18px', 'padding-bottom': '6px' },
        [D + ' .varn-desktop-access-close']: { top: '20px', right: '18px' },
      });
      const rowSel = D + ' .varn-desktop-folder-list > .varn-desktop-folder:nth-child(2)';
      const [row] = await boxes(t, rowSel);
      const [code] = await boxes(t, rowSel + ' code');
      const [open, revoke] = await boxes(t, rowSel + ' button');
      assert.ok(code.bottom <= open.top && code.bottom <= revoke.top, JSON.stringify({ code, open, revoke }));
      assert.equal(open.top, revoke.top);
      assert.equal(open.left, row.left + 15, 'the first button at the line\'s start');
      assert.equal(revoke.right, row.right - 15, 'the last button at the line\'s end');
      const [app] = await boxes(t, D + ' .varn-desktop-application');
      const [info] = await boxes(t, D + ' .varn-desktop-application .varn-desktop-grant-info');
      const [appButton] = await boxes(t, D + ' .varn-desktop-application button');
      assert.ok(info.bottom <= appButton.top && info.width === app.width - 30, JSON.stringify({ app, info, appButton }));
    });
  });
});
