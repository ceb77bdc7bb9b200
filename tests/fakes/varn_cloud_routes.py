"""The VARN service's login and cloud routes, for the loopback fakes.

Used by https_server.py (--cloud-routes) and importable by the fake VARN
service. Everything is in memory. The routes:

  POST /api/tarvo/auth/browser/start
      -> {"flowId", "secret", "url": ORIGIN + "/tarvo/desktop-login?flow=ID"}
  GET  /api/tarvo/auth/browser/poll?flowId=..&secret=..
      -> 410 for an unknown flow or a wrong secret; {"status": "pending"}
         until the flow is completed, then {"status": "complete", "token",
         "refreshToken"}
  ANY  /api/cloud/echo
      -> {"method", "path", "query", "headers": {lower name: value},
         "bodyBase64"}: what the bridge forwarded

Scripting (CloudRoutes.command, or the same dicts over https_server's stdin):
  {"cmd": "login_complete_after", "polls": N, "reply": {...}}
      every new flow completes at its N-th poll with the reply (default
      {"status": "complete", "token": "token-1", "refreshToken": "refresh-1"})
  {"cmd": "login_state"} -> {"flows": [{"flowId", "polls"}], "polls": total}
"""
import base64
import json
import secrets
import threading
import urllib.parse

START_PATH = "/api/tarvo/auth/browser/start"
POLL_PATH = "/api/tarvo/auth/browser/poll"
LOGIN_PAGE_PATH = "/tarvo/desktop-login"
ECHO_PATH = "/api/cloud/echo"


def json_reply(status, value):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json.dumps(value, ensure_ascii=True)}


class CloudRoutes:
    def __init__(self, origin=""):
        self.origin = origin
        self.lock = threading.Lock()
        self.flows = {}
        self.complete_after = 2
        self.complete_reply = {"status": "complete", "token": "token-1", "refreshToken": "refresh-1"}
        self.total_polls = 0

    def handle_request(self, method, target, headers, body=b""):
        """For servers that do not keep https_server's request records:
        `headers` is a list of (name, value) pairs or a mapping. Returns a
        reply dict {"status", "headers": [[name, value]], "body": str} or
        None when the path is not one of these routes."""
        split = urllib.parse.urlsplit(target)
        pairs = list(headers.items()) if hasattr(headers, "items") else list(headers)
        return self.handle({"method": method, "target": target, "path": split.path,
                            "query": split.query if "?" in target else None,
                            "headers": [[n, v] for n, v in pairs], "_body": body})

    def handle(self, record):
        """`record` as https_server records a request (method, path, query,
        headers as [name, value] pairs, _body bytes)."""
        path = record["path"]
        if path == START_PATH and record["method"] == "POST":
            flow_id = secrets.token_hex(8)
            secret = secrets.token_urlsafe(16)
            with self.lock:
                self.flows[flow_id] = {"secret": secret, "polls": 0}
            origin = self.origin or self._origin_of(record)
            return json_reply(200, {"flowId": flow_id, "secret": secret,
                                    "url": origin + LOGIN_PAGE_PATH + "?flow=" + flow_id})
        if path == POLL_PATH and record["method"] == "GET":
            query = urllib.parse.parse_qs(record.get("query") or "", keep_blank_values=True)
            flow_id = (query.get("flowId") or [""])[0]
            secret = (query.get("secret") or [""])[0]
            with self.lock:
                self.total_polls += 1
                flow = self.flows.get(flow_id)
                if flow is None or flow["secret"] != secret:
                    return json_reply(410, {"error": "expired"})
                flow["polls"] += 1
                if flow["polls"] >= self.complete_after:
                    return json_reply(200, self.complete_reply)
            return json_reply(200, {"status": "pending"})
        if path == ECHO_PATH:
            return json_reply(200, {
                "method": record["method"],
                "path": path,
                "query": record.get("query"),
                "headers": {n.lower(): v for n, v in record["headers"]},
                "bodyBase64": base64.b64encode(record.get("_body", b"")).decode(),
            })
        return None

    def command(self, cmd):
        op = cmd.get("cmd")
        if op == "login_complete_after":
            with self.lock:
                self.complete_after = int(cmd.get("polls", 1))
                if "reply" in cmd:
                    self.complete_reply = cmd["reply"]
            return {"ok": True}
        if op == "login_state":
            with self.lock:
                return {"flows": [{"flowId": k, "polls": v["polls"]} for k, v in self.flows.items()],
                        "polls": self.total_polls}
        return None

    @staticmethod
    def _origin_of(record):
        host = next((v for n, v in record["headers"] if n.lower() == "host"), "127.0.0.1")
        return "https://" + host
