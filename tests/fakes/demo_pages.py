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
is paired and has every computer-access card it shows check the link.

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
import html
import json
import secrets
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
 .call[data-state=approval] { border-color: #e3c35b; } .call[data-state=running] { border-color: #43c8ff; }
 .settings-grid { display: grid; gap: 16px; }
 .approval-needed { border-color: #e3c35b; display: flex; gap: 14px; align-items: center; }
 .approval-needed p { margin: 0; flex: 1; }
 [hidden] { display: none !important; }
 #note { position: fixed; top: 12px; left: 50%; transform: translateX(-50%); z-index: 10; padding: 8px 16px;
         border-radius: 10px; background: #173042; border: 1px solid #4bd39a; color: #e6edf3;
         box-shadow: 0 8px 30px #0008; }
 body.workspace #note { top: auto; bottom: 16px; }
 #composer { position: sticky; bottom: 0; z-index: 5; margin-bottom: 0; box-shadow: 0 -12px 24px #0d1620;
             max-height: 45vh; overflow: auto; box-sizing: border-box; }
 @media (max-height: 640px) { #composer .help { display: none; } }
 .goal-picks { display: flex; flex-wrap: wrap; gap: 8px; margin-top: 8px; }
 .goal-picks button { font-size: 13px; padding: 3px 10px; }
 .attachments { display: flex; flex-wrap: wrap; gap: 10px; margin-top: 10px; }
 .attachment { display: flex; gap: 10px; align-items: center; padding: 6px 10px; border-radius: 10px;
               border: 1px solid #45606c; background: #0f1b26; font-size: 13px; }
 .attachment img { max-width: 120px; max-height: 72px; border-radius: 6px; }
 .attachment button { padding: 2px 8px; }
"""

COMMON_JS = """
var TOKEN_KEY = %s;
function token() {
  try { return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
}
function messageOf(e) { return e && e.message !== undefined ? String(e.message) : String(e); }
// The pages speak Chinese; what the browser or the service says in another
// language follows in parentheses.
function unreachable(e) { return new Error('无法连接本机演示服务（' + messageOf(e) + '）'); }
function authed(path, init) {
  init = init || {};
  init.headers = Object.assign({ Authorization: 'Bearer ' + token() }, init.headers || {});
  return fetch(path, init).then(function (r) {
    return r.json().catch(function () { return null; }).then(function (v) {
      if (!r.ok) throw new Error(v && v.error || '本机演示服务拒绝了请求（HTTP ' + r.status + '）');
      if (v === null) throw new Error('本机演示服务的回答无法读取（HTTP ' + r.status + '）');
      return v;
    });
  }, function (e) { throw unreachable(e); });
}
function $(id) { return document.getElementById(id); }
// The desktop's page interface; outside VOZE Rizuzav the pages still show.
function desktop() { return window.__WEBSHELL__ || null; }
function invokeDesktop(command, args) {
  var s = desktop();
  return s ? Promise.resolve(s.invoke(command, args || {})) : Promise.reject(new Error('这里不是 VOZE Rizuzav，本机功能不可用'));
}
function listenDesktop(event, handler) {
  var s = desktop();
  if (s) Promise.resolve(s.listen(event, handler)).catch(function () {});
}
var noteTimer = null;
function showNote(text) {
  var box = $('note');
  box.textContent = text;
  box.hidden = false;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(function () { box.hidden = true; }, 6000);
}
""" % json.dumps(TOKEN_KEY)

MAIN_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>VARN</title><style>%(style)s</style></head>
<body class="workspace">
<header class="app-topbar"><strong>VARN 工作台</strong><span class="muted">本机演示服务</span>
 <span class="grow"></span><span id="account" class="muted">未登录</span>
 <button id="sign-out" type="button" hidden>退出登录</button>
 <a class="button" href="/zorlet/index.html" data-open-zorlet>打开 Zorlet</a></header>
<div id="note" role="status" hidden></div>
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
   <li>WMS 查询工具连接：连接码 <code>12345678</code>。当前：<span id="wms-state" class="muted">正在检查…</span></li>
   <li>打开 Zorlet（按钮或 <code>Ctrl+Shift+Space</code>），选一个目标并开始任务；
       命令执行前，这个窗口会来到前面请你批准，Zorlet 暂时让开，答复后回来。</li>
   <li>截图：<code>Alt+Q</code>；在 Zorlet 中截图会加入对话（不会自动发送）。</li>
  </ol>
 </section>
 <div data-app-view="settings"><div class="settings-grid"></div></div>
</main>
<script>
%(common)s
(function () {
  var REFRESH_KEY = 'qox_refresh_token', PERSISTENCE_KEY = 'varn_auth_persistence';
  // The workspace opens at its top, with the account and its buttons in
  // view: a sign-in or sign-out reloads it, and a reload would otherwise
  // put back where the user had scrolled to (down in the card).
  if ('scrollRestoration' in history) history.scrollRestoration = 'manual';
  // Zorlet is told of a sign-in or sign-out before this page loads anew
  // (whether or not the storage's own event reaches it).
  function reloadTellingZorlet() {
    var s = desktop();
    var told = s ? Promise.resolve(s.emitTo('zorlet', %(sign_in_event)s, {})).catch(function () {}) : Promise.resolve();
    told.then(function () { location.reload(); });
  }
  function store(reply) {
    var persist = $('auth-remember-device').checked;
    [sessionStorage, localStorage].forEach(function (s) {
      [TOKEN_KEY, REFRESH_KEY, PERSISTENCE_KEY].forEach(function (k) { s.removeItem(k); });
    });
    var s = persist ? localStorage : sessionStorage;
    s.setItem(TOKEN_KEY, reply.token);
    s.setItem(REFRESH_KEY, reply.refreshToken);
    s.setItem(PERSISTENCE_KEY, persist ? 'persistent' : 'session');
    reloadTellingZorlet();
  }
  $('demo-sign-in').addEventListener('click', function () {
    fetch('/__demo/sign-in', { method: 'POST' }).then(function (r) { return r.json(); }).then(store, function (e) {
      $('auth-message').hidden = false; $('auth-message').textContent = '登录失败（' + messageOf(e) + '）';
    });
  });
  $('sign-out').addEventListener('click', function () {
    [sessionStorage, localStorage].forEach(function (s) {
      [TOKEN_KEY, REFRESH_KEY, PERSISTENCE_KEY].forEach(function (k) { s.removeItem(k); });
    });
    reloadTellingZorlet();
  });
  function signedOut() { $('auth-modal').hidden = false; $('guide').hidden = true; $('account').textContent = '未登录'; }
  if (!token()) signedOut();
  else authed('/api/auth/me').then(function (me) {
    $('account').textContent = '已登录：' + me.user.name + '（' + me.user.id + '）';
    $('account').className = 'ok';
    $('sign-out').hidden = false;
    $('guide').hidden = false;
    checkWms();
  }, signedOut);

  // The approval dialog is the one moment the user must act, and Zorlet,
  // where the task was started, stays above every window: when the dialog
  // opens, this window comes forward and Zorlet is asked to step aside until
  // the dialog has its answer.
  var APPROVAL_TITLE = %(approval_title)s, ALLOW = %(allow)s;
  var asking = false;
  function isApproval(dialog) {
    var h = dialog && dialog.querySelector('h3');
    return !!h && h.textContent === APPROVAL_TITLE;
  }
  function approvalOpen() {
    return Array.prototype.some.call(document.querySelectorAll('dialog[open]'), isApproval);
  }
  // The user's answer, as the dialog last took it: a click on one of its
  // buttons, or Escape (a refusal). The dialog goes once an answer counts.
  var answer = null;
  document.addEventListener('click', function (event) {
    var button = event.target && event.target.closest ? event.target.closest('dialog button') : null;
    if (button && isApproval(button.closest('dialog'))) answer = button.textContent === ALLOW;
  }, true);
  document.addEventListener('cancel', function (event) {
    if (isApproval(event.target)) answer = false;
  }, true);
  // Once answered, the service learns the decision before Zorlet hears that
  // the dialog closed: Zorlet then shows the command running (or refused)
  // and no longer asks for an approval that was given.
  function decided() {
    var allow = answer;
    answer = null;
    if (allow === null) return Promise.resolve();
    return authed('/__demo/approval', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                        body: JSON.stringify({ allow: allow }) }).catch(function () {});
  }
  function followApproval() {
    var open = approvalOpen();
    if (open === asking) return;
    asking = open;
    var told = open ? (answer = null, Promise.resolve()) : decided();
    var s = desktop();
    if (!s) return;
    if (open) invokeDesktop('show_main').catch(function () {});
    told.then(function () { return s.emitTo('zorlet', %(approval_event)s, { open: open }); }).catch(function () {});
  }
  new MutationObserver(followApproval).observe(document.body, {
    childList: true, subtree: true, attributes: true, attributeFilter: ['open']
  });

  // Whether the WMS program is paired, here and in every computer-access
  // card: a card checks the link only when asked, so each card shown while
  // a link is stored is asked once.
  var WMS_CONNECTED = %(wms_connected)s, WMS_DISCONNECTED = %(wms_disconnected)s;
  var WMS_NOT_PAIRED = %(wms_not_paired)s;
  var wmsLinked = false, checkedCards = new WeakSet();
  function showWms(linked, text) {
    wmsLinked = linked;
    $('wms-state').textContent = text;
    $('wms-state').className = linked ? 'ok' : 'muted';
    if (linked) checkCards();
  }
  function checkWms() {
    authed('/api/auth/me').then(function (me) {
      return invokeDesktop('wms_connection', { owner: me.user.id, operation: 'status', code: null });
    }).then(function (reply) {
      if (reply && reply.connected === true) showWms(true, '已连接');
      else showWms(false, '未连接');
    }, function (e) {
      var text = messageOf(e);
      showWms(false, text === WMS_NOT_PAIRED ? '未连接（在「电脑访问」中输入连接码）' : '未连接：' + text);
    });
  }
  function checkCards() {
    if (!wmsLinked) return;
    document.querySelectorAll('[data-wms-status]').forEach(function (button) {
      if (checkedCards.has(button)) return;
      checkedCards.add(button);
      button.click();
    });
  }
  // The card the user last asked about the link (a click on one of its WMS
  // buttons, or Enter in its code field); the check this page makes by
  // itself is not the user's, and moves nothing.
  var askedBy = null;
  function noteAsking(event) {
    if (!event.isTrusted || !event.target || !event.target.closest) return;
    if (event.type === 'keydown' && event.key !== 'Enter') return;
    var control = event.target.closest('[data-wms-connect], [data-wms-status], [data-wms-disconnect], [data-wms-code]');
    if (control) askedBy = control.parentElement;
  }
  document.addEventListener('click', noteAsking, true);
  document.addEventListener('keydown', noteAsking, true);
  var notes = new WeakMap();
  new MutationObserver(function () {
    checkCards();
    document.querySelectorAll('[data-wms-note]').forEach(function (line) {
      var text = line.textContent;
      if (notes.get(line) === text) return;
      var first = !notes.has(line);
      notes.set(line, text);
      if (first && !text) return;
      // The outcome of what the user just did, where they can read it.
      if (askedBy && askedBy === line.parentElement) {
        askedBy = null;
        line.scrollIntoView({ block: 'nearest' });
      }
      if (text === WMS_CONNECTED) showWms(true, '已连接');
      else if (text === WMS_DISCONNECTED) showWms(false, '未连接');
      else checkWms();
    });
  }).observe(document.body, { childList: true, subtree: true, characterData: true });

  listenDesktop('varn-capture-complete', function () { showNote(%(copied)s); });
})();
</script>
%(harness)s
</body></html>
"""

ZORLET_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zorlet</title><style>%(style)s</style></head>
<body>
<header><strong>Zorlet</strong><span class="muted">与 Tarvo 的对话 · Tarvo 在这台电脑上工作</span></header>
<div id="note" role="status" hidden></div>
<main>
 <div id="tasks"></div>
 <section id="approval-needed" class="box approval-needed" hidden>
  <p>%(approval_waits)s<br><span id="approval-task" class="muted"></span></p>
  <button id="to-approval" type="button">到 VARN 窗口批准</button>
 </section>
 <section class="box varn-private-compose-v574" id="composer">
  <form id="goal-form">
   <input id="goal" type="text" list="goals" placeholder="任务目标，例如：%(first_goal)s" autocomplete="off">
   <datalist id="goals">%(goal_options)s</datalist>
   <button id="start" type="submit">开始任务</button>
   <button id="shot" type="button" data-zorlet-shot>截图</button>
   <div id="goal-picks" class="goal-picks">%(goal_picks)s</div>
  </form>
  <input id="attach" type="file" accept="image/png" hidden>
  <div id="attachments" class="attachments"></div>
  <p class="muted help">Tarvo 会列出你授权的第一个文件夹、读取其中一个文件，并请求在那里运行一条命令（需要你在 VARN 窗口批准）。
   截图（<code>Alt+Q</code> 或「截图」）会复制到剪贴板并加入这段对话，不会自动发送。</p>
  <p id="message" class="bad"></p>
 </section>
</main>
<script>
%(common)s
(function () {
  var STATE = { ready: '等待本机领取…', leased: '已交给本机', approval: '等待你在 VARN 窗口批准…',
                running: '已批准，正在运行…', refused: '已拒绝', done: '完成', failed: '失败' };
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
  // Every task of the account, oldest first, as a section of its own
  // (data-task: its id): its goal, each call with what it waits for or its
  // result, and its end.
  function section(id) {
    var box = Array.prototype.find.call(document.querySelectorAll('[data-task]'), function (s) {
      return s.getAttribute('data-task') === id;
    });
    if (box) return box;
    box = document.createElement('section');
    box.className = 'box task';
    box.setAttribute('data-task', id);
    var goal = document.createElement('h3');
    goal.className = 'task-goal';
    var line = document.createElement('p');
    line.className = 'task-id muted';
    var calls = document.createElement('div');
    calls.className = 'calls';
    var end = document.createElement('p');
    end.setAttribute('data-task-end', '');
    box.append(goal, line, calls, end);
    $('tasks').append(box);
    return box;
  }
  function renderTask(task) {
    var box = section(task.id);
    box.setAttribute('data-status', task.status);
    box.querySelector('.task-goal').textContent = '目标：' + task.goal;
    box.querySelector('.task-id').textContent = '任务 ' + task.id;
    var calls = task.calls.map(function (call) {
      var div = document.createElement('div');
      div.className = 'call';
      div.setAttribute('data-state', call.state);
      div.setAttribute('data-call', call.name);
      var head = document.createElement('div');
      // A call the desktop cannot take yet says what it waits for.
      head.textContent = call.name + ' ' + JSON.stringify(call.input) + ' — ' +
        (call.waits || STATE[call.state] || call.state);
      div.append(head);
      var text = shown(call);
      if (text) {
        var pre = document.createElement('pre');
        pre.textContent = text.length > %(limit)d ? text.slice(0, %(limit)d) + '…' : text;
        div.append(pre);
      }
      return div;
    });
    var list = box.querySelector('.calls');
    list.replaceChildren.apply(list, calls);
    var end = box.querySelector('[data-task-end]');
    end.textContent = task.status === 'waiting' ? task.note
      : task.refused ? task.result : (END[task.status] || '') + (task.result || '');
    // A refusal is the user's own choice: told plainly, not as a failure.
    end.className = task.status === 'completed' ? 'ok' : task.status === 'failed' && !task.refused ? 'bad' : 'muted';
    end.setAttribute('data-status', task.status);
  }
  function render(account) {
    // A reader at the end of the conversation stays there as it grows.
    var atEnd = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 40;
    var ids = account.tasks.map(function (task) { return task.id; });
    document.querySelectorAll('[data-task]').forEach(function (box) {
      if (ids.indexOf(box.getAttribute('data-task')) < 0) box.remove();
    });
    account.tasks.forEach(renderTask);
    // Any of the account's approvals: the banner stays while one waits, and
    // says whose it is.
    var approvals = account.approvals || [];
    $('approval-needed').hidden = !approvals.length;
    $('approval-task').textContent = approvals.map(function (a) { return a.label; }).join('；');
    // The task the user just started is shown where they look, above the field.
    var startedShown = started !== null && ids.indexOf(started) >= 0;
    if (startedShown) started = null;
    if (atEnd || startedShown) window.scrollTo(0, document.documentElement.scrollHeight);
  }
  function clearTasks() {
    $('tasks').replaceChildren();
    $('approval-needed').hidden = true;
    $('approval-task').textContent = '';
  }
  // One look at the account's tasks at a time is shown: an answer that
  // comes late (a look started before the approval was answered, or before
  // a sign-out) is dropped. While a task is under way the list is looked at
  // often; once all have ended, now and then.
  var looks = 0, started = null, startedHere = false, listFailure = null;
  function refresh() {
    clearTimeout(timer);
    var look = ++looks;
    if (!token()) return;
    authed('/__demo/tasks').then(function (account) {
      if (look !== looks) return;
      if (listFailure !== null && $('message').textContent === listFailure) $('message').textContent = '';
      listFailure = null;
      render(account);
      var going = account.tasks.some(function (t) { return t.status !== 'completed' && t.status !== 'failed'; });
      timer = setTimeout(refresh, going ? 400 : 5000);
    }, function (e) {
      if (look !== looks) return;
      listFailure = e.message;
      $('message').textContent = listFailure;
      timer = setTimeout(refresh, 5000);
    });
  }
  // Whenever Zorlet is shown (Ctrl+Shift+Space, a button, back from a
  // capture), the keyboard is in the goal field: what the user types lands
  // there, and Tab goes on from it.
  function focusGoal() {
    if (document.visibilityState === 'visible' && document.hasFocus()) $('goal').focus();
  }
  window.addEventListener('focus', focusGoal);
  document.addEventListener('visibilitychange', focusGoal);
  focusGoal();

  // The suggested goals under the field: one click puts a goal in it.
  document.querySelectorAll('[data-goal]').forEach(function (button) {
    button.addEventListener('click', function () {
      $('goal').value = button.getAttribute('data-goal');
      $('goal').focus();
    });
  });

  // Zorlet follows the workspace's sign-in as it changes (the two pages
  // share the service's storage): the line asking for a sign-in stands only
  // while nobody is signed in; a sign-out clears what the page showed of the
  // account, and a sign-in shows the account's tasks afresh.
  var SIGN_IN_FIRST = %(sign_in_first)s;
  var signedIn = null;  // the token the page last followed
  function followSignIn() {
    var now = token();
    if (now === signedIn) return;
    signedIn = now;
    clearTimeout(timer);
    looks++;
    clearTasks();
    listFailure = null;
    $('message').textContent = now ? '' : SIGN_IN_FIRST;
    if (now) refresh();
  }
  window.addEventListener('storage', followSignIn);
  listenDesktop(%(sign_in_event)s, followSignIn);
  window.addEventListener('focus', followSignIn);
  document.addEventListener('visibilitychange', followSignIn);
  followSignIn();

  $('goal-form').addEventListener('submit', function (event) {
    event.preventDefault();
    $('message').textContent = '';
    if (!token()) { $('message').textContent = SIGN_IN_FIRST; return; }
    authed('/__demo/tasks', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                              body: JSON.stringify({ goal: $('goal').value }) })
      .then(function (reply) {
        started = reply.taskId;
        startedHere = true;
        refresh();
      }, function (e) { $('message').textContent = e.message; });
  });

  // The approval opens in the workspace, which Zorlet would cover: Zorlet
  // steps aside while the workspace asks, and comes back with the answer,
  // where it was. It comes back also once a task was started here (the user
  // works here) whatever happened to it meanwhile: a Ctrl+Shift+Space pressed
  // while the approval waits, before or after Zorlet stepped aside, leaves
  // the same end.
  var steppedAside = false;
  function stepAside() {
    steppedAside = true;
    invokeDesktop('hide_zorlet').then(function () { return invokeDesktop('show_main'); }).catch(function () {});
  }
  $('to-approval').addEventListener('click', stepAside);
  listenDesktop(%(approval_event)s, function (event) {
    var open = !!(event.payload && event.payload.open);
    if (open && document.visibilityState === 'visible') stepAside();
    // Answered: the tasks as they are now, the command running or refused.
    if (!open) refresh();
    if (!open && (steppedAside || startedHere)) {
      steppedAside = false;
      invokeDesktop('show_zorlet').catch(function () {});
    }
  });

  // The conversation's composer: a screenshot arrives in its file input
  // (the desktop's binding sets the files and calls onchange) and waits
  // here as a pending attachment; nothing is sent.
  var pending = [];  // {file, url}
  function drawAttachments() {
    $('attachments').replaceChildren.apply($('attachments'), pending.map(function (entry, index) {
      var file = entry.file;
      var item = document.createElement('div');
      item.className = 'attachment';
      item.setAttribute('data-attachment', file.name);
      var img = document.createElement('img');
      img.src = entry.url;
      img.alt = file.name;
      var label = document.createElement('span');
      label.textContent = file.name + ' · ' + Math.max(1, Math.round(file.size / 1024)) + ' KB · 未发送';
      var remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = '移除';
      remove.addEventListener('click', function () {
        URL.revokeObjectURL(entry.url);
        pending.splice(index, 1);
        drawAttachments();
      });
      item.append(img, label, remove);
      return item;
    }));
  }
  // Whichever comes first, the note ends up saying where the screenshot went.
  // On the page's monotonic clock: a wall clock set forward (a machine
  // waking up) would choose the other note.
  var attachedAt = -Infinity;
  $('attach').onchange = function () {
    var files = Array.prototype.slice.call($('attach').files || []);
    if (!files.length) return;
    var atEnd = window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 40;
    pending = pending.concat(files.map(function (file) { return { file: file, url: URL.createObjectURL(file) }; }));
    drawAttachments();
    // The composer grew: the conversation's end stays above it.
    if (atEnd) window.scrollTo(0, document.documentElement.scrollHeight);
    attachedAt = performance.now();
    showNote(%(attached)s);
  };
  listenDesktop('varn-capture-complete', function () {
    if (performance.now() - attachedAt > 2000) showNote(%(copied)s);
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
    def text(value):
        return json.dumps(value, ensure_ascii=False)
    return template % {"style": STYLE, "common": COMMON_JS, "harness": harness, "limit": TEXT_LIMIT,
                       "sign_in_first": text(SIGN_IN_FIRST), "approval_title": text(APPROVAL_TITLE),
                       "approval_event": text(APPROVAL_EVENT),
                       "sign_in_event": text(SIGN_IN_EVENT), "allow": text(ALLOW), "wms_connected": text(WMS_CONNECTED),
                       "wms_disconnected": text(WMS_DISCONNECTED), "wms_not_paired": text(WMS_NOT_PAIRED),
                       "copied": text(COPIED), "attached": text(ATTACHED), "approval_waits": html.escape(APPROVAL_WAITS),
                       "first_goal": html.escape(GOALS[0]),
                       "goal_options": "".join('<option value="%s">' % html.escape(g) for g in GOALS),
                       "goal_picks": "".join('<button type="button" data-goal="%s">%s</button>' % (html.escape(g), html.escape(g))
                                             for g in GOALS)}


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
        self.calls = []  # {"callId", "name", "input", "state", "leaseId", "result"}



class DemoPages:
    def __init__(self, lease_s=LEASE_S):
        self.lease_s = lease_s
        self.lock = threading.Lock()
        self.tasks = {}
        self.folders = {}  # token -> the granted folders its desktop registered
        self.busy = {}  # token -> whether its desktop said it was busy at its last poll
        self.count = 0
        # One sign-in token per demo service: a sign-out and a sign-in find
        # the tasks started before.
        self.token = DEMO_ACCOUNT_TOKEN + secrets.token_hex(6)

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
            return 200, {}
        if method == "GET" and path in ("/__demo/tasks", "/__demo/tasks/"):
            if not token:
                return 401, {"error": SIGN_IN_FIRST}
            with self.lock:
                mine = [t for t in self.tasks.values() if t.token == token]
                for task in mine:
                    self._start_if_ready(task)
                return 200, {"tasks": [self._view(t) for t in mine], "approvals": self._approvals(token)}
        if method == "GET" and path.startswith("/__demo/tasks/"):
            if not token:
                return 401, {"error": SIGN_IN_FIRST}
            with self.lock:
                task = self.tasks.get(path[len("/__demo/tasks/"):])
                if task is None or task.token != token:
                    return 404, {"error": NO_SUCH_TASK}
                self._start_if_ready(task)
                return 200, dict(self._view(task), approvals=self._approvals(token))
        return None

    # --- The relay's side (called by the fake service) ----------------------
    def registered(self, token, record):
        folders = record.get("grantedFolders") if isinstance(record, dict) else None
        with self.lock:
            self.folders[token] = [f for f in folders or [] if isinstance(f, str)]

    def poll(self, token, busy, device=None):
        """The relay step for a poll of `token` from `device`: ended tasks,
        and the next call when the worker is idle (a call whose lease lapsed
        first, see the module notes); None when there is nothing."""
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
                return
            call["result"] = result
            call["state"] = "done" if result.get("success") else "refused" if code == "USER_DENIED" else "failed"
            self._next_call(task, call)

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
