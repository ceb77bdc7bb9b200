// The Zorlet screenshot binding in Chromium: its triggers, the one-at-a-time
// rule and the attachment of the finished image to the open conversation.
import assert from 'node:assert/strict';
import { after, before, describe, it, launch, openPage, PNG_1x1, startService, waitFor } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

const NOW = 1_800_000_000_000;
const chat = (composer = true) => `<!doctype html><html><head><meta charset="utf-8"></head><body>
  <header>Zorlet</header>
  ${composer ? '<div class="varn-private-compose-v574" id="composer"><input type="file" id="file"><textarea id="text"></textarea></div>' : ''}
  <button data-zorlet-shot id="shot">shot</button>
  <button data-capture id="cap"><span id="cap-inner">c</span></button>
  <input data-shortcut-input id="rec"><input id="other">
  <script>
    window.__changes = [];
    window.__reached = [];
    document.addEventListener('change', function (e) {
      window.__changes.push({ id: e.target.id, bubbles: e.bubbles,
        files: [...(e.target.files || [])].map(function (f) { return { name: f.name, type: f.type, size: f.size }; }) });
    });
    document.addEventListener('keydown', function (e) { window.__reached.push('key:' + e.code); });
    document.addEventListener('click', function (e) { window.__reached.push('click:' + e.target.id); });
  </script></body></html>`;

async function zorlet(options, body) {
  const svc = await startService({ pages: { '/zorlet/index.html': options.page || chat() } });
  const t = await openPage(browser, svc, {
    window: 'zorlet', path: '/zorlet/index.html', clock: NOW, shell: options.shell,
    before: options.shortcut === undefined ? undefined
      : `localStorage.setItem('varn_zorlet_screenshot_shortcut_v1', ${JSON.stringify(options.shortcut)});`,
    invoke: options.invoke,
  });
  t.starts = () => t.commands('start_capture_overlay').length;
  t.fire = (event, payload = null) => t.page.evaluate(([e, p]) => window.__FAKE__.fire(e, p), [event, payload]);
  t.captureListeners = () => t.page.evaluate(() => window.__FAKE__.listeners().filter((e) => e.startsWith('varn-capture-')));
  t.ended = () => waitFor(async () => (await t.captureListeners()).length === 0, 'capture ended');
  // Calls through the page interface reach the test in the order the page
  // makes them: once a call made now is answered, every call the page made
  // before has been seen.
  t.settled = () => t.page.evaluate(() => window.__WEBSHELL__.invoke('test-barrier'));
  // The calls a capture makes: its two listeners, then the overlay's start.
  t.captureCalls = () => t.calls.filter((c) => c.cmd === 'start_capture_overlay'
    || (c.cmd === 'plugin:event|listen' && c.args.event.startsWith('varn-capture-'))).length;
  try {
    await t.page.waitForFunction(() => window.__VARN_DESKTOP_ZORLET_CAPTURE_BOUND__ === true);
    if (options.shell !== false) {
      await waitFor(() => t.page.evaluate(() => window.__FAKE__.listeners().includes('varn-global-capture-request')), 'global listener');
    }
    await body(t);
  } finally {
    await t.close();
    await svc.close();
  }
}

function key(t, target, code, mods = {}) {
  return t.page.evaluate(([target, code, mods]) => {
    const e = new KeyboardEvent('keydown', { code, key: code, bubbles: true, cancelable: true, altKey: !!mods.alt,
      ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, metaKey: !!mods.meta, repeat: !!mods.repeat, isComposing: !!mods.composing });
    document.getElementById(target).dispatchEvent(e);
    return e.defaultPrevented;
  }, [target, code, mods]);
}

describe('keydown', () => {
  const configured = JSON.stringify({ code: 'KeyS', alt: false, ctrl: true, shift: true, meta: false });
  const cases = [
    { name: 'default Alt+Q is left to the global shortcut', shortcut: undefined, code: 'KeyQ', mods: { alt: true }, starts: false },
    { name: 'stored Alt+Q likewise', shortcut: JSON.stringify({ code: 'KeyQ', alt: true, ctrl: false, shift: false, meta: false }), code: 'KeyQ', mods: { alt: true }, starts: false },
    { name: 'bad JSON counts as Alt+Q', shortcut: 'x{', code: 'KeyQ', mods: { alt: true }, starts: false },
    { name: 'no code counts as Alt+Q', shortcut: JSON.stringify({ ctrl: true, shift: true }), code: 'KeyQ', mods: { ctrl: true, shift: true }, starts: false },
    { name: 'configured Ctrl+Shift+S', shortcut: configured, code: 'KeyS', mods: { ctrl: true, shift: true }, starts: true },
    { name: 'absent flags count as false', shortcut: JSON.stringify({ code: 'F9' }), code: 'F9', mods: {}, starts: true },
    { name: 'auto-repeat', shortcut: configured, code: 'KeyS', mods: { ctrl: true, shift: true, repeat: true }, starts: false },
    { name: 'input-method composition', shortcut: configured, code: 'KeyS', mods: { ctrl: true, shift: true, composing: true }, starts: false },
    { name: 'typed into the shortcut recorder', shortcut: configured, code: 'KeyS', mods: { ctrl: true, shift: true }, target: 'rec', starts: false },
    { name: 'an extra modifier', shortcut: configured, code: 'KeyS', mods: { ctrl: true, shift: true, alt: true }, starts: false },
    { name: 'a missing modifier', shortcut: configured, code: 'KeyS', mods: { ctrl: true }, starts: false },
    { name: 'another key', shortcut: configured, code: 'KeyD', mods: { ctrl: true, shift: true }, starts: false },
    { name: 'Alt+Q with Ctrl is not the default', shortcut: JSON.stringify({ code: 'KeyQ', alt: true, ctrl: true }), code: 'KeyQ', mods: { alt: true, ctrl: true }, starts: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await zorlet({ shortcut: c.shortcut }, async (t) => {
        const prevented = await key(t, c.target || 'other', c.code, c.mods);
        const reached = await t.page.evaluate(() => window.__reached.splice(0));
        if (c.starts) {
          await waitFor(() => t.starts() === 1, 'capture start');
          assert.equal(prevented, true);
          assert.deepEqual(reached, []);
        } else {
          // A capture begins in the key's own handler, by asking for its
          // listeners: none was asked for.
          await t.settled();
          assert.equal(t.captureCalls(), 0);
          assert.equal(t.starts(), 0);
          assert.equal(prevented, false);
          assert.deepEqual(reached, ['key:' + c.code]);
        }
      });
    });
  }
});

describe('capture', () => {
  it('global request: listeners first, one file and one bubbling change in the open conversation, nothing sent', async () => {
    await zorlet({}, async (t) => {
      await t.fire('varn-global-capture-request');
      await waitFor(() => t.starts() === 1, 'start');
      const order = t.calls.filter((c) => c.cmd !== 'plugin:event|listen' || c.args.event.startsWith('varn-capture-')).map((c) => c.cmd + (c.args?.event ? ':' + c.args.event : ''));
      assert.deepEqual(order.slice(-3), ['plugin:event|listen:varn-capture-complete', 'plugin:event|listen:varn-capture-cancelled', 'start_capture_overlay']);
      const from = await t.page.evaluate(() => Date.now());
      await t.fire('varn-capture-complete', PNG_1x1);
      await t.ended();
      const to = await t.page.evaluate(() => Date.now());
      const changes = await t.page.evaluate(() => window.__changes);
      const stamp = Number(/^截图-(\d+)\.png$/.exec(changes[0]?.files[0]?.name)?.[1]);
      assert.ok(stamp >= from && stamp <= to, JSON.stringify(changes));
      assert.deepEqual(changes, [{ id: 'file', bubbles: true, files: [{ name: `截图-${stamp}.png`, type: 'image/png', size: 70 }] }]);
      assert.deepEqual(t.alerts, []);
      assert.deepEqual(t.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event|') && c !== 'start_capture_overlay'), []);
    });
  });

  it('an onchange handler of the page is called with the event and awaited; its failure alerts', async () => {
    await zorlet({}, async (t) => {
      await t.page.evaluate(() => {
        document.getElementById('file').onchange = async function (e) {
          window.__handled = { self: this.id, type: e.type, bubbles: e.bubbles, files: this.files.length };
          await Promise.resolve();
          throw new Error('上传失败 <b>x</b>');
        };
      });
      await t.page.click('#shot');
      await waitFor(() => t.starts() === 1, 'start');
      assert.deepEqual(await t.page.evaluate(() => window.__reached), []);
      await t.fire('varn-capture-complete', PNG_1x1);
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.alerts, ['上传失败 <b>x</b>']);
      assert.deepEqual(await t.page.evaluate(() => [window.__handled, window.__changes]), [{ self: 'file', type: 'change', bubbles: true, files: 1 }, []]);
      assert.ok(t.console.some((l) => l.startsWith('[VOZE Rizuzav native capture]')), t.console.join('\n'));
    });
  });

  it('a trigger during a capture is dropped; after the end the next one works', async () => {
    await zorlet({}, async (t) => {
      await t.page.evaluate(() => { window.__VARN_DESKTOP_CAPTURE_TO_CHAT__(); });
      await waitFor(() => t.starts() === 1, 'start');
      await t.fire('varn-global-capture-request');
      await t.page.click('#cap-inner');
      await t.page.evaluate(() => { window.__VARN_DESKTOP_CAPTURE_TO_CHAT__(); });
      await t.settled();
      assert.equal(t.captureCalls(), 3);
      assert.equal(t.starts(), 1);
      await t.fire('varn-capture-cancelled');
      await t.ended();
      assert.deepEqual(t.alerts, []);
      await t.page.click('#cap-inner');
      await waitFor(() => t.starts() === 2, 'second start');
    });
  });

  const failures = [
    { name: 'not a PNG data URL', act: (t) => t.fire('varn-capture-complete', 'data:image/jpeg;base64,AAAA'), alert: '截图数据无效。' },
    { name: 'an empty PNG data URL', act: (t) => t.fire('varn-capture-complete', 'data:image/png;base64,'), alert: '截图数据无效。' },
    { name: 'time-out', act: (t) => t.page.clock.runFor(120000), alert: '截图等待超时，请重试。' },
    { name: 'the overlay does not start', invoke: (cmd) => { if (cmd === 'start_capture_overlay') throw '找不到截图窗口'; return null; }, alert: '找不到截图窗口' },
  ];
  for (const f of failures) {
    it(`${f.name}: alert, console, no file, and the next trigger works`, async () => {
      await zorlet({ invoke: f.invoke }, async (t) => {
        await t.fire('varn-global-capture-request');
        await waitFor(() => t.starts() === 1, 'start');
        if (f.act) {
          await t.page.clock.runFor(100000);
          assert.deepEqual(t.alerts, []);
          await f.act(t);
        }
        await waitFor(() => t.alerts.length === 1, 'alert');
        assert.deepEqual(t.alerts, [f.alert]);
        await t.ended();
        assert.equal(await t.page.evaluate(() => window.__FAKE__.longTimers()), 0);
        assert.deepEqual(await t.page.evaluate(() => window.__changes), []);
        assert.ok(t.console.some((l) => l.startsWith('[VOZE Rizuzav native capture]')), t.console.join('\n'));
        await t.fire('varn-global-capture-request');
        await waitFor(() => t.starts() === 2, 'next start');
      });
    });
  }

  it('upper-case data URL prefix is accepted', async () => {
    await zorlet({}, async (t) => {
      await t.fire('varn-global-capture-request');
      await waitFor(() => t.starts() === 1, 'start');
      await t.fire('varn-capture-complete', 'DATA:IMAGE/PNG;BASE64,' + PNG_1x1.split(',')[1]);
      await waitFor(() => t.page.evaluate(() => window.__changes.length === 1), 'change');
    });
  });

  it('no conversation open, or switched away during the capture: nothing attached, nothing shown', async () => {
    await zorlet({ page: chat(false) }, async (t) => {
      await t.fire('varn-global-capture-request');
      await waitFor(() => t.starts() === 1, 'start');
      await t.page.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend', '<div class="varn-group-compose-v576"><input type="file" id="late"></div>');
      });
      await t.fire('varn-capture-complete', PNG_1x1);
      await t.ended();
      assert.deepEqual(await t.page.evaluate(() => [window.__changes, document.getElementById('late').files.length]), [[], 0]);
      assert.deepEqual(t.alerts, []);
    });
    await zorlet({}, async (t) => {
      await t.fire('varn-global-capture-request');
      await waitFor(() => t.starts() === 1, 'start');
      await t.page.evaluate(() => {
        document.getElementById('composer').remove();
        document.body.insertAdjacentHTML('beforeend', '<div class="varn-group-compose-v576"><input type="file" id="other-chat"></div>');
      });
      await t.fire('varn-capture-complete', PNG_1x1);
      await t.ended();
      assert.deepEqual(await t.page.evaluate(() => [window.__changes, document.getElementById('other-chat').files.length]), [[], 0]);
    });
  });
});

describe('installation', () => {
  it('marks screenshot buttons, also those added later', async () => {
    await zorlet({}, async (t) => {
      const marks = () => t.page.evaluate(() => [...document.querySelectorAll('[data-zorlet-shot]')].map((b) => [b.dataset.desktopNativeCapture, b.title]));
      const title = '桌面截图（全局 Alt+Q）：复制到剪贴板；当前有聊天时自动加入对话，不自动发送';
      assert.deepEqual(await marks(), [['1', title]]);
      await t.page.evaluate(() => document.body.insertAdjacentHTML('beforeend', '<div><span data-zorlet-shot>late</span></div>'));
      await waitFor(async () => (await marks()).every((m) => m[0] === '1'), 'late marking');
      assert.deepEqual(await marks(), [['1', title], ['1', title]]);
      assert.equal(t.commands('plugin:event|listen').filter((c) => c.args.event === 'varn-global-capture-request').length, 1);
    });
  });

  it('without the page interface: the listen failure is logged, a capture alerts', async () => {
    await zorlet({ shell: false }, async (t) => {
      assert.ok(t.console.some((l) => l.startsWith('[VOZE Rizuzav global capture binding]')), t.console.join('\n'));
      await t.page.evaluate(() => window.__VARN_DESKTOP_CAPTURE_TO_CHAT__());
      await waitFor(() => t.alerts.length === 1, 'alert');
      assert.deepEqual(t.alerts, ['VOZE Rizuzav 事件桥未加载。']);
    });
  });
});
