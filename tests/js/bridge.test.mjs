// The native bridge in Chromium: window.open and click routing, the address
// rewrite, the capture function under a fake clock, the desktop login.
import assert from 'node:assert/strict';
import { after, before, deferred, describe, it, launch, openPage, PNG_1x1, serviceOrigin, startService, waitFor } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const origin = serviceOrigin();
const plain = '<!doctype html><html><head><meta charset="utf-8"></head><body><p>page</p></body></html>';

async function withPage(pages, options, fn) {
  const svc = await startService({ pages });
  const t = await openPage(browser, svc, options);
  try {
    await fn(t, svc);
  } finally {
    await t.close();
    await svc.close();
  }
}

describe('window.open', () => {
  it('sends web addresses to the system browser and leaves the rest to the page', async () => {
    // The page's own window.open is a recorder, so nothing really opens.
    const before = () => {
      window.__opened = [];
      window.open = function (...a) { window.__opened.push(a); return 'page-open'; };
    };
    await withPage({ '/app': plain }, { before }, async (t) => {
      const cases = [
        { url: '/app/help', external: origin + '/app/help' },
        { url: 'https://example.com/a?b=1#c', external: 'https://example.com/a?b=1#c' },
        { url: 'HTTP://Example.COM', external: 'http://example.com/' },
        { url: undefined, external: origin + '/app' },
        { url: 'mailto:a@b.c', own: ['mailto:a@b.c', '_blank', 'x=1'] },
        { url: 'http://[bad', own: ['http://[bad', '_blank', 'x=1'] },
      ];
      for (const c of cases) {
        const before = t.commands('open_external').length;
        const opened = await t.page.evaluate(([url, hasUrl]) => {
          const r = hasUrl ? window.open(url, '_blank', 'x=1') : window.open();
          return { r, own: window.__opened.splice(0) };
        }, [c.url ?? null, c.url !== undefined]);
        if (c.external) {
          assert.equal(opened.r, null, String(c.url));
          assert.deepEqual(opened.own, []);
          await waitFor(() => t.commands('open_external').length === before + 1, 'open_external');
          assert.deepEqual(t.commands('open_external').at(-1).args, { url: c.external });
        } else {
          assert.equal(opened.r, 'page-open', String(c.url));
          assert.deepEqual(opened.own, [c.own]);
          assert.equal(t.commands('open_external').length, before);
        }
      }
    });
  });
});

describe('click routing', () => {
  const page = `<!doctype html><html><head><meta charset="utf-8"></head><body>
    <a id="app" href="/app">app</a>
    <div data-open-zorlet><span id="inside">chat</span></div>
    <button id="varn-chat-nav-v563">nav3</button>
    <button id="varn-chat-nav-v562">nav2</button>
    <a id="zorlet-link" href="/zorlet/index.html"><b id="zorlet-inner">z</b></a>
    <a id="foreign" href="https://example.org/x?y=1"><i id="foreign-inner">f</i></a>
    <a id="foreign-http" href="http://127.0.0.2:9/p">fh</a>
    <a id="same" href="/other">same</a>
    <a id="same-abs" href="${origin}/other">same abs</a>
    <a id="mail" href="mailto:a@b.c">mail</a>
    <span id="plain">plain</span>
    <script>
      window.__seen = [];
      document.addEventListener('click', function (e) {
        window.__seen.push(e.target.id);
        e.preventDefault();
      });
    </script></body></html>`;

  it('routes the chat, workspace and foreign links and lets the rest through', async () => {
    await withPage({ '/app': page }, {}, async (t) => {
      const cases = [
        { id: 'app', cmd: 'show_main' },
        { id: 'inside', cmd: 'show_zorlet' },
        { id: 'varn-chat-nav-v563', cmd: 'show_zorlet' },
        { id: 'varn-chat-nav-v562', cmd: 'show_zorlet' },
        { id: 'zorlet-inner', cmd: 'show_zorlet' },
        { id: 'foreign-inner', cmd: 'open_external', args: { url: 'https://example.org/x?y=1' } },
        { id: 'foreign-http', cmd: 'open_external', args: { url: 'http://127.0.0.2:9/p' } },
        { id: 'same' },
        { id: 'same-abs' },
        { id: 'mail' },
        { id: 'plain' },
      ];
      // Commands only: the bridge's own listen call may still be on its way.
      const commands = () => t.calls.filter((c) => !c.cmd.startsWith('plugin:event|'));
      for (const c of cases) {
        const n = commands().length;
        const seen = await t.page.evaluate((id) => {
          document.getElementById(id).click();
          return window.__seen.splice(0);
        }, c.id);
        if (c.cmd) {
          assert.deepEqual(seen, [], c.id + ' reached the page');
          await waitFor(() => commands().length > n, c.cmd);
          const call = commands()[n];
          assert.equal(call.cmd, c.cmd, c.id);
          if (c.args) assert.deepEqual(call.args, c.args);
        } else {
          assert.deepEqual(seen, [c.id], c.id + ' did not reach the page');
          assert.equal(commands().length, n, c.id + ' called a command');
        }
      }
      assert.equal(new URL(t.page.url()).pathname, '/app');
    });
  });

  it('lets a same-origin link navigate inside the window', async () => {
    const pages = { '/app': '<!doctype html><a id="same" href="/other">same</a>', '/other': plain };
    await withPage(pages, {}, async (t) => {
      await Promise.all([t.page.waitForURL(origin + '/other'), t.page.click('#same')]);
      assert.equal(t.commands('open_external').length, 0);
    });
  });
});

describe('the service root', () => {
  for (const start of ['/', '/index.html']) {
    it(`${start} ends at /app without a second load`, async () => {
      await withPage({ [start]: plain, '/app': plain }, { path: start }, async (t, svc) => {
        await t.page.waitForFunction(() => window.__VARN_DESKTOP_BRIDGE_BOUND__ === true);
        assert.equal(new URL(t.page.url()).pathname, '/app');
        assert.equal(await t.page.evaluate(() => location.pathname), '/app');
        assert.equal(svc.requests.filter((r) => r.path === '/app').length, 0);
        assert.equal(svc.requests.filter((r) => r.path === start).length, 1);
      });
    });
  }
  it('leaves other addresses alone', async () => {
    await withPage({ '/app/inbox': plain }, { path: '/app/inbox' }, async (t) => {
      await t.page.waitForFunction(() => window.__VARN_DESKTOP_BRIDGE_BOUND__ === true);
      assert.equal(await t.page.evaluate(() => location.pathname), '/app/inbox');
    });
  });
});

describe('capture', () => {
  const state = (t) => t.page.evaluate(() => ({
    listeners: window.__FAKE__.listeners().filter((e) => e.startsWith('varn-capture-')),
    timers: window.__FAKE__.longTimers(),
  }));
  async function startCapture(t, n = 1) {
    await t.page.evaluate((n) => {
      window.__outcomes = [];
      for (let i = 0; i < n; i++) {
        window.__VARN_DESKTOP_CAPTURE__().then((v) => window.__outcomes.push({ ok: v }),
          (e) => window.__outcomes.push({ err: e instanceof Error ? 'Error: ' + e.message : String(e) }));
      }
    }, n);
  }
  const outcomes = (t, n = 1) => waitFor(async () => {
    const o = await t.page.evaluate(() => window.__outcomes);
    return o.length >= n && o;
  }, 'capture outcome');

  it('waits for both listeners before the overlay starts, and one completion answers every waiting call', async () => {
    const listens = [];
    const invoke = (cmd) => {
      if (cmd === 'plugin:event|listen') {
        const d = deferred();
        listens.push(d);
        return d.promise;
      }
      return null;
    };
    await withPage({ '/app': plain }, { invoke, clock: true }, async (t) => {
      const base = listens.length;
      await startCapture(t, 2);
      await waitFor(() => listens.length === base + 4, 'four listen calls');
      listens[base].resolve(null);
      listens[base + 1].resolve(null);
      listens[base + 2].resolve(null);
      await waitFor(() => t.commands('start_capture_overlay').length === 1, 'the first overlay started');
      // The second call's first listener is in place in the page, and every
      // call the page made by then has reached the test (they arrive in
      // order): still no second start.
      await waitFor(async () => (await state(t)).listeners.length === 3, "the second call's first listener");
      await t.page.evaluate(() => window.__WEBSHELL__.invoke('test-barrier'));
      assert.equal(t.commands('start_capture_overlay').length, 1, 'the second call still waits for its listener');
      listens[base + 3].resolve(null);
      await waitFor(() => t.commands('start_capture_overlay').length === 2, 'both overlays started');
      assert.equal(await t.page.evaluate(() => window.__FAKE__.fire('varn-capture-complete', 'data:image/png;base64,AAAA')), 2);
      assert.deepEqual(await outcomes(t, 2), [{ ok: 'data:image/png;base64,AAAA' }, { ok: 'data:image/png;base64,AAAA' }]);
      await waitFor(async () => (await state(t)).listeners.length === 0, 'listeners removed');
      assert.deepEqual(await state(t), { listeners: [], timers: 0 });
    });
  });

  const endings = [
    { name: 'cancel', act: (t) => t.page.evaluate(() => window.__FAKE__.fire('varn-capture-cancelled', null)), err: 'Error: VARN_CAPTURE_CANCELLED' },
    { name: 'time-out', act: (t) => t.page.clock.runFor(120000), err: 'Error: 截图等待超时，请重试。' },
    { name: 'failed start', fail: '找不到截图窗口', err: '找不到截图窗口' },
  ];
  for (const c of endings) {
    it(`${c.name} rejects and leaves no listener or timer behind`, async () => {
      const invoke = (cmd) => {
        if (cmd === 'start_capture_overlay' && c.fail) throw c.fail;
        return null;
      };
      await withPage({ '/app': plain }, { invoke, clock: true }, async (t) => {
        await startCapture(t);
        await waitFor(() => t.commands('start_capture_overlay').length === 1, 'overlay started');
        if (c.act) {
          await t.page.clock.runFor(119000);
          assert.deepEqual(await t.page.evaluate(() => window.__outcomes), [], 'settled early');
          await c.act(t);
        }
        assert.deepEqual(await outcomes(t), [{ err: c.err }]);
        await waitFor(async () => (await state(t)).listeners.length === 0, 'listeners removed');
        assert.deepEqual(await state(t), { listeners: [], timers: 0 });
        // A late completion changes nothing.
        assert.equal(await t.page.evaluate(() => window.__FAKE__.fire('varn-capture-complete', 'x')), 0);
      });
    });
  }

  it('without the page interface rejects with the bridge text', async () => {
    await withPage({ '/app': plain }, { shell: false }, async (t) => {
      await startCapture(t);
      assert.deepEqual(await outcomes(t), [{ err: 'Error: VOZE Rizuzav event bridge is unavailable.' }]);
    });
  });
});

describe('desktop login', () => {
  const loginPage = (remember) => `<!doctype html><html><head><meta charset="utf-8"></head><body>
    <div id="auth-modal">
      <div id="google-login-container" hidden><button class="web-google">web login</button></div>
      <div id="auth-or" hidden>or</div>
      ${remember === undefined ? '' : `<input type="checkbox" id="auth-remember-device" ${remember ? 'checked' : ''}>`}
      <div id="auth-message" hidden></div>
    </div></body></html>`;
  const storage = (t) => t.page.evaluate(() => {
    const pick = (s) => Object.fromEntries(['qox_access_token', 'qox_refresh_token', 'varn_auth_persistence']
      .filter((k) => s.getItem(k) !== null).map((k) => [k, s.getItem(k)]));
    return { session: pick(sessionStorage), local: pick(localStorage) };
  });
  const seedOld = (t) => t.page.evaluate(() => {
    for (const s of [sessionStorage, localStorage]) {
      s.setItem('qox_access_token', 'old'); s.setItem('qox_refresh_token', 'old-r'); s.setItem('varn_auth_persistence', 'x');
    }
  });

  it('replaces the web login button once, also after the page redraws it', async () => {
    await withPage({ '/app': loginPage(false) }, {}, async (t) => {
      const shape = () => t.page.evaluate(() => {
        const c = document.getElementById('google-login-container');
        return { hidden: c.hidden, or: document.getElementById('auth-or').hidden,
          kids: [...c.children].map((e) => e.className + ':' + e.textContent + ':' + (e.type || '')) };
      });
      const want = { hidden: false, or: false, kids: ['varn-desktop-google-btn:使用 Google 登录:button',
        'varn-desktop-login-note:将打开系统浏览器完成 VARN / Google 身份验证，再返回桌面程序。:'] };
      assert.deepEqual(await shape(), want);
      await t.page.evaluate(() => {
        const c = document.getElementById('google-login-container');
        c.innerHTML = '<button class="web-google">web login</button>';
        c.hidden = true;
      });
      await waitFor(async () => (await shape()).kids.length === 2 && !(await shape()).hidden, 'button mounted again');
      assert.deepEqual(await shape(), want);
    });
  });

  const variants = [
    { name: 'remembered, with refresh token', remember: true, reply: { status: 'complete', token: 'T1', refreshToken: 'R1' },
      want: { session: {}, local: { qox_access_token: 'T1', qox_refresh_token: 'R1', varn_auth_persistence: 'persistent' } } },
    { name: 'not ticked, no refresh token', remember: false, reply: { token: 'T2' },
      want: { session: { qox_access_token: 'T2', varn_auth_persistence: 'session' }, local: {} } },
    { name: 'no remember box, empty refresh token', remember: undefined, reply: { token: 'T3', refreshToken: '' },
      want: { session: { qox_access_token: 'T3', varn_auth_persistence: 'session' }, local: {} } },
  ];
  for (const c of variants) {
    it(`stores the tokens and reloads: ${c.name}`, async () => {
      const login = deferred();
      const invoke = (cmd) => (cmd === 'browser_login' ? login.promise : null);
      await withPage({ '/app': loginPage(c.remember) }, { invoke }, async (t, svc) => {
        await seedOld(t);
        await t.page.click('.varn-desktop-google-btn');
        const waiting = await t.page.evaluate(() => {
          const b = document.querySelector('.varn-desktop-google-btn');
          return [b.disabled, b.textContent];
        });
        assert.deepEqual(waiting, [true, '请在系统浏览器完成登录…']);
        const reload = t.page.waitForEvent('load');
        login.resolve(c.reply);
        await reload;
        assert.equal(svc.requests.filter((r) => r.path === '/app').length, 2);
        assert.deepEqual(await storage(t), c.want);
        assert.equal(t.commands('browser_login').length, 1);
      });
    });
  }

  const failures = [
    { name: 'reply without token', reply: { status: 'complete' }, box: true, text: '登录完成，但没有收到 VARN Session。' },
    { name: 'command failure, markup as text', fail: '<img src=x onerror="window.__pwned=1">登录失败', box: true,
      text: '<img src=x onerror="window.__pwned=1">登录失败' },
    { name: 'command failure without a message box', fail: 'Timed out waiting for browser login. Please try again.', box: false,
      text: 'Timed out waiting for browser login. Please try again.' },
  ];
  for (const c of failures) {
    it(`shows the failure and keeps the stored login: ${c.name}`, async () => {
      const invoke = (cmd) => {
        if (cmd !== 'browser_login') return null;
        if (c.fail) throw c.fail;
        return c.reply;
      };
      const page = c.box ? loginPage(true) : loginPage(true).replace('<div id="auth-message" hidden></div>', '');
      await withPage({ '/app': page }, { invoke }, async (t, svc) => {
        await seedOld(t);
        const kept = await storage(t);
        await t.page.click('.varn-desktop-google-btn');
        await waitFor(() => t.page.evaluate(() => !document.querySelector('.varn-desktop-google-btn').disabled), 're-enabled');
        const shown = await t.page.evaluate(() => {
          const box = document.getElementById('auth-message');
          return { box: box && { hidden: box.hidden, text: box.textContent, children: box.children.length },
            button: document.querySelector('.varn-desktop-google-btn').textContent, pwned: !!window.__pwned };
        });
        if (c.box) {
          assert.deepEqual(shown.box, { hidden: false, text: c.text, children: 0 });
          assert.deepEqual(t.alerts, []);
        } else {
          await waitFor(() => t.alerts.length === 1, 'alert');
          assert.deepEqual(t.alerts, [c.text]);
        }
        assert.equal(shown.button, '使用 Google 登录');
        assert.equal(shown.pwned, false);
        assert.deepEqual(await storage(t), kept);
        assert.equal(svc.requests.filter((r) => r.path === '/app').length, 1);
      });
    });
  }

  it('without the page interface shows the bridge text', async () => {
    await withPage({ '/app': loginPage(false) }, { shell: false }, async (t) => {
      await t.page.click('.varn-desktop-google-btn');
      await waitFor(() => t.page.evaluate(() => document.getElementById('auth-message').textContent), 'message');
      assert.equal(await t.page.evaluate(() => document.getElementById('auth-message').textContent),
        'VOZE Rizuzav native bridge is unavailable.');
    });
  });
});
