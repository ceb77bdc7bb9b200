// Native worker of the workspace window: registers this PC with the service's
// desktop-agent relay, takes the jobs leased to it, runs each tool call once
// on the native side (or in the service's mini-app module), asks the user
// where the native side wants approval, and delivers the result. Delivery is
// retried; the call never is. Joined into the frame (frame-head.js), whose
// callShell is the road to the desktop.
(function () {
  'use strict';
  if (!window.__VARN_DESKTOP__) return;

  var RELAY = '/api/tarvo/v1/desktop-agent/';
  var RUNNER_MODULE = '/tarvo/miniapps/desktop-runner.js?v=20261102-local1';
  var TOOLS_MODULE = '/tarvo/miniapps/agent-tools.js?v=20261102-platform1';
  var POLL_MS = 1200;
  var REGISTER_MS = 15000;
  var PULSE_MS = 15000;
  var RETRY_MS = 2500;
  // Longest wait for one service request, answer body included: a service
  // that takes the connection and never answers must not hold the worker.
  var REQUEST_TIMEOUT_MS = 15000;
  // The approval dialog's buttons go live only once "main" has been before
  // the user's eyes (the program says when: shown, focused, covered by none
  // of our windows) and no key, press or click has reached the page for this
  // long: each one that does while they wait starts it again (pointer motion
  // does not, so the user can move onto a button and click it). A button then answers only to input that began after it went
  // live (a click whose press came after, a key whose first keydown did), so
  // a click or key meant for a window that moved away a moment before lands
  // on nothing, however long it is held.
  var APPROVAL_SETTLE_MS = 1000;
  var IN_VIEW_EVENT = 'varn-main-in-view';
  var GOAL_LIMIT = 1000;
  var TASK_ID_LIMIT = 200;
  var DESCRIPTION_LIMIT = 300;
  var TOKEN_KEY = 'qox_access_token';
  var TERMINAL = ['completed', 'failed', 'blocked', 'cancelled'];
  // Task-end refusals that no later try can change: this account has no such
  // native task. Any other failure leaves the task open for the next poll.
  var END_FINAL = ['找不到原生任务', '任务身份不匹配'];
  var TEXT = {
    bridgeMissing: 'VOZE Rizuzav native bridge is unavailable.',
    noToken: '请先登录 VARN',
    relayFailed: '桌面任务连接失败',
    loginExpired: 'VARN 登录已失效',
    noAccount: '无法确认 VARN 账号',
    connected: '本机桌面执行端已连接',
    running: '执行 ',
    inProgress: 'Windows 工具正在处理',
    accountGone: 'VARN 账号已退出或切换',
    approvalTitle: 'TARVO 请求执行本机操作',
    // Under the title: the task the question belongs to, as the service
    // names it, so that two tasks with the same goal are told apart.
    approvalTask: '所属任务：',
    delegation: '委派：',
    deny: '拒绝',
    allow: '允许本次',
    noteShell: '仅允许本次调用。程序将使用你当前的 Windows 账号权限；授权目录限定工作位置，不是系统沙箱。拒绝后智能体会收到真实拒绝结果。',
    noteApp: '仅允许本次软件操作。窗口中可能包含已打开的内容；请核对目标控件和输入文字。软件操作不是文件系统沙箱，拒绝后会返回真实拒绝结果。',
    noteOther: '仅允许本次调用；拒绝后智能体会收到真实拒绝结果。',
    // What the dimmed buttons wait for.
    waitCovered: '工作台被另一个窗口遮住，按钮暂不可用；点击这里可让遮住它的窗口让开。',
    waitNotInView: '工作台窗口不在前台，按钮暂不可用；请切换到此窗口。',
    waitStill: '请稍候：片刻内没有按键、按下或点击后按钮才可用（移动鼠标不算）。',
    // A key of the user's own came too soon after the last one.
    waitHurried: '按键过快，已忽略：选好按钮后停一秒再按 Enter'
  };
  var DIALOG_STYLE = 'max-width:650px;width:85vw;color:#e8f0fa;background:#12202d;border:1px solid #567782;' +
    'border-radius:14px;padding:24px;z-index:2147483647';

  var state = {
    owner: '',
    // The access token that `owner` was read from.
    ownerToken: '',
    device: null,
    registeredAt: 0,
    working: false,
    polling: false,
    dialog: null,
    activeJob: null,
    stoppedTasks: new Set(),
    closedTasks: new Set()
  };
  // Thrown inside a job when it stopped being active: end without delivering.
  var STOPPED = {};
  // Whether "main" is before the user's eyes, and since when, or whether a
  // window of ours covers it; only the program's own event sets it, and it
  // is listened to only while an approval waits (the program holds back its
  // own notices meanwhile).
  var view = { inView: false, covered: false, since: 0, unlisten: null };

  function noop() {}

  function errorText(e) {
    if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function httpError(message, status) {
    var e = new Error(message);
    e.status = status;
    return e;
  }

  function sleep(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  function invoke(command, args) {
    return callShell('invoke', TEXT.bridgeMissing, [command, args === undefined ? {} : args]);
  }

  function listen(event, handler) {
    return callShell('listen', TEXT.bridgeMissing, [event, handler]);
  }

  // The program's word: true (in view), "covered", or false.
  function setInView(payload) {
    var inView = payload === true;
    if (inView && !view.inView) view.since = performance.now();
    view.inView = inView;
    view.covered = payload === 'covered';
    if (state.dialog) state.dialog.refresh();
  }

  function watchView() {
    var listening = listen(IN_VIEW_EVENT, function (e) {
      setInView(e ? e.payload : false);
    });
    view.unlisten = function () {
      view.unlisten = null;
      listening.then(function (unlisten) {
        return unlisten();
      }).catch(noop);
    };
    listening.catch(noop);
  }

  function unwatchView() {
    if (view.unlisten) view.unlisten();
    setInView(false);
  }

  function accessToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || '';
    } catch (e) {
      return '';
    }
  }

  function deviceId() {
    return state.device && state.device.deviceId !== undefined && state.device.deviceId !== null
      ? String(state.device.deviceId) : '';
  }

  function moduleUrl(path) {
    return new URL(path, location.origin).href;
  }

  function setStatus(text) {
    var record = { deviceId: deviceId(), owner: state.owner, working: state.working, text: text };
    window.__TARVO_AGENT_STATUS__ = record;
    window.dispatchEvent(new CustomEvent('tarvo-native-status', { detail: record }));
  }

  // One request to the service with the page's fetch; `read` takes the
  // response and answers the value. The whole exchange ends within
  // REQUEST_TIMEOUT_MS: the request is aborted and the answer is the general
  // relay failure, which callers handle like any other failed request.
  function request(url, init, read) {
    var controller = typeof AbortController === 'function' ? new AbortController() : null;
    if (controller) init.signal = controller.signal;
    var timer;
    var expired = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        if (controller) controller.abort();
        reject(new Error(TEXT.relayFailed));
      }, REQUEST_TIMEOUT_MS);
    });
    var exchange = Promise.resolve().then(function () {
      return window.fetch(url, init);
    }).then(read);
    return Promise.race([exchange, expired]).finally(function () {
      clearTimeout(timer);
    });
  }

  // A relay request signed with `token`, or with the stored token.
  function relay(route, body, token) {
    if (token === undefined) token = accessToken();
    if (!token) return Promise.reject(new Error(TEXT.noToken));
    var init = { method: 'GET', headers: { Authorization: 'Bearer ' + token } };
    if (body !== undefined) {
      init.method = 'POST';
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return request(RELAY + route, init, function (response) {
      return response.text().then(function (raw) {
        if (!response.ok) {
          var message = '';
          try {
            var parsed = JSON.parse(raw);
            if (parsed && typeof parsed.error === 'string') message = parsed.error;
          } catch (e) {
            // a reply without a readable error keeps the general text
          }
          throw httpError(message || TEXT.relayFailed, response.status);
        }
        return JSON.parse(raw);
      });
    });
  }

  // The account id behind `token`, as the service answers it.
  function accountOf(token) {
    return request('/api/auth/me', { headers: { Authorization: 'Bearer ' + token } }, function (response) {
      if (!response.ok) throw httpError(TEXT.loginExpired, response.status);
      return response.json();
    }).then(function (me) {
      var id = me && me.user ? me.user.id : undefined;
      if (id === undefined || id === null || id === '') throw new Error(TEXT.noAccount);
      return String(id);
    });
  }

  function register() {
    var token = accessToken();
    if (!token) {
      state.owner = '';
      state.ownerToken = '';
      return Promise.resolve(false);
    }
    var id;
    return accountOf(token).then(function (account) {
      id = account;
      if (state.owner && state.owner !== id) return stopAccountWork(state.owner);
      return undefined;
    }).then(function () {
      state.owner = id;
      state.ownerToken = token;
      return invoke('agent_device_info', {});
    }).then(function (device) {
      state.device = device;
      return invoke('list_app_grants', { owner: id });
    }).then(function (grants) {
      return invoke('list_grants', {}).then(function (folders) {
        var record = {};
        Object.keys(state.device || {}).forEach(function (key) {
          record[key] = state.device[key];
        });
        record.grantedFolders = folders;
        record.authorizedApps = (Array.isArray(grants) ? grants : []).map(function (grant) {
          return { appId: grant.id, name: grant.name, canControl: grant.control };
        });
        return relay('register', record);
      });
    }).then(function () {
      state.registeredAt = Date.now();
      setStatus(TEXT.connected);
      return true;
    });
  }

  // Ends the account's running work on the native side: the job in hand and
  // every unfinished task with a shell session, which outlive single calls
  // and page reloads and so are found only in the native snapshot.
  async function stopAccountWork(owner) {
    var jobs = [];
    if (state.activeJob) jobs.push({ id: state.activeJob.id, owner: state.activeJob.owner });
    if (owner) {
      var snapshot = null;
      try {
        snapshot = await invoke('agent_task_snapshot', { owner: owner });
      } catch (e) {
        snapshot = null;
      }
      if (Array.isArray(snapshot)) {
        snapshot.forEach(function (task) {
          if (!task || TERMINAL.indexOf(task.status) >= 0) return;
          var calls = task.calls && typeof task.calls === 'object' ? Object.keys(task.calls).map(function (k) {
            return task.calls[k];
          }) : [];
          var shell = calls.some(function (saved) {
            return saved && saved.request && saved.request.name === 'shell.session';
          });
          if (shell) jobs.push({ id: task.id, owner: owner });
        });
      }
    }
    var seen = new Set();
    for (var i = 0; i < jobs.length; i++) {
      var job = jobs[i];
      if (seen.has(job.id)) continue;
      seen.add(job.id);
      state.stoppedTasks.add(job.id);
      try {
        await invoke('agent_task_end', { id: job.id, owner: job.owner, status: 'cancelled', result: TEXT.accountGone });
      } catch (e) {
        // the task may already be over on the native side
      }
      if (state.dialog && state.dialog.taskId === job.id) state.dialog.answer(false);
    }
  }

  async function poll() {
    if (state.polling) return;
    state.polling = true;
    try {
      if (!accessToken()) {
        state.registeredAt = 0;
        await stopAccountWork(state.owner);
        state.owner = '';
        state.ownerToken = '';
        return;
      }
      // A new token may belong to another account: register again at once,
      // which finds out and stops the old account's work.
      if (Date.now() - state.registeredAt > REGISTER_MS || accessToken() !== state.ownerToken) {
        if (!(await register())) return;
      }
      var reply = await relay('poll?deviceId=' + encodeURIComponent(deviceId()) + (state.working ? '&busy=1' : ''));
      var tasks = reply && Array.isArray(reply.tasks) ? reply.tasks : [];
      for (var i = 0; i < tasks.length; i++) {
        var task = tasks[i];
        if (!task || TERMINAL.indexOf(task.status) < 0) continue;
        var key = state.owner + ':' + task.id + ':' + task.status;
        if (state.closedTasks.has(key)) continue;
        state.stoppedTasks.add(task.id);
        if (state.dialog && state.dialog.taskId === task.id) state.dialog.answer(false);
        try {
          await invoke('agent_task_end', { id: task.id, owner: state.owner, status: task.status, result: task.result });
        } catch (e) {
          // The native task stays open (a call still running, the ledger
          // not saved): the next poll reports it again and tries once more.
          if (END_FINAL.indexOf(errorText(e)) < 0) continue;
        }
        state.closedTasks.add(key);
      }
      if (reply && reply.job && !state.working) execute(reply.job).catch(noop);
    } catch (e) {
      if (e && (e.status === 401 || e.status === 403)) {
        try {
          await stopAccountWork(state.owner);
        } catch (x) {
          // stopping is best effort; the account is dropped all the same
        }
        state.owner = '';
        state.ownerToken = '';
      }
      setStatus(errorText(e));
      state.registeredAt = 0;
    } finally {
      state.polling = false;
    }
  }

  function callRecord(call) {
    var out = {};
    Object.keys(call).forEach(function (key) {
      out[key] = call[key];
    });
    return out;
  }

  function progressRecord(call) {
    var out = callRecord(call);
    out.success = false;
    out.output = null;
    out.error = { code: 'IN_PROGRESS', message: TEXT.inProgress };
    return out;
  }

  function miniappRecord(call, output) {
    var out = callRecord(call);
    out.success = true;
    out.output = output === undefined ? null : output;
    out.error = null;
    out.metadata = { source: 'app-center' };
    return out;
  }

  function adapterErrorRecord(call, e) {
    return {
      taskId: call.taskId,
      callId: call.callId,
      name: call.name,
      success: false,
      output: null,
      error: { code: 'DESKTOP_ADAPTER_ERROR', message: errorText(e) },
      metadata: {}
    };
  }

  function firstChars(text, limit) {
    return Array.from(text === undefined || text === null ? '' : String(text)).slice(0, limit).join('');
  }

  // Keys held for a chord (Shift for Shift+Tab): no key press of their own.
  // The key they are held for is the one that counts.
  var MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper', 'Fn']);

  function approvalNote(name) {
    if (name === 'shell.run' || name === 'shell.session') return TEXT.noteShell;
    if (typeof name === 'string' && name.indexOf('app.') === 0) return TEXT.noteApp;
    return TEXT.noteOther;
  }

  // The input events that count as the user doing something in the page.
  var INPUT_EVENTS = ['keydown', 'keyup', 'pointerdown', 'pointerup', 'mousedown', 'mouseup', 'click', 'auxclick',
    'contextmenu'];

  // Asks the user about one call; every text of the agent goes in as text.
  function askApproval(job) {
    if (state.dialog) state.dialog.answer(false);
    return new Promise(function (resolve) {
      var task = job.task || {};
      var call = job.call || {};
      var dialog = document.createElement('dialog');
      dialog.style.cssText = DIALOG_STYLE;
      var entry = { element: dialog, taskId: task.id, answer: null, refresh: null, since: performance.now(), timer: 0 };
      // Whether the buttons take answers now; whether the input under way
      // may answer (its press or first keydown came while they did); the
      // keys held down, each with whether its first keydown came while they
      // did; whether a press is under way (its pointerdown and mousedown are
      // one press); whether 拒绝 takes the focus when they first go live;
      // and whether Zorlet was moved aside for the dialog.
      var live = false;
      var inputLive = false;
      var keys = new Map();
      var pressing = false;
      var focusDeny = true;
      var movedAside = false;
      // Whether the buttons have taken answers since "main" last came into
      // view (keys after that are the user's, answering this dialog), and
      // whether one of them came too soon and was ignored; whether the press
      // under way began on 拒绝.
      var wasLive = false;
      var hurried = false;
      var pressOnDeny = false;
      var cleanups = [];
      entry.answer = function (allow) {
        if (state.dialog !== entry) return;
        state.dialog = null;
        clearTimeout(entry.timer);
        cleanups.splice(0).forEach(function (f) {
          f();
        });
        unwatchView();
        try {
          if (dialog.open) dialog.close();
        } catch (e) {
          // removal below takes it away all the same
        }
        dialog.remove();
        if (movedAside) invoke('show_zorlet').catch(noop);
        resolve(allow);
      };

      var heading = document.createElement('h3');
      heading.textContent = TEXT.approvalTitle;
      var owning = document.createElement('p');
      owning.textContent = TEXT.approvalTask + firstChars(task.id, TASK_ID_LIMIT);
      var goal = document.createElement('p');
      goal.style.whiteSpace = 'pre-wrap';
      var goalText = firstChars(task.goal, GOAL_LIMIT);
      var delegation = task.delegation;
      if (delegation && typeof delegation === 'object') {
        goalText += '\n' + TEXT.delegation + (delegation.from ? String(delegation.from) : 'TARVO') + ' → ' +
          (delegation.to ? String(delegation.to) : 'TARVO') + '\n' + firstChars(delegation.description, DESCRIPTION_LIMIT);
      }
      goal.textContent = goalText;
      var detail = document.createElement('pre');
      detail.style.cssText = 'white-space:pre-wrap;overflow:auto;max-height:40vh';
      var input = JSON.stringify(call.input, null, 2);
      detail.textContent = String(call.name) + '\n' + (input === undefined ? 'null' : input);
      var note = document.createElement('p');
      note.textContent = approvalNote(call.name);
      // What the dimmed buttons wait for; empty once they take answers. It
      // keeps room for two lines, so the buttons stay where they are.
      var waiting = document.createElement('p');
      waiting.setAttribute('role', 'status');
      waiting.style.cssText = 'color:#e3c35b;min-height:2.6em';
      var deny = document.createElement('button');
      deny.type = 'button';
      deny.textContent = TEXT.deny;
      var allow = document.createElement('button');
      allow.type = 'button';
      allow.textContent = TEXT.allow;
      allow.style.marginLeft = '20px';
      var readyAt = function () {
        return view.inView ? Math.max(view.since, entry.since) + APPROVAL_SETTLE_MS : Infinity;
      };
      // The buttons look unavailable until they take an answer, say why, and
      // the dialog looks again when they should. When they first go live the
      // focus is on 拒绝, where a stray Enter refuses.
      entry.refresh = function () {
        clearTimeout(entry.timer);
        var wait = readyAt() - performance.now();
        var was = live;
        live = wait <= 0;
        [deny, allow].forEach(function (b) {
          b.setAttribute('aria-disabled', live ? 'false' : 'true');
          b.style.opacity = live ? '' : '0.5';
        });
        if (!view.inView) wasLive = hurried = false;
        if (live) wasLive = true;
        waiting.textContent = live ? '' : view.covered ? TEXT.waitCovered : !view.inView ? TEXT.waitNotInView :
          hurried ? TEXT.waitHurried : TEXT.waitStill;
        if (live && !was && focusDeny) {
          focusDeny = false;
          deny.focus();
        }
        if (!live && wait !== Infinity) entry.timer = setTimeout(entry.refresh, wait + 1);
      };
      // Every key or press that reaches the page while the dialog waits
      // starts the wait again, the one that answers included (its own
      // release and click then still answer), and so does any input that
      // began before the buttons went live.
      var restart = function () {
        entry.since = performance.now();
        entry.refresh();
      };
      var onInput = function (event) {
        // What the page's own scripts dispatch is no one's input; they act
        // for the page, which may answer once the buttons are live.
        if (!event.isTrusted) return;
        var type = event.type;
        var now = performance.now() >= readyAt();
        if (now && !live) entry.refresh();
        var fresh;
        var begins = false;
        if ((type === 'keydown' || type === 'keyup') && MODIFIER_KEYS.has(event.key)) return;
        if (type === 'keydown' || type === 'keyup') {
          var code = event.code || event.key;
          // A repeat is as its first keydown was.
          if (type === 'keydown' && (!event.repeat || !keys.has(code))) keys.set(code, now && !event.repeat);
          fresh = keys.get(code) === true;
          if (type === 'keyup') keys.delete(code);
          // Esc refuses whenever it comes: its default opens the way to the
          // dialog's cancel.
          if (event.key === 'Escape') return;
          inputLive = fresh;
          begins = type === 'keydown';
          pressOnDeny = false;
          if (begins) hurried = !fresh && wasLive;
          // Tab and Shift+Tab go round the two buttons, the dialog's only
          // stops, whichever the engine would go to past the last one.
          if (begins && fresh && (event.key === 'Tab' || event.code === 'Tab')) {
            event.preventDefault();
            var at = document.activeElement;
            (at === deny ? allow : at === allow ? deny : event.shiftKey ? allow : deny).focus();
          }
        } else if (type === 'pointerdown' || (type === 'mousedown' && !pressing)) {
          pressing = type === 'pointerdown';
          pressOnDeny = deny.contains(event.target);
          hurried = false;
          fresh = now;
          inputLive = fresh;
          begins = true;
          if (!fresh && view.covered && dialog.contains(event.target)) stepAside();
        } else {
          // The rest of a press, or its click: as the press was.
          if (type === 'mousedown') pressing = false;
          fresh = inputLive;
        }
        if (!fresh) {
          // Nothing moves the focus or presses a button meanwhile, then or
          // later (a pointer event's default is left: it would hide the
          // mouse events from which the focus and the click come): the
          // focus stays where the user's own key put it, and the button it
          // shows on is the one that answers the next key after a still
          // second.
          if (type.indexOf('pointer') !== 0) event.preventDefault();
        }
        if (begins || !fresh) restart();
      };
      // A click into the covered dialog moves what covers it aside, as the
      // pages do when the question first comes: Zorlet, which stays above
      // every window, steps aside and "main" comes forward; Zorlet comes
      // back with the answer. The wait for stillness then runs as usual.
      var stepAside = function () {
        movedAside = true;
        invoke('hide_zorlet').catch(noop).then(function () {
          return invoke('show_main');
        }).catch(noop);
      };
      INPUT_EVENTS.forEach(function (type) {
        window.addEventListener(type, onInput, true);
        cleanups.push(function () {
          window.removeEventListener(type, onInput, true);
        });
      });
      var answerWith = function (allowed) {
        return function (event) {
          // A press and release on 拒绝 refuses at once, as Esc does: it
          // can only stop the call. Not while the dialog is covered, where
          // the press moves the cover aside.
          if (!allowed && event.isTrusted && pressOnDeny && !view.covered) {
            entry.answer(false);
            return;
          }
          if (event.isTrusted ? !inputLive || !view.inView : performance.now() < readyAt()) {
            restart();
            return;
          }
          entry.answer(allowed);
        };
      };
      deny.addEventListener('click', answerWith(false));
      allow.addEventListener('click', answerWith(true));
      dialog.addEventListener('cancel', function (event) {
        event.preventDefault();
        entry.answer(false);
      });
      dialog.append(heading, owning, goal, detail, note, waiting, deny, allow);
      state.dialog = entry;
      watchView();
      document.body.append(dialog);
      dialog.showModal();
      entry.refresh();
    });
  }

  async function runCall(call, owner, token, active) {
    if (typeof call.name === 'string' && call.name.indexOf('miniapp.') === 0) {
      var tools = await import(moduleUrl(TOOLS_MODULE));
      var output = await tools.executeMiniappTool(call, { owner: owner, token: token, active: active });
      return miniappRecord(call, output);
    }
    return invoke('agent_execute_tool', { request: call, owner: owner });
  }

  async function execute(job) {
    if (state.working) return;
    state.working = true;
    var task = job.task || {};
    var call = job.call || {};
    var owner = state.owner;
    var token = accessToken();
    state.activeJob = { id: task.id, owner: owner };
    setStatus(TEXT.running + call.name);

    // A refreshed token keeps the job going: only the account counts. A new
    // token of another account makes the next poll register it and stop this
    // job; until then a delivery confirms the account itself.
    function active() {
      return !!token && !!accessToken() && state.owner === owner && !state.stoppedTasks.has(task.id);
    }
    function check() {
      if (!active()) throw STOPPED;
    }
    // The token that signs a delivery: the stored one, once it is known to
    // belong to the job's account.
    var signer = token;
    async function signingToken() {
      var current = accessToken();
      if (current && current !== signer) {
        if (current === state.ownerToken && state.owner === owner) signer = current;
        else if ((await accountOf(current)) === owner) signer = current;
        else throw STOPPED;
      }
      check();
      return signer;
    }
    async function deliver(result) {
      var signed = await signingToken();
      return relay('result', {
        deviceId: deviceId(), taskId: task.id, callId: call.callId, leaseId: job.leaseId, result: result
      }, signed);
    }

    // The pulse keeps the lease while the call or the user takes long. It
    // stops before the final delivery, and a pulse still in flight is awaited
    // first, so a late "in progress" never lands after the result.
    var pulseInFlight = null;
    var pulsing = true;
    var pulse = setInterval(function () {
      if (!pulsing || pulseInFlight || !active()) return;
      pulseInFlight = deliver(progressRecord(call)).catch(noop).then(function () {
        pulseInFlight = null;
      });
    }, PULSE_MS);
    async function stopPulse() {
      pulsing = false;
      clearInterval(pulse);
      if (pulseInFlight) await pulseInFlight;
    }

    try {
      await invoke('agent_task_begin', { id: task.id, goal: task.goal, owner: owner });
      check();
      var result = await runCall(call, owner, token, active);
      check();
      if (result && result.error && result.error.code === 'APPROVAL_REQUIRED') {
        if (pulseInFlight) await pulseInFlight;
        await deliver(result);
        check();
        var allow = await askApproval(job);
        check();
        await invoke('agent_approval_decide', { taskId: task.id, callId: call.callId, owner: owner, allow: allow });
        check();
        result = await invoke('agent_execute_tool', { request: call, owner: owner });
      }
      await stopPulse();
      for (;;) {
        check();
        try {
          await deliver(result);
          break;
        } catch (e) {
          if (e === STOPPED || (e && (e.status === 400 || e.status === 409))) throw e;
        }
        await sleep(RETRY_MS);
      }
    } catch (e) {
      if (e !== STOPPED) {
        await stopPulse();
        if (active()) {
          try {
            await deliver(adapterErrorRecord(call, e));
          } catch (x) {
            // one attempt only: the relay will lease the job again or give up
          }
        }
      }
    } finally {
      await stopPulse();
      state.working = false;
      state.activeJob = null;
      setStatus(TEXT.connected);
    }
  }

  import(moduleUrl(RUNNER_MODULE)).catch(function (e) {
    console.warn('VARN miniapp runner:', errorText(e));
  });
  window.addEventListener('tarvo-permissions-changed', function () {
    state.registeredAt = 0;
  });
  invoke('agent_device_info', {}).then(function (device) {
    state.device = device;
    poll();
    setInterval(poll, POLL_MS);
  }, noop);
})();
