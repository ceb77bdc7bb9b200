"""The demo's pages and agent for the loopback fake VARN service (--demo).

The workspace page signs in (the desktop's browser login where a browser is
present, else a demo sign-in that stores the token where the service's pages
keep it), shows the account and holds the computer-access card. The Zorlet
page takes a goal and starts a task; the demo agent then hands the native
worker one call at a time over the same relay a real agent uses (poll,
result): a listing of the first granted folder, a read of a file in it, and a
command there that needs the user's approval. The page shows each call and
its result as the worker delivers it, and the task's end.

Routes:
  POST /__demo/sign-in          {"token", "refreshToken"}: a fresh demo account
  POST /__demo/tasks            {"goal"} with the bearer token -> {"taskId"}
  GET  /__demo/tasks/ID         the task as the Zorlet page shows it
  GET  /tarvo/desktop-login     the page the system browser opens for a login
"""
import json
import secrets
import threading
import time

TOKEN_KEY = "qox_access_token"
# The agent waits this long for the desktop to report a granted folder.
FOLDER_WAIT_S = 40
TEXT_LIMIT = 1500

NO_FOLDER = "没有授权文件夹：请先在 VARN 工作台的「电脑访问」中授权一个文件夹，再开始任务。"
SIGN_IN_FIRST = "请先在 VARN 工作台登录。"
EMPTY_GOAL = "请输入任务目标。"
WAITING_FOR_FOLDER = "等待本机执行端登记授权文件夹…"

STYLE = """
 body { font-family: "Noto Sans CJK SC", sans-serif; margin: 0; background: #0d1620; color: #e6edf3; }
 header { display: flex; gap: 14px; align-items: center; padding: 14px 24px; background: #111b24;
          border-bottom: 1px solid #22303c; font-size: 18px; }
 header .grow { flex: 1; }
 main { padding: 18px 24px; line-height: 1.6; }
 button, a.button { font: inherit; text-decoration: none; padding: 6px 12px; border-radius: 8px; border: 1px solid #45606c;
          background: #173042; color: inherit; cursor: pointer; }
 input[type=text] { font: inherit; padding: 6px 10px; border-radius: 8px; border: 1px solid #45606c;
          background: #0f1b26; color: inherit; width: 60%; }
 .box { background: #111b24; border: 1px solid #22303c; border-radius: 12px; padding: 14px 18px; margin-bottom: 16px; }
 .muted { color: #93a4b3; } .ok { color: #4bd39a; } .bad { color: #edaa75; }
 code, pre { background: #1a2733; border-radius: 4px; }
 code { padding: 1px 5px; }
 pre { padding: 8px 10px; white-space: pre-wrap; margin: 6px 0 0; max-height: 220px; overflow: auto; font-size: 13px; }
 .call { border-left: 3px solid #45606c; padding: 4px 12px; margin: 10px 0; }
 .call[data-state=done] { border-color: #4bd39a; } .call[data-state=failed] { border-color: #edaa75; }
 .call[data-state=approval] { border-color: #e3c35b; }
 .settings-grid { display: grid; gap: 16px; }
"""

COMMON_JS = """
var TOKEN_KEY = %s;
function token() {
  try { return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
}
function authed(path, init) {
  init = init || {};
  init.headers = Object.assign({ Authorization: 'Bearer ' + token() }, init.headers || {});
  return fetch(path, init).then(function (r) {
    return r.json().then(function (v) { if (!r.ok) throw new Error(v && v.error || ('HTTP ' + r.status)); return v; });
  });
}
function $(id) { return document.getElementById(id); }
""" % json.dumps(TOKEN_KEY)

MAIN_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>VARN</title><style>%(style)s</style></head>
<body>
<header class="app-topbar"><strong>VARN 工作台</strong><span class="muted">本机演示服务</span>
 <span class="grow"></span><span id="account" class="muted">未登录</span>
 <button id="sign-out" type="button" hidden>退出登录</button>
 <a class="button" href="/zorlet/index.html" data-open-zorlet>打开 Zorlet</a></header>
<main>
 <section id="auth-modal" class="box" hidden>
  <h2>登录 VARN</h2>
  <label><input type="checkbox" id="auth-remember-device" checked> 在这台电脑上保持登录</label>
  <div id="google-login-container" hidden></div>
  <p id="auth-or" hidden class="muted">或者</p>
  <button id="demo-sign-in" type="button">演示登录（本机测试服务，不需要浏览器）</button>
  <p id="auth-message" class="bad" hidden></p>
 </section>
 <section id="guide" class="box" hidden>
  <h2>本机演示</h2>
  <ol>
   <li>在下面的「电脑访问」中点「＋ 授权文件夹」，选一个文件夹。</li>
   <li>WMS 查询工具连接：连接码 <code>12345678</code>。</li>
   <li>打开 Zorlet（按钮或 <code>Ctrl+Shift+Space</code>），选一个目标并开始任务；
       命令执行前，这个窗口会请你批准。</li>
   <li>截图：<code>Alt+Q</code>。</li>
  </ol>
 </section>
 <div data-app-view="settings"><div class="settings-grid"></div></div>
</main>
<script>
%(common)s
(function () {
  var REFRESH_KEY = 'qox_refresh_token', PERSISTENCE_KEY = 'varn_auth_persistence';
  function store(reply) {
    var persist = $('auth-remember-device').checked;
    [sessionStorage, localStorage].forEach(function (s) {
      [TOKEN_KEY, REFRESH_KEY, PERSISTENCE_KEY].forEach(function (k) { s.removeItem(k); });
    });
    var s = persist ? localStorage : sessionStorage;
    s.setItem(TOKEN_KEY, reply.token);
    s.setItem(REFRESH_KEY, reply.refreshToken);
    s.setItem(PERSISTENCE_KEY, persist ? 'persistent' : 'session');
    location.reload();
  }
  $('demo-sign-in').addEventListener('click', function () {
    fetch('/__demo/sign-in', { method: 'POST' }).then(function (r) { return r.json(); }).then(store, function (e) {
      $('auth-message').hidden = false; $('auth-message').textContent = String(e);
    });
  });
  $('sign-out').addEventListener('click', function () {
    [sessionStorage, localStorage].forEach(function (s) {
      [TOKEN_KEY, REFRESH_KEY, PERSISTENCE_KEY].forEach(function (k) { s.removeItem(k); });
    });
    location.reload();
  });
  function signedOut() { $('auth-modal').hidden = false; $('guide').hidden = true; $('account').textContent = '未登录'; }
  if (!token()) return signedOut();
  authed('/api/auth/me').then(function (me) {
    $('account').textContent = '已登录：' + me.user.name + '（' + me.user.id + '）';
    $('account').className = 'ok';
    $('sign-out').hidden = false;
    $('guide').hidden = false;
  }, signedOut);
})();
</script>
%(harness)s
</body></html>
"""

ZORLET_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zorlet</title><style>%(style)s</style></head>
<body>
<header><strong>Zorlet</strong><span class="muted">Tarvo 在这台电脑上工作</span></header>
<main>
 <section class="box">
  <form id="goal-form">
   <input id="goal" type="text" list="goals" placeholder="任务目标，例如：list my granted folder" autocomplete="off">
   <datalist id="goals"><option value="list my granted folder"><option value="read a file">
    <option value="run a command"></datalist>
   <button id="start" type="submit">开始任务</button>
  </form>
  <p class="muted">Tarvo 会列出你授权的第一个文件夹、读取其中一个文件，并请求在那里运行一条命令（需要你在 VARN 窗口批准）。</p>
  <p id="message" class="bad"></p>
 </section>
 <section id="task" class="box" hidden>
  <h3 id="task-goal"></h3>
  <div id="calls"></div>
  <p id="task-end"></p>
 </section>
</main>
<script>
%(common)s
(function () {
  var STATE = { leased: '已交给本机', approval: '等待你在 VARN 窗口批准…', done: '完成', failed: '失败' };
  var END = { completed: '任务完成：', failed: '任务失败：', waiting: '', running: '' };
  var timer = null;
  function shown(call) {
    var r = call.result;
    if (!r) return '';
    if (!r.success) return (r.error && r.error.message) || JSON.stringify(r.error);
    var out = r.output;
    if (call.name === 'fs.list' && Array.isArray(out)) {
      return out.map(function (e) { return (e.is_dir ? '[目录] ' : '') + e.name; }).join('\\n') || '（空文件夹）';
    }
    if (call.name === 'fs.read' && out && typeof out.content === 'string') return out.content;
    if (call.name === 'shell.run' && out && typeof out === 'object') {
      return [out.stdout, out.stderr].filter(function (s) { return typeof s === 'string' && s; }).join('\\n') ||
        JSON.stringify(out, null, 2);
    }
    return JSON.stringify(out, null, 2);
  }
  function render(task) {
    $('task').hidden = false;
    $('task-goal').textContent = '目标：' + task.goal;
    var calls = task.calls.map(function (call) {
      var div = document.createElement('div');
      div.className = 'call';
      div.setAttribute('data-state', call.state);
      div.setAttribute('data-call', call.name);
      var head = document.createElement('div');
      head.textContent = call.name + ' ' + JSON.stringify(call.input) + ' — ' + (STATE[call.state] || call.state);
      div.append(head);
      var text = shown(call);
      if (text) {
        var pre = document.createElement('pre');
        pre.textContent = text.length > %(limit)d ? text.slice(0, %(limit)d) + '…' : text;
        div.append(pre);
      }
      return div;
    });
    $('calls').replaceChildren.apply($('calls'), calls);
    var end = $('task-end');
    end.textContent = task.status === 'waiting' ? task.note : (END[task.status] || '') + (task.result || '');
    end.className = task.status === 'completed' ? 'ok' : task.status === 'failed' ? 'bad' : 'muted';
    end.setAttribute('data-status', task.status);
  }
  function follow(id) {
    clearTimeout(timer);
    authed('/__demo/tasks/' + encodeURIComponent(id)).then(function (task) {
      render(task);
      if (task.status !== 'completed' && task.status !== 'failed') timer = setTimeout(function () { follow(id); }, 400);
    }, function (e) { $('message').textContent = e.message; });
  }
  $('goal-form').addEventListener('submit', function (event) {
    event.preventDefault();
    $('message').textContent = '';
    if (!token()) { $('message').textContent = %(sign_in_first)s; return; }
    authed('/__demo/tasks', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ goal: $('goal').value }) })
      .then(function (reply) { follow(reply.taskId); }, function (e) { $('message').textContent = e.message; });
  });
})();
</script>
%(harness)s
</body></html>
"""

LOGIN_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>VARN 登录</title><style>%s</style></head>
<body><header><strong>VARN 登录</strong></header>
<main><p class="ok">本机演示服务已确认这次登录。</p><p>可以关闭这个页面，回到 VOZE Rizuzav。</p></main></body></html>
"""


def page_html(template, harness):
    return template % {"style": STYLE, "common": COMMON_JS, "harness": harness, "limit": TEXT_LIMIT,
                       "sign_in_first": json.dumps(SIGN_IN_FIRST, ensure_ascii=False)}


class Task:
    def __init__(self, task_id, token, goal):
        self.id = task_id
        self.token = token
        self.goal = goal
        self.started = time.monotonic()
        self.status = "waiting"  # then running, completed or failed
        self.result = ""
        self.folder = None
        self.calls = []  # {"callId", "name", "input", "state", "leaseId", "result"}

    def view(self):
        return {"id": self.id, "goal": self.goal, "status": self.status, "result": self.result,
                "note": WAITING_FOR_FOLDER,
                "calls": [{k: c[k] for k in ("callId", "name", "input", "state", "result")} for c in self.calls]}


class DemoPages:
    def __init__(self):
        self.lock = threading.Lock()
        self.tasks = {}
        self.folders = {}  # token -> the granted folders its desktop registered
        self.count = 0

    # --- Pages -------------------------------------------------------------
    def page(self, path, harness_for):
        if path in ("/", "/index.html", "/app"):
            return page_html(MAIN_PAGE, harness_for("main"))
        if path == "/zorlet/index.html":
            return page_html(ZORLET_PAGE, harness_for("zorlet"))
        if path == "/tarvo/desktop-login":
            return LOGIN_PAGE % STYLE
        return None

    # --- Demo routes: (status, JSON value), or None when not ours -----------
    def handle(self, method, path, token, raw):
        if method == "POST" and path == "/__demo/sign-in":
            fresh = secrets.token_hex(6)
            return 200, {"token": "demo" + fresh, "refreshToken": "demo-refresh-" + fresh}
        if method == "POST" and path == "/__demo/tasks":
            if not token:
                return 401, {"error": SIGN_IN_FIRST}
            try:
                goal = str(json.loads(raw or b"{}").get("goal") or "").strip()
            except (ValueError, AttributeError):
                goal = ""
            if not goal:
                return 400, {"error": EMPTY_GOAL}
            with self.lock:
                self.count += 1
                task = Task("demo-task-%d-%s" % (self.count, secrets.token_hex(3)), token, goal[:200])
                self.tasks[task.id] = task
            return 200, {"taskId": task.id}
        if method == "GET" and path.startswith("/__demo/tasks/"):
            with self.lock:
                task = self.tasks.get(path[len("/__demo/tasks/"):])
                if task is None or task.token != token:
                    return 404, {"error": "no such task"}
                self._start_if_ready(task)
                return 200, task.view()
        return None

    # --- The relay's side (called by the fake service) ----------------------
    def registered(self, token, record):
        folders = record.get("grantedFolders") if isinstance(record, dict) else None
        with self.lock:
            self.folders[token] = [f for f in folders or [] if isinstance(f, str)]

    def poll(self, token, busy):
        """The relay step for a poll of `token`: ended tasks, and the next
        call when the worker is idle; None when there is nothing."""
        with self.lock:
            mine = [t for t in self.tasks.values() if t.token == token]
            ended = [{"id": t.id, "status": t.status, "result": t.result}
                     for t in mine if t.status in ("completed", "failed")]
            job = None
            for task in mine:
                self._start_if_ready(task)
                if busy or job or task.status != "running":
                    continue
                call = next((c for c in task.calls if c["state"] == "ready"), None)
                if call:
                    call["state"] = "leased"
                    call["leaseId"] = "lease-" + secrets.token_hex(4)
                    request = {"taskId": task.id, "callId": call["callId"], "name": call["name"],
                               "input": call["input"]}
                    job = {"task": {"id": task.id, "goal": task.goal}, "call": request, "leaseId": call["leaseId"]}
        if not ended and not job:
            return None
        return {"tasks": ended, "job": job}

    def delivered(self, token, body):
        if not isinstance(body, dict) or not isinstance(body.get("result"), dict):
            return
        with self.lock:
            task = self.tasks.get(body.get("taskId"))
            if task is None or task.token != token or task.status != "running":
                return
            call = next((c for c in task.calls if c["callId"] == body.get("callId")), None)
            if call is None or call["state"] not in ("leased", "approval"):
                return
            result = body["result"]
            code = (result.get("error") or {}).get("code") if isinstance(result.get("error"), dict) else None
            if code == "IN_PROGRESS":
                return
            if code == "APPROVAL_REQUIRED":
                call["state"] = "approval"
                return
            call["result"] = result
            call["state"] = "done" if result.get("success") else "failed"
            self._next_call(task, call)

    # --- The scripted agent (called under the lock) --------------------------
    def _start_if_ready(self, task):
        if task.status != "waiting":
            return
        folders = self.folders.get(task.token) or []
        if folders:
            task.folder = folders[0]
            task.status = "running"
            self._add_call(task, "fs.list", {"path": task.folder})
        elif time.monotonic() - task.started > FOLDER_WAIT_S:
            task.status, task.result = "failed", NO_FOLDER

    def _add_call(self, task, name, call_input):
        task.calls.append({"callId": "call-%d-%s" % (len(task.calls) + 1, name.replace(".", "-")), "name": name,
                           "input": call_input, "state": "ready", "leaseId": None, "result": None})

    def _next_call(self, task, done):
        if not done["result"].get("success"):
            error = done["result"].get("error") or {}
            task.status = "failed"
            task.result = "%s 未完成：%s" % (done["name"], error.get("message") or error.get("code") or "")
            return
        if done["name"] == "fs.list":
            entries = done["result"].get("output") or []
            files = [e for e in entries if isinstance(e, dict) and not e.get("is_dir") and e.get("path")]
            if files:
                self._add_call(task, "fs.read", {"path": files[0]["path"]})
                return
        if done["name"] in ("fs.list", "fs.read"):  # an empty folder has nothing to read
            self._add_call(task, "shell.run", {"program": "/bin/sh", "args": ["-c", "pwd; ls -l"],
                                               "cwd": task.folder, "timeoutMs": 60000})
            return
        listed = len(task.calls[0]["result"].get("output") or [])
        read = next((c["input"]["path"] for c in task.calls if c["name"] == "fs.read"), None)
        exit_code = done["result"].get("exitCode")
        task.status = "completed"
        task.result = "列出 %s 中的 %d 项%s；命令已运行（退出码 %s）。" % (
            task.folder, listed, "，读取了 " + read if read else "", exit_code)
