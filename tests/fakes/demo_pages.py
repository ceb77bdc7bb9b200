"""The demo's pages and agent for the loopback fake VARN service (--demo).

The workspace page signs in (the desktop's browser login where a browser is
present, else a demo sign-in that stores the token where the service's pages
keep it), shows the account and holds the computer-access card. The Zorlet
page takes a goal and starts a task; the demo agent then hands the native
worker one call at a time over the same relay a real agent uses (poll,
result): a listing of the first granted folder, a read of a file in it, and a
command there that needs the user's approval. The page shows each call and
its result as the worker delivers it, and the task's end.

Zorlet stays above every window, and the approval dialog opens in the
workspace: when it opens, the workspace comes forward and tells Zorlet,
which steps aside while it is visible and comes back once the dialog has its
answer; the workspace tells the service the answer first, so Zorlet shows
the command running (or refused) until its result comes. The Zorlet page holds one open conversation with Tarvo, whose
composer takes a screenshot as a pending attachment (never sent); both pages
say when a screenshot was copied. The workspace shows whether the WMS program
is paired and has every computer-access card it shows check the link. The
pages themselves are files in demo_pages/ (main.html, zorlet.html,
login.html, with style.css and common.js that both pages take in).

Routes:
  POST /__demo/sign-in          {"token", "refreshToken"}: the demo account, the
                                same one at every sign-in (and in every demo)
  POST /__demo/tasks            {"goal"} with the bearer token -> {"taskId"}
  GET  /__demo/tasks            every task of the account, oldest first, as the
                                Zorlet page lists them, and the account's
                                waiting approvals: {"tasks", "approvals"}
  GET  /__demo/tasks/ID         one task as the Zorlet page shows it
  POST /__demo/approval         {"allow"} with the bearer token: the workspace
                                says the user answered the approval dialog
  GET  /tarvo/desktop-login     the page the system browser opens for a login

Leases, as the service keeps them: a call handed to the desktop is its until
the desktop delivers its result. A desktop that polls idle (no busy=1) holds
no job, so a call leased to it earlier (a workspace page that loaded anew, a
program that was closed while its question waited) is offered again; so is a
call whose lease went LEASE_S without a word from the desktop (its progress
pulse comes every 15 s). The desktop's own ledger answers a call offered
again with what it already knows (the question again, the result kept, or
the interruption), so nothing runs twice.
"""
import functools
import html
import json
import os
import re
import secrets
import stat
import sys
import threading
import time

TOKEN_KEY = "qox_access_token"
# The service names the account after a token's first eight characters: every
# demo sign-in is this one account, so what the desktop keeps for it (the WMS
# pairing) stays across a sign-out and a sign-in, and across demos.
DEMO_ACCOUNT_TOKEN = "demouser"
# The agent waits this long for the desktop to report a granted folder.
FOLDER_WAIT_S = 40
# A lease the desktop has not spoken of for this long (a delivery or its
# progress pulse, every 15 s) has lapsed and its call is offered again.
LEASE_S = 45
TEXT_LIMIT = 1500

NO_SUCH_TASK = "找不到这个任务（它属于另一个账号，或演示服务已重新启动）。"
BAD_ANSWER = "批准的回答无效：allow 必须是 true 或 false。"
NO_FOLDER = "没有授权文件夹：请先在 VARN 工作台的「电脑访问」中授权一个文件夹，再开始任务。"
SIGN_IN_FIRST = "请先在 VARN 工作台登录。"
EMPTY_GOAL = "请输入任务目标。"
# A command the user refused ends the task by the user's choice, not as a fault.
REFUSED_END = "你拒绝了 %s，任务按你的选择结束。"
WAITING_FOR_FOLDER = "等待本机执行端登记授权文件夹…"
# A call that the desktop has not taken because it is busy: with another
# task's approval (that task's goal and id), or with another call.
WAITING_BEHIND_APPROVAL = "等待另一个任务的批准：{goal}（{id}），批准或拒绝后本机领取"
WAITING_BEHIND_WORK = "本机正在执行另一个任务的调用，完成后领取"
# Zorlet's banner while any of the account's tasks waits for an approval.
APPROVAL_WAITS = "Tarvo 请求在这台电脑上运行命令，需要你在 VARN 窗口批准。"
APPROVAL_OF_TASK = "任务：{goal}（{id}）"
COPIED = "截图已复制到剪贴板。"
ATTACHED = "截图已复制到剪贴板，并加入对话（未发送）。"
# What the desktop's own scripts show, as the pages recognise it.
APPROVAL_TITLE = "TARVO 请求执行本机操作"
ALLOW = "允许本次"
WMS_CONNECTED = "WMS 查询 V2.0.54 已连接，可交给 Tarvo 查询。"
WMS_DISCONNECTED = "WMS 已断开"
WMS_NOT_PAIRED = "请先在电脑访问中连接 WMS 查询 V2.0.54"
# The workspace tells the Zorlet page when the approval opens and closes, and
# when the user signed in or out.
APPROVAL_EVENT = "demo-approval"
SIGN_IN_EVENT = "demo-sign-in"
# The goals the Zorlet page suggests (the agent does the same for any goal).
GOALS = ("列出我授权的文件夹", "读取文件夹里的一个文件", "在文件夹里运行一条命令")

# The pages' files (demo_pages/*.html, with the style and the script both
# pages share), each read once. A "{{name}}" in them is filled in as it is
# served; a name not given stops the page with a KeyError rather than show
# the braces.
PAGES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo_pages")
HOLE = re.compile(r"\{\{([a-z_]+)\}\}")


def fill(template, values):
    return HOLE.sub(lambda m: str(values[m.group(1)]), template)


@functools.cache
def page_file(name):
    with open(os.path.join(PAGES_DIR, name), encoding="utf-8") as f:
        return f.read()


def page_html(name, harness):
    def text(value):
        return json.dumps(value, ensure_ascii=False)
    return fill(page_file(name), {
        "style": page_file("style.css"), "common": fill(page_file("common.js"), {"token_key": text(TOKEN_KEY)}),
        "harness": harness, "limit": TEXT_LIMIT,
        "sign_in_first": text(SIGN_IN_FIRST), "approval_title": text(APPROVAL_TITLE),
        "approval_event": text(APPROVAL_EVENT),
        "sign_in_event": text(SIGN_IN_EVENT), "allow": text(ALLOW), "wms_connected": text(WMS_CONNECTED),
        "wms_disconnected": text(WMS_DISCONNECTED), "wms_not_paired": text(WMS_NOT_PAIRED),
        "copied": text(COPIED), "attached": text(ATTACHED), "approval_waits": html.escape(APPROVAL_WAITS),
        "first_goal": html.escape(GOALS[0]),
        "goal_options": "".join('<option value="%s">' % html.escape(g) for g in GOALS),
        "goal_picks": "".join('<button type="button" data-goal="%s">%s</button>' % (html.escape(g), html.escape(g))
                              for g in GOALS)})


class Task:
    def __init__(self, task_id, token, goal):
        self.id = task_id
        self.token = token
        self.goal = goal
        self.started = time.monotonic()
        self.status = "waiting"  # then running, completed or failed
        self.result = ""
        self.refused = False  # ended by the user's refusal of a command
        self.folder = None
        self.calls = []  # {"callId", "name", "input", "state", "leaseId", "result", "device"}


# What the service keeps of its account across starts (--state), and what a
# kept file must hold to be taken back. The times of the running service
# (a waiting task's start, a lease last heard of) are not kept: a start
# counts them from then.
STATE_VERSION = 1
STATE_LIMIT = 32 * 1024 * 1024
TASK_FIELDS = {"id": str, "token": str, "goal": str, "status": str, "result": str, "refused": bool,
               "folder": (str, type(None)), "calls": list}
CALL_FIELDS = {"callId": str, "name": str, "input": dict, "state": str, "leaseId": (str, type(None)),
               "result": (dict, type(None)), "device": (str, type(None))}
TASK_STATES = ("waiting", "running", "completed", "failed")
CALL_STATES = ("ready", "leased", "approval", "running", "refused", "done", "failed")


def account_of(token):
    """The account a bearer token signs for, as the service names it (its
    first eight characters): the tasks are the account's, so a token kept
    from an earlier demo or another port finds them as the token of a new
    sign-in does."""
    return token[:8] if token else token


class DamagedState(Exception):
    pass


def read_state(path):
    """The kept state at `path` as {"token", "count", "tasks"}; None when
    there is none yet. A file that is not one the service wrote raises
    DamagedState, saying why."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise DamagedState(e.strerror or str(e))
    if not stat.S_ISREG(info.st_mode):
        raise DamagedState("not a regular file")
    if info.st_size > STATE_LIMIT:
        raise DamagedState("%d bytes, more than the service ever writes" % info.st_size)
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read(STATE_LIMIT + 1).decode("utf-8"))
    except OSError as e:
        raise DamagedState(e.strerror or str(e))
    except ValueError as e:  # UnicodeDecodeError too
        raise DamagedState("not JSON: %s" % e)

    def need(ok, why):
        if not ok:
            raise DamagedState(why)

    def fields(record, kinds, what):
        need(isinstance(record, dict), what + " is not an object")
        for name, kind in kinds.items():
            need(isinstance(record.get(name), kind), "%s has no valid %s" % (what, name))

    need(isinstance(value, dict), "not an object")
    need(value.get("version") == STATE_VERSION, "version %r, not %d" % (value.get("version"), STATE_VERSION))
    token, count, tasks = value.get("token"), value.get("count"), value.get("tasks")
    need(isinstance(token, str) and token.startswith(DEMO_ACCOUNT_TOKEN) and token.isalnum(), "no valid token")
    need(isinstance(count, int) and not isinstance(count, bool) and count >= 0, "no valid count")
    need(isinstance(tasks, list), "no list of tasks")
    loaded = {}
    for record in tasks:
        fields(record, TASK_FIELDS, "a task")
        need(record["status"] in TASK_STATES and record["id"] not in loaded, "task %s is not valid" % record["id"])
        task = Task(record["id"], account_of(record["token"]), record["goal"])
        task.status, task.result, task.refused = record["status"], record["result"], record["refused"]
        task.folder = record["folder"]
        for call in record["calls"]:
            fields(call, CALL_FIELDS, "a call of task " + task.id)
            need(call["state"] in CALL_STATES, "a call of task %s is not valid" % task.id)
            task.calls.append({name: call[name] for name in CALL_FIELDS})
        loaded[task.id] = task
    return {"token": token, "count": count, "tasks": loaded}


def state_text(token, count, tasks):
    return json.dumps({"version": STATE_VERSION, "token": token, "count": count, "tasks": [
        {"id": t.id, "token": t.token, "goal": t.goal, "status": t.status, "result": t.result,
         "refused": t.refused, "folder": t.folder,
         "calls": [{name: c.get(name) for name in CALL_FIELDS} for c in t.calls]}
        for t in tasks.values()]}, ensure_ascii=False, indent=1)


def write_state(path, text):
    """Writes `text` to `path` as a whole or not at all: a crash leaves the
    file as it was before or as it is now."""
    temp = path + ".tmp"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o600)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(text.encode("utf-8"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    try:
        folder = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
    except OSError:
        pass


def set_aside(path):
    """Moves a damaged state file out of the way, under a name of its own;
    that name, or None when it could not be moved."""
    aside = path + ".damaged"
    n = 1
    while os.path.lexists(aside):
        n += 1
        aside = "%s.damaged-%d" % (path, n)
    try:
        os.rename(path, aside)
    except OSError:
        return None
    return aside


class DemoPages:
    def __init__(self, lease_s=LEASE_S, state_path=None, say=None):
        self.lease_s = lease_s
        self.lock = threading.Lock()
        self.tasks = {}
        self.folders = {}  # token -> the granted folders its desktop registered
        self.busy = {}  # token -> whether its desktop said it was busy at its last poll
        self.count = 0
        # One sign-in token per demo service (and, with a state file, across
        # its starts): a sign-out and a sign-in find the tasks started before.
        self.token = DEMO_ACCOUNT_TOKEN + secrets.token_hex(6)
        self.state_path = state_path
        self.say = say or (lambda line: print("demo service: " + line, file=sys.stderr, flush=True))
        self.saved = None  # the state text last written
        self.save_failed = False
        if state_path:
            self._load()

    # --- The state kept across starts (--state) ------------------------------
    def _load(self):
        try:
            kept = read_state(self.state_path)
        except DamagedState as e:
            aside = set_aside(self.state_path)
            self.say("%s could not be read (%s); %s, and the demo starts with no tasks." % (
                self.state_path, e, "set aside as " + aside if aside else "it could not be set aside either"))
            return
        if kept is None:
            return
        self.token, self.count, self.tasks = kept["token"], kept["count"], kept["tasks"]
        now = time.monotonic()
        for task in self.tasks.values():
            for call in task.calls:
                call["heard"] = now
        self.saved = state_text(self.token, self.count, self.tasks)

    def _save(self):
        """Keeps the state as it is now, if it changed (called under the lock)."""
        if not self.state_path:
            return
        text = state_text(self.token, self.count, self.tasks)
        if text == self.saved:
            return
        try:
            write_state(self.state_path, text)
        except OSError as e:
            if not self.save_failed:
                self.say("could not keep the tasks in %s (%s); they last until the demo ends." % (
                    self.state_path, e.strerror or e))
            self.save_failed = True
            return
        if self.save_failed:
            self.say("the tasks are kept in %s again." % self.state_path)
        self.save_failed = False
        self.saved = text

    # --- Pages -------------------------------------------------------------
    def page(self, path, harness_for):
        if path in ("/", "/index.html", "/app"):
            return page_html("main.html", harness_for("main"))
        if path == "/zorlet/index.html":
            return page_html("zorlet.html", harness_for("zorlet"))
        if path == "/tarvo/desktop-login":
            return fill(page_file("login.html"), {"style": page_file("style.css")})
        return None

    # --- Demo routes: (status, JSON value), or None when not ours -----------
    def handle(self, method, path, token, raw):
        token = account_of(token)
        if method == "POST" and path == "/__demo/sign-in":
            return 200, {"token": self.token, "refreshToken": "refresh-" + self.token}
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
                self._save()
            return 200, {"taskId": task.id}
        if method == "POST" and path == "/__demo/approval":
            try:
                allow = json.loads(raw or b"{}").get("allow")
            except (ValueError, AttributeError):
                allow = None
            if not isinstance(allow, bool):
                return 400, {"error": BAD_ANSWER}
            with self.lock:
                self._decided(token, allow)
                self._save()
            return 200, {}
        if method == "GET" and path in ("/__demo/tasks", "/__demo/tasks/"):
            if not token:
                return 401, {"error": SIGN_IN_FIRST}
            with self.lock:
                mine = [t for t in self.tasks.values() if t.token == token]
                for task in mine:
                    self._start_if_ready(task)
                self._save()
                return 200, {"tasks": [self._view(t) for t in mine], "approvals": self._approvals(token)}
        if method == "GET" and path.startswith("/__demo/tasks/"):
            if not token:
                return 401, {"error": SIGN_IN_FIRST}
            with self.lock:
                task = self.tasks.get(path[len("/__demo/tasks/"):])
                if task is None or task.token != token:
                    return 404, {"error": NO_SUCH_TASK}
                self._start_if_ready(task)
                self._save()
                return 200, dict(self._view(task), approvals=self._approvals(token))
        return None

    # --- The relay's side (called by the fake service) ----------------------
    def registered(self, token, record):
        token = account_of(token)
        folders = record.get("grantedFolders") if isinstance(record, dict) else None
        with self.lock:
            self.folders[token] = [f for f in folders or [] if isinstance(f, str)]

    def poll(self, token, busy, device=None):
        """The relay step for a poll of `token` from `device`: ended tasks,
        and the next call when the worker is idle (a call whose lease lapsed
        first, see the module notes); None when there is nothing."""
        token = account_of(token)
        with self.lock:
            self.busy[token] = busy
            mine = [t for t in self.tasks.values() if t.token == token]
            ended = [{"id": t.id, "status": t.status, "result": t.result}
                     for t in mine if t.status in ("completed", "failed")]
            job = None
            now = time.monotonic()
            for task in mine:
                self._start_if_ready(task)
            if not busy:
                offered = [(t, c) for t in mine if t.status == "running" for c in t.calls
                           if self._lapsed(c, device, now, self.lease_s)]
                offered += [(t, next(c for c in t.calls if c["state"] == "ready")) for t in mine
                            if t.status == "running" and any(c["state"] == "ready" for c in t.calls)]
                if offered:
                    task, call = offered[0]
                    # A call offered again keeps its state: a question stays
                    # waiting for its answer while the desktop asks it again.
                    if call["state"] == "ready":
                        call["state"] = "leased"
                    call["leaseId"] = "lease-" + secrets.token_hex(4)
                    call["device"] = device
                    call["heard"] = now
                    request = {"taskId": task.id, "callId": call["callId"], "name": call["name"],
                               "input": call["input"]}
                    job = {"task": {"id": task.id, "goal": task.goal}, "call": request, "leaseId": call["leaseId"]}
            self._save()
        if not ended and not job:
            return None
        return {"tasks": ended, "job": job}

    @staticmethod
    def _lapsed(call, device, now, lease_s):
        """Whether the lease of a call handed out earlier is void: the device
        that holds it polls idle, or it went `lease_s` unheard of."""
        if call["state"] not in ("leased", "approval", "running", "refused"):
            return False
        return call.get("device") == device or now - call.get("heard", now) > lease_s

    def delivered(self, token, body):
        token = account_of(token)
        if not isinstance(body, dict) or not isinstance(body.get("result"), dict):
            return
        with self.lock:
            task = self.tasks.get(body.get("taskId"))
            if task is None or task.token != token or task.status != "running":
                return
            call = next((c for c in task.calls if c["callId"] == body.get("callId")), None)
            if call is None or call["state"] not in ("leased", "approval", "running", "refused"):
                return
            result = body["result"]
            call["heard"] = time.monotonic()
            code = (result.get("error") or {}).get("code") if isinstance(result.get("error"), dict) else None
            if code == "IN_PROGRESS":
                return
            if code == "APPROVAL_REQUIRED":
                # The desktop asks the user now (again, for a call offered
                # again after its program was closed).
                call["state"] = "approval"
            else:
                call["result"] = result
                call["state"] = "done" if result.get("success") else "refused" if code == "USER_DENIED" else "failed"
                self._next_call(task, call)
            self._save()

    # --- The scripted agent (called under the lock) --------------------------
    def _waiting_for_approval(self, token):
        return [t for t in self.tasks.values() if t.token == token and t.status == "running" and
                any(c["state"] == "approval" for c in t.calls)]

    def _approvals(self, token):
        """The account's calls that wait for the user's answer, by task."""
        return [{"taskId": t.id, "label": APPROVAL_OF_TASK.format(goal=t.goal, id=t.id)}
                for t in self._waiting_for_approval(token)]

    def _view(self, task):
        """The task as the Zorlet page shows it: for a call the desktop has
        not taken, what it waits for."""
        def label(t):
            return {"goal": t.goal, "id": t.id}
        behind = next((t for t in self._waiting_for_approval(task.token) if t is not task), None)
        calls = []
        for c in task.calls:
            call = {k: c[k] for k in ("callId", "name", "input", "state", "result")}
            if c["state"] == "ready" and behind is not None:
                call["waits"] = WAITING_BEHIND_APPROVAL.format(**label(behind))
            elif c["state"] == "ready" and self.busy.get(task.token):
                call["waits"] = WAITING_BEHIND_WORK
            calls.append(call)
        return {"id": task.id, "goal": task.goal, "status": task.status, "result": task.result,
                "refused": task.refused, "note": WAITING_FOR_FOLDER, "calls": calls}


    def _decided(self, token, allow):
        """The workspace says the user answered the approval: the call that
        waits for it runs now, or is refused, until its result comes."""
        for task in self.tasks.values():
            if task.token != token or task.status != "running":
                continue
            for call in task.calls:
                if call["state"] == "approval":
                    call["state"] = "running" if allow else "refused"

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
            if done["state"] == "refused":
                task.refused = True
                task.result = REFUSED_END % done["name"]
                return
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
