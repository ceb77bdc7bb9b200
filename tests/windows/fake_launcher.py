#!/usr/bin/env python3
"""Runs a test program of the Windows build with the fakes it needs.

    fake_launcher.py --cert C --key K -- tools/wine-run.sh PROGRAM.exe ARGS...

A program under Wine cannot start the fakes itself (they are Linux programs),
so this launcher serves it over loopback TCP: the program connects to the
address in VARN_FAKE_LAUNCHER ("127.0.0.1:PORT") and sends one line,

    {"fake": "https_server.py" | "varn_service.py" | "fake_wms.py",
     "args": [...], "cert": "service" | "other"}

and the launcher starts tests/fakes/<fake> with those arguments (an HTTPS
fake also gets --cert/--key: the build's service certificate, or with
"other" a second self-signed one for the same names). From then on the
connection is the fake's standard input and output, line by line. When the
program closes the connection, the fake's input closes and the fake is
ended. Every fake still running when the program exits is ended too.

The program also finds in its environment VARN_TEST_CERT (the service
certificate as a Windows path) and VARN_OTHER_CERT (the other one).
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
KNOWN = {"https_server.py", "varn_service.py", "fake_wms.py"}
HTTPS = {"https_server.py", "varn_service.py"}


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Launcher:
    def __init__(self, cert, key):
        self.certs = {"service": (cert, key)}
        self.other_dir = tempfile.mkdtemp(prefix="varn-other-cert-")
        other = (os.path.join(self.other_dir, "cert.pem"), os.path.join(self.other_dir, "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                        "-keyout", other[1], "-out", other[0]],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.certs["other"] = other
        self.children = []
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        threading.Thread(target=self.accept, daemon=True).start()

    def address(self):
        host, port = self.server.getsockname()
        return "%s:%d" % (host, port)

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        reader = conn.makefile("rb")
        try:
            request = json.loads(reader.readline() or b"{}")
            fake = request.get("fake")
            if fake not in KNOWN:
                conn.sendall(b'{"launcher_error": "unknown fake"}\n')
                return
            argv = [sys.executable, os.path.join(FAKES, fake)] + [str(a) for a in request.get("args", [])]
            if fake in HTTPS:
                cert, key = self.certs.get(request.get("cert", "service"), self.certs["service"])
                argv += ["--cert", cert, "--key", key]
            child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            with self.lock:
                self.children.append(child)

            def out():
                for line in child.stdout:
                    try:
                        conn.sendall(line)
                    except OSError:
                        return
                try:
                    conn.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

            pump = threading.Thread(target=out, daemon=True)
            pump.start()
            for line in reader:
                try:
                    child.stdin.write(line)
                    child.stdin.flush()
                except OSError:
                    break
            end(child)
            pump.join(timeout=10)
        except (OSError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.server.close()
        with self.lock:
            for child in self.children:
                end(child)
        for name in ("cert.pem", "key.pem"):
            try:
                os.remove(os.path.join(self.other_dir, name))
            except OSError:
                pass
        os.rmdir(self.other_dir)


def end(child):
    try:
        child.stdin.close()
    except OSError:
        pass
    try:
        child.wait(timeout=5)
    except subprocess.TimeoutExpired:
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no program to run")
    launcher = Launcher(options.cert, options.key)
    env = dict(os.environ)
    env["VARN_FAKE_LAUNCHER"] = launcher.address()
    env["VARN_TEST_CERT"] = windows_path(options.cert)
    env["VARN_OTHER_CERT"] = windows_path(launcher.certs["other"][0])
    try:
        status = subprocess.call(command, env=env)
    finally:
        launcher.close()
    sys.exit(status)


if __name__ == "__main__":
    main()
