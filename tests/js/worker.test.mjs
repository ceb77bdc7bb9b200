// The native worker in Chromium under a fake clock, against the loopback
// relay and a fake of the native agent commands: one scenario per row.
import assert from 'node:assert/strict';
import { after, before, deferred, describe, it, launch, openPage, sleep, startService, waitFor } from './harness.mjs';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// What the dialog's line says after a key that came too soon.
const HURRIED = '按键过快，已忽略：选好按钮后停一秒再按 Enter';
const DEVICE = { appVersion: '0.3.3', capabilities: ['files', 'shell'], deviceId: 'dev/1 x', name: 'pc', platform: 'linux' };
const page = '<!doctype html><html><head><meta charset="utf-8"></head><body><header>VARN</header></body></html>';

function job(id, name, extra = {}) {
  return {
    task: { id, goal: extra.goal ?? 'tidy the reports', ...(extra.delegation ? { delegation: extra.delegation } : {}) },
    call: { taskId: id, callId: 'c-' + id, name, input: extra.input ?? { command: 'ls -la' } },
    leaseId: 'lease-' + id,
  };
}

// The native side as the agent runtime answers it: a call named in
// `approval` is parked until decided; `runs` counts real executions.
function nativeFake(options = {}) {
  const n = {
    runs: [], decisions: {}, ends: [], begins: [], hold: options.hold || {}, snapshot: options.snapshot || [],
    deviceFails: options.deviceFails, endFailures: [...(options.endFailures || [])],
  };
  n.invoke = async (cmd, args) => {
    switch (cmd) {
      case 'agent_device_info':
        if (n.deviceFails) throw n.deviceFails;
        return DEVICE;
      case 'list_app_grants':
        return [{ control: true, id: 'app-1', name: 'Calc', path: '/usr/bin/calc', sha256: 'ab' },
          { control: false, id: 'app-2', name: 'Edit', path: '/usr/bin/edit', sha256: 'cd' }];
      case 'list_grants':
        return ['/home/u/docs'];
      case 'agent_task_snapshot':
        return n.snapshot;
      case 'agent_task_begin':
        n.begins.push(args);
        return { id: args.id, status: 'pending' };
      case 'agent_task_end':
        n.ends.push(args);
        if (options.endFails) throw '找不到原生任务';
        if (n.endFailures.length) throw n.endFailures.shift();
        return null;
      case 'agent_approval_decide':
        n.decisions[args.callId] = args.allow;
        return null;
      case 'agent_execute_tool': {
        const call = args.request;
        const base = { taskId: call.taskId, callId: call.callId, name: call.name, path: null, exitCode: null, metadata: null };
        if (options.approval && options.approval.includes(call.name) && !(call.callId in n.decisions)) {
          return { ...base, success: false, output: null, error: { code: 'APPROVAL_REQUIRED', message: 'needs approval' } };
        }
        if (n.decisions[call.callId] === false) {
          return { ...base, success: false, output: null, error: { code: 'USER_DENIED', message: 'denied' } };
        }
        n.runs.push(call.callId);
        if (n.hold[call.callId]) await n.hold[call.callId].promise;
        return { ...base, success: true, output: { ran: call.callId }, error: null };
      }
      default:
        return null;
    }
  };
  return n;
}

// One workspace page with a logged-in account, the fake clock and a relay
// whose polls hand out `steps` in order and whose deliveries answer with
// `results` in order (then 200). `stalls` names how many of the first
// requests of a kind ("me", "register", "poll", "result") are taken and
// never answered.
async function scenario(options = {}) {
  const steps = [...(options.steps || [])];
  const results = [...(options.results || [])];
  const stalls = { ...(options.stalls || {}) };
  const stalled = (kind) => (stalls[kind] > 0 ? (stalls[kind]--, true) : false);
  const me = options.me || ((token) => (token ? { status: 200, body: { user: { id: 'user-' + token } } }
    : { status: 401, body: { error: 'unauthorized' } }));
  const svc = await startService({
    pages: { '/app': page },
    me: (token) => (stalled('me') ? { stall: true } : me(token)),
    relay: (route) => {
      if (stalled(route.replace(/\?.*/, ''))) return { stall: true };
      if (route.startsWith('poll')) {
        const step = steps.length ? steps.shift() : {};
        return { status: 200, body: { tasks: step.tasks || [], job: step.job ?? null } };
      }
      if (route === 'result' && results.length) return results.shift();
      return { status: 200, body: { ok: true } };
    },
  });
  const native = nativeFake(options);
  const token = options.token ?? 'tok1';
  const t = await openPage(browser, svc, {
    clock: true,
    invoke: native.invoke,
    shell: options.shell,
    before: token ? `sessionStorage.getItem('qox_access_token') || sessionStorage.setItem('qox_access_token', ${JSON.stringify(token)});` : undefined,
  });
  const s = {
    t, svc, native, steps,
    polls: () => svc.relayRequests('poll'),
    registrations: () => svc.relayRequests('register').map((r) => ({ token: r.token, body: JSON.parse(r.body) })),
    deliveries: () => svc.relayRequests('result').map((r) => JSON.parse(r.body)),
    tick: (ms = 1200) => t.page.clock.runFor(ms),
    status: () => t.page.evaluate(() => window.__TARVO_AGENT_STATUS__),
    dialog: () => t.page.evaluate(() => {
      const d = document.querySelector('dialog');
      return d && { open: d.open, texts: [...d.children].map((c) => c.tagName + ':' + c.textContent), count: document.querySelectorAll('dialog').length };
    }),
    close: async () => { await t.close(); await svc.close(); },
  };
  // Moves the paused clock a step at a time until `cond` holds. A step that
  // lands while the page is still busy with the last answer may fire
  // nothing, so one step is not assumed to be enough. After a step the page
  // is given up to a second, or until it has been quiet (no request to the
  // service and no command unanswered) over a few looks.
  s.advance = async (cond, step = 1200, what = 'condition') => {
    for (let i = 0; i < 40; i++) {
      if (await cond()) return;
      await s.tick(step);
      let quiet = 0;
      for (const end = performance.now() + 1000; performance.now() < end && quiet < 4; await sleep(20)) {
        if (await cond()) return;
        quiet = (await s.t.busyNow()) ? 0 : quiet + 1;
      }
    }
    throw new Error('the clock never brought ' + what);
  };
  s.nextPoll = () => { const n = s.polls().length; return s.advance(() => s.polls().length > n, 1200, 'a poll'); };
  s.waitDeliveries = (n) => waitFor(() => s.deliveries().length >= n && s.deliveries(), n + ' deliveries');
  s.waitDialog = () => waitFor(() => s.dialog(), 'approval dialog');
  // What the program says of "main": in view (shown, focused, uncovered),
  // "covered" or not; the page listens only while a dialog waits, and the
  // program tells each listener as soon as it listens.
  s.listening = () => t.page.evaluate(() => window.__FAKE__.listeners().includes('varn-main-in-view'));
  s.inView = async (v) => {
    await waitFor(s.listening, 'the dialog listening to the view');
    return t.page.evaluate((v) => window.__FAKE__.fire('varn-main-in-view', v), v);
  };
  // The dialog's line that says what the buttons wait for.
  s.waitingLine = () => t.page.evaluate(() => document.querySelector('dialog [role=status]')?.textContent);
  s.focused = () => t.page.evaluate(() => document.activeElement && document.activeElement.textContent);
  // The buttons' state: [deny, allow] as 'ready' or 'waiting'.
  s.buttons = () => t.page.evaluate(() => [...document.querySelectorAll('dialog button')]
    .map((b) => (b.getAttribute('aria-disabled') === 'false' ? 'ready' : 'waiting')));
  // "main" comes into view and stays there until the dialog takes answers.
  s.settle = async () => { await s.inView(true); await s.tick(1100); await waitFor(async () => (await s.buttons()).every((b) => b === 'ready'), 'the dialog taking answers'); };
  s.idle = () => waitFor(async () => { const st = await s.status(); return st && st.working === false && st.text === '本机桌面执行端已连接'; }, 'job end');
  return s;
}

async function run(options, body) {
  const s = await scenario(options);
  try {
    await body(s);
  } finally {
    await s.close();
  }
}

describe('registration and polling', () => {
  it('registers with the device, grants and folders, then polls with the encoded device id', async () => {
    await run({}, async (s) => {
      await waitFor(() => s.polls().length === 1, 'first poll');
      const [reg] = s.registrations();
      assert.equal(reg.token, 'tok1');
      assert.deepEqual(Object.keys(reg.body), [...Object.keys(DEVICE), 'grantedFolders', 'authorizedApps']);
      assert.deepEqual(reg.body.grantedFolders, ['/home/u/docs']);
      assert.deepEqual(reg.body.authorizedApps, [{ appId: 'app-1', name: 'Calc', canControl: true }, { appId: 'app-2', name: 'Edit', canControl: false }]);
      assert.equal(s.polls()[0].query, '?deviceId=dev%2F1%20x');
      assert.equal(s.polls()[0].token, 'tok1');
      assert.deepEqual(s.t.commands('list_app_grants').map((c) => c.args), [{ owner: 'user-tok1' }]);
      assert.deepEqual(await s.status(), { deviceId: 'dev/1 x', owner: 'user-tok1', working: false, text: '本机桌面执行端已连接' });
      assert.ok(s.svc.requests.some((r) => r.path === '/tarvo/miniapps/desktop-runner.js' && r.query === '?v=20261102-local1'));

      // Polls every 1200 ms; registration again only after 15000 ms, or at
      // once after the card changed a permission.
      await s.nextPoll();
      assert.equal(s.registrations().length, 1);
      await s.t.page.evaluate(() => window.dispatchEvent(new Event('tarvo-permissions-changed')));
      await s.nextPoll();
      assert.equal(s.registrations().length, 2);
      // The clock stands still between steps, so this is the registration's
      // time, or at most two steps later when the page answered slowly.
      const registered = await s.t.page.evaluate(() => Date.now());
      const polled = s.polls().length;
      await s.advance(() => s.registrations().length === 3, 1200, 'a third registration');
      const elapsed = (await s.t.page.evaluate(() => Date.now())) - registered;
      assert.ok(elapsed > 15000 - 2 * 1200 && elapsed <= 15000 + 3 * 1200, String(elapsed));
      assert.ok(s.polls().length - polled >= 9, 'registered again too soon');
    });
  });

  it('stays idle when the device information fails or the page interface is missing', async () => {
    for (const options of [{ deviceFails: '任务工具只能由主桌面窗口调用' }, { shell: false }]) {
      await run(options, async (s) => {
        await s.t.page.waitForFunction(() => window.__VARN_DESKTOP_BRIDGE_BOUND__ === true);
        await s.tick(5000);
        await s.tick(20000);
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(s.svc.requests.filter((r) => r.path.startsWith('/api/')).length, 0, JSON.stringify(options));
      });
    }
  });

  it('reports relay failures in the status and registers again', async () => {
    const failures = [
      { answer: { status: 500, body: { error: '服务暂时不可用' } }, text: '服务暂时不可用' },
      { answer: { status: 502, body: 'bad gateway' }, text: '桌面任务连接失败' },
    ];
    for (const f of failures) {
      let polls = 0;
      const svcRelay = (route) => (route.startsWith('poll') && polls++ === 0 ? f.answer : { status: 200, body: { tasks: [], job: null } });
      const s = await scenario({});
      s.svc.relay = svcRelay;
      try {
        await waitFor(() => s.polls().length === 1, 'first poll');
        await waitFor(async () => (await s.status())?.text === f.text, 'failure status');
        await s.nextPoll();
        assert.equal(s.registrations().length, 2);
      } finally {
        await s.close();
      }
    }
  });
});

describe('a service that takes a request and never answers', () => {
  // Each request ends within the worker's limit of 15000 ms, reported as a
  // failed relay call; the next poll registers again and polling goes on.
  for (const kind of ['me', 'register', 'poll']) {
    it(`a stalled ${kind === 'me' ? 'account query' : kind} fails the poll, and polling goes on`, async () => {
      await run({ stalls: { [kind]: 1 } }, async (s) => {
        const stalled = () => (kind === 'me' ? s.svc.requests.filter((r) => r.path === '/api/auth/me') : s.svc.relayRequests(kind));
        await waitFor(() => stalled().length === 1, 'the stalled request');
        await s.tick(14000);
        await sleep(100);
        assert.notEqual((await s.status())?.text, '桌面任务连接失败');
        await s.advance(async () => (await s.status())?.text === '桌面任务连接失败', 1000, 'the failure status');
        const before = { polls: s.polls().length, registrations: s.registrations().length };
        await s.advance(async () => s.polls().length > before.polls && (await s.status()).text === '本机桌面执行端已连接',
          1200, 'polling again');
        assert.ok(s.registrations().length > before.registrations);
        assert.equal((await s.status()).owner, 'user-tok1');
        assert.ok(stalled().length >= 2, 'the same request again after the stalled one');
      });
    });
  }

  it('a stalled delivery is given up and tried again; the tool ran once', async () => {
    await run({ stalls: { result: 1 }, steps: [{ job: job('st1', 'files.read') }] }, async (s) => {
      await s.waitDeliveries(1);
      assert.equal((await s.status()).working, true);
      await s.advance(() => s.deliveries().length >= 2, 2500, 'the second delivery');
      await s.idle();
      const all = s.deliveries();
      assert.equal(all.length, 2);
      assert.deepEqual(all[1], all[0]);
      assert.equal(all[0].result.success, true);
      assert.deepEqual(s.native.runs, ['c-st1']);
    });
  });
});

describe('jobs', () => {
  it('approval allowed: the relay learns of the wait, the user allows, the call runs once', async () => {
    const delegation = { from: '', to: 'helper<b>', description: 'd'.repeat(400) };
    const goal = '<img src=x onerror="window.__pwned=1">' + 'g'.repeat(1200);
    await run({ approval: ['shell.run'], steps: [{ job: job('t1', 'shell.run', { goal, delegation, input: { command: '<b>rm</b>' } }) }] }, async (s) => {
      const d = await s.waitDialog();
      assert.deepEqual(s.deliveries().map((x) => x.result.error.code), ['APPROVAL_REQUIRED']);
      assert.equal(d.open, true);
      assert.deepEqual(d.texts, [
        'H3:TARVO 请求执行本机操作',
        'P:所属任务：t1',
        'P:' + goal.slice(0, 1000) + '\n委派：TARVO → helper<b>\n' + 'd'.repeat(300),
        'PRE:shell.run\n{\n  "command": "<b>rm</b>"\n}',
        'P:仅允许本次调用。程序将使用你当前的 Windows 账号权限；授权目录限定工作位置，不是系统沙箱。拒绝后智能体会收到真实拒绝结果。',
        'P:工作台窗口不在前台，按钮暂不可用；请切换到此窗口。',
        'BUTTON:拒绝',
        'BUTTON:允许本次',
      ]);
      assert.equal(await s.t.page.evaluate(() => document.querySelectorAll('dialog img, dialog b').length + (window.__pwned ? 1 : 0)), 0);
      assert.deepEqual((await s.status()).working, true);
      assert.equal((await s.status()).text, '执行 shell.run');
      assert.deepEqual(s.native.begins, [{ id: 't1', goal, owner: 'user-tok1' }]);

      // The lease is kept while the user thinks.
      await s.tick(15000);
      await waitFor(() => s.deliveries().some((x) => x.result.error?.code === 'IN_PROGRESS'), 'progress pulse');
      const pulse = s.deliveries().find((x) => x.result.error?.code === 'IN_PROGRESS');
      assert.deepEqual(pulse, { deviceId: 'dev/1 x', taskId: 't1', callId: 'c-t1', leaseId: 'lease-t1',
        result: { ...job('t1', 'shell.run', { goal, delegation, input: { command: '<b>rm</b>' } }).call,
          success: false, output: null, error: { code: 'IN_PROGRESS', message: 'Windows 工具正在处理' } } });

      await s.settle();
      await s.t.page.getByRole('button', { name: '允许本次', exact: true }).click();
      await s.idle();
      const last = s.deliveries().at(-1);
      assert.equal(last.result.success, true);
      assert.deepEqual(last.result.output, { ran: 'c-t1' });
      assert.deepEqual(s.native.decisions, { 'c-t1': true });
      assert.deepEqual(s.native.runs, ['c-t1']);
      assert.equal(await s.dialog(), null);
      assert.equal(s.t.commands('agent_execute_tool').length, 2);
    });
  });

  for (const answer of ['deny', 'escape']) {
    it(`approval refused by ${answer}: the refusal is delivered and nothing runs`, async () => {
      await run({ approval: ['app.click'], steps: [{ job: job('t2', 'app.click') }] }, async (s) => {
        const d = await s.waitDialog();
        assert.equal(d.texts[4], 'P:仅允许本次软件操作。窗口中可能包含已打开的内容；请核对目标控件和输入文字。软件操作不是文件系统沙箱，拒绝后会返回真实拒绝结果。');
        if (answer === 'deny') {
          await s.settle();
          await s.t.page.getByRole('button', { name: '拒绝', exact: true }).click();
        }
        else await s.t.page.keyboard.press('Escape');
        await s.idle();
        assert.deepEqual(s.native.decisions, { 'c-t2': false });
        assert.deepEqual(s.native.runs, []);
        assert.deepEqual(s.deliveries().map((x) => x.result.error.code), ['APPROVAL_REQUIRED', 'USER_DENIED']);
        assert.equal(await s.dialog(), null);
      });
    });
  }

  // A click meant for another window that moved off "main" a moment before
  // must not answer: the buttons take answers only after "main" has been in
  // view (the program's word) for a second without a break, and every click
  // that comes too early starts that second again. Esc still refuses.
  it('the dialog takes an answer only after main has been in view for a settle time', async () => {
    await run({ approval: ['shell.run'], steps: [{ job: job('t9', 'shell.run') }] }, async (s) => {
      await s.waitDialog();
      const allow = s.t.page.getByRole('button', { name: '允许本次', exact: true });
      const decided = () => s.t.commands('agent_approval_decide').length;
      assert.equal(await s.t.page.evaluate(() => document.activeElement && document.activeElement.textContent), '拒绝');
      // Never told "main" is in view: no click counts, however late.
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      await s.tick(5000);
      await allow.click({ force: true });
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      // In view, but not long enough; the early click starts the wait again.
      await s.inView(true);
      await s.tick(900);
      await allow.click({ force: true });
      await s.tick(900);
      await allow.click({ force: true });
      await s.tick(900);
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      // Out of view (another window covers it or took the focus) and back:
      // the wait starts from the return.
      await s.tick(200);
      await waitFor(async () => (await s.buttons())[1] === 'ready', 'ready after a quiet second');
      await s.inView(false);
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      await s.inView(true);
      await s.tick(500);
      await allow.click({ force: true });
      await sleep(100);
      assert.equal(decided(), 0);
      assert.equal((await s.dialog()).open, true);
      await s.tick(1100);
      await waitFor(async () => (await s.buttons())[1] === 'ready', 'ready again');
      // None of the early presses took the focus from 拒绝.
      assert.equal(await s.t.page.evaluate(() => document.activeElement && document.activeElement.textContent), '拒绝');
      await allow.click();
      await s.idle();
      assert.deepEqual(s.native.decisions, { 'c-t9': true });
      assert.deepEqual(s.native.runs, ['c-t9']);
    });
  });

  // Input meant for another window that moved off "main" keeps coming after
  // it has gone: the user types on, holds a press or a key. Each key, press
  // or click that reaches the page while the buttons wait starts the quiet
  // second again; no key moves the focus off 拒绝 meanwhile; and a button
  // answers only to input that began once they took answers.
  const inputCases = [
    {
      name: 'typing on: keys restart the wait, Tab keeps the focus on 拒绝, Return answers nothing',
      act: async (s) => {
        const kb = s.t.page.keyboard;
        for (const key of ['a', 'l', 'i', 'c', 'e', 'Tab', 'a', '@', 'Tab', 'Enter']) {
          await kb.press(key);
          await s.tick(400);
          assert.equal(await s.focused(), '拒绝', 'after ' + key);
        }
        await s.tick(500);
        assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
        assert.equal(await s.waitingLine(), '请稍候：片刻内没有按键、按下或点击后按钮才可用（移动鼠标不算）。');
      },
    },
    {
      name: 'a press that began while the buttons waited, released after the wait, answers nothing',
      act: async (s) => {
        const box = await s.t.page.getByRole('button', { name: '允许本次', exact: true }).boundingBox();
        await s.t.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await s.t.page.mouse.down();
        await s.tick(1500);
        await waitFor(async () => (await s.buttons())[1] === 'ready', 'ready under the held press');
        await s.t.page.mouse.up();
      },
    },
    {
      name: 'a held Space whose keyup comes after the wait answers nothing',
      act: async (s) => {
        await s.t.page.keyboard.down('Space');
        await s.tick(1500);
        await waitFor(async () => (await s.buttons())[1] === 'ready', 'ready under the held key');
        await s.t.page.keyboard.up('Space');
      },
    },
    {
      name: 'a held Enter: each repeat restarts the wait, and it never answers',
      act: async (s) => {
        const kb = s.t.page.keyboard;
        await kb.down('Enter');
        for (let i = 0; i < 6; i++) {
          await s.tick(400);
          await kb.down('Enter');
        }
        assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
        await s.tick(1500);
        await kb.down('Enter');
        await kb.up('Enter');
      },
    },
  ];
  for (const c of inputCases) {
    it(c.name, async () => {
      await run({ approval: ['shell.run'], steps: [{ job: job('tk', 'shell.run') }] }, async (s) => {
        await s.waitDialog();
        await s.inView(true);
        await s.tick(200);
        await c.act(s);
        await sleep(100);
        assert.equal(s.t.commands('agent_approval_decide').length, 0, 'the dialog was answered');
        assert.equal((await s.dialog()).open, true);
        // Still: the buttons take answers, with the focus on 拒绝, and a key
        // that begins now answers.
        await s.tick(1100);
        await waitFor(async () => (await s.buttons()).every((b) => b === 'ready'), 'the dialog taking answers');
        assert.equal(await s.waitingLine(), '');
        assert.equal(await s.focused(), '拒绝');
        // The user's own Tab moves the focus, and starts the wait again:
        // an Enter right after it answers nothing.
        await s.t.page.keyboard.press('Tab');
        assert.equal(await s.focused(), '允许本次');
        assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
        await s.t.page.keyboard.press('Enter');
        await sleep(100);
        assert.equal(s.t.commands('agent_approval_decide').length, 0, 'an Enter right after Tab answered');
        assert.equal(await s.waitingLine(), HURRIED);
        // Live again after that early Enter: the focus is where the user's
        // Tab put it, and the next Enter answers as the user chose.
        await s.tick(1100);
        await waitFor(async () => (await s.buttons()).every((b) => b === 'ready'), 'the dialog taking answers again');
        assert.equal(await s.focused(), '允许本次');
        await s.t.page.keyboard.press('Enter');
        await s.idle();
        assert.deepEqual(s.native.decisions, { 'c-tk': true });
      });
    });
  }

  // The keyboard user once the buttons take answers, with the timings of a
  // person: a key too soon after the last one is ignored and the line says
  // so; an ignored key moves nothing, then or later, so the next key after
  // a still second answers with the button the focus shows on. Shift held
  // for Shift+Tab (pressed as a person does: Shift down, Tab, both up) is no
  // key press of its own: the Tab moves the focus round the two buttons at
  // once. Esc and a click on 拒绝 refuse at once, even while the buttons
  // wait.
  const keyboardCases = [
    { name: 'Tab, Enter 150 ms later, Enter 1.6 s later: allowed', keys: [['Tab', 0], ['Enter', 150], ['Enter', 1600]], hurried: true, focused: '允许本次', allow: true },
    { name: 'Tab, Space 0.3 s later, Space 1.6 s later: allowed', keys: [['Tab', 0], ['Space', 300], ['Space', 1600]], hurried: true, focused: '允许本次', allow: true },
    { name: 'Tab, a still second, Enter: allowed', keys: [['Tab', 0], ['Enter', 1100]], focused: '允许本次', allow: true },
    { name: 'Tab, Tab 150 ms later (ignored), Enter 2.5 s later: allowed', keys: [['Tab', 0], ['Tab', 150], ['Enter', 2500]], hurried: true, focused: '允许本次', allow: true },
    { name: 'Tab, a still second, Shift+Tab from 允许本次, a still second, Enter: refused', keys: [['Tab', 0], ['Shift+Tab', 1100], ['Enter', 2500]], moved: ['允许本次', '拒绝'], focused: '拒绝', allow: false },
    { name: 'Shift+Tab from 拒绝, a still second, Enter: allowed', keys: [['Shift+Tab', 0], ['Enter', 2500]], moved: ['允许本次'], focused: '允许本次', allow: true },
    { name: 'Shift held a while before its Tab, from 拒绝: the Tab moves the focus', keys: [['Shift+Tab:held', 0], ['Enter', 2500]], moved: ['允许本次'], focused: '允许本次', allow: true },
    { name: 'Tab, then Esc at once: refused', keys: [['Tab', 0], ['Escape', 100]], allow: false },
    { name: 'Tab, then a click on 拒绝 at once: refused', keys: [['Tab', 0], ['click:拒绝', 100]], allow: false },
  ];
  for (const c of keyboardCases) {
    it('keyboard: ' + c.name, async () => {
      await run({ approval: ['shell.run'], steps: [{ job: job('kb', 'shell.run') }] }, async (s) => {
        await s.waitDialog();
        await s.settle();
        assert.equal(await s.focused(), '拒绝');
        const kb = s.t.page.keyboard;
        for (const [i, [key, after]] of c.keys.entries()) {
          if (after) await s.tick(after);
          if (i === c.keys.length - 1 && c.focused) {
            await waitFor(async () => (await s.buttons()).every((b) => b === 'ready'), 'the dialog taking answers');
            assert.equal(await s.focused(), c.focused);
          }
          if (key.startsWith('click:')) await s.t.page.getByRole('button', { name: key.slice(6), exact: true }).click({ force: true });
          else if (key === 'Shift+Tab:held') {
            await kb.down('Shift');
            await s.tick(600);
            await kb.down('Tab');
            await kb.up('Tab');
            await kb.up('Shift');
          } else if (key === 'Shift+Tab') {
            await kb.down('Shift');
            await kb.down('Tab');
            await kb.up('Shift');
            await kb.up('Tab');
          } else await kb.press(key);
          if (i < c.keys.length - 1) {
            await sleep(50);
            assert.equal(s.t.commands('agent_approval_decide').length, 0, 'answered by ' + key);
          }
          if (i === 1 && c.hurried) assert.equal(await s.waitingLine(), HURRIED);
          // A Tab of the user's moves the focus at once, and is not taken
          // for a key too soon.
          if (c.moved && i < c.moved.length) {
            assert.equal(await s.focused(), c.moved[i], 'after ' + key);
            assert.notEqual(await s.waitingLine(), HURRIED, 'after ' + key);
          }
        }
        await s.idle();
        assert.deepEqual(s.native.decisions, { 'c-kb': c.allow });
        assert.deepEqual(s.native.runs, c.allow ? ['c-kb'] : []);
      });
    });
  }

  it('the waiting line says why; a click into the covered dialog moves Zorlet aside, which comes back with the answer', async () => {
    await run({ approval: ['shell.run'], steps: [{ job: job('tc', 'shell.run') }] }, async (s) => {
      await s.waitDialog();
      assert.equal(await s.waitingLine(), '工作台窗口不在前台，按钮暂不可用；请切换到此窗口。');
      await s.inView('covered');
      assert.equal(await s.waitingLine(), '工作台被另一个窗口遮住，按钮暂不可用；点击这里可让遮住它的窗口让开。');
      assert.equal(s.t.commands('hide_zorlet').length, 0);
      // A click into the dialog while covered: Zorlet steps aside, "main"
      // comes forward, and the click answers nothing.
      await s.t.page.getByRole('button', { name: '允许本次', exact: true }).click({ force: true });
      await waitFor(() => s.t.commands('show_main').length === 1, 'main brought forward');
      assert.deepEqual(s.t.calls.filter((c) => ['hide_zorlet', 'show_main'].includes(c.cmd)).map((c) => c.cmd), ['hide_zorlet', 'show_main']);
      await s.inView(true);
      assert.equal(await s.waitingLine(), '请稍候：片刻内没有按键、按下或点击后按钮才可用（移动鼠标不算）。');
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      // Then the quiet second runs as usual.
      await s.tick(1100);
      await waitFor(async () => (await s.buttons())[0] === 'ready', 'ready after the step aside');
      assert.equal(s.t.commands('show_zorlet').length, 0);
      await s.t.page.getByRole('button', { name: '拒绝', exact: true }).click();
      await s.idle();
      assert.deepEqual(s.native.decisions, { 'c-tc': false });
      await waitFor(() => s.t.commands('show_zorlet').length === 1, 'Zorlet back with the answer');
      // The page listens to the view only while a dialog waits.
      await waitFor(async () => !(await s.listening()), 'the page no longer listening to the view');
    });
  });

  // The workspace page acts with all its rights, the approval included: a
  // click its own script makes is no one's input, and answers once the
  // buttons are live, whatever input came before.
  it('a click the page itself makes answers only while the buttons are live', async () => {
    await run({ approval: ['shell.run'], steps: [{ job: job('ts', 'shell.run') }] }, async (s) => {
      await s.waitDialog();
      const click = () => s.t.page.evaluate(() => [...document.querySelectorAll('dialog button')].find((b) => b.textContent === '允许本次').click());
      await click();
      await s.inView(true);
      await s.tick(500);
      await click();
      await sleep(100);
      assert.equal(s.t.commands('agent_approval_decide').length, 0);
      // As before, a click that comes too early starts the wait again.
      await s.tick(600);
      assert.deepEqual(await s.buttons(), ['waiting', 'waiting']);
      await s.tick(500);
      await waitFor(async () => (await s.buttons())[1] === 'ready', 'ready');
      await click();
      await s.idle();
      assert.deepEqual(s.native.decisions, { 'c-ts': true });
    });
  });

  it('a click into a dialog that is only out of view moves nothing aside', async () => {
    await run({ approval: ['shell.run'], steps: [{ job: job('tn', 'shell.run') }] }, async (s) => {
      await s.waitDialog();
      await s.inView(false);
      await s.t.page.getByRole('button', { name: '允许本次', exact: true }).click({ force: true });
      await s.settle();
      await s.t.page.keyboard.press('Escape');
      await s.idle();
      assert.deepEqual(s.native.decisions, { 'c-tn': false });
      assert.equal(s.t.commands('hide_zorlet').length + s.t.commands('show_zorlet').length, 0);
    });
  });

  // Two tasks of the same goal ask about the same call: each question names
  // its own task, so the second is not taken for the first asked again.
  it('each question names its task', async () => {
    await run({ approval: ['shell.run'], steps: [{ job: job('t21', 'shell.run') }] }, async (s) => {
      const first = await s.waitDialog();
      assert.equal(first.texts[1], 'P:所属任务：t21');
      await s.t.page.keyboard.press('Escape');
      await s.idle();
      s.steps.push({ job: job('t22', 'shell.run') });
      await s.advance(async () => (await s.dialog())?.texts[1] === 'P:所属任务：t22', 1200, 'the second question');
      const second = await s.dialog();
      assert.deepEqual(second.texts.slice(2), first.texts.slice(2));
      assert.equal(second.count, 1);
    });
  });

  it('a task cancelled while the dialog is open: the dialog goes, one task end per status, nothing more delivered', async () => {
    const cancelled = { id: 't3', status: 'cancelled', result: { reason: 'user stopped' } };
    const steps = [{ job: job('t3', 'other.tool') }, { tasks: [cancelled] }, { tasks: [cancelled, { id: 't4', status: 'running' }] },
      { tasks: [cancelled, { id: 't3', status: 'failed' }] }];
    await run({ approval: ['other.tool'], steps }, async (s) => {
      const d = await s.waitDialog();
      assert.equal(d.texts[4], 'P:仅允许本次调用；拒绝后智能体会收到真实拒绝结果。');
      await s.advance(async () => (await s.dialog()) === null, 1200, 'the dialog closed');
      await s.idle();
      while (s.steps.length) await s.nextPoll();
      await s.nextPoll();
      assert.deepEqual(s.native.ends, [
        { id: 't3', owner: 'user-tok1', status: 'cancelled', result: { reason: 'user stopped' } },
        { id: 't3', owner: 'user-tok1', status: 'failed' },
      ]);
      assert.deepEqual(s.native.decisions, {});
      assert.deepEqual(s.deliveries().map((x) => x.result.error.code), ['APPROVAL_REQUIRED']);
    });
  });

  it('a failed task end still counts as closed', async () => {
    const done = { id: 't5', status: 'completed', result: 'ok' };
    await run({ endFails: true, steps: [{ tasks: [done] }, { tasks: [done] }] }, async (s) => {
      await waitFor(() => s.native.ends.length === 1, 'task end');
      await s.nextPoll();
      await s.nextPoll();
      assert.equal(s.native.ends.length, 1);
    });
  });

  it('a task end that fails for a passing reason is tried again on the next poll', async () => {
    const done = { id: 't5b', status: 'completed', result: 'ok' };
    const cases = [
      { failures: ['还有未完成工具，不能标记完成'], ends: 2 },
      { failures: ['任务状态不可用', 'disk full'], ends: 3 },
      { failures: ['任务身份不匹配'], ends: 1 },
    ];
    for (const c of cases) {
      await run({ endFailures: c.failures, steps: [{ tasks: [done] }, { tasks: [done] }, { tasks: [done] }, { tasks: [done] }] }, async (s) => {
        await waitFor(() => s.native.ends.length === 1, 'task end');
        while (s.steps.length) await s.nextPoll();
        await s.nextPoll();
        assert.equal(s.native.ends.length, c.ends, JSON.stringify(c));
        for (const e of s.native.ends) assert.deepEqual(e, { id: 't5b', owner: 'user-tok1', status: 'completed', result: 'ok' });
      });
    }
  });

  it('delivery retries every 2500 ms while the tool ran once', async () => {
    const results = [{ destroy: true }, { status: 503, body: { error: 'busy' } }, { status: 500, body: 'x' }];
    await run({ steps: [{ job: job('t6', 'files.read') }], results }, async (s) => {
      await s.waitDeliveries(1);
      for (let n = 2; n <= 4; n++) {
        await s.advance(() => s.deliveries().length >= n, 2500, 'delivery ' + n);
      }
      await s.idle();
      const all = s.deliveries();
      assert.equal(all.length, 4);
      for (const x of all) assert.deepEqual(x, all[0]);
      assert.equal(all[0].result.success, true);
      assert.deepEqual(s.native.runs, ['c-t6']);
      assert.equal(s.t.commands('agent_execute_tool').length, 1);
    });
  });

  for (const status of [409, 400]) {
    it(`a ${status} on delivery ends the job with one adapter-error delivery`, async () => {
      const results = [{ status, body: { error: 'lease gone' } }, { status, body: { error: 'lease gone' } }];
      await run({ steps: [{ job: job('t7', 'files.read') }], results }, async (s) => {
        await s.waitDeliveries(2);
        await s.idle();
        await s.tick(2500);
        await s.tick(2500);
        await sleep(200);
        const all = s.deliveries();
        assert.equal(all.length, 2);
        assert.deepEqual(all[1], { deviceId: 'dev/1 x', taskId: 't7', callId: 'c-t7', leaseId: 'lease-t7', result: {
          taskId: 't7', callId: 'c-t7', name: 'files.read', success: false, output: null,
          error: { code: 'DESKTOP_ADAPTER_ERROR', message: 'lease gone' }, metadata: {} } });
        assert.deepEqual(s.native.runs, ['c-t7']);
      });
    });
  }

  it('a second job while one runs is not started, and the polls say busy', async () => {
    const hold = { 'c-t8': deferred() };
    await run({ hold, steps: [{ job: job('t8', 'files.read') }, { job: job('t9', 'files.read') }] }, async (s) => {
      await waitFor(() => s.native.runs.length === 1, 'first job runs');
      await s.nextPoll();
      await s.nextPoll();
      assert.deepEqual(s.polls().map((p) => p.query), ['?deviceId=dev%2F1%20x', '?deviceId=dev%2F1%20x&busy=1', '?deviceId=dev%2F1%20x&busy=1']);
      assert.deepEqual(s.native.begins.map((b) => b.id), ['t8']);
      hold['c-t8'].resolve();
      await s.idle();
      assert.deepEqual(s.deliveries().map((x) => x.taskId), ['t8']);
      await s.nextPoll();
      assert.equal(s.polls()[3].query, '?deviceId=dev%2F1%20x');
    });
  });

  it('mini-app calls run in the service module once and come back as app-center results', async () => {
    await run({ steps: [{ job: job('m1', 'miniapp.notes.list', { input: { q: 1 } }) }, { job: job('m2', 'miniapp.notes.list', { input: { fail: '没有笔记' } }) }] }, async (s) => {
      await s.waitDeliveries(1);
      await s.idle();
      await s.advance(() => s.deliveries().length >= 2, 1200, 'the second job');
      await s.idle();
      const [ok, failed] = s.deliveries();
      assert.deepEqual(ok.result, { ...job('m1', 'miniapp.notes.list', { input: { q: 1 } }).call, success: true,
        output: { echo: { q: 1 }, owner: 'user-tok1' }, error: null, metadata: { source: 'app-center' } });
      assert.deepEqual(failed.result.error, { code: 'DESKTOP_ADAPTER_ERROR', message: '没有笔记' });
      assert.deepEqual(s.svc.miniappRuns.map((r) => [r.callId, r.owner, r.token, r.active]),
        [['c-m1', 'user-tok1', 'tok1', true], ['c-m2', 'user-tok1', 'tok1', true]]);
      assert.equal(s.t.commands('agent_execute_tool').length, 0);
    });
  });
});

describe('account changes', () => {
  const snapshot = [
    { id: 's1', status: 'running', calls: { a: { request: { name: 'shell.session' } } } },
    { id: 's2', status: 'completed', calls: { a: { request: { name: 'shell.session' } } } },
    { id: 's3', status: 'waiting_approval', calls: { a: { request: { name: 'files.read' } } } },
    { id: 'l1', status: 'running', calls: { a: { request: { name: 'shell.session' } } } },
  ];

  it('logout during a job stops it and the shell sessions, delivers nothing', async () => {
    const hold = { 'c-l1': deferred() };
    await run({ hold, snapshot, steps: [{ job: job('l1', 'shell.session') }] }, async (s) => {
      await waitFor(() => s.native.runs.length === 1, 'job runs');
      await s.t.page.evaluate(() => sessionStorage.removeItem('qox_access_token'));
      await s.advance(() => s.native.ends.length === 2, 1200, 'the tasks ended');
      assert.deepEqual(s.native.ends, [
        { id: 'l1', owner: 'user-tok1', status: 'cancelled', result: 'VARN 账号已退出或切换' },
        { id: 's1', owner: 'user-tok1', status: 'cancelled', result: 'VARN 账号已退出或切换' },
      ]);
      assert.deepEqual(s.t.commands('agent_task_snapshot').map((c) => c.args), [{ owner: 'user-tok1' }]);
      hold['c-l1'].resolve();
      await waitFor(async () => (await s.status()).working === false, 'job end');
      await s.tick(1200);
      await s.tick(1200);
      await sleep(200);
      assert.equal(s.t.commands('agent_task_snapshot').length, 1);
      assert.equal(s.native.ends.length, 2);
      assert.deepEqual(s.deliveries(), []);
      assert.equal((await s.status()).owner, '');
      assert.equal(s.polls().length, 1);
    });
  });

  // A refreshed token of the same account: the call's result is delivered,
  // signed with the token stored at that moment, whether the worker has
  // registered the new token by then or not.
  for (const pollFirst of [false, true]) {
    it(`a token refresh during a call keeps the job (${pollFirst ? 'registered before' : 'confirmed at'} delivery)`, async () => {
      const hold = { 'c-r1': deferred() };
      const me = (token) => ({ status: 200, body: { user: { id: token.startsWith('tok1') ? 'user-A' : 'user-' + token } } });
      await run({ hold, me, steps: [{ job: job('r1', 'files.read') }] }, async (s) => {
        await waitFor(() => s.native.runs.length === 1, 'the call runs');
        await s.t.page.evaluate(() => sessionStorage.setItem('qox_access_token', 'tok1-refreshed'));
        if (pollFirst) await s.advance(() => s.registrations().length === 2, 1200, 'a registration with the new token');
        hold['c-r1'].resolve();
        await s.idle();
        const results = s.svc.relayRequests('result');
        assert.equal(results.length, 1);
        assert.equal(results[0].token, 'tok1-refreshed');
        assert.equal(JSON.parse(results[0].body).result.success, true);
        assert.deepEqual(s.native.ends, []);
        assert.deepEqual(s.native.runs, ['c-r1']);
        assert.equal((await s.status()).owner, 'user-A');
      });
    });
  }

  // A token of another account stops the job: nothing is delivered, and a
  // registration under the new account ends the job's task.
  for (const pollFirst of [true, false]) {
    it(`another account's token during a call stops the job (${pollFirst ? 'registered' : 'noticed at delivery'})`, async () => {
      const hold = { 'c-r2': deferred() };
      await run({ hold, steps: [{ job: job('r2', 'files.read') }] }, async (s) => {
        await waitFor(() => s.native.runs.length === 1, 'the call runs');
        await s.t.page.evaluate(() => sessionStorage.setItem('qox_access_token', 'tok2'));
        if (pollFirst) {
          await s.advance(() => s.registrations().length === 2, 1200, 'a registration with the new token');
          assert.deepEqual(s.native.ends, [{ id: 'r2', owner: 'user-tok1', status: 'cancelled', result: 'VARN 账号已退出或切换' }]);
        }
        hold['c-r2'].resolve();
        await waitFor(async () => (await s.status()).working === false, 'job end');
        if (!pollFirst) {
          assert.ok(s.svc.requests.some((r) => r.path === '/api/auth/me' && r.token === 'tok2'));
          await s.advance(() => s.registrations().length === 2, 1200, 'a registration with the new token');
        }
        await s.tick(2500);
        await sleep(100);
        assert.deepEqual(s.deliveries(), []);
        assert.deepEqual(s.native.runs, ['c-r2']);
        assert.equal((await s.status()).owner, 'user-tok2');
      });
    });
  }

  it('another account: the old account\'s work stops at the next registration, the device registers anew', async () => {
    await run({ snapshot }, async (s) => {
      await waitFor(() => s.polls().length === 1, 'first poll');
      await s.t.page.evaluate(() => sessionStorage.setItem('qox_access_token', 'tok2'));
      await s.advance(() => s.registrations().length === 2, 1200, 'a second registration');
      assert.deepEqual(s.registrations().map((r) => r.token), ['tok1', 'tok2']);
      assert.deepEqual(s.native.ends.map((e) => [e.id, e.owner, e.status]), [['s1', 'user-tok1', 'cancelled'], ['l1', 'user-tok1', 'cancelled']]);
      await waitFor(async () => (await s.status()).owner === 'user-tok2', 'the new account in the status');
    });
  });

  it('a 401 from the relay stops the account\'s work and drops the owner', async () => {
    const s = await scenario({ snapshot });
    try {
      await waitFor(() => s.polls().length === 1, 'first poll');
      s.svc.relay = (route) => (route.startsWith('poll') ? { status: 401, body: { error: '未登录' } } : { status: 200, body: {} });
      await s.advance(async () => (await s.status()).text === '未登录', 1200, 'the failure status');
      assert.deepEqual(s.native.ends.map((e) => e.id), ['s1', 'l1']);
      assert.equal((await s.status()).owner, '');
    } finally {
      await s.close();
    }
  });
});
