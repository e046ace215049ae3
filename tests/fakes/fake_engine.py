#!/usr/bin/env python3
"""A scripted stand-in for the Docker Engine API, served over a Unix socket.

It records every request (method, path with query, body) and answers each one from a script,
falling back to a small model of the Engine (volumes and containers it was asked to make) for
routes the script does not name. Tests use it for what only a fake can show: exact request
order, injected failures, version headers.

    fake_engine.py --socket PATH [--script FILE]
    fake_engine.py --tcp PORT_FILE --tls-dir DIR [--script FILE]
        serves TLS on 127.0.0.1 (a free port, written to PORT_FILE) with DIR/server.pem and
        DIR/server-key.pem, and asks for a client certificate signed by DIR/ca.pem

Script (JSON):
    {
      "apiVersion": "1.45",            # Api-Version header on every answer; null for none
      "routes": [                      # first match wins
        {"method": "POST",             # optional; any method when left out
         "path": "/containers/[^/]+/start",   # regex, full match on the path without its
                                              # "/v<version>" prefix and without the query
         "status": 500,                # answer status (default 200)
         "body": {"message": "boom"},  # JSON answer; or "raw": "text" for a raw one
         "headers": {"X": "y"},        # optional extra answer headers
         "times": 1,                   # optional: answer this way only so often
         "hang": true,                 # optional: answer nothing until released or the
                                       #   client goes away
         "cut": true}                  # optional: announce more body than is sent, then
      ]                                #   close the connection (a broken stream)
    }

Control routes (not recorded):
    POST /__fake/script     replaces the script (body: the script)
    GET  /__fake/requests   the recorded requests, oldest first, as a JSON array of
                            {"method", "path", "contentType", "body"}; a body that is not
                            UTF-8 is recorded as {"size": n}
    POST /__fake/release    answers every hanging request with its scripted status and body
"""

import argparse
import hashlib
import json
import os
import re
import select
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote_plus

VERSION_PREFIX = re.compile(r"^/v[0-9][0-9.]*(?=/)")


class State:
    def __init__(self, script):
        self.lock = threading.Lock()
        self.released = threading.Condition(self.lock)
        self.generation = 0  # bumped by each release
        self.records = []
        self.volumes = set()
        self.containers = {}  # id -> name
        self.labels = {}  # id -> labels given at create
        self.set_script(script)

    def set_script(self, script):
        self.api_version = script.get("apiVersion", "1.51")
        self.routes = []
        for r in script.get("routes", []):
            r = dict(r)
            r["regex"] = re.compile(r["path"])
            self.routes.append(r)

    def match(self, method, path):
        for r in self.routes:
            if r.get("method") not in (None, method):
                continue
            if not r["regex"].fullmatch(path):
                continue
            if "times" in r:
                if r["times"] <= 0:
                    continue
                r["times"] -= 1
            return r
        return None

    def container(self, ref):
        if ref in self.containers:
            return ref
        for cid, name in self.containers.items():
            if name == ref:
                return cid
        return None


def not_found(what):
    return 404, {"message": what}


def model_answer(state, method, path, query, body):
    """The Engine's answer for routes the script leaves alone."""
    parts = path.strip("/").split("/")
    if path == "/_ping":
        return 200, "OK"
    if method == "GET" and path == "/images/json":
        return 200, []
    if method == "POST" and path == "/build":
        lines = [{"stream": "Step 1/1 : FROM scratch\n"}, {"stream": "Successfully built 0123456789ab\n"}]
        return 200, "".join(json.dumps(line) + "\r\n" for line in lines)
    if parts[0] == "volumes":
        if method == "POST" and path == "/volumes/create":
            try:
                name = json.loads(body or b"{}").get("Name", "")
            except ValueError:
                return 400, {"message": "invalid JSON"}
            state.volumes.add(name)
            return 201, {"Name": name, "Driver": "local"}
        if len(parts) == 2:
            name = parts[1]
            if name not in state.volumes:
                return not_found(f"get {name}: no such volume")
            if method == "GET":
                return 200, {"Name": name, "Driver": "local"}
            if method == "DELETE":
                state.volumes.discard(name)
                return 204, None
    if parts[0] == "containers":
        if method == "GET" and path == "/containers/json":
            # Only the "label" filter (keys) is modelled; every container counts as running.
            try:
                wanted = json.loads(query.get("filters", "{}")).get("label", [])
            except ValueError:
                return 400, {"message": "invalid filters"}
            out = [{"Id": cid, "Names": ["/" + name], "State": "running",
                    "Labels": state.labels.get(cid, {})}
                   for cid, name in state.containers.items()
                   if all(k in state.labels.get(cid, {}) for k in wanted)]
            return 200, out
        if method == "POST" and path == "/containers/create":
            name = query.get("name", "")
            if name and name in state.containers.values():
                return 409, {"message": f'Conflict. The container name "/{name}" is already in use'}
            cid = hashlib.sha256(f"{name}/{len(state.records)}".encode()).hexdigest()
            state.containers[cid] = name
            try:
                state.labels[cid] = json.loads(body or b"{}").get("Labels") or {}
            except ValueError:
                state.labels[cid] = {}
            return 201, {"Id": cid, "Warnings": []}
        if len(parts) >= 2:
            cid = state.container(parts[1])
            if cid is None:
                return not_found(f"No such container: {parts[1]}")
            action = parts[2] if len(parts) > 2 else None
            if method == "DELETE" and action is None:
                del state.containers[cid]
                return 204, None
            if method == "POST" and action in ("start", "stop"):
                return 204, None
            if method == "POST" and action == "wait":
                return 200, {"StatusCode": 0, "Error": None}
    return 404, {"message": "page not found"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet: tests read the records instead
        pass

    def address_string(self):
        return "unix"

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body, headers=None, api_version=None, cut=False):
        if isinstance(body, (str, bytes)):
            data = body.encode() if isinstance(body, str) else body
            ctype = "text/plain; charset=utf-8"
        elif body is None:
            data, ctype = b"", None
        else:
            data, ctype = json.dumps(body).encode(), "application/json"
        self.send_response(status)
        if api_version:
            self.send_header("Api-Version", api_version)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data) + (4096 if cut else 0)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        if cut:
            self.wfile.flush()
            self.close_connection = True

    def client_gone(self):
        ready, _, _ = select.select([self.connection], [], [], 0)
        if not ready:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def handle_any(self):
        state = self.server.state
        raw_path = self.path
        path, _, query_text = raw_path.partition("?")
        query = {}
        for pair in filter(None, query_text.split("&")):
            k, _, v = pair.partition("=")
            query[unquote_plus(k)] = unquote_plus(v)
        body = self.read_body()

        if path.startswith("/__fake/"):
            return self.control(path, body)

        unversioned = VERSION_PREFIX.sub("", path)
        try:
            recorded = body.decode()
        except UnicodeDecodeError:
            recorded = {"size": len(body)}
        with state.lock:
            state.records.append({
                "method": self.command,
                "path": raw_path,
                "contentType": self.headers.get("Content-Type", ""),
                "body": recorded,
            })
            route = state.match(self.command, unversioned)
            api_version = state.api_version
            if route is None:
                status, answer = model_answer(state, self.command, unversioned, query, body)
                headers, cut = None, False
            else:
                status = route.get("status", 200)
                answer = route.get("raw", route.get("body"))
                headers = route.get("headers")
                cut = bool(route.get("cut"))
            generation = state.generation
        if route is not None and route.get("hang"):
            with state.lock:
                while state.generation == generation:
                    state.released.wait(0.05)
                    if self.client_gone():
                        self.close_connection = True
                        return
        self.send(status, answer, headers, api_version, cut)

    def control(self, path, body):
        state = self.server.state
        if path == "/__fake/script":
            with state.lock:
                state.set_script(json.loads(body or b"{}"))
            return self.send(200, {"ok": True})
        if path == "/__fake/requests":
            with state.lock:
                records = list(state.records)
            return self.send(200, records)
        if path == "/__fake/release":
            with state.lock:
                state.generation += 1
                state.released.notify_all()
            return self.send(200, {"ok": True})
        return self.send(404, {"message": "unknown control route"})


class QuietErrors:
    def handle_error(self, request, client_address):
        # Clients that give up (deadlines, cancelled waits) close their end; that is expected.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


class Server(QuietErrors, socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 128  # many clients at once; a full Unix backlog refuses at once


class TLSServer(QuietErrors, socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True

    def get_request(self):
        # A failed handshake (a client that rejects our certificate) raises here, and the
        # server drops that connection and goes on.
        sock, addr = self.socket.accept()
        return self.tls.wrap_socket(sock, server_side=True), addr


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket")
    ap.add_argument("--tcp", metavar="PORT_FILE")
    ap.add_argument("--tls-dir")
    ap.add_argument("--script")
    args = ap.parse_args()
    script = {}
    if args.script:
        with open(args.script) as f:
            script = json.load(f)
    if args.tcp:
        import ssl

        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(args.tls_dir, "server.pem"),
                            os.path.join(args.tls_dir, "server-key.pem"))
        tls.verify_mode = ssl.CERT_REQUIRED
        tls.load_verify_locations(os.path.join(args.tls_dir, "ca.pem"))
        server = TLSServer(("127.0.0.1", 0), Handler)
        server.tls = tls
        with open(args.tcp + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(args.tcp + ".tmp", args.tcp)
    else:
        if os.path.exists(args.socket):
            os.unlink(args.socket)
        server = Server(args.socket, Handler)
    server.state = State(script)
    try:
        server.serve_forever(poll_interval=0.05)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
