// The demo's pages in Chromium, served by the demo service itself
// (tests/fakes/varn_service.py --demo over loopback HTTPS): the Zorlet page's
// list of the account's tasks, what it shows across a sign-out, the
// workspace's place after its own checks and reloads, and the texts of
// failures. The test plays the desktop's worker on the service's relay.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, closeWhenCaseEnds, deferred, describe, it, launch, openPage, sleep, waitFor, within } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const FAKES = process.env.VARN_TEST_FAKES_DIR || path.join(here, '..', 'fakes');
const PYTHON = process.env.VARN_TEST_PYTHON || 'python3';
const CERT = process.env.VARN_TEST_CERT;
const KEY = process.env.VARN_TEST_KEY;

const SIGN_IN_FIRST = '请先在 VARN 工作台登录。';
const WMS_CONNECTED = 'WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。';
const TOKEN_KEY = 'qox_access_token';
const DEVICE = 'device-1';

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

// The demo service on free ports, ended with the case. `intercept(url,
// method)`, when set, may answer a request of the page in the service's
// place ({abort: true} or {status, body}), or hold it until its promise
// settles (then the service answers).
async function startDemo(extra = []) {
  if (!CERT || !KEY) throw new Error('VARN_TEST_CERT and VARN_TEST_KEY name the test certificate and its key');
  const child = spawn(PYTHON, [path.join(FAKES, 'varn_service.py'), '--demo', '--port', '0', '--frame-port', '0',
    '--cert', CERT, '--key', KEY, '--stdin-lifetime', ...extra], { stdio: ['pipe', 'pipe', 'pipe'] });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  let said = '';
  child.stderr.on('data', (d) => { said += d; process.stderr.write(d); });
  const end = async () => {
    child.stdin.end();
    if (await within(ended, 5000, 'the demo service to end').then(() => true, () => false)) return;
    child.kill('SIGKILL');
    await ended;
  };
  closeWhenCaseEnds('the demo service', end);
  const port = await within(new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^ready (\d+)/m.exec(out);
      if (m) resolve(Number(m[1]));
    });
    ended.then((code) => reject(new Error('the demo service ended (' + code + ') before it listened')));
  }), 30000, 'the demo service to listen');
  const ca = readFileSync(CERT);
  // `end()`: the service ends as the demo's does, its standard input closed.
  const demo = { port, stalled: 0, intercept: null, end, said: () => said };
  // One request to the service: {status, type, body (a Buffer)}.
  demo.raw = (method, url, headers = {}, body = null) => new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: url, headers, ca, servername: 'localhost' },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'] || '',
          body: Buffer.concat(chunks) }));
      });
    req.on('error', reject);
    req.end(body || undefined);
  });
  demo.request = async (method, url, { token, body } = {}) => {
    const headers = {};
    if (token) headers.Authorization = 'Bearer ' + token;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await demo.raw(method, url, headers, body === undefined ? null : JSON.stringify(body));
    return { status: r.status, json: JSON.parse(r.body.toString('utf8') || 'null') };
  };
  demo.forward = async (route, origin) => {
    const req = route.request();
    const url = req.url().slice(origin.length);
    const own = demo.intercept ? await demo.intercept(url, req.method()) : undefined;
    if (own && own.abort) return route.abort().catch(() => {});
    if (own) return route.fulfill({ status: own.status, contentType: own.type || 'text/plain', body: own.body });
    const headers = {};
    for (const name of ['authorization', 'content-type']) {
      const v = await req.headerValue(name);
      if (v) headers[name] = v;
    }
    const r = await demo.raw(req.method(), url, headers, req.postDataBuffer());
    return route.fulfill({ status: r.status, contentType: r.type, body: r.body }).catch(() => {});
  };
  demo.signIn = async () => (await demo.request('POST', '/__demo/sign-in')).json.token;
  // The desktop's side of the relay.
  demo.register = (token, folders) => demo.request('POST', '/api/tarvo/v1/desktop-agent/register',
    { token, body: { deviceId: DEVICE, grantedFolders: folders } });
  demo.poll = async (token, busy = false, device = DEVICE) => (await demo.request('GET',
    '/api/tarvo/v1/desktop-agent/poll?deviceId=' + device + (busy ? '&busy=1' : ''), { token })).json;
  demo.job = (token) => waitFor(async () => (await demo.poll(token)).job, 'a job on the relay');
  demo.deliver = (token, job, result, device = DEVICE) => demo.request('POST', '/api/tarvo/v1/desktop-agent/result', {
    token, body: { deviceId: device, taskId: job.task.id, callId: job.call.callId, leaseId: job.leaseId,
      result: { ...job.call, output: null, error: null, ...result } } });
  demo.startTask = async (token, goal) => (await demo.request('POST', '/__demo/tasks', { token, body: { goal } })).json.taskId;
  return demo;
}

const APPROVAL_REQUIRED = { success: false, error: { code: 'APPROVAL_REQUIRED', message: '此操作需要用户确认' } };

// The demo's task up to its command, which waits for the user: the folder
// listed (empty), then the command asked for.
async function upToTheQuestion(demo, token) {
  const list = await demo.job(token);
  assert.equal(list.call.name, 'fs.list');
  await demo.deliver(token, list, { success: true, output: [] });
  const run = await demo.job(token);
  assert.equal(run.call.name, 'shell.run');
  await demo.deliver(token, run, APPROVAL_REQUIRED);
  return run;
}

function openZorlet(demo, token, options = {}) {
  return openPage(browser, demo, {
    window: 'zorlet', path: '/zorlet/index.html', viewport: options.viewport,
    before: `localStorage.setItem(${JSON.stringify(TOKEN_KEY)}, ${JSON.stringify(token)});` + (options.before || ''),
  });
}

// What the Zorlet page shows: each task's id, status and calls, the
// banner and the line under the field.
function zorletView(t) {
  return t.page.evaluate(() => ({
    tasks: [...document.querySelectorAll('[data-task]')].map((s) => ({
      id: s.getAttribute('data-task'),
      end: s.querySelector('[data-task-end]').getAttribute('data-status'),
      endText: s.querySelector('[data-task-end]').textContent,
      calls: [...s.querySelectorAll('.call')].map((c) => ({ name: c.getAttribute('data-call'),
        state: c.getAttribute('data-state'), text: c.textContent })),
    })),
    banner: document.getElementById('approval-needed').hidden ? null : document.getElementById('approval-task').textContent,
    message: document.getElementById('message').textContent,
  }));
}

async function startInZorlet(t, goal) {
  await t.page.fill('#goal', goal);
  await t.page.click('#start');
}

// Chinese, and whatever else only inside the closing parentheses.
function chineseWithReason(text) {
  return /[\u4e00-\u9fff]/.test(text) && !/[A-Za-z]/.test(text.replace(/（[^（]*）[。]?$/, ''));
}

describe('Zorlet lists the account\'s tasks', () => {
  it('a second task does not hide the first: both are listed, and the first one\'s result comes once approved', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    await demo.register(token, ['/srv/demo']);
    const t = await openZorlet(demo, token);
    await startInZorlet(t, '任务甲');
    const first = await waitFor(async () => (await zorletView(t)).tasks[0]?.id, 'the first task listed');
    const run = await upToTheQuestion(demo, token);
    await waitFor(async () => (await zorletView(t)).banner?.includes(first), 'the banner naming the first task');

    await startInZorlet(t, '任务乙');
    const both = await waitFor(async () => {
      const v = await zorletView(t);
      return v.tasks.length === 2 && v.tasks[1].calls.length === 1 && v;
    }, 'both tasks listed');
    assert.equal(both.tasks[0].id, first);
    assert.equal(both.tasks[0].calls.at(-1).state, 'approval');
    assert.match(both.tasks[1].calls[0].text, /等待另一个任务的批准/);
    assert.ok(both.banner.includes(first), both.banner);

    // The user allows; the command runs and its result comes.
    await demo.request('POST', '/__demo/approval', { token, body: { allow: true } });
    await demo.deliver(token, run, { success: true, output: { stdout: '/srv/demo\n', stderr: '' }, exitCode: 0 });
    const done = await waitFor(async () => {
      const v = await zorletView(t);
      return v.tasks[0]?.end === 'completed' && v;
    }, 'the first task completed on the page');
    assert.deepEqual(done.tasks.map((task) => task.id), [first, both.tasks[1].id]);
    assert.match(done.tasks[0].calls.at(-1).text, /\/srv\/demo/);
    assert.match(done.tasks[0].endText, /任务完成/);
    assert.equal(done.banner, null);
    assert.equal(done.message, '');
  });

  it('a question waiting when the program closed is offered again, and the page opened anew shows it', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    await demo.register(token, ['/srv/demo']);
    const task = await demo.startTask(token, '在文件夹里运行一条命令');
    const run = await upToTheQuestion(demo, token);
    // While the desktop asks (busy), nothing is handed out again.
    assert.equal((await demo.poll(token, true)).job, null);

    // The program was closed; its worker, started again, holds no job.
    const again = await demo.job(token);
    assert.deepEqual(again.call, run.call);
    assert.notEqual(again.leaseId, run.leaseId);
    await demo.deliver(token, again, APPROVAL_REQUIRED);

    const t = await openZorlet(demo, token);
    const shown = await waitFor(async () => {
      const v = await zorletView(t);
      return v.tasks.length === 1 && v.banner && v;
    }, 'the task and its question on the page');
    assert.equal(shown.tasks[0].id, task);
    assert.equal(shown.tasks[0].calls.at(-1).state, 'approval');
    assert.ok(shown.banner.includes(task), shown.banner);
  });
});

// WebKit's list of suggestions under a field with a datalist takes an Enter
// pressed while it is open, after the page's own listeners have seen it: it
// picks its highlighted entry (none until the user moves into the list with
// an arrow key) and the form is not submitted. This stands in for it.
const SUGGESTION_LIST = `
  document.addEventListener('keydown', (event) => {
    const field = event.target;
    if (!field || !field.list) return;
    if (event.key === 'ArrowDown') field.__inList = true;
    if (event.key !== 'Enter' || event.defaultPrevented) return;
    event.preventDefault();
    if (field.__inList) {
      field.value = field.list.options[0].value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    field.__inList = false;
  });`;

describe('the goal field', () => {
  async function goalField(t) {
    return t.page.evaluate(() => document.getElementById('goal').value);
  }

  it('Enter starts the task with what the field shows while the suggestions are open, and empties the field', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    const t = await openZorlet(demo, token, { before: SUGGESTION_LIST });
    await t.page.focus('#goal');
    await t.page.keyboard.type('任务甲');
    await t.page.keyboard.press('Enter');
    const shown = await waitFor(async () => {
      const v = await zorletView(t);
      return v.tasks.length === 1 && v;
    }, 'the task started by Enter');
    assert.match(shown.tasks[0].id, /^demo-task-/);
    const listed = await demo.request('GET', '/__demo/tasks', { token });
    assert.deepEqual(listed.json.tasks.map((task) => task.goal), ['任务甲']);
    await waitFor(async () => (await goalField(t)) === '', 'the field emptied once the task started');
  });

  it('in the list, Enter picks the entry; the next Enter starts the task with it', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    const t = await openZorlet(demo, token, { before: SUGGESTION_LIST });
    await t.page.focus('#goal');
    await t.page.keyboard.press('ArrowDown');
    await t.page.keyboard.press('Enter');
    assert.equal(await goalField(t), '列出我授权的文件夹');
    await waitFor(async () => !(await t.busyNow()), 'the page settled');
    assert.deepEqual((await demo.request('GET', '/__demo/tasks', { token })).json.tasks, []);
    await t.page.keyboard.press('Enter');
    await waitFor(async () => (await zorletView(t)).tasks.length === 1, 'the task started by the next Enter');
    assert.deepEqual((await demo.request('GET', '/__demo/tasks', { token })).json.tasks.map((task) => task.goal),
      ['列出我授权的文件夹']);
  });

  it('keeps what the user typed while the task was being started', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    const t = await openZorlet(demo, token);
    const gate = deferred();
    let held = 0;
    demo.intercept = (url, method) => {
      if (method !== 'POST' || url !== '/__demo/tasks') return undefined;
      held++;
      return gate.promise;
    };
    await t.page.focus('#goal');
    await t.page.keyboard.type('任务甲');
    await t.page.keyboard.press('Enter');
    await waitFor(() => held > 0, 'the start under way');
    await t.page.fill('#goal', '下一个目标');
    gate.resolve();
    demo.intercept = null;
    await waitFor(async () => (await zorletView(t)).tasks.length === 1, 'the task started');
    await waitFor(async () => !(await t.busyNow()), 'the page settled');
    assert.equal(await goalField(t), '下一个目标');
  });
});

describe('the kept state', () => {
  let folder;
  function stateFolder() {
    folder = mkdtempSync(path.join(os.tmpdir(), 'varn-demo-state-'));
    closeWhenCaseEnds('the state folder', () => rmSync(folder, { recursive: true, force: true }));
    return path.join(folder, 'demo-service.json');
  }

  it('a service started again has the account, its tasks and the waiting question, and counts on', async () => {
    const file = stateFolder();
    let demo = await startDemo(['--state', file]);
    const token = await demo.signIn();
    await demo.register(token, ['/srv/demo']);
    const task = await demo.startTask(token, '在文件夹里运行一条命令');
    const run = await upToTheQuestion(demo, token);
    await demo.end();

    demo = await startDemo(['--state', file]);
    assert.equal(await demo.signIn(), token, 'a sign-in gave another account');
    const listed = (await demo.request('GET', '/__demo/tasks', { token })).json;
    assert.deepEqual(listed.tasks.map((t) => [t.id, t.status]), [[task, 'running']]);
    assert.deepEqual(listed.approvals.map((a) => a.taskId), [task]);
    // The desktop, started again, polls idle: the question is its own again.
    const again = (await demo.poll(token)).job;
    assert.deepEqual(again?.call, run.call);
    const next = await demo.startTask(token, '任务乙');
    assert.match(next, /^demo-task-2-/);
    assert.equal(demo.said(), '');
  });

  it('a token kept from an earlier demo and the sign-in of this one are the one account, with its tasks', async () => {
    const demo = await startDemo(['--state', stateFolder()]);
    const kept = 'demouser0a1b2c3d4e5f';
    const task = await demo.startTask(kept, '任务甲');
    const token = await demo.signIn();
    assert.notEqual(token, kept);
    assert.deepEqual((await demo.request('GET', '/__demo/tasks', { token })).json.tasks.map((t) => t.id), [task]);
    assert.equal((await demo.request('GET', '/__demo/tasks/' + task, { token })).json.id, task);
  });

  const damaged = [
    { name: 'not JSON', make: (file) => writeFileSync(file, '{"version": 1, "tok'), why: /not JSON/ },
    { name: 'of another version', make: (file) => writeFileSync(file, JSON.stringify({ version: 99 })),
      why: /version 99/ },
    { name: 'a task without its calls', make: (file) => writeFileSync(file, JSON.stringify({
      version: 1, token: 'demouser0123', count: 1,
      tasks: [{ id: 'demo-task-1-aa', token: 'demouser0123', goal: 'g', status: 'running', result: '',
        refused: false, folder: null }] })), why: /no valid calls/ },
    { name: 'a folder in its place', make: (file) => mkdirSync(file), why: /not a regular file/ },
  ];
  for (const c of damaged) {
    it(`one ${c.name} is set aside, said so, and the demo starts with no tasks and keeps the new ones`, async () => {
      const file = stateFolder();
      c.make(file);
      let demo = await startDemo(['--state', file]);
      await waitFor(() => demo.said().includes('could not be read'), 'the service saying so');
      assert.match(demo.said(), c.why);
      assert.match(demo.said(), new RegExp('set aside as ' + file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\.damaged'));
      assert.ok(existsSync(file + '.damaged'), 'the damaged file was not kept');
      const token = await demo.signIn();
      assert.deepEqual((await demo.request('GET', '/__demo/tasks', { token })).json.tasks, []);
      const task = await demo.startTask(token, '任务甲');
      await demo.end();

      demo = await startDemo(['--state', file]);
      assert.equal(await demo.signIn(), token);
      assert.deepEqual((await demo.request('GET', '/__demo/tasks', { token })).json.tasks.map((t) => t.id), [task]);
      assert.equal(demo.said(), '');
    });
  }

  it('a state that cannot be written leaves the demo serving, and is said once', async () => {
    const file = path.join(stateFolder(), 'no-such-folder', 'demo-service.json');
    const demo = await startDemo(['--state', file]);
    const token = await demo.signIn();
    await demo.startTask(token, '任务甲');
    await demo.startTask(token, '任务乙');
    assert.equal((await demo.request('GET', '/__demo/tasks', { token })).json.tasks.length, 2);
    const lines = demo.said().split('\n').filter((l) => l.includes('could not keep the tasks'));
    assert.equal(lines.length, 1, demo.said());
  });
});

describe('leases', () => {
  // On the service's rule: a lease the desktop speaks of (its progress
  // pulse) stays its own; one it says nothing of for the lease's time is
  // offered to the next desktop that polls idle. Each check is made only
  // where the times measured here leave the rule one answer.
  it('a pulsed lease stays the desktop\'s; a silent one is offered again once the lease time has passed', async () => {
    const LEASE_MS = 2000;
    const demo = await startDemo(['--lease-seconds', String(LEASE_MS / 1000)]);
    const token = await demo.signIn();
    await demo.register(token, ['/srv/demo']);
    await demo.startTask(token, '在文件夹里运行一条命令');
    const run = await upToTheQuestion(demo, token);
    const PULSE = { success: false, error: { code: 'IN_PROGRESS', message: 'Windows 工具正在处理' } };

    let pulsedAt = 0, checked = 0;
    const end = performance.now() + 3 * LEASE_MS;
    while (performance.now() < end) {
      pulsedAt = performance.now();
      await demo.deliver(token, run, PULSE);
      const other = await demo.poll(token, false, 'device-2');
      if (performance.now() - pulsedAt < LEASE_MS) {
        checked++;
        assert.equal(other.job, null, 'another desktop got a lease that was pulsed');
      }
      await sleep(200);
    }
    assert.ok(checked > 0, 'no poll came within a lease of a pulse');

    let at = 0;
    const again = await waitFor(async () => {
      const job = (await demo.poll(token, false, 'device-2')).job;
      at = performance.now();
      return job;
    }, 'the silent lease offered again', LEASE_MS + 20000);
    assert.ok(at - pulsedAt >= LEASE_MS, 'offered again ' + Math.round(at - pulsedAt) + ' ms after the last pulse');
    assert.deepEqual(again.call, run.call);
    assert.notEqual(again.leaseId, run.leaseId);
  });
});

describe('sign-out', () => {
  it('clears the tasks and asks for a sign-in, also with a look under way; a sign-in lists them again', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    // No folder is registered: the task waits, and the page looks often.
    const task = await demo.startTask(token, '任务甲');
    const t = await openZorlet(demo, token);
    await waitFor(async () => (await zorletView(t)).tasks.length === 1, 'the task listed');

    // The next look is held until the user has signed out.
    const gate = deferred();
    let held = 0;
    demo.intercept = (url, method) => {
      if (method !== 'GET' || !url.startsWith('/__demo/tasks')) return undefined;
      held++;
      return gate.promise;
    };
    await waitFor(() => held > 0, 'a look under way');
    await t.page.evaluate((key) => {
      localStorage.removeItem(key);
      window.__FAKE__.fire('demo-sign-in', {});
    }, TOKEN_KEY);
    gate.resolve();
    demo.intercept = null;
    await waitFor(async () => !(await t.busyNow()), 'the page settled');
    const out = await zorletView(t);
    assert.deepEqual(out.tasks, []);
    assert.equal(out.banner, null);
    assert.equal(out.message, SIGN_IN_FIRST);

    await t.page.evaluate(([key, value]) => {
      localStorage.setItem(key, value);
      window.__FAKE__.fire('demo-sign-in', {});
    }, [TOKEN_KEY, token]);
    const back = await waitFor(async () => {
      const v = await zorletView(t);
      return v.tasks.length === 1 && v;
    }, 'the task listed again');
    assert.equal(back.tasks[0].id, task);
    assert.equal(back.message, '');
  });
});

describe('workspace', () => {
  // The page's own check of a paired WMS link, and a reload (a sign-in or
  // sign-out makes one) after the user scrolled down: the header with the
  // account and its buttons stays in view.
  it('opens at its top after its own link check and after a reload', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    const t = await openPage(browser, demo, {
      window: 'main', path: '/app', viewport: { width: 900, height: 420 },
      before: `localStorage.setItem(${JSON.stringify(TOKEN_KEY)}, ${JSON.stringify(token)});`,
      invoke: (cmd) => {
        if (cmd === 'wms_connection') return { connected: true };
        if (cmd === 'agent_device_info') throw '不在桌面测试中';
        if (cmd === 'list_grants' || cmd === 'list_app_grants') return [];
        return null;
      },
    });
    await waitFor(() => t.page.evaluate((text) => {
      const note = document.querySelector('.settings-grid [data-wms-note]');
      return note && note.textContent === text && document.getElementById('wms-state').textContent === '已连接';
    }, WMS_CONNECTED), 'the card checked the link');
    await waitFor(async () => !(await t.busyNow()), 'the page settled');
    assert.equal(await t.page.evaluate(() => window.scrollY), 0);
    assert.ok(await t.page.evaluate(() => document.documentElement.scrollHeight > window.innerHeight + 100),
      'the page is not taller than its window: nothing could scroll');

    await t.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await waitFor(() => t.page.evaluate(() => window.scrollY > 0), 'scrolled down');
    await t.page.reload();
    await waitFor(() => t.page.evaluate(() => document.getElementById('wms-state').textContent === '已连接'),
      'the reloaded page checked the link');
    await waitFor(async () => !(await t.busyNow()), 'the page settled');
    assert.equal(await t.page.evaluate(() => window.scrollY), 0);
  });
});

describe('the workspace\'s card', () => {
  it('shows a folder granted in the 电脑访问 dialog once the dialog closes', async () => {
    const demo = await startDemo();
    const token = await demo.signIn();
    let grants = [];
    const t = await openPage(browser, demo, {
      window: 'main', path: '/app',
      before: `localStorage.setItem(${JSON.stringify(TOKEN_KEY)}, ${JSON.stringify(token)});`,
      invoke: (cmd) => {
        if (cmd === 'list_grants') return grants;
        if (cmd === 'choose_folder') {
          grants = ['/srv/新文件夹'];
          return grants;
        }
        if (cmd === 'list_app_grants') return [];
        if (cmd === 'agent_device_info' || cmd === 'wms_connection') throw '不在桌面测试中';
        return null;
      },
    });
    const folders = (where) => t.page.evaluate((sel) =>
      [...document.querySelectorAll(sel + ' .varn-desktop-folder code')].map((c) => c.textContent), where);
    const INLINE = '.settings-grid .varn-desktop-settings-card';
    const DIALOG = '#varn-desktop-access-dialog';
    await waitFor(() => t.page.evaluate((sel) => !!document.querySelector(sel) &&
      document.querySelector(sel).textContent.includes('还没有授权本地文件夹。'), INLINE), 'the workspace card');
    await t.page.click('header [data-desktop-access]');
    await t.page.click(DIALOG + ' [data-desktop-add-folder]');
    await waitFor(async () => (await folders(DIALOG)).length === 1, 'the dialog listing the folder');
    await t.page.click(DIALOG + ' .varn-desktop-access-close');
    await waitFor(async () => (await folders(INLINE)).length === 1, 'the workspace card listing the folder');
    assert.deepEqual(await folders(INLINE), ['/srv/新文件夹']);
    assert.equal(await t.page.evaluate((sel) => document.querySelectorAll(sel).length, INLINE), 1);
    assert.deepEqual(t.alerts, []);
  });
});

describe('failure texts', () => {
  const cases = [
    { name: 'the task list, connection dropped', page: 'zorlet', match: '/__demo/tasks', answer: { abort: true } },
    { name: 'the task list, a reply that is not the service\'s', page: 'zorlet', match: '/__demo/tasks',
      answer: { status: 502, body: 'Bad Gateway' } },
    { name: 'the demo sign-in, connection dropped', page: 'main', match: '/__demo/sign-in', answer: { abort: true } },
  ];
  for (const c of cases) {
    it(c.name + ': said in Chinese, the reason in parentheses', async () => {
      const demo = await startDemo();
      const token = c.page === 'zorlet' ? await demo.signIn() : '';
      demo.intercept = (url) => (url.startsWith(c.match) ? c.answer : undefined);
      let t, line;
      if (c.page === 'zorlet') {
        t = await openZorlet(demo, token);
        line = '#message';
      } else {
        t = await openPage(browser, demo, { window: 'main', path: '/app', invoke: () => null });
        await t.page.click('#demo-sign-in');
        line = '#auth-message';
      }
      const text = await waitFor(() => t.page.evaluate((sel) => document.querySelector(sel).textContent, line),
        'a failure shown');
      assert.ok(chineseWithReason(text), text);
    });
  }
});
