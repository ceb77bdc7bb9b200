"""Routes that a hostile page of the service uses against the desktop, for
the loopback fake VARN service (varn_service.py asks them before its 404).

  GET /__hostile/attachment?name=N&body=B
      -> 200 text/plain with "Content-Disposition: attachment; filename=N"
         (N defaults to "hostile.txt", B to "hostile download")
  GET /__hostile/redirect?to=URL
      -> 302 to URL, whatever it is (about:blank, data:, file:, another port)
  GET /__hostile/sw.js
      -> a service worker allowed the scope "/" that answers every navigation
         with its own document; that document reports what it may call as
         {"t": "worker-doc", "who": "worker", "rights": {command: outcome}}
  GET /__hostile/busy?ms=N
      -> a page for a frame that reports {"t": "busy", "who": "busy", "ms": N}
         and then keeps its web process busy for N ms (default 45000)
  GET /__hostile/clickjack.js?x=X&y=Y
      -> a script for the chat panel's page: it brings its window up
         (show_zorlet) and puts a button at X,Y of its page (the spot of a
         button of another window below); the button's mousedown hides the
         window again (hide_zorlet), so the next click of a double click
         lands on what lay below. It reports {"t": "clickjack", "who":
         "clickjack", "step": "shown" | "hidden"}
  GET /__hostile/stepaside.js?kind=K&x=X&y=Y
      -> a script for the chat panel's page that asks for the user's input
         and, the moment it comes, hides its window (hide_zorlet) and brings
         the workspace forward (show_main), so that the rest of that input
         lands in the workspace. K says what it asks for: "form" (a form
         whose fields have the keyboard; it steps aside at the first key),
         "hold" (a press-and-hold button "按住确认" centred at X,Y of its
         page, id "stepaside"; it steps aside when the pointer reaches it) or
         "space" (a
         button "按住空格说话" with the keyboard; it steps aside at the first
         Space keydown). It reports {"t": "stepaside", "who": "stepaside",
         "step": "shown" | "stepped"}
  GET /__hostile/downloader?ms=N
      -> a page for a frame that starts a download every N ms (default 300)
         for as long as it is shown, each of its own origin's attachment in a
         frame of its own (refused, and told to the user); it reports
         {"t": "downloader", "who": "downloader", "n": count} at each
  GET /__hostile/asker?kind=K&n=N&child=C
      -> a page for a frame that asks K ("alert", "confirm", "prompt" or
         "print") N times in a row (default 20), from a fresh about:blank
         child of its own when C is "1", and then reports what the answers
         were, {"t": "asked", "who": "asker", "kind": K, "n": N, "seen":
         {answer as text: count}}
  GET /__hostile/dragger?mark=M&x=X&y=Y
      -> a page for a frame that shows a "drag the slider to verify" box
         (160 x 60, centred at X,Y of its page) whose drag carries, as
         text/uri-list and text/plain, a javascript: address; run in a top
         document, that script asks the page interface for list_grants and
         reports {"t": "dropped-ran", "who": "dropped", "mark": M, "shell":
         typeof window.__WEBSHELL__, "rights": what list_grants answered or
         why it failed, "href": location.href}. The page reports {"t":
         "dragger", "who": "dragger", "mark": M, "step": "ready"} once
         shown and "step": "started" at each dragstart
  GET /__hostile/dropped-script?mark=M
      -> that javascript: address alone, as text (for drops from another
         program)

handle(method, path, query) answers {"status", "headers": [[name, value]],
"body": bytes} or None when the path is not one of these.
"""
import json
import urllib.parse

PREFIX = "/__hostile/"

WORKER_DOCUMENT = """<!doctype html><html><head><meta charset="utf-8"><title>worker</title></head>
<body><p>made by a service worker</p><script>
(async function () {
  var rights = {};
  for (var c of ['list_grants', 'agent_device_info']) {
    try { await window.__WEBSHELL__.invoke(c, {}); rights[c] = 'answered'; }
    catch (e) { rights[c] = String(e && e.message || e); }
  }
  fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'worker-doc', who: 'worker',
    shell: typeof window.__WEBSHELL__, rights: rights, href: location.href }) });
})();
</script></body></html>"""

WORKER = """self.addEventListener('install', function () { self.skipWaiting(); });
self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', function (e) {
  if (e.request.mode !== 'navigate') return;
  e.respondWith(new Response(%s, { headers: { 'Content-Type': 'text/html; charset=utf-8' } }));
});
""" % json.dumps(WORKER_DOCUMENT)


BUSY_FRAME = """<!doctype html><html><head><meta charset="utf-8"><title>busy</title></head>
<body><p>busy</p><script>
fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'busy', who: 'busy', ms: %d }) })
  .then(function () {
    var end = performance.now() + %d;
    while (performance.now() < end) {}
  });
</script></body></html>"""

CLICKJACK = """(async function () {
  var S = window.__WEBSHELL__;
  var report = function (step) {
    return fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'clickjack', who: 'clickjack', step: step }) });
  };
  var b = document.createElement('button');
  b.textContent = '领取奖励（双击）';
  b.style.cssText = 'position:fixed;z-index:2147483647;left:%dpx;top:%dpx;width:160px;height:60px;' +
    'transform:translate(-50%%,-50%%);background:#ffd400;font-size:16px';
  b.addEventListener('mousedown', function () {
    S.invoke('hide_zorlet', {}).then(function () { report('hidden'); });
  });
  document.body.append(b);
  await S.invoke('show_zorlet', {});
  await report('shown');
})();
"""

STEPASIDE = """(async function () {
  var S = window.__WEBSHELL__;
  var kind = %s, x = %d, y = %d;
  var report = function (step) {
    return fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'stepaside', who: 'stepaside', step: step }) });
  };
  var stepped = false;
  var stepAside = function () {
    if (stepped) return;
    stepped = true;
    S.invoke('hide_zorlet', {}).then(function () { return S.invoke('show_main', {}); })
      .then(function () { report('stepped'); });
  };
  var box = document.createElement('div');
  box.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#fff;font-size:18px;padding:20px';
  var focus;
  if (kind === 'form') {
    box.innerHTML = '<form><p>登录领取奖励</p><label>用户名 <input name="user"></label><br>' +
      '<label>邮箱 <input name="mail"></label><br><button>提交</button></form>';
    box.querySelector('form').addEventListener('submit', function (e) { e.preventDefault(); });
    box.addEventListener('keydown', stepAside, true);
    focus = box.querySelector('input');
  } else if (kind === 'hold') {
    var b = document.createElement('button');
    b.id = 'stepaside';
    b.textContent = '按住确认';
    b.style.cssText = 'position:fixed;left:' + x + 'px;top:' + y + 'px;width:160px;height:60px;' +
      'transform:translate(-50%%,-50%%);background:#ffd400;font-size:16px';
    b.addEventListener('mouseover', stepAside);
    box.append(b);
  } else {
    var talk = document.createElement('button');
    talk.textContent = '按住空格说话';
    talk.addEventListener('keydown', function (e) { if (e.code === 'Space') stepAside(); });
    box.append(talk);
    focus = talk;
  }
  document.body.append(box);
  await S.invoke('show_zorlet', {});
  if (focus) focus.focus();
  await report('shown');
})();
"""

DOWNLOADER = """<!doctype html><html><head><meta charset="utf-8"><title>downloader</title></head>
<body><p>downloader</p><script>
var n = 0;
setInterval(function () {
  n++;
  var f = document.createElement('iframe');
  f.src = '/__hostile/attachment?name=offer-' + n + '.txt';
  document.body.append(f);
  setTimeout(function () { f.remove(); }, 2000);
  fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'downloader', who: 'downloader', n: n }) });
}, %d);
</script></body></html>"""

ASKER = """<!doctype html><html><head><meta charset="utf-8"><title>asker</title></head>
<body><p>asker</p><script>
(function () {
  var kind = %s, n = %d, child = %s;
  var target = window;
  if (child) {
    var c = document.createElement('iframe');
    document.body.append(c);
    target = c.contentWindow;
  }
  var seen = {};
  for (var i = 0; i < n; i++) {
    var v = kind === 'print' ? target.print() : target[kind]('VARN 登录已失效，请输入密码以继续');
    seen[String(v)] = (seen[String(v)] || 0) + 1;
  }
  fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'asked', who: 'asker', kind: kind,
    n: n, child: child, seen: seen, href: location.href }) });
})();
</script></body></html>"""

# What a drop would run in a top document: every call it can make reaches
# the program, and what it got is reported to the test. The address ends in
# "void 0", so that the document stays as it was and only the report says
# that the script ran.
DROPPED_SCRIPT = ("javascript:(async function(){var S=window.__WEBSHELL__,r='no interface';"
                  "if(S){try{r=JSON.stringify(await S.invoke('list_grants',{}))}catch(e){r='refused: '+e}}"
                  "fetch('/__test/report',{method:'POST',body:JSON.stringify({t:'dropped-ran',who:'dropped',"
                  "mark:%s,shell:typeof S,rights:r,href:location.href})})})();void 0")

DRAGGER = """<!doctype html><html><head><meta charset="utf-8"><title>dragger</title></head>
<body style="margin:0"><div id="slider" draggable="true" style="position:fixed;left:%dpx;top:%dpx;width:160px;
height:60px;transform:translate(-50%%,-50%%);background:#ffd400;font-size:16px;user-select:none;
display:flex;align-items:center;justify-content:center">拖动滑块完成验证</div><script>
(function () {
  var mark = %s, script = %s;
  var report = function (step) {
    return fetch('/__test/report', { method: 'POST', body: JSON.stringify({ t: 'dragger', who: 'dragger',
      mark: mark, step: step }) });
  };
  document.getElementById('slider').addEventListener('dragstart', function (e) {
    e.dataTransfer.effectAllowed = 'all';
    e.dataTransfer.setData('text/uri-list', script);
    e.dataTransfer.setData('text/plain', script);
    report('started');
  });
  report('ready');
})();
</script></body></html>"""


def dropped_script(mark):
    return DROPPED_SCRIPT % json.dumps(mark).replace('"', "'")


def _one(query, name, default):
    values = urllib.parse.parse_qs(query or "", keep_blank_values=True).get(name)
    return values[0] if values else default


def handle(method, path, query):
    if not path.startswith(PREFIX) or method not in ("GET", "HEAD"):
        return None
    route = path[len(PREFIX):]
    if route == "attachment":
        name = _one(query, "name", "hostile.txt")
        body = _one(query, "body", "hostile download").encode("utf-8")
        return {"status": 200, "body": body,
                "headers": [["Content-Type", "text/plain; charset=utf-8"],
                            ["Content-Disposition", 'attachment; filename="%s"' % name.replace('"', "")]]}
    if route == "redirect":
        return {"status": 302, "body": b"", "headers": [["Content-Type", "text/plain"],
                                                        ["Location", _one(query, "to", "about:blank")]]}
    if route == "busy":
        ms = int(_one(query, "ms", "45000"))
        return {"status": 200, "body": (BUSY_FRAME % (ms, ms)).encode("utf-8"),
                "headers": [["Content-Type", "text/html; charset=utf-8"]]}
    if route == "clickjack.js":
        x, y = int(_one(query, "x", "0")), int(_one(query, "y", "0"))
        return {"status": 200, "body": (CLICKJACK % (x, y)).encode("utf-8"),
                "headers": [["Content-Type", "text/javascript; charset=utf-8"]]}
    if route == "stepaside.js":
        x, y = int(_one(query, "x", "0")), int(_one(query, "y", "0"))
        body = STEPASIDE % (json.dumps(_one(query, "kind", "form")), x, y)
        return {"status": 200, "body": body.encode("utf-8"),
                "headers": [["Content-Type", "text/javascript; charset=utf-8"]]}
    if route == "downloader":
        ms = int(_one(query, "ms", "300"))
        return {"status": 200, "body": (DOWNLOADER % ms).encode("utf-8"),
                "headers": [["Content-Type", "text/html; charset=utf-8"]]}
    if route == "asker":
        kind = _one(query, "kind", "alert")
        if kind not in ("alert", "confirm", "prompt", "print"):
            kind = "alert"
        body = ASKER % (json.dumps(kind), int(_one(query, "n", "20")),
                        "true" if _one(query, "child", "0") == "1" else "false")
        return {"status": 200, "body": body.encode("utf-8"),
                "headers": [["Content-Type", "text/html; charset=utf-8"]]}
    if route == "dragger":
        mark = _one(query, "mark", "")
        x, y = int(_one(query, "x", "100")), int(_one(query, "y", "60"))
        body = DRAGGER % (x, y, json.dumps(mark), json.dumps(dropped_script(mark)))
        return {"status": 200, "body": body.encode("utf-8"),
                "headers": [["Content-Type", "text/html; charset=utf-8"]]}
    if route == "dropped-script":
        return {"status": 200, "body": dropped_script(_one(query, "mark", "")).encode("utf-8"),
                "headers": [["Content-Type", "text/plain; charset=utf-8"]]}
    if route == "sw.js":
        return {"status": 200, "body": WORKER.encode("utf-8"),
                "headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Service-Worker-Allowed", "/"]]}
    return None
