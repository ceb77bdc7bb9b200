// The capture overlay page in Chromium: the page file itself, served from a
// loopback server, with a recording fake of the framework's page interface.
// The screenshot event is fired the way the program sends it; pointer and
// keys are real input through the browser.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, deferred, describe, freshContext, it, launch, waitFor } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageFile = path.join(here, '..', '..', 'ui-online', 'capture.html');

const HINT_WAITING = '移动鼠标自动识别窗口 · 拖动自由框选 · 完成后复制；从 Zorlet 发起会自动加入当前对话 · Esc 取消';
const HINT_REGIONS = '移动鼠标自动识别窗口 · 单击选择 · 拖动自由框选 · 双击直接完成并复制 · Zorlet 前台时自动加入当前对话 · Esc 取消';
const HINT_NO_REGIONS = '未识别到窗口，可直接拖动自由框选 · 完成后复制；Zorlet 前台时自动加入当前对话 · Esc 取消';
const HINT_FAILED = '截图画面载入失败，请按 Esc 退出后重试';
const W = 1280, H = 720;

// Loopback server: the page, and images the tests register; a held image is
// answered only when the test releases it.
const images = new Map();
let server, base, browser;
before(async () => {
  server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/capture.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      return res.end(readFileSync(pageFile));
    }
    const entry = images.get(url.pathname);
    if (!entry) { res.writeHead(404); return res.end(); }
    if (entry.hold) await entry.hold.promise;
    res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store' });
    res.end(entry.bytes);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  base = 'http://127.0.0.1:' + server.address().port;
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.closeAllConnections();
  await new Promise((r) => server.close(r));
});

// In the page, before its script: the page interface. Invokes go to the test
// over a binding; listeners stay in the page and the test fires them.
function fakeShell() {
  const live = [];
  window.__FAKE__ = {
    listening: (event) => live.some((l) => l.event === event),
    fire(event, payload) { for (const l of live.slice()) if (l.event === event) l.handler({ event, payload }); },
    // Fires, and settles as the program's hand-over does: once each listener
    // has taken the event (the promise it returned settled).
    taken(event, payload) {
      const results = live.filter((l) => l.event === event).map((l) => l.handler({ event, payload }));
      return Promise.allSettled(results).then(() => true);
    },
  };
  Object.defineProperty(window, '__WEBSHELL__', { value: Object.freeze({
    invoke(cmd, args) {
      const wire = args === undefined ? null : JSON.parse(JSON.stringify(args));
      return window.__fakeInvoke(cmd, wire, args === undefined).then((r) => {
        if ('err' in r) throw r.err;
        return r.ok;
      });
    },
    listen(event, handler) {
      const l = { event, handler };
      live.push(l);
      return Promise.resolve(() => { live.splice(live.indexOf(l), 1); return Promise.resolve(); });
    },
  }) });
}

// A PNG of w x h: dark blue, with red over `red` {x, y, w, h} (image pixels).
// Encoding a screen-sized PNG is slow, so each one is made once per suite.
const pngs = new Map();
function makePng(page, w, h, red) {
  const key = JSON.stringify([w, h, red || null]);
  if (!pngs.has(key)) pngs.set(key, encodePng(page, w, h, red));
  return pngs.get(key);
}
function encodePng(page, w, h, red) {
  return page.evaluate(([w, h, red]) => {
    const c = document.createElement('canvas');
    c.width = w; c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#000080'; g.fillRect(0, 0, w, h);
    if (red) { g.fillStyle = '#ff0000'; g.fillRect(red.x, red.y, red.w, red.h); }
    return c.toDataURL('image/png');
  }, [w, h, red || null]);
}

function pngSize(dataUrl) {
  assert.ok(dataUrl.startsWith('data:image/png;base64,'), dataUrl.slice(0, 40));
  const b = Buffer.from(dataUrl.slice('data:image/png;base64,'.length), 'base64');
  return { w: b.readUInt32BE(16), h: b.readUInt32BE(20) };
}

// The colour of a pixel of a PNG data URL, read back in the page.
function pixel(page, dataUrl, x, y) {
  return page.evaluate(async ([u, x, y]) => {
    const i = new Image();
    i.src = u;
    await i.decode();
    const c = document.createElement('canvas');
    c.width = i.naturalWidth; c.height = i.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(i, 0, 0);
    return [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
  }, [dataUrl, x, y]);
}

// Opens the page; `replies[cmd](args)` answers a command (throw a string to fail it).
async function overlay(body, options = {}) {
  const fresh = await freshContext(browser, { viewport: options.viewport || { width: W, height: H } });
  const page = fresh.page;
  const t = { page, calls: [], console: [], replies: options.replies || {} };
  page.on('console', (m) => t.console.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => t.console.push({ type: 'pageerror', text: e.message }));
  await fresh.exposeBinding('__fakeInvoke', async (_source, cmd, args, none) => {
    t.calls.push({ cmd, args, none });
    try {
      const f = t.replies[cmd];
      const v = f ? await f(args) : null;
      return { ok: v === undefined ? null : v };
    } catch (e) {
      return { err: typeof e === 'string' ? e : String(e && e.message || e) };
    }
  });
  await fresh.addInitScript(fakeShell);
  await page.goto(base + '/capture.html');
  await page.waitForFunction(() => window.__FAKE__.listening('varn-capture-image'));
  t.fire = (payload) => page.evaluate((p) => window.__FAKE__.fire('varn-capture-image', p), payload);
  t.state = () => page.evaluate(() => {
    const box = (el) => {
      if (getComputedStyle(el).display === 'none') return null;
      const r = el.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height };
    };
    const $ = (id) => document.getElementById(id);
    return { frame: box($('selection')), label: $('meta').textContent, toolbar: box($('toolbar')),
      toolbarDisplay: getComputedStyle($('toolbar')).display, hint: $('hint').textContent, shot: $('shot').getAttribute('src') };
  });
  t.hinted = (text) => waitFor(async () => (await t.state()).hint === text, 'hint ' + text);
  t.cmds = () => t.calls.map((c) => c.cmd);
  // A free rectangle dragged with the primary button from one point to another.
  t.drag = async ([x0, y0], [x1, y1]) => {
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move(x1, y1);
    await page.mouse.up();
  };
  // Completes with the ok button and gives the picture the page sent.
  t.completedImage = async () => {
    await page.evaluate(() => document.getElementById('ok').click());
    await waitFor(() => t.cmds().includes('complete_capture'), 'complete');
    return t.calls[1].args.dataUrl;
  };
  t.png = (w = 2560, h = 1440, red) => makePng(page, w, h, red);
  // Fires a screenshot and waits until the page has taken its image.
  t.shoot = async (payload, hint) => {
    await t.fire(payload);
    await t.hinted(hint || (typeof payload !== 'string' && payload.regions && payload.regions.length ? HINT_REGIONS : HINT_NO_REGIONS));
  };
  try {
    await body(t);
    assert.deepEqual(t.console.filter((m) => m.type === 'pageerror'), []);
  } finally {
    await fresh.close();
  }
}

const record = (image, regions = [], extra = {}) => ({ image, screenWidth: 2560, screenHeight: 1440, cursorX: 0, cursorY: 0, regions, ...extra });
const region = (x, y, width, height, title) => ({ x, y, width, height, ...(title === undefined ? {} : { title }) });
const near = (a, b) => Object.keys(b).every((k) => Math.abs(a[k] - b[k]) < 0.51);

describe('waiting page', () => {
  it('has its elements, the first hint, and no frame or toolbar', () => overlay(async (t) => {
    const s = await t.state();
    assert.equal(s.hint, HINT_WAITING);
    assert.equal(s.frame, null);
    assert.equal(s.toolbar, null);
    assert.equal(s.shot, null);
    const doc = await t.page.evaluate(() => ({
      title: document.title, lang: document.documentElement.lang,
      ids: [...document.body.children].filter((e) => e.id).map((e) => e.id),
      buttons: [...document.querySelectorAll('#toolbar button')].map((b) => [b.id, b.textContent, b.className]),
      meta: document.getElementById('meta').parentElement.id,
      alt: document.getElementById('shot').getAttribute('alt'),
    }));
    assert.deepEqual(doc, { title: 'VARN 截图', lang: 'zh-CN', ids: ['shot', 'shade', 'selection', 'cross', 'hint', 'toolbar'],
      buttons: [['cancel', '取消', ''], ['ok', '完成并复制', 'primary']], meta: 'selection', alt: '' });
  }));

  it('ignores Enter, the ok button and a double click before the first screenshot has loaded', () => overlay(async (t) => {
    await t.page.keyboard.press('Enter');
    await t.page.mouse.dblclick(300, 300);
    await t.page.evaluate(() => document.getElementById('ok').click());
    // A screenshot that is still loading does not count either.
    const hold = deferred();
    images.set('/held-enter.png', { bytes: Buffer.alloc(0), hold });
    await t.fire(record(base + '/held-enter.png'));
    await t.page.keyboard.press('Enter');
    await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(t.calls, []);
    hold.resolve();
  }));
});

describe('screenshot payload', () => {
  // The payload in its forms; `expect` is what the hover at the cursor shows.
  const cases = [
    { name: 'text: the window is the screen, no regions', payload: (img) => img, hint: HINT_NO_REGIONS, frame: null },
    { name: 'screen 2560x1440 on 1280x720 scales the region', payload: (img) => record(img, [region(100, 50, 800, 600, '编辑器')], { cursorX: 300, cursorY: 200 }),
      frame: { x: 50, y: 25, w: 400, h: 300 }, label: '编辑器 · 400 × 300' },
    { name: 'a missing or empty title becomes 窗口', payload: (img) => record(img, [region(100, 50, 800, 600, '')], { cursorX: 300, cursorY: 200 }),
      frame: { x: 50, y: 25, w: 400, h: 300 }, label: '窗口 · 400 × 300' },
    { name: 'overlapping regions: the first listed wins', payload: (img) => record(img, [region(0, 0, 1000, 1000, 'front'), region(0, 0, 2560, 1440, 'back')], { cursorX: 500, cursorY: 500 }),
      frame: { x: 0, y: 0, w: 500, h: 500 }, label: 'front · 500 × 500' },
    { name: 'the edge of a region is inside it', payload: (img) => record(img, [region(0, 0, 1000, 1000, 'a'), region(1000, 0, 1000, 1000, 'b')], { cursorX: 1000, cursorY: 1000 }),
      frame: { x: 0, y: 0, w: 500, h: 500 }, label: 'a · 500 × 500' },
    { name: 'cursor beyond the screen is held inside the page', payload: (img) => record(img, [region(2000, 1000, 560, 440, 'corner')], { cursorX: 99999, cursorY: 99999 }),
      frame: { x: 1000, y: 500, w: 280, h: 220 }, label: 'corner · 280 × 220' },
    { name: 'cursor not under a region: no frame', payload: (img) => record(img, [region(100, 50, 800, 600, 'x')], { cursorX: 2000, cursorY: 1200 }), frame: null },
    { name: 'missing, zero and non-numeric sizes mean the page size; bad cursor counts 0', payload: (img) => ({ image: img, screenWidth: 0, screenHeight: 'tall', cursorX: 'left', regions: [region(0, 0, 100, 100, 'p')] }),
      frame: { x: 0, y: 0, w: 100, h: 100 }, label: 'p · 100 × 100' },
    { name: 'numbers as text are read as numbers', payload: (img) => ({ image: img, screenWidth: '2560', screenHeight: '1440', cursorX: '10', cursorY: '10', regions: [region('0', '0', '200', '200', 't')] }),
      frame: { x: 0, y: 0, w: 100, h: 100 }, label: 't · 100 × 100' },
    { name: 'regions that are not a list count as none', payload: (img) => record(img, { x: 1 }), hint: HINT_NO_REGIONS, frame: null },
    { name: 'a failed window scan (1x1, no regions)', payload: (img) => ({ image: img, screenWidth: 1, screenHeight: 1, cursorX: 0, cursorY: 0, regions: [] }),
      hint: HINT_NO_REGIONS, frame: null },
  ];
  for (const c of cases) {
    it(c.name, () => overlay(async (t) => {
      const img = await t.png();
      const payload = c.payload(img);
      await t.shoot(payload, c.hint);
      const s = await t.state();
      assert.equal(s.shot, img);
      if (c.frame === null) {
        assert.equal(s.frame, null);
      } else {
        assert.ok(near(s.frame, c.frame), JSON.stringify(s.frame));
        assert.equal(s.label, c.label);
      }
      assert.equal(s.toolbar, null);
    }));
  }

  it('a missing image shows the failure hint; then only Esc acts', () => overlay(async (t) => {
    await t.fire({ screenWidth: 2560, screenHeight: 1440, regions: [] });
    await t.hinted(HINT_FAILED);
    await t.page.keyboard.press('Enter');
    await t.page.mouse.dblclick(400, 400);
    await t.page.evaluate(() => document.getElementById('ok').click());
    assert.deepEqual(t.cmds(), []);
    await t.page.keyboard.press('Escape');
    await waitFor(() => t.cmds().length === 1, 'cancel');
    assert.deepEqual(t.calls, [{ cmd: 'cancel_capture', args: null, none: true }]);
    await t.hinted(HINT_WAITING);
  }));

  it('a second screenshot while the first still loads: only the second shows', () => overlay(async (t) => {
    const first = deferred();
    images.set('/first.png', { bytes: Buffer.from((await t.png(640, 360)).split(',')[1], 'base64'), hold: first });
    await t.fire(record(base + '/first.png', [region(0, 0, 2560, 1440, 'first')], { cursorX: 10, cursorY: 10 }));
    const second = await t.png();
    await t.shoot(record(second, [region(100, 50, 800, 600, 'second')], { cursorX: 200, cursorY: 100 }));
    first.resolve();
    // The first load ends now; give it time to (wrongly) take over.
    await waitFor(() => t.page.evaluate(() => performance.getEntriesByName(location.origin + '/first.png').length > 0), 'first load');
    await t.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    const s = await t.state();
    assert.equal(s.shot, second);
    assert.equal(s.label, 'second · 400 × 300');
    await t.page.keyboard.press('Enter');
    await waitFor(() => t.cmds().includes('complete_capture'), 'complete');
    assert.deepEqual(pngSize(t.calls[1].args.dataUrl), { w: 800, h: 600 });
  }));

  it('takes a screenshot only once its picture is decoded and the window under the pointer framed', () => overlay(async (t) => {
    const hold = deferred();
    images.set('/held.png', { bytes: Buffer.from((await t.png(640, 360)).split(',')[1], 'base64'), hold });
    await t.page.evaluate((p) => {
      window.__TAKEN__ = null;
      window.__FAKE__.taken('varn-capture-image', p).then(() => {
        const frame = document.getElementById('selection');
        window.__TAKEN__ = { framed: getComputedStyle(frame).display !== 'none', decoded: document.getElementById('shot').complete };
      });
    }, record(base + '/held.png', [region(0, 0, 1280, 720, 'Editor')], { cursorX: 10, cursorY: 10 }));
    await waitFor(() => t.page.evaluate(() => performance.getEntriesByName(location.origin + '/held.png').length === 0), 'the held load under way');
    assert.equal(await t.page.evaluate(() => window.__TAKEN__), null, 'taken before its picture loaded');
    hold.resolve();
    await waitFor(() => t.page.evaluate(() => window.__TAKEN__ !== null), 'the screenshot taken');
    assert.deepEqual(await t.page.evaluate(() => window.__TAKEN__), { framed: true, decoded: true });
  }));

  it('a load that ends after a reset is dropped', () => overlay(async (t) => {
    const hold = deferred();
    images.set('/late.png', { bytes: Buffer.from((await t.png(640, 360)).split(',')[1], 'base64'), hold });
    await t.fire(record(base + '/late.png'));
    await t.page.keyboard.press('Escape');
    await waitFor(() => t.cmds().includes('cancel_capture'), 'cancel');
    hold.resolve();
    await waitFor(() => t.page.evaluate(() => performance.getEntriesByName(location.origin + '/late.png').length > 0), 'late load');
    await t.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
    const s = await t.state();
    assert.equal(s.shot, null);
    assert.equal(s.hint, HINT_WAITING);
  }));
});

describe('pointer', () => {
  const regions = [region(200, 100, 1600, 1200, 'Editor')];  // page {100, 50, 800, 600}

  it('hovering follows the region under the pointer, without the toolbar', () => overlay(async (t) => {
    await t.shoot(record(await t.png(), regions, { cursorX: 2500, cursorY: 1400 }));
    assert.equal((await t.state()).frame, null);
    await t.page.mouse.move(500, 300);
    let s = await t.state();
    assert.ok(near(s.frame, { x: 100, y: 50, w: 800, h: 600 }), JSON.stringify(s.frame));
    assert.equal(s.label, 'Editor · 800 × 600');
    assert.equal(s.toolbar, null);
    await t.page.mouse.move(1000, 700);
    s = await t.state();
    assert.equal(s.frame, null);
  }));

  // From a press at (x, y) to a release at (x + dx, y + dy).
  const drags = [
    { name: 'exactly 5 px is a click: the region under it', at: [500, 300], d: [3, 4], frame: { x: 100, y: 50, w: 800, h: 600 }, label: 'Editor · 800 × 600' },
    { name: 'exactly 5 px on empty space is a click: the whole screen', at: [1000, 680], d: [3, 4], frame: { x: 0, y: 0, w: W, h: H }, label: '整个屏幕 · 1280 × 720' },
    { name: '6 px is a free rectangle', at: [500, 300], d: [0, 6], during: { x: 500, y: 300, w: 0, h: 6 } },
    { name: 'a free rectangle, drawn up and left', at: [600, 400], d: [-150, -100], frame: { x: 450, y: 300, w: 150, h: 100 }, label: '自定义区域 · 150 × 100', toolbar: true },
    { name: 'a rectangle 3 px high locks the window at the release point', at: [300, 200], d: [300, 3], frame: { x: 100, y: 50, w: 800, h: 600 }, label: 'Editor · 800 × 600' },
    { name: 'a rectangle 3 px wide over empty space locks the whole screen', at: [1000, 100], d: [3, 400], frame: { x: 0, y: 0, w: W, h: H }, label: '整个屏幕 · 1280 × 720' },
  ];
  for (const c of drags) {
    it(c.name, () => overlay(async (t) => {
      await t.shoot(record(await t.png(), regions, { cursorX: 2500, cursorY: 1400 }));
      const m = t.page.mouse;
      await m.move(c.at[0], c.at[1]);
      await m.down();
      await m.move(c.at[0] + c.d[0], c.at[1] + c.d[1]);
      if (c.during) {
        const s = await t.state();
        // A frame narrower than its borders is drawn as wide as them.
        assert.ok(near(s.frame, { x: c.during.x, y: c.during.y, h: c.during.h }), JSON.stringify(s.frame));
        assert.equal(s.label, '自定义区域 · ' + c.during.w + ' × ' + c.during.h);
        assert.equal(s.toolbar, null);
        return;
      }
      await m.up();
      const s = await t.state();
      assert.ok(near(s.frame, c.frame), JSON.stringify(s.frame));
      assert.equal(s.label, c.label);
      assert.notEqual(s.toolbar, null);
    }));
  }

  it('a locked selection stays put when the pointer moves; a new press unlocks it', () => overlay(async (t) => {
    await t.shoot(record(await t.png(), regions, { cursorX: 2500, cursorY: 1400 }));
    await t.page.mouse.click(1100, 650);
    let s = await t.state();
    assert.equal(s.label, '整个屏幕 · 1280 × 720');
    await t.page.mouse.move(500, 300);
    assert.equal((await t.state()).label, '整个屏幕 · 1280 × 720');
    await t.page.mouse.down();
    s = await t.state();
    assert.equal(s.toolbar, null);
    assert.equal(s.label, '整个屏幕 · 1280 × 720');  // the frame stays until the drag moves
    await t.page.mouse.up();
    assert.equal((await t.state()).label, 'Editor · 800 × 600');
  }));

  // The window manager makes the overlay full-screen a moment after it is
  // shown; the screenshot may come while the page is still smaller.
  it('a page that grows after the screenshot frames the window under the pointer at its new size', () =>
    overlay(async (t) => {
      await t.shoot(record(await t.png(), regions, { cursorX: 2500, cursorY: 1400 }));
      await t.page.mouse.move(300, 200);
      assert.equal((await t.state()).label, 'Editor · 400 × 300');
      await t.page.setViewportSize({ width: W, height: H });
      await waitFor(async () => (await t.state()).label === 'Editor · 800 × 600', 'the frame at the new size');
      assert.ok(near((await t.state()).frame, { x: 100, y: 50, w: 800, h: 600 }), JSON.stringify((await t.state()).frame));
    }, { viewport: { width: W / 2, height: H / 2 } }));

  it('a free rectangle drawn before the page grows keeps its part of the picture', () => overlay(async (t) => {
    await t.shoot(await t.png(2560, 1440, { x: 400, y: 400, w: 240, h: 160 }));
    await t.drag([100, 100], [160, 140]);
    assert.equal((await t.state()).label, '自定义区域 · 60 × 40');
    await t.page.setViewportSize({ width: W, height: H });
    await waitFor(async () => (await t.state()).label === '自定义区域 · 120 × 80', 'the rectangle at the new size');
    assert.ok(near((await t.state()).frame, { x: 200, y: 200, w: 120, h: 80 }), JSON.stringify((await t.state()).frame));
    const url = await t.completedImage();
    assert.deepEqual(pngSize(url), { w: 240, h: 160 });
    assert.deepEqual(await pixel(t.page, url, 0, 0), [255, 0, 0]);
    assert.deepEqual(await pixel(t.page, url, 239, 159), [255, 0, 0]);
  }, { viewport: { width: W / 2, height: H / 2 } }));

  it('only the primary button selects', () => overlay(async (t) => {
    await t.shoot(record(await t.png(), regions, { cursorX: 2500, cursorY: 1400 }));
    await t.page.mouse.click(1100, 650, { button: 'right' });
    await t.page.mouse.click(1100, 650, { button: 'middle' });
    assert.equal((await t.state()).toolbar, null);
  }));
});

describe('toolbar placement', () => {
  // Regions in page pixels (screen = page size here).
  const cases = [
    { name: 'below the frame, right-aligned', r: [100, 100, 400, 300], place: (f, b) => ({ x: f.x + f.w - b.w, y: f.y + f.h + 10 }) },
    { name: 'near the bottom edge: above the frame', r: [300, 500, 400, 200], place: (f, b) => ({ x: f.x + f.w - b.w, y: f.y - b.h - 10 }) },
    { name: 'near the left edge: 8 px from it', r: [0, 100, 90, 100], place: (f, b) => ({ x: 8, y: f.y + f.h + 10 }) },
    { name: 'near the right edge: the frame edge', r: [1000, 100, 280, 100], place: (f, b) => ({ x: W - b.w, y: f.y + f.h + 10 }), clampRight: true },
    { name: 'the whole screen: top right corner, 8 px in', r: null, place: (f, b) => ({ x: W - b.w - 8, y: 8 }) },
    { name: 'a tall frame at the top: held 8 px from the top', r: [500, 0, 300, 700], place: (f, b) => ({ x: f.x + f.w - b.w, y: 8 }) },
  ];
  for (const c of cases) {
    it(c.name, () => overlay(async (t) => {
      const regions = c.r ? [region(c.r[0], c.r[1], c.r[2], c.r[3], 'w')] : [];
      await t.shoot({ image: await t.png(W, H), screenWidth: W, screenHeight: H, cursorX: 0, cursorY: 0, regions });
      if (c.r) await t.page.mouse.click(c.r[0] + 40, c.r[1] + 40);
      else await t.page.mouse.click(640, 360);
      const s = await t.state();
      assert.equal(s.toolbarDisplay, 'flex');
      let want = c.place(s.frame, s.toolbar);
      if (c.clampRight) want = { x: Math.min(want.x, W - s.toolbar.w - 8), y: want.y };
      assert.ok(near(s.toolbar, want), JSON.stringify({ toolbar: s.toolbar, frame: s.frame, want }));
      assert.ok(s.toolbar.x >= 8 && s.toolbar.y >= 8 && s.toolbar.x + s.toolbar.w <= W - 8 && s.toolbar.y + s.toolbar.h <= H - 8);
    }));
  }
});

describe('finish and cancel', () => {
  it('the whole screen of a 2560x1440 image on a 1280x720 page is a 2560x1440 PNG', () => overlay(async (t) => {
    const img = await t.png(2560, 1440, { x: 0, y: 0, w: 1, h: 1 });
    await t.shoot(img);
    await t.page.keyboard.press('Enter');
    await waitFor(() => t.cmds().length === 2, 'two commands');
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard', 'complete_capture']);
    const url = t.calls[0].args.dataUrl;
    assert.deepEqual(t.calls[1].args, { dataUrl: url });
    assert.deepEqual(pngSize(url), { w: 2560, h: 1440 });
    assert.deepEqual(await pixel(t.page, url, 0, 0), [255, 0, 0]);
    assert.deepEqual(await pixel(t.page, url, 1, 1), [0, 0, 128]);
    await t.hinted(HINT_WAITING);
  }));

  it('a double click while hovering copies the window under the pointer, then completes and resets', () => overlay(async (t) => {
    // The window covers screen {200, 100, 1600, 1200}: all red in the image.
    const red = { x: 200, y: 100, w: 1600, h: 1200 };
    await t.shoot(record(await t.png(2560, 1440, red), [region(red.x, red.y, red.w, red.h, 'Editor')], { cursorX: 2500, cursorY: 1400 }));
    const copied = deferred();
    t.replies.copy_image_to_clipboard = () => copied.promise;
    await t.page.mouse.move(500, 300);
    await t.page.mouse.dblclick(500, 300);
    await waitFor(() => t.cmds().length === 1, 'copy');
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard']);  // completing waits for the copy
    copied.resolve(null);
    await waitFor(() => t.cmds().length === 2, 'complete');
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard', 'complete_capture']);
    const url = t.calls[1].args.dataUrl;
    assert.deepEqual(pngSize(url), { w: 1600, h: 1200 });
    for (const [x, y] of [[0, 0], [1599, 1199], [800, 600]]) assert.deepEqual(await pixel(t.page, url, x, y), [255, 0, 0]);
    await t.hinted(HINT_WAITING);
    const s = await t.state();
    assert.equal(s.frame, null);
    assert.equal(s.toolbar, null);
    assert.equal(s.shot, null);
    // The page stays loaded and takes the next screenshot.
    await t.shoot('' + await t.png(640, 360));
    await t.page.evaluate(() => document.getElementById('ok').click());
    await waitFor(() => t.cmds().length === 4, 'second capture');
    assert.deepEqual(pngSize(t.calls[3].args.dataUrl), { w: 640, h: 360 });
  }));

  it('a double click on 完成并复制 completes once: the first completion wins', () => overlay(async (t) => {
    await t.shoot(record(await t.png(), [region(0, 0, 1000, 1000, 'w')], { cursorX: 10, cursorY: 10 }));
    await t.page.mouse.click(100, 100);
    const copied = deferred();
    t.replies.copy_image_to_clipboard = () => copied.promise;
    await t.page.dblclick('#ok');
    await t.page.keyboard.press('Enter');
    await t.page.mouse.dblclick(100, 100);
    await waitFor(() => t.cmds().length === 1, 'copy');
    copied.resolve(null);
    await t.hinted(HINT_WAITING);
    await t.page.evaluate(() => document.getElementById('ok').click());
    await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard', 'complete_capture']);
    // The next screenshot finishes again.
    await t.shoot(await t.png(640, 360));
    await t.page.keyboard.press('Enter');
    await waitFor(() => t.cmds().length === 4, 'the next capture');
  }));

  it('after a failed completion the button completes on the next click', () => overlay(async (t) => {
    let fail = true;
    t.replies.complete_capture = () => { if (fail) { fail = false; throw '截图数据无法解码。'; } return null; };
    await t.shoot(await t.png(640, 360));
    await t.page.mouse.click(320, 200);
    await t.page.click('#ok');
    await waitFor(() => t.console.some((m) => m.text.startsWith('[VARN capture]')), 'the failed completion');
    await t.page.click('#ok');
    await t.hinted(HINT_WAITING);
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard', 'complete_capture', 'copy_image_to_clipboard', 'complete_capture']);
  }));

  it('a free rectangle is cropped at the image scale', () => overlay(async (t) => {
    await t.shoot(await t.png(2560, 1440, { x: 200, y: 100, w: 60, h: 40 }));
    await t.drag([100, 50], [130, 70]);
    const url = await t.completedImage();
    assert.deepEqual(pngSize(url), { w: 60, h: 40 });
    assert.deepEqual(await pixel(t.page, url, 0, 0), [255, 0, 0]);
    assert.deepEqual(await pixel(t.page, url, 59, 39), [255, 0, 0]);
  }));

  it('a failed copy is a console warning and the capture still completes', () => overlay(async (t) => {
    t.replies.copy_image_to_clipboard = () => { throw '复制截图到剪贴板失败：busy'; };
    await t.shoot(await t.png(640, 360));
    await t.page.keyboard.press('Enter');
    await waitFor(() => t.cmds().length === 2, 'complete');
    await t.hinted(HINT_WAITING);
    assert.ok(t.console.some((m) => m.type === 'warning' && m.text === '[VARN clipboard] 复制截图到剪贴板失败：busy'), JSON.stringify(t.console));
  }));

  it('a failed complete keeps image, frame and toolbar; Esc still cancels', () => overlay(async (t) => {
    t.replies.complete_capture = () => { throw '截图数据格式无效。'; };
    const img = await t.png();
    await t.shoot(img);
    await t.page.mouse.click(640, 360);
    const before = await t.state();
    await t.page.keyboard.press('Enter');
    await waitFor(() => t.cmds().length === 2, 'complete');
    await t.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.deepEqual(await t.state(), before);
    assert.equal(before.shot, img);
    assert.notEqual(before.toolbar, null);
    await t.page.keyboard.press('Escape');
    await t.hinted(HINT_WAITING);
    assert.deepEqual(t.cmds(), ['copy_image_to_clipboard', 'complete_capture', 'cancel_capture']);
  }));

  it('cancel resets whether it succeeds or fails, from Esc or the button', () => overlay(async (t) => {
    for (const [fail, how] of [[false, 'esc'], [true, 'esc'], [true, 'button']]) {
      t.replies.cancel_capture = () => { if (fail) throw 'nope'; return null; };
      await t.shoot(record(await t.png(), [region(0, 0, 1000, 1000, 'w')], { cursorX: 10, cursorY: 10 }));
      await t.page.mouse.click(100, 100);
      const n = t.calls.length;
      if (how === 'esc') {
        const prevented = await t.page.evaluate(() => {
          const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
          document.body.dispatchEvent(e);
          return e.defaultPrevented;
        });
        assert.equal(prevented, true);
      } else {
        await t.page.click('#cancel');
      }
      await t.hinted(HINT_WAITING);
      assert.deepEqual(t.calls.slice(n), [{ cmd: 'cancel_capture', args: null, none: true }]);
      const s = await t.state();
      assert.equal(s.frame, null);
      assert.equal(s.shot, null);
    }
  }));
});
