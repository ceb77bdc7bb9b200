"""Download routes of the loopback fake VARN service (varn_service.py asks
them before its 404), for the tests of what the desktop does with the
service's downloads.

  GET /__downloads/file?name=N&size=S
      -> 200 application/octet-stream with "Content-Disposition: attachment;
         filename=N", S bytes (default 1048576) of the repeated text
         "N;" - large enough that the transfer cannot finish in the socket
         buffers while nobody reads it
  GET /__downloads/changing?name=N&size=S[&then=URL]
      -> the first request for N: as file; every later one: S bytes of
         "other;", or a 302 to URL when given (a route that answers
         differently the second time)
  GET /__downloads/once?name=N&size=S
      -> the first request for N: as file; every later one: 410 Gone
  GET /__downloads/cut?name=N&size=S
      -> announces S bytes as file does, sends the first 16 KiB of them and
         closes the connection
  GET /__downloads/redirect?to=URL&name=N
      -> 302 to URL, whatever it is (another origin, plain http)
  GET /__downloads/requests
      -> {"requests": [{"name", "at", "route"}]}: every request of the routes
         above so far, in order ("at" is the service's clock in seconds)

handle(method, path, query) answers {"status", "headers": [[name, value]],
"body": bytes} (with "cut_after": n, only the first n bytes of the body are
sent before the connection closes) or None when the path is not one of these.
"""
import json
import threading
import time
import urllib.parse

PREFIX = "/__downloads/"
DEFAULT_SIZE = 1 << 20
SIZE_LIMIT = 64 << 20
CUT_AFTER = 16 << 10

_lock = threading.Lock()
_requests = []


def _one(query, name, default):
    values = urllib.parse.parse_qs(query or "", keep_blank_values=True).get(name)
    return values[0] if values else default


def file_body(name, size):
    unit = (name + ";").encode("utf-8")
    return (unit * (size // len(unit) + 1))[:size]


def handle(method, path, query):
    if not path.startswith(PREFIX) or method not in ("GET", "HEAD"):
        return None
    route = path[len(PREFIX):]
    if route not in ("file", "changing", "once", "cut", "redirect", "requests"):
        return None
    if route == "requests":
        with _lock:
            body = json.dumps({"requests": list(_requests)}).encode("utf-8")
        return {"status": 200, "body": body, "headers": [["Content-Type", "application/json"]]}
    name = _one(query, "name", "download.bin").replace('"', "")
    try:
        size = max(0, min(SIZE_LIMIT, int(_one(query, "size", str(DEFAULT_SIZE)))))
    except ValueError:
        size = DEFAULT_SIZE
    with _lock:
        asked_before = any(r["name"] == name and r["route"] == route for r in _requests)
        _requests.append({"name": name, "at": time.monotonic(), "route": route})
    then = _one(query, "then", "")
    if route == "redirect" or (route == "changing" and asked_before and then):
        target = then if route == "changing" else _one(query, "to", "about:blank")
        return {"status": 302, "body": b"", "headers": [["Content-Type", "text/plain"], ["Location", target]]}
    if route == "once" and asked_before:
        return {"status": 410, "body": b"gone", "headers": [["Content-Type", "text/plain"]]}
    body = file_body("other" if route == "changing" and asked_before else name, size)
    answer = {"status": 200, "body": body,
              "headers": [["Content-Type", "application/octet-stream"],
                          ["Content-Disposition", 'attachment; filename="%s"' % name]]}
    if route == "cut":
        answer["cut_after"] = min(CUT_AFTER, size)
    return answer
