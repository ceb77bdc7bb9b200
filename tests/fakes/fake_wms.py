#!/usr/bin/env python3
"""A stand-in for the local WMS query program, speaking its loopback protocol.

Every request is a POST with a JSON body; every reply is the envelope
{"ok": bool, "data": ..., "error": "..."}.

  /pair               {"code": "12345678"}  -> {"ok":true,"data":{"token":T}}
  /api/status         {} + Bearer T         -> {running, mode, total, processed, phase, stopped}
  /api/query/start    {mode, numbers "A\\nB", prefix, startSequence} + Bearer T
  /api/query/results  {} + Bearer T         -> {running, mode, total, processed, truncated, results:[rows]}

A started query advances by one number per status request and then reports
phase "done".

By hand (demo):  python3 fake_wms.py --port 17254 --code 12345678 --state FILE
  With --state, the issued token is kept in FILE (made 0600) and read back at
  start, so a desktop paired once stays paired when the program starts again,
  as the real program keeps its pairing.
From tests:      python3 fake_wms.py --port 0 --control
  The first stdout line is "port N". Then each stdin line is one JSON
  command, answered by one JSON line on stdout:
    {"cmd":"script","path":P,"replies":[R,...]}  replies used once each, in order
    {"cmd":"sticky","path":P,"reply":R|null}      reply used whenever no script is left
    {"cmd":"set","state":{...}}                   overwrite simulated state keys
    {"cmd":"log"}                                 -> {"requests":[{path, headers, body}]}
    {"cmd":"state"}                               -> the simulated state
  A reply R is an object:
    status (200), headers {}, json <value> or body "<text>",
    pad_to N: an ok envelope whose data is a string, exactly N bytes long,
    stall "head": read the request, answer nothing,
    stall "body": send the head and a part of the body, then nothing,
    close true: close the connection without answering.
Only 127.0.0.1 is ever bound.
"""

import argparse
import json
import os
import secrets
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STOP = threading.Event()
STALL_LIMIT_S = 120

STATE = {
    "code": "12345678",
    "token": None,          # issued at pairing unless set in advance
    "fixed_token": None,    # issue exactly this token at pairing
    "running": False,
    "mode": None,
    "numbers": [],
    "total": 0,
    "processed": 0,
    "phase": "idle",
    "stopped": False,
}
STATE_FILE = None  # --state: where the issued token is kept
SCRIPTS = {}   # path -> list of replies
STICKY = {}    # path -> reply
REQUESTS = []  # every request seen, in order


def envelope_ok(data):
    return {"ok": True, "data": data}


def envelope_error(message):
    return {"ok": False, "error": message}


def status_snapshot():
    return {
        "running": STATE["running"],
        "mode": STATE["mode"],
        "total": STATE["total"],
        "processed": STATE["processed"],
        "phase": STATE["phase"],
        "stopped": STATE["stopped"],
    }


def simulate(path, headers, body):
    """The program's own answer: (status, envelope)."""
    try:
        request = json.loads(body.decode("utf-8")) if body else None
    except (UnicodeDecodeError, ValueError):
        return 400, envelope_error("bad request")
    if path == "/pair":
        code = request.get("code") if isinstance(request, dict) else None
        if code != STATE["code"]:
            return 400, envelope_error("连接码错误")
        token = STATE["fixed_token"] or secrets.token_hex(16)
        if STATE_FILE:
            try:
                save_pairing(STATE_FILE, token)
            except OSError as error:
                return 500, envelope_error("无法保存配对：%s" % error.strerror)
        STATE["token"] = token
        return 200, envelope_ok({"token": token})
    if path not in ("/api/status", "/api/query/start", "/api/query/results"):
        return 404, envelope_error("not found")
    if STATE["token"] is None or headers.get("authorization") != "Bearer " + STATE["token"]:
        return 401, envelope_error("连接已失效")
    if path == "/api/status":
        if STATE["running"] and STATE["processed"] >= STATE["total"]:
            STATE["running"] = False
            STATE["phase"] = "done"
        snapshot = status_snapshot()
        if STATE["running"]:
            STATE["processed"] += 1
        return 200, envelope_ok(snapshot)
    if path == "/api/query/start":
        if STATE["running"]:
            return 409, envelope_error("已有查询正在运行")
        if not isinstance(request, dict):
            return 400, envelope_error("bad request")
        numbers = [n for n in str(request.get("numbers", "")).split("\n") if n]
        STATE.update(running=True, mode=request.get("mode"), numbers=numbers, total=len(numbers),
                     processed=0, phase="running", stopped=False)
        return 200, envelope_ok({"accepted": True})
    row_key = "trackingNo" if STATE["mode"] == "tracking" else "outboundOrder"
    rows = [{row_key: n, "state": "已签收"} for n in STATE["numbers"]]
    return 200, envelope_ok({
        "running": STATE["running"],
        "mode": STATE["mode"],
        "total": STATE["total"],
        "processed": STATE["processed"],
        "truncated": False,
        "results": rows,
    })


def save_pairing(path, token):
    """Writes the pairing whole or not at all: a crash mid-write leaves the
    pairing before it."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=".fake-wms.", dir=folder)  # mode 0600
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump({"token": token}, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def load_pairing(path):
    """The token kept by an earlier run; None when there is none (or the
    file cannot be read: the desktop then pairs again)."""
    try:
        with open(path, encoding="utf-8") as f:
            token = json.load(f).get("token")
    except (OSError, ValueError, AttributeError) as error:
        if not isinstance(error, FileNotFoundError):
            sys.stderr.write("fake-wms: the kept pairing in %s is unreadable (%s); pair again\n" % (path, error))
        return None
    return token if isinstance(token, str) and token else None


def padded_envelope(size):
    head, tail = b'{"ok":true,"data":"', b'"}'
    fill = size - len(head) - len(tail)
    if fill < 0:
        raise ValueError("pad_to too small")
    return head + b"x" * fill + tail


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeWMS/1"

    def log_message(self, fmt, *args):
        if not CONTROL:
            sys.stderr.write("fake-wms: " + (fmt % args) + "\n")

    def do_GET(self):
        self.answer(405, {}, json.dumps(envelope_error("POST only")).encode())

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        with LOCK:
            REQUESTS.append({
                "path": self.path,
                "headers": headers,
                "body": body.decode("utf-8", "replace"),
            })
            queue = SCRIPTS.get(self.path)
            reply = queue.pop(0) if queue else STICKY.get(self.path)
            if reply is None:
                status, envelope = simulate(self.path, headers, body)
                reply = {"status": status, "json": envelope}
        self.play(reply)

    def play(self, reply):
        if reply.get("close"):
            self.close_connection = True
            return
        if reply.get("stall") == "head":
            self.stall()
            return
        if "pad_to" in reply:
            payload = padded_envelope(int(reply["pad_to"]))
        elif "json" in reply:
            payload = json.dumps(reply["json"], ensure_ascii=False, separators=(",", ":")).encode()
        else:
            payload = str(reply.get("body", "")).encode()
        status = int(reply.get("status", 200))
        if reply.get("stall") == "body":
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload) + 1000))
            self.end_headers()
            self.wfile.write(payload[: max(1, len(payload) // 2)])
            self.wfile.flush()
            self.stall()
            return
        self.answer(status, reply.get("headers", {}), payload)

    def answer(self, status, headers, payload):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    def stall(self):
        # Hold the connection open without a word until the client gives up
        # (or the fake ends).
        deadline = time.monotonic() + STALL_LIMIT_S
        while not STOP.is_set() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.close_connection = True


def control_loop(out):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            command = json.loads(line)
            answer = run_command(command)
        except Exception as error:  # the test sees its own mistake
            answer = {"error": str(error)}
        out.write(json.dumps(answer, ensure_ascii=False) + "\n")
        out.flush()


def run_command(command):
    kind = command.get("cmd")
    with LOCK:
        if kind == "script":
            SCRIPTS.setdefault(command["path"], []).extend(command["replies"])
            return {"done": True}
        if kind == "sticky":
            if command.get("reply") is None:
                STICKY.pop(command["path"], None)
            else:
                STICKY[command["path"]] = command["reply"]
            return {"done": True}
        if kind == "set":
            STATE.update(command["state"])
            return {"done": True}
        if kind == "log":
            return {"requests": list(REQUESTS)}
        if kind == "state":
            return dict(STATE)
    raise ValueError("unknown command %r" % kind)


def main():
    global CONTROL, STATE_FILE
    parser = argparse.ArgumentParser(description="Fake local WMS query program (loopback only).")
    parser.add_argument("--port", type=int, default=17254, help="0 picks a free port")
    parser.add_argument("--code", default="12345678", help="the pairing code to accept")
    parser.add_argument("--token", default=None, help="issue this token at pairing instead of a random one")
    parser.add_argument("--control", action="store_true", help="take commands on stdin (tests)")
    parser.add_argument("--state", default=None, help="keep the pairing in this file across runs")
    args = parser.parse_args()
    CONTROL = args.control
    STATE["code"] = args.code
    STATE["fixed_token"] = args.token
    if args.state:
        STATE_FILE = args.state
        STATE["token"] = load_pairing(args.state)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    out = sys.stdout
    out.write("port %d\n" % server.server_address[1])
    out.flush()
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    try:
        if CONTROL:
            control_loop(out)  # ends when the test closes stdin
        else:
            sys.stderr.write("fake-wms: listening on 127.0.0.1:%d, pairing code %s\n"
                             % (server.server_address[1], args.code))
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        # Stalled requests end; the process ends with this function, and
        # the serving thread with it (a daemon): shutdown() would first
        # wait out its half-second poll.
        STOP.set()


CONTROL = False

if __name__ == "__main__":
    main()
