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
    if route == "sw.js":
        return {"status": 200, "body": WORKER.encode("utf-8"),
                "headers": [["Content-Type", "text/javascript; charset=utf-8"], ["Service-Worker-Allowed", "/"]]}
    return None
