"""Download routes of the loopback fake VARN service (varn_service.py asks
them before its 404), for the tests of what the desktop does with the
service's downloads.

  GET /__downloads/file?name=N&size=S
      -> 200 application/octet-stream with "Content-Disposition: attachment;
         filename=N", S bytes (default 1048576) of the repeated text
         "N;" - large enough that the transfer cannot finish in the socket
         buffers while nobody reads it
  GET /__downloads/requests
      -> {"requests": [{"name", "at"}]}: every file request so far, in order
         ("at" is the service's clock in seconds)

handle(method, path, query) answers {"status", "headers": [[name, value]],
"body": bytes} or None when the path is not one of these.
"""
import json
import threading
import time
import urllib.parse

PREFIX = "/__downloads/"
DEFAULT_SIZE = 1 << 20
SIZE_LIMIT = 64 << 20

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
    if route == "file":
        name = _one(query, "name", "download.bin").replace('"', "")
        try:
            size = max(0, min(SIZE_LIMIT, int(_one(query, "size", str(DEFAULT_SIZE)))))
        except ValueError:
            size = DEFAULT_SIZE
        with _lock:
            _requests.append({"name": name, "at": time.monotonic()})
        return {"status": 200, "body": file_body(name, size),
                "headers": [["Content-Type", "application/octet-stream"],
                            ["Content-Disposition", 'attachment; filename="%s"' % name]]}
    if route == "requests":
        with _lock:
            body = json.dumps({"requests": list(_requests)}).encode("utf-8")
        return {"status": 200, "body": body, "headers": [["Content-Type", "application/json"]]}
    return None
