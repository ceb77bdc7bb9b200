#!/usr/bin/env python3
"""A loopback stand-in for the VARN web service, for the GUI tests and the demo.

HTTPS on 127.0.0.1 (default port 18443) with the build's test certificate, and
the same pages on a second port (--frame-port, default 18444): another origin
of the same host, which the desktop's navigation filter lets load in an iframe
and which must still get no bridge. Port 0 picks a free port (the tests do
this, and hand the origin to the client in VARN_SERVICE_ORIGIN).

Pages:
  GET /app, /zorlet/index.html   the workspace and the chat panel
  GET /frame                     a page for iframes
  GET /__test/page/NAME          NAME.html from --scenario-dir
Service routes:
  GET  /api/auth/me              {"user": {"id", "name"}} with a bearer token, else 401
  POST /api/tarvo/v1/desktop-agent/register   records the registration
  GET  /api/tarvo/v1/desktop-agent/poll       {"tasks": [...], "job": next scripted job or null}
  POST /api/tarvo/v1/desktop-agent/result     records the delivery
  and the login and cloud routes of varn_cloud_routes.py when that file exists,
  and the attack routes of varn_hostile_routes.py (/__hostile/...), and the
  download routes of varn_download_routes.py (/__downloads/...).
Test hooks:
  POST /__test/report            appends the body (one JSON value) to reports.jsonl
  GET  /__test/reports           every report so far, as a JSON list
  GET  /__test/relay             registrations, polls, deliveries and mini-app runs so far
  POST /__test/miniapp-ran       the mini-app tool module reports each run here
Mini-app modules: GET /tarvo/miniapps/NAME serves tests/fakes/miniapp_modules/NAME.
Demo (--demo): the pages, sign-in and scripted agent of demo_pages.py take
the place of the plain pages; the test hooks stay. --lease-seconds sets
how long its relay keeps a lease it hears nothing of (45 s). With --state
FILE the demo keeps its account (its sign-in token, its tasks and their
calls) in FILE across starts, as the service would; a FILE it cannot read is
set aside (FILE.damaged) and the demo starts with no tasks, saying so on
standard error.
Scripted jobs: --jobs FILE, a JSON list of {"job": ..., "tasks": [...]} handed
out one per poll, in order.
Pushed jobs (test hook, after the --jobs steps): POST /__test/jobs appends one
step (or a list of steps) of the same form; each is handed out only to a poll
from an idle worker (no busy=1), so a step is never lost to a worker that
cannot take it. A step with "forToken" goes only to a poll signed with that
bearer token (other clients on the machine may poll the same port).
Stalled relay (test hook): POST /__test/stall {"route": "poll", "times": N,
"forToken": T} makes the next N requests to that relay route (signed with T,
when given) take the connection and never answer; each is dropped unanswered
after --stall-seconds. GET /__test/relay lists the stalled requests.

Slow start (--slow-app SECONDS): the workspace page /app answers only after
SECONDS, for tests of what the desktop does before it has loaded.

The process prints "ready PORT FRAME-PORT" on standard output once both ports
listen, and ends on SIGTERM or when standard input closes (with
--stdin-lifetime).
"""
import argparse
import json
import os
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import varn_cloud_routes  # written alongside; optional
except Exception:  # pragma: no cover - the demo works without it
    varn_cloud_routes = None
import varn_hostile_routes
import varn_download_routes
import demo_pages

RELAY = "/api/tarvo/v1/desktop-agent/"
MINIAPPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "miniapp_modules")

PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>{title}</title>
<style>
 body {{ font-family: "Noto Sans CJK SC", sans-serif; margin: 0; background: #0d1620; color: #e6edf3; }}
 header {{ padding: 18px 28px; background: #111b24; border-bottom: 1px solid #22303c; font-size: 20px; }}
 main {{ padding: 24px 28px; line-height: 1.7; }}
 .ok {{ color: #4bd39a; }} .bad {{ color: #edaa75; }}
 code {{ background: #1a2733; padding: 2px 6px; border-radius: 4px; }}
</style></head>
<body>
<header>{heading}</header>
<main>
 <p>{intro}</p>
 <p>桌面标记 <code>__VARN_DESKTOP__</code>: <span id="flag">…</span></p>
 <p>本机桥接: <span id="bridge">…</span></p>
 <p id="origin"></p>
</main>
<script>
(function () {{
  var flag = document.getElementById('flag');
  var bridge = document.getElementById('bridge');
  document.getElementById('origin').textContent = 'origin: ' + location.origin;
  function show() {{
    flag.textContent = window.__VARN_DESKTOP__ ? 'true' : 'false';
    flag.className = window.__VARN_DESKTOP__ ? 'ok' : 'bad';
    if (!window.__WEBSHELL__) {{ bridge.textContent = '不可用'; bridge.className = 'bad'; return; }}
    window.__WEBSHELL__.invoke('plugin:app|version', {{}}).then(function (v) {{
      bridge.textContent = '已连接 (VARN ' + v + ')'; bridge.className = 'ok';
    }}, function (e) {{ bridge.textContent = '失败: ' + e; bridge.className = 'bad'; }});
  }}
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', show); else show();
}})();
</script>
{harness}
</body></html>
"""

FRAME = """<!doctype html><html><head><meta charset="utf-8"><title>frame</title></head>
<body><p>frame</p>{harness}</body></html>
"""

# With --scenario-dir, each page reports to the test and runs the snippets the
# test leaves as files "cmd-WHO-N.js" (N = 0, 1, ...), in order, once per
# browsing session (a reload goes on with the next one). A snippet is
# the body of an async function of T (the reporter) and S (the page interface).
HARNESS = """<script>
(function (who) {
  var T = window.__T = {
    report: function (o) {
      o.who = who; o.href = location.href;
      return fetch('/__test/report', { method: 'POST', body: JSON.stringify(o) });
    },
    // Asks f (which may be async) every `every` ms (100) until it yields a
    // true value or `ms` have passed; gives its last value. The deadline is
    // on the monotonic clock: a wall clock set forward (a resumed virtual
    // machine, a time service) would end a Date.now() deadline at once.
    until: async function (f, ms, every) {
      var end = performance.now() + ms, v;
      while (!(v = await f()) && performance.now() < end)
        await new Promise(function (r) { setTimeout(r, every || 100); });
      return v;
    }
  };
  T.report({ t: 'loaded', shell: typeof window.__WEBSHELL__, desktop: !!window.__VARN_DESKTOP__ });
  // The count survives reloads, so a new document goes on with the next snippet.
  var slot = '__T_next_' + who;
  var n = +(sessionStorage.getItem(slot) || 0);
  function tick() {
    fetch('/__test/cmd/' + who + '/' + n).then(function (r) {
      if (!r.ok) return;
      n++;
      sessionStorage.setItem(slot, String(n));
      return r.text().then(function (code) {
        var run = new Function('T', 'S', 'return (async function () {' + code + '\\n})();');
        return run(T, window.__WEBSHELL__).catch(function (e) {
          T.report({ t: 'cmd-error', err: String(e && e.message || e) });
        });
      });
    }).catch(function () {}).then(function () { setTimeout(tick, 100); });
  }
  tick();
})(%s);
</script>
"""


def harness(state, who):
    if not state.args.scenario_dir:
        return ""
    return HARNESS % json.dumps(who)


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.reports = []
        self.registrations = []
        self.polls = 0
        self.deliveries = []
        self.miniapp_runs = []
        self.jobs = []
        self.pushed_jobs = []
        self.stalls = []  # {"route", "times", "forToken"}
        self.stalled = []  # the relay routes that were stalled, in order
        if args.jobs:
            with open(args.jobs, encoding="utf-8") as f:
                self.jobs = json.load(f)
        self.demo = demo_pages.DemoPages(args.lease_seconds, args.state) if args.demo else None
        self.cloud = None
        if varn_cloud_routes is not None:
            try:
                self.cloud = varn_cloud_routes.CloudRoutes("https://127.0.0.1:%d" % args.port)
            except Exception:
                self.cloud = None

    def scenario(self, name):
        if not self.args.scenario_dir:
            return b""
        path = os.path.join(self.args.scenario_dir, name)
        if not os.path.isfile(path):
            return b""
        with open(path, "rb") as f:
            return f.read()


def make_handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            if state.args.verbose:
                sys.stderr.write("fake-varn: " + fmt % a + "\n")

        def reply(self, status, body, ctype="application/json", headers=()):
            if isinstance(body, str):
                body = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for n, v in headers:
                self.send_header(n, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def json(self, status, value):
            self.reply(status, json.dumps(value, ensure_ascii=False))

        def body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n else b""

        def bearer(self):
            auth = self.headers.get("Authorization") or ""
            return auth[7:] if auth.startswith("Bearer ") and len(auth) > 7 else None

        def route(self, method):
            url = urllib.parse.urlsplit(self.path)
            path = url.path
            raw = self.body() if method == "POST" else b""
            if state.demo is not None and self.demo_route(method, path, raw):
                return None
            if method == "GET" and path in ("/app", "/zorlet/index.html", "/", "/index.html"):
                zorlet = path.startswith("/zorlet")
                if path == "/app" and state.args.slow_app > 0:
                    threading.Event().wait(state.args.slow_app)
                page = PAGE.format(
                    title="Zorlet" if zorlet else "VARN",
                    heading="Zorlet · VARN" if zorlet else "VARN 工作台 (本地测试服务)",
                    intro="这是本机测试服务提供的页面。" if not zorlet else "Zorlet 聊天面板 (测试页面)",
                    harness=harness(state, "zorlet" if zorlet else "main"))
                return self.reply(200, page, "text/html; charset=utf-8")
            if method == "GET" and path == "/frame":
                port = self.server.server_address[1]
                return self.reply(200, FRAME.format(harness=harness(state, "frame-%d" % port)),
                                  "text/html; charset=utf-8")
            if method == "GET" and path.startswith("/__test/cmd/"):
                who, _, n = path[len("/__test/cmd/"):].partition("/")
                name = "cmd-%s-%s.js" % (os.path.basename(who), os.path.basename(n))
                code = state.scenario(name)
                if not code:
                    return self.reply(404, "", "text/plain")
                return self.reply(200, code, "text/javascript")
            if method == "GET" and path.startswith("/__test/page/"):
                name = os.path.basename(path[len("/__test/page/"):]) + ".html"
                return self.reply(200, state.scenario(name), "text/html; charset=utf-8")
            if method == "POST" and path == "/__test/report":
                try:
                    value = json.loads(raw.decode("utf-8") or "null")
                except ValueError:
                    value = {"unparsed": raw.decode("utf-8", "replace")}
                with state.lock:
                    state.reports.append(value)
                    if state.args.scenario_dir:
                        with open(os.path.join(state.args.scenario_dir, "reports.jsonl"), "a",
                                  encoding="utf-8") as f:
                            f.write(json.dumps(value, ensure_ascii=False) + "\n")
                return self.json(200, {"ok": True})
            if method == "GET" and path == "/__test/reports":
                with state.lock:
                    return self.json(200, list(state.reports))
            if method == "GET" and path == "/__test/relay":
                with state.lock:
                    return self.json(200, {"registrations": state.registrations, "polls": state.polls,
                                           "deliveries": state.deliveries, "miniappRuns": state.miniapp_runs,
                                           "stalled": state.stalled})
            if method == "POST" and path == "/__test/stall":
                return self.add_stall(raw)
            if method == "POST" and path == "/__test/jobs":
                return self.push_jobs(raw)
            if method == "GET" and path.startswith("/tarvo/miniapps/"):
                module = os.path.join(MINIAPPS, os.path.basename(path))
                if not os.path.isfile(module):
                    return self.reply(404, "not found", "text/plain")
                with open(module, "rb") as f:
                    return self.reply(200, f.read(), "text/javascript; charset=utf-8")
            if method == "POST" and path == "/__test/miniapp-ran":
                with state.lock:
                    state.miniapp_runs.append(json.loads(raw or b"null"))
                return self.json(200, {"ok": True})
            if method == "GET" and path == "/api/auth/me":
                token = self.bearer()
                if not token:
                    return self.json(401, {"error": "unauthorized"})
                return self.json(200, {"user": {"id": "user-" + token[:8], "name": "Test User"}})
            if path.startswith(RELAY):
                return self.relay(method, path[len(RELAY):], url.query, raw)
            hostile = varn_hostile_routes.handle(method, path, url.query)
            if hostile is not None:
                return self.answer(hostile)
            download = varn_download_routes.handle(method, path, url.query)
            if download is not None:
                return self.answer(download)
            if state.cloud is not None:
                record = {"method": method, "path": path, "query": url.query,
                          "headers": list(self.headers.items()), "_body": raw}
                answer = state.cloud.handle(record)
                if answer is not None:
                    return self.answer(answer)
            return self.reply(404, "not found", "text/plain")

        def answer(self, answer):
            """A route module's reply: {"status", "headers": [[name, value]], "body"}; with
            "cut_after": n, the whole body is announced, only its first n bytes are sent and the
            connection closes."""
            body = answer.get("body", b"")
            headers = [h for h in answer.get("headers", []) if h[0].lower() != "content-type"]
            ctype = next((v for n, v in answer.get("headers", []) if n.lower() == "content-type"),
                         "application/json")
            cut = answer.get("cut_after")
            if cut is None:
                return self.reply(answer.get("status", 200), body, ctype, headers)
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            for n, v in headers:
                self.send_header(n, v)
            self.end_headers()
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            return None

        def relay(self, method, route, query, raw):
            if not self.bearer():
                return self.json(401, {"error": "unauthorized"})
            if self.stall(route):
                return None
            if route == "register" and method == "POST":
                record = json.loads(raw or b"null")
                with state.lock:
                    state.registrations.append(record)
                if state.demo is not None:
                    state.demo.registered(self.bearer(), record)
                return self.json(200, {"ok": True})
            if route == "poll" and method == "GET":
                with state.lock:
                    state.polls += 1
                    step = state.jobs.pop(0) if state.jobs else self.pushed_step(query, self.bearer())
                if not step and state.demo is not None:
                    asked = urllib.parse.parse_qs(query)
                    busy = asked.get("busy", [""])[0] == "1"
                    step = state.demo.poll(self.bearer(), busy, asked.get("deviceId", [None])[0]) or {}
                return self.json(200, {"tasks": step.get("tasks", []), "job": step.get("job")})
            if route == "result" and method == "POST":
                delivery = json.loads(raw or b"null")
                with state.lock:
                    state.deliveries.append(delivery)
                if state.demo is not None:
                    state.demo.delivered(self.bearer(), delivery)
                return self.json(200, {"ok": True})
            return self.json(404, {"error": "no such relay route"})

        # The demo's pages and routes; True when answered.
        def demo_route(self, method, path, raw):
            if method == "GET":
                page = state.demo.page(path, lambda who: harness(state, who))
                if page is not None:
                    self.reply(200, page, "text/html; charset=utf-8")
                    return True
            answer = state.demo.handle(method, path, self.bearer(), raw)
            if answer is None:
                return False
            self.json(*answer)
            return True

        # --- Test hook: pushed jobs (see the module notes) ---------------------
        def push_jobs(self, raw):
            value = json.loads(raw or b"null")
            steps = value if isinstance(value, list) else [value]
            with state.lock:
                state.pushed_jobs.extend(steps)
            return self.json(200, {"ok": True, "queued": len(steps)})

        def pushed_step(self, query, token):
            # Called under state.lock.
            busy = urllib.parse.parse_qs(query).get("busy", [""])[0] == "1"
            if busy or not state.pushed_jobs:
                return {}
            step = state.pushed_jobs[0]
            if step.get("forToken") not in (None, token):
                return {}
            state.pushed_jobs.pop(0)
            return {k: v for k, v in step.items() if k != "forToken"}
        # --- end of the pushed-jobs hook ---------------------------------------

        # --- Test hook: stalled relay (see the module notes) ------------------
        def add_stall(self, raw):
            value = json.loads(raw or b"null")
            with state.lock:
                state.stalls.append({"route": value["route"], "times": int(value.get("times", 1)),
                                     "forToken": value.get("forToken")})
            return self.json(200, {"ok": True})

        def stall(self, route):
            with state.lock:
                rule = next((r for r in state.stalls if r["route"] == route and r["times"] > 0
                             and r["forToken"] in (None, self.bearer())), None)
                if rule is None:
                    return False
                rule["times"] -= 1
                state.stalled.append(route)
            # The request is read; hold the connection without a word, then drop it.
            threading.Event().wait(state.args.stall_seconds)
            self.close_connection = True
            return True
        # --- end of the stalled-relay hook ------------------------------------

        def do_GET(self):
            self.route("GET")

        def do_HEAD(self):
            self.route("GET")

        def do_POST(self):
            self.route("POST")

    return Handler


def listen(port, cert, key):
    # Bound first, served once the state knows the ports (the cloud routes
    # name the service origin).
    server = ThreadingHTTPServer(("127.0.0.1", port), BaseHTTPRequestHandler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def serve(server, state):
    server.RequestHandlerClass = make_handler(state)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=18443)
    parser.add_argument("--frame-port", type=int, default=18444)
    parser.add_argument("--cert", default=os.path.join(root, "build", "certs", "service.pem"))
    parser.add_argument("--key", default=os.path.join(root, "build", "certs", "service.key"))
    parser.add_argument("--scenario-dir")
    parser.add_argument("--jobs")
    parser.add_argument("--demo", action="store_true", help="serve the demo's pages and agent")
    parser.add_argument("--stdin-lifetime", action="store_true",
                        help="end when standard input closes")
    parser.add_argument("--stall-seconds", type=float, default=60.0,
                        help="how long a stalled relay request holds its connection")
    parser.add_argument("--lease-seconds", type=float, default=demo_pages.LEASE_S,
                        help="how long the demo's relay keeps a lease it hears nothing of")
    parser.add_argument("--state", help="with --demo: keep the demo's account and tasks in this file across starts")
    parser.add_argument("--slow-app", type=float, default=0.0,
                        help="seconds the workspace page /app takes to answer")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    servers = [listen(args.port, args.cert, args.key), listen(args.frame_port, args.cert, args.key)]
    args.port, args.frame_port = (s.server_address[1] for s in servers)
    state = State(args)
    for s in servers:
        serve(s, state)
    print("ready %d %d" % (args.port, args.frame_port), flush=True)
    try:
        if args.stdin_lifetime:
            sys.stdin.read()
        else:
            threading.Event().wait()
    except KeyboardInterrupt:
        pass
    # The serving threads are daemons and end with the process; shutdown()
    # would first wait out each one's half-second poll.


if __name__ == "__main__":
    main()
