// Shared ground of the page-script suites: the script text the program
// assembles, Debian's headless Chromium driven by playwright-core, a loopback
// fake of the service (pages, "/api/auth/me", the desktop-agent relay, the
// mini-app modules) and a recording fake of the framework's page interface.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after as nodeAfter, afterEach as nodeAfterEach, before as nodeBefore, describe as nodeDescribe, it as nodeIt } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const modulesDir = path.join(here, '..', 'fakes', 'miniapp_modules');

const scripts = {};
export function assembledScript(window) {
  if (!scripts[window]) {
    const tool = process.env.VARN_PRINT_BRIDGE_SCRIPT;
    if (!tool) throw new Error('VARN_PRINT_BRIDGE_SCRIPT names the helper that prints the assembled script');
    scripts[window] = execFileSync(tool, [window], { encoding: 'utf8', maxBuffer: 64 << 20 });
  }
  return scripts[window];
}

export function serviceOrigin() {
  const m = /location\.origin !== "([^"]+)"/.exec(assembledScript('main'));
  if (!m) throw new Error('no service origin in the assembled script');
  return m[1];
}

// Every case has a time-out of its own, well below the suite's, so a promise
// that never settles or a browser that went away fails that case by name and
// the suite goes on. The suites take `it`, `before` and `after` from here.
export const CASE_TIMEOUT_MS = 90_000;
const HOOK_TIMEOUT_MS = 60_000;
const CLOSE_TIMEOUT_MS = 15_000;

function withTimeout(defaults, run) {
  return (name, options, fn) => {
    if (typeof options === 'function') return run(name, { ...defaults }, options);
    return run(name, { ...defaults, ...options }, fn);
  };
}
export const before = (fn, options = {}) => nodeBefore(fn, { timeout: HOOK_TIMEOUT_MS, ...options });
export const after = (fn, options = {}) => nodeAfter(fn, { timeout: HOOK_TIMEOUT_MS, ...options });

// VARN_JS_GROUP, when set, names the one group (top-level `describe`) to
// declare, to run a group of a long suite by itself. A name that matches no
// group fails the run rather than passing with no case.
const onlyGroup = process.env.VARN_JS_GROUP;
let depth = 0;
let groupFound = false;
if (onlyGroup !== undefined) {
  process.on('exit', () => {
    if (!groupFound) {
      console.error('no group "' + onlyGroup + '" in this suite');
      process.exitCode = 1;
    }
  });
}
export function describe(name, options, fn) {
  if (typeof options === 'function') { fn = options; options = {}; }
  if (depth === 0 && onlyGroup !== undefined) {
    if (name !== onlyGroup) return undefined;
    groupFound = true;
  }
  return nodeDescribe(name, options, (...a) => {
    depth++;
    try {
      return fn(...a);
    } finally {
      depth--;
    }
  });
}
// A case outside every group would run in no group's test or in all of them.
export const it = withTimeout({ timeout: CASE_TIMEOUT_MS }, (name, options, fn) => {
  if (depth === 0 && onlyGroup !== undefined) throw new Error('the case "' + name + '" belongs to no group');
  return nodeIt(name, options, fn);
});

// `promise`, or a failure naming `what` once `ms` have passed.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out after ' + ms + ' ms: ' + what)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// What a case opened (fake services, browser contexts) is closed when the
// case ends, passed, failed or timed out: a listening service left behind
// keeps node's event loop, and so the suite, alive.
const opened = [];
// Set when closing what a case opened did not end in time: the browser has
// stopped answering, and every later case fails at once saying so instead
// of waiting out its own time-out.
let wedged = null;
export function closeWhenCaseEnds(what, close) {
  let done = null;
  const once = () => (done ??= Promise.resolve().then(close));
  opened.push({ what, close: once });
  return once;
}
nodeAfterEach(async () => {
  const failures = [];
  for (const { what, close } of opened.splice(0).reverse()) {
    try {
      await within(close(), CLOSE_TIMEOUT_MS, 'closing ' + what);
    } catch (e) {
      failures.push(String(e && e.message || e));
    }
  }
  if (failures.length) {
    wedged ??= failures.join('; ');
    throw new Error(failures.join('; '));
  }
}, { timeout: HOOK_TIMEOUT_MS });

export async function launch() {
  return chromium.launch({
    executablePath: process.env.VARN_CHROMIUM || '/usr/bin/chromium-headless-shell',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The page a case works in. Starting a browser context and its first page
// starts a renderer process, and on a busy machine that costs a case more
// than all its checks; so the cases of a suite take turns on one page (two:
// a fake clock, once installed, stays with its context, so the cases that
// want one share a second page whose clock is paused). What a case adds to
// the page goes through the returned `addInitScript`, `exposeBinding` and
// `route`, which are undone when the case ends; the page is then taken to
// about:blank, everything the visited origins stored (local and session
// storage, IndexedDB, caches, cookies) is cleared, and the next case starts
// as in a new context. A page that could not be put back is closed with its
// context, and the next case gets a new one. `close()` ends the case's use
// (also done when the case ends). A browser that went away fails here,
// naming that.
const lanes = new Map();  // browser -> {plain, clock}: {context, page, cdp}
async function openLane(browser, clock) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    if (clock) {
      // Paused: timers fire only when a test moves the clock. The installed
      // clock runs until it is paused, and on a loaded machine more than a
      // second can pass between the two calls (pausing in its past fails);
      // no page is loaded yet, so no timer fires in the jump. Later cases
      // find it paused where the last one left it: the cases move it by
      // steps and never read an absolute time.
      const time = clock === true ? 1_800_000_000_000 : clock;
      await page.clock.install({ time });
      await page.clock.pauseAt(time + 3_600_000);
    }
    return { context, page, cdp: await context.newCDPSession(page) };
  } catch (e) {
    await context.close().catch(() => {});
    throw e;
  }
}
async function dropLane(browser, key) {
  const lane = lanes.get(browser)?.[key];
  if (!lane) return;
  delete lanes.get(browser)[key];
  await within(lane.context.close(), CLOSE_TIMEOUT_MS, 'closing a browser context').catch(() => {});
}
nodeAfter(async () => {
  for (const browser of [...lanes.keys()]) {
    await dropLane(browser, 'plain');
    await dropLane(browser, 'clock');
  }
}, { timeout: HOOK_TIMEOUT_MS });

// Puts the lane's page back as a new context would have it, or throws.
async function resetLane(lane, undo, origins) {
  const { context, page, cdp } = lane;
  page.removeAllListeners();
  for (const other of context.pages()) if (other !== page) await other.close();
  // A page that navigates on its own (a reload under way) can interrupt
  // the first try.
  for (let attempt = 1; ; attempt++) {
    try {
      await page.goto('about:blank');
      break;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
  await page.unrouteAll({ behavior: 'ignoreErrors' });
  for (const d of undo.splice(0).reverse()) await d.dispose();
  for (const origin of origins) {
    await cdp.send('Storage.clearDataForOrigin', { origin, storageTypes: 'all' });
  }
  await cdp.send('Network.clearBrowserCache');
  await context.clearCookies();
  await context.clearPermissions();
}

export async function freshContext(browser, options = {}) {
  if (!browser || !browser.isConnected()) throw new Error('the browser is gone (it did not start or it crashed)');
  if (wedged) throw new Error('what an earlier case opened could not be closed (the browser stopped answering?): ' + wedged);
  const key = options.clock ? 'clock' : 'plain';
  if (!lanes.has(browser)) lanes.set(browser, {});
  let lane = lanes.get(browser)[key];
  if (lane && (lane.page.isClosed() || lane.busy)) {
    await dropLane(browser, key);
    lane = null;
  }
  if (!lane) {
    lane = await within(openLane(browser, options.clock), HOOK_TIMEOUT_MS, 'starting a browser context');
    lanes.get(browser)[key] = lane;
  }
  lane.busy = true;
  const { context, page } = lane;
  const undo = [];
  const origins = new Set();
  page.on('framenavigated', (frame) => {
    try {
      const u = new URL(frame.url());
      if (u.protocol === 'http:' || u.protocol === 'https:') origins.add(u.origin);
    } catch {}
  });
  // An alert left open by the case would hold the page once nobody
  // answers it.
  page.on('dialog', (d) => d.dismiss().catch(() => {}));
  if (options.viewport) await page.setViewportSize(options.viewport);
  const close = closeWhenCaseEnds('the browser page', async () => {
    try {
      await within(resetLane(lane, undo, origins), CLOSE_TIMEOUT_MS / 2, 'putting the page back');
      lane.busy = false;
    } catch {
      // Not put back: the next case gets a context of its own.
      await dropLane(browser, key);
    }
  });
  const undone = (d) => { undo.push(d); return d; };
  return {
    context, page, close,
    addInitScript: async (...a) => undone(await page.addInitScript(...a)),
    exposeBinding: async (...a) => undone(await page.exposeBinding(...a)),
    route: async (...a) => undone(await page.route(...a)),
  };
}

// The deadline is on the monotonic clock: a wall clock set forward (a
// resumed virtual machine, a time service catching up) must not end it.
export async function waitFor(cond, what = 'condition', timeout = 15000) {
  const end = performance.now() + timeout;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (performance.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A promise with its settle functions, for replies the test hands out later.
export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });
}

// The fake service. `pages` maps a path to HTML; `me(token)` answers
// "/api/auth/me" ({status, body}); `relay(route, body, req)` answers the relay
// ({status, body}); every request is recorded. Either answer may instead be
// {destroy: true} (the connection dropped) or {stall: true} (the request
// taken and never answered, until the service closes).
export async function startService(options = {}) {
  const svc = {
    pages: { ...(options.pages || {}) },
    requests: [],
    me: options.me || ((token) => (token ? { status: 200, body: { user: { id: 'user-' + token } } }
      : { status: 401, body: { error: 'unauthorized' } })),
    relay: options.relay || (() => ({ status: 200, body: { ok: true } })),
    miniappRuns: [],
    stalled: 0,  // requests taken and not answered on purpose
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const body = req.method === 'POST' ? await readBody(req) : '';
    const auth = req.headers.authorization || '';
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
    const record = { method: req.method, path: url.pathname, query: url.search, token, body,
      contentType: req.headers['content-type'] || '' };
    svc.requests.push(record);
    const send = (status, value, type = 'application/json') => {
      const text = typeof value === 'string' ? value : JSON.stringify(value);
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(text);
    };
    try {
      if (req.method === 'GET' && svc.pages[url.pathname] !== undefined) {
        return send(200, svc.pages[url.pathname], 'text/html; charset=utf-8');
      }
      if (url.pathname === '/api/auth/me') {
        const a = await svc.me(token);
        if (a.stall) { svc.stalled++; res.on('close', () => { svc.stalled--; }); return undefined; }
        if (a.destroy) return req.socket.destroy();
        return send(a.status, a.body);
      }
      if (url.pathname.startsWith('/api/tarvo/v1/desktop-agent/')) {
        const route = url.pathname.slice('/api/tarvo/v1/desktop-agent/'.length) + url.search;
        const a = await svc.relay(route, body ? JSON.parse(body) : null, record);
        if (a.stall) { svc.stalled++; res.on('close', () => { svc.stalled--; }); return undefined; }
        if (a.destroy) return req.socket.destroy();
        return send(a.status, a.body === undefined ? { ok: true } : a.body);
      }
      if (url.pathname === '/__test/miniapp-ran') {
        svc.miniappRuns.push(JSON.parse(body));
        return send(200, { ok: true });
      }
      if (url.pathname.startsWith('/tarvo/miniapps/')) {
        const file = path.join(modulesDir, path.basename(url.pathname));
        try {
          return send(200, readFileSync(file, 'utf8'), 'text/javascript; charset=utf-8');
        } catch {
          return send(404, 'not found', 'text/plain');
        }
      }
      return send(404, 'not found', 'text/plain');
    } catch (e) {
      return send(500, { error: String(e && e.message || e) });
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  svc.port = server.address().port;
  svc.close = closeWhenCaseEnds('the fake service on port ' + svc.port,
    () => new Promise((r) => { server.closeAllConnections(); server.close(r); }));
  svc.relayRequests = (route) => svc.requests.filter((q) => q.path === '/api/tarvo/v1/desktop-agent/' + route);
  return svc;
}

// In the page: the recording fake of the framework's page interface. Calls go
// to the test over a binding (so the test answers them, at once or later);
// listeners stay in the page and are fired by the test through __FAKE__. Long
// timers are counted so a test can see that none is left behind.
function fakeInterface() {
  const live = new Map();
  let next = 1;
  const timers = new Map();
  const setT = window.setTimeout.bind(window);
  const clearT = window.clearTimeout.bind(window);
  window.setTimeout = function (fn, ms, ...rest) {
    const id = setT(function () { timers.delete(id); if (typeof fn === 'function') fn(...rest); }, ms);
    timers.set(id, ms);
    return id;
  };
  window.clearTimeout = function (id) { timers.delete(id); clearT(id); };
  function call(cmd, args) {
    // Arguments travel as JSON text, as they do to the program.
    let wire;
    try {
      wire = args === undefined ? null : JSON.parse(JSON.stringify(args) ?? 'null');
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    window.__TEST_CALLING__ = (window.__TEST_CALLING__ || 0) + 1;
    return window.__fakeInvoke(cmd, wire).finally(() => { window.__TEST_CALLING__--; }).then((r) => {
      if (r && 'err' in r) throw r.err;
      return r ? r.ok : undefined;
    });
  }
  window.__FAKE__ = {
    listeners: () => [...live.values()].map((l) => l.event),
    fire(event, payload) {
      let n = 0;
      for (const l of [...live.values()]) {
        if (l.event === event) { n++; l.handler({ event, payload }); }
      }
      return n;
    },
    longTimers: () => [...timers.values()].filter((ms) => ms >= 100000).length,
  };
  Object.defineProperty(window, '__WEBSHELL__', { value: Object.freeze({
    invoke: (cmd, args) => call(cmd, args),
    listen(event, handler) {
      return call('plugin:event|listen', { event }).then(() => {
        const id = next++;
        live.set(id, { event, handler });
        return function unlisten() {
          live.delete(id);
          return call('plugin:event|unlisten', { event }).then(() => {}, () => {});
        };
      });
    },
    emitTo: (label, event, payload) => call('plugin:event|emit_to', { target: label, event, payload: payload === undefined ? null : payload }).then(() => {}),
  }) });
}

// A page of the service origin, served by `svc` (or answered by its
// `forward(route, origin)` when it has one), with the fake interface
// (unless `shell` is false) and the assembled script of `window`. `invoke`
// answers each command: it returns the reply or throws the failure text (a
// string), and may be async. Returns {page, calls, alerts, console}.
export async function openPage(browser, svc, options = {}) {
  const origin = serviceOrigin();
  const fresh = await freshContext(browser, { viewport: options.viewport || { width: 1000, height: 800 }, clock: options.clock });
  const { context, page } = fresh;
  // `busy()`: a request of the page or a command is still unanswered
  // (requests the service stalls on purpose aside).
  let routing = 0;
  await fresh.route(origin + '/**', async (route) => {
    routing++;
    try {
      // A service of its own (the demo service, over HTTPS) answers itself.
      if (svc.forward) return await svc.forward(route, origin);
      const req = route.request();
      const local = 'http://127.0.0.1:' + svc.port + req.url().slice(origin.length);
      const response = await route.fetch({ url: local }).catch(() => null);
      if (!response) return route.abort().catch(() => {});
      return route.fulfill({ response }).catch(() => {});
    } finally {
      routing--;
    }
  });
  const out = { page, context, calls: [], alerts: [], console: [], pending: 0 };
  page.on('dialog', (d) => { out.alerts.push(d.message()); d.dismiss().catch(() => {}); });
  page.on('console', (m) => out.console.push(m.text()));
  page.on('pageerror', (e) => out.console.push('pageerror: ' + e.message));
  // In the page, from the moment the page asks: the requests it has under
  // way and the page-interface calls still unanswered. The test sees a
  // request only once the browser hands it over, which on a busy machine
  // can come after the test has looked.
  await fresh.addInitScript(() => {
    let under = 0;
    const fetch = window.fetch.bind(window);
    window.fetch = function (...args) {
      under++;
      let answer;
      try {
        answer = fetch(...args);
      } catch (e) {
        under--;
        throw e;
      }
      return answer.finally(() => { under--; });
    };
    Object.defineProperty(window, '__TEST_UNDER_WAY__', { get: () => under + (window.__TEST_CALLING__ || 0) });
  });
  const invoke = options.invoke || (() => null);
  if (options.shell !== false) {
    await fresh.exposeBinding('__fakeInvoke', async (_source, cmd, args) => {
      out.calls.push({ cmd, args });
      out.pending++;
      try {
        const v = await invoke(cmd, args);
        return { ok: v === undefined ? null : v };
      } catch (e) {
        return { err: typeof e === 'string' ? e : String(e && e.message || e) };
      } finally {
        out.pending--;
      }
    });
    await fresh.addInitScript(fakeInterface);
  }
  if (options.before) await fresh.addInitScript(options.before);
  await fresh.addInitScript({ content: assembledScript(options.window || 'main') });
  if (options.path !== null) await page.goto(origin + (options.path || '/app'));
  out.busy = () => routing > svc.stalled || out.pending > 0;
  // The same, counted in the page as well (a request or call the page has
  // made that has not reached the test yet keeps it busy).
  out.busyNow = async () => {
    if (out.busy()) return true;
    const under = await page.evaluate(() => window.__TEST_UNDER_WAY__ || 0).catch(() => Infinity);
    return under > svc.stalled;
  };
  out.commands = (name) => out.calls.filter((c) => c.cmd === name);
  out.close = fresh.close;
  return out;
}

export const PNG_1x1 = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
