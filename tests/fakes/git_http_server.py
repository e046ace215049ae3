#!/usr/bin/python3
"""A git smart-HTTP server for tests: `git http-backend` as CGI over a directory of bare
repositories, on loopback.

    git_http_server.py --root DIR [--user U --password P] [--log FILE] [--hang]

Prints the port on standard output once it listens, then nothing more: the standard output and
standard error of the server (and of git http-backend) go to FILE.stderr, or nowhere without
--log. With --user and --password every request must carry HTTP Basic credentials for them and
is answered 401 otherwise. With --log every request appends one JSON line to FILE:
{"method": ..., "path": ..., "query": ..., "authorization": the Authorization header or ""}.
With --hang every request is recorded and then never answered: a server that hangs.
"""

import argparse
import base64
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import git_cgi  # noqa: E402


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True, help="directory holding the bare repositories")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--log")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--hang", action="store_true", help="record requests, answer none")
    return p.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "velk-test-git/1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def record(self, url):
        log = self.server.options.log
        if not log:
            return
        line = json.dumps({
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "authorization": self.headers.get("Authorization", ""),
        })
        with self.server.log_lock, open(log, "a") as f:
            f.write(line + "\n")

    def authorized(self):
        o = self.server.options
        if o.user is None:
            return True
        want = "Basic " + base64.b64encode(f"{o.user}:{o.password or ''}".encode()).decode()
        return self.headers.get("Authorization", "") == want

    def serve(self):
        url = urllib.parse.urlsplit(self.path)
        self.record(url)
        if self.server.options.hang:
            threading.Event().wait()
        body = git_cgi.read_body(self) if self.command == "POST" else b""
        if not self.authorized():
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="velk-test"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        git_cgi.serve(self, self.server.options.root, url.path, url.query, body,
                      user=self.server.options.user)


def exit_with_parent():
    """A test that crashes cannot stop its server: go when the parent goes."""
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    threading.Thread(target=exit_with_parent, daemon=True).start()
    options = parse_args()
    options.root = os.path.abspath(options.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    server.daemon_threads = True
    server.options = options
    server.log_lock = threading.Lock()
    print(server.server_address[1], flush=True)
    # Nobody reads the pipe after the port: keep every later word out of it.
    sink = os.open(options.log + ".stderr" if options.log else os.devnull,
                   os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.dup2(sink, 1)
    os.dup2(sink, 2)
    server.serve_forever()


if __name__ == "__main__":
    main()
