#!/usr/bin/python3
"""A stand-in GitLab server for tests of the daemon's GitLab client.

It serves the two requests the daemon makes, GET {prefix}/api/v4/user and
GET {prefix}/api/v4/projects?membership=true&order_by=last_activity_at&per_page=50 (any path
prefix before "/api/v4/" is accepted), checks the "Private-Token" header and the exact path and
query, and records every request it sees so that tests can inspect what was sent.

Standalone:   fake_gitlab.py [--token T] [--mode M] ... ; prints its port on the first line of
              stdout, listens on 127.0.0.1 and serves until SIGTERM or SIGINT.
From pytest:  with FakeGitLab(token="t", projects=60) as gl: ... gl.url ... gl.requests()

Behaviour (flags at start, or POST /_control/config with a JSON object of the same names):
  token        the accepted token; any other "Private-Token" (or none) gets 401
  username     the user name of /api/v4/user
  mode         ok            answer normally
               status        answer every request with `status` (a JSON error body)
               notjson       answer 200 with a body that is not JSON
               nousername    the user reply has no "username"
               hang          accept the request and never answer
               redirect      302 to `redirect_to` + the request's path and query; requests whose
                             path begins with "/moved/" are not redirected and are served as if
                             that prefix were absent (so a redirect to this same server at
                             ".../moved" can be followed)
               redirect_loop 302 to the very same URL, for ever
  status       the status code of mode "status"
  projects     a number N (N generated projects, newest first) or a JSON list of project objects
  redirect_to  the base URL that mode "redirect" sends clients to

With git_root (--git-root DIR) it also serves the bare repositories under DIR over git's smart
HTTP protocol at {prefix}/<group>/<project>.git (git http-backend), to HTTP Basic credentials
whose password is the token, pushes included, as GitLab serves them; and the merge-request
requests: GET /api/v4/personal_access_tokens/self (its "scopes" from `scopes`, 404 when that is
null), POST /api/v4/projects/:id/merge_requests (the source branch must exist in the
repository; one open merge request per source branch, else 409), GET
/api/v4/projects/:id/merge_requests?state=opened&source_branch=B and GET
/api/v4/projects/:id/merge_requests/:iid. `mr_status` (0: none) answers every merge-request
creation with that status instead.

Control endpoints (never recorded, no token needed):
  GET  /_control/requests  the recorded requests: [{"method","target","path","query","proxied",
                           "headers": [[name, value], ...]}], oldest first
  POST /_control/config    change the behaviour (members as above)
  POST /_control/reset     forget the recorded requests
  GET  /_control/merge_requests  the merge requests made, each with "body": what was sent
  POST /_control/merge_requests/<iid>  change one ({"state": "merged"}, say)

A request in absolute form ("GET http://host/api/v4/user", as a client sends it to a proxy) is
served like any other and recorded with "proxied": true, so the fake doubles as an HTTP proxy; a
CONNECT is recorded (method "CONNECT", target "host:port") and refused with 502.

--tls-dir DIR serves HTTPS with DIR/cert.pem and DIR/key.pem, made with the openssl tool (a
self-signed certificate for 127.0.0.1 and localhost) when they are missing.
"""

import argparse
import base64
import datetime
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import git_cgi  # noqa: E402

USER_PATH = "/api/v4/user"
PROJECTS_PATH = "/api/v4/projects"
PROJECTS_QUERY = "membership=true&order_by=last_activity_at&per_page=50"
MOVED_PREFIX = "/moved"
MODES = ("ok", "status", "notjson", "nousername", "hang", "redirect", "redirect_loop")
TOKEN_SELF_PATH = "/api/v4/personal_access_tokens/self"
MR_LIST = re.compile(r"^/api/v4/projects/([^/]+)/merge_requests$")
MR_ONE = re.compile(r"^/api/v4/projects/([^/]+)/merge_requests/(\d+)$")
GIT_PATH = re.compile(r"^(?:.*?/)?([^/]+(?:/[^/]+)+\.git)(/(?:info/refs|git-upload-pack|git-receive-pack))$")


def generated_projects(n):
    """n projects in GitLab's order, newest activity first."""
    start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    out = []
    for i in range(n):
        when = start - datetime.timedelta(minutes=i)
        out.append({
            "id": i + 1,
            "name": f"p{i:02d}",
            "path_with_namespace": f"group/p{i:02d}",
            "namespace": {"id": 7, "path": "group", "kind": "group"},
            "last_activity_at": when.strftime("%Y-%m-%dT%H:%M:%S.000Z"),
            "web_url": f"https://gitlab.example/group/p{i:02d}",
            "default_branch": "main",
        })
    return out


def make_certificate(tls_dir):
    cert = os.path.join(tls_dir, "cert.pem")
    key = os.path.join(tls_dir, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so a client may reuse its connection

    def log_message(self, fmt, *args):
        if self.server.fake.verbose:
            sys.stderr.write("fake_gitlab: " + (fmt % args) + "\n")

    def _reply(self, status, body=b"", content_type="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _control(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.command == "GET" and self.path == "/_control/requests":
            return self._reply(200, fake.requests())
        if self.command == "POST" and self.path == "/_control/config":
            try:
                fake.configure(**json.loads(body or b"{}"))
            except (TypeError, ValueError) as e:
                return self._reply(400, {"message": str(e)})
            return self._reply(200, {"ok": True})
        if self.command == "POST" and self.path == "/_control/reset":
            fake.reset()
            return self._reply(200, {"ok": True})
        if self.command == "GET" and self.path == "/_control/merge_requests":
            return self._reply(200, fake.merge_requests())
        m = re.match(r"^/_control/merge_requests/(\d+)$", self.path)
        if self.command == "POST" and m:
            with fake._lock:
                for mr in fake._mrs:
                    if mr["iid"] == int(m.group(1)):
                        mr.update(json.loads(body or b"{}"))
            return self._reply(200, {"ok": True})
        return self._reply(404, {"message": "404 Not Found"})

    def do_POST(self):
        if self.path.startswith("/_control/"):
            return self._control()
        parts = urlsplit(self.path)
        if self.server.fake.git_root and GIT_PATH.match(parts.path):
            return self._git(parts)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        fake = self.server.fake
        fake.record({
            "method": self.command, "target": self.path, "path": parts.path,
            "query": parts.query, "proxied": False,
            "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode(errors="replace"),
        })
        m = MR_LIST.match(parts.path)
        if m and fake.git_root:
            if not self._token_ok():
                return self._reply(401, {"message": "401 Unauthorized"})
            return self._create_mr(unquote(m.group(1)), body)
        return self._reply(405, {"message": "405 Method Not Allowed"})

    def _token_ok(self):
        tokens = [v for k, v in self.headers.items() if k.lower() == "private-token"]
        return tokens == [self.server.fake.config()["token"]]

    def _git(self, parts):
        """git's smart HTTP over the repositories of git_root, to the token as a password."""
        fake = self.server.fake
        body = git_cgi.read_body(self) if self.command == "POST" else b""
        fake.record({"method": self.command, "target": self.path, "path": parts.path,
                     "query": parts.query, "proxied": False, "git": True,
                     "headers": [[k, v] for k, v in self.headers.items()]})
        auth = self.headers.get("Authorization", "")
        password = None
        if auth.startswith("Basic "):
            password = base64.b64decode(auth[6:]).decode(errors="replace").partition(":")[2]
        if password != fake.config()["token"]:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="GitLab"')
            self.send_header("Content-Type", "text/plain")
            body = b"HTTP Basic: Access denied\n"
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        m = GIT_PATH.match(parts.path)
        git_cgi.serve(self, fake.git_root, "/" + m.group(1) + m.group(2), parts.query, body,
                      user="oauth2")

    def _create_mr(self, project, body):
        fake = self.server.fake
        cfg = fake.config()
        if cfg["mr_status"]:
            return self._reply(cfg["mr_status"], {"message": f"{cfg['mr_status']} from fake"})
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return self._reply(400, {"message": "400 Bad request - body is not JSON"})
        repo = os.path.join(fake.git_root, project + ".git")
        if not os.path.isdir(repo):
            return self._reply(404, {"message": "404 Project Not Found"})
        for key in ("source_branch", "target_branch", "title"):
            if not req.get(key):
                return self._reply(400, {"message": f"400 Bad request - {key} is missing"})
        for key in ("source_branch", "target_branch"):
            ok = subprocess.run(["git", "-C", repo, "rev-parse", "--verify", "--quiet",
                                 "refs/heads/" + req[key]], capture_output=True).returncode == 0
            if not ok:
                return self._reply(422, {"message": [f"{key} does not exist"]})
        with fake._lock:
            for mr in fake._mrs:
                if (mr["project"], mr["source_branch"], mr["state"]) == (
                        project, req["source_branch"], "opened"):
                    return self._reply(409, {"message": [
                        f"Another open merge request already exists for this source branch: !{mr['iid']}"]})
            iid = 1 + sum(1 for mr in fake._mrs if mr["project"] == project)
            mr = {"id": 1000 + len(fake._mrs), "iid": iid, "project": project, "state": "opened",
                  "title": req["title"], "description": req.get("description", ""),
                  "source_branch": req["source_branch"], "target_branch": req["target_branch"],
                  "remove_source_branch": req.get("remove_source_branch"),
                  "web_url": f"{fake.url}/{project}/-/merge_requests/{iid}", "body": req}
            fake._mrs.append(mr)
        return self._reply(201, {k: v for k, v in mr.items() if k not in ("project", "body")})

    def _get_mrs(self, parts):
        fake = self.server.fake
        if not self._token_ok():
            return self._reply(401, {"message": "401 Unauthorized"})
        m = MR_ONE.match(parts.path)
        public = lambda mr: {k: v for k, v in mr.items() if k not in ("project", "body")}
        with fake._lock:
            if m:
                project, iid = unquote(m.group(1)), int(m.group(2))
                for mr in fake._mrs:
                    if mr["project"] == project and mr["iid"] == iid:
                        return self._reply(200, public(mr))
                return self._reply(404, {"message": "404 Not found"})
            project = unquote(MR_LIST.match(parts.path).group(1))
            q = parse_qs(parts.query)
            found = [public(mr) for mr in fake._mrs if mr["project"] == project
                     and mr["state"] == q.get("state", [mr["state"]])[0]
                     and mr["source_branch"] == q.get("source_branch", [mr["source_branch"]])[0]]
        return self._reply(200, found)

    def do_CONNECT(self):
        # As a proxy it records tunnel requests and refuses them: enough to see where a client
        # went and what it told the proxy.
        self.server.fake.record({
            "method": self.command,
            "target": self.path,
            "path": "",
            "query": "",
            "proxied": True,
            "headers": [[k, v] for k, v in self.headers.items()],
        })
        self.close_connection = True
        return self._reply(502, {"message": "no tunnels here"})

    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self._control()
        fake = self.server.fake
        target = self.path
        parts = urlsplit(target)
        if fake.git_root and not parts.scheme and GIT_PATH.match(parts.path):
            return self._git(parts)
        proxied = bool(parts.scheme)
        fake.record({
            "method": self.command,
            "target": target,
            "path": parts.path,
            "query": parts.query,
            "proxied": proxied,
            "headers": [[k, v] for k, v in self.headers.items()],
        })
        cfg = fake.config()
        mode = cfg["mode"]
        path = parts.path
        moved = path.startswith(MOVED_PREFIX + "/")
        if moved:
            path = path[len(MOVED_PREFIX):]

        if mode == "hang":
            fake.stopping.wait()
            self.close_connection = True
            return
        if mode == "redirect_loop":
            return self._reply(302, extra=[("Location", fake.url + target if not proxied else target)])
        if mode == "redirect" and not moved:
            rest = path + ("?" + parts.query if parts.query else "")
            return self._reply(302, {"message": "moved"}, extra=[("Location", cfg["redirect_to"] + rest)])
        if mode == "status":
            return self._reply(cfg["status"], {"message": f"{cfg['status']} from fake"})

        tokens = [v for k, v in self.headers.items() if k.lower() == "private-token"]
        if tokens != [cfg["token"]]:
            return self._reply(401, {"message": "401 Unauthorized"})

        base = path.find("/api/v4/")
        route = path[base:] if base >= 0 else path
        if route == TOKEN_SELF_PATH and fake.git_root:
            if cfg["scopes"] is None:
                return self._reply(404, {"message": "404 Not Found"})
            return self._reply(200, {"id": 9, "name": "velk", "revoked": False, "active": True,
                                     "scopes": cfg["scopes"], "user_id": 1})
        if fake.git_root and (MR_LIST.match(route) or MR_ONE.match(route)):
            return self._get_mrs(urlsplit(route + ("?" + parts.query if parts.query else "")))
        if route == USER_PATH and parts.query == "":
            if mode == "notjson":
                return self._reply(200, "<html>not json</html>", "text/html")
            if mode == "nousername":
                return self._reply(200, {"id": 1, "name": "Nobody"})
            return self._reply(200, {"id": 1, "username": cfg["username"], "name": "Test User"})
        if route == PROJECTS_PATH and parts.query == PROJECTS_QUERY:
            if mode == "notjson":
                return self._reply(200, "<html>not json</html>", "text/html")
            q = parse_qs(parts.query)
            per_page = int(q["per_page"][0])
            page = int(q.get("page", ["1"])[0])
            projects = cfg["projects"]
            total = len(projects)
            pages = max(1, (total + per_page - 1) // per_page)
            chunk = projects[(page - 1) * per_page:page * per_page]
            return self._reply(200, chunk, extra=[
                ("X-Total", str(total)), ("X-Total-Pages", str(pages)),
                ("X-Per-Page", str(per_page)), ("X-Page", str(page))])
        return self._reply(404, {"message": "404 Not Found"})


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, fake, ssl_context):
        self.fake = fake
        self.ssl_context = ssl_context
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the request's own thread, so a client that rejects the
        # certificate (or never finishes the handshake) holds up nobody else.
        if self.ssl_context is not None:
            try:
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        finally:
            if self.ssl_context is not None:
                request.close()


class FakeGitLab:
    """The fake server, running on its own threads in this process."""

    def __init__(self, token="test-token", username="tester", mode="ok", status=500,
                 projects=0, redirect_to="", tls_dir=None, host="127.0.0.1", port=0,
                 verbose=False, git_root=None, scopes=("api", "write_repository"), mr_status=0):
        self.verbose = verbose
        self.git_root = os.path.abspath(git_root) if git_root else None
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._requests = []  # guarded by _lock
        self._config = {}    # guarded by _lock
        self._mrs = []       # guarded by _lock
        self.configure(token=token, username=username, mode=mode, status=status,
                       projects=projects, redirect_to=redirect_to,
                       scopes=list(scopes) if scopes is not None else None, mr_status=mr_status)
        context = None
        self.scheme = "http"
        self.cert_file = None
        if tls_dir:
            self.cert_file, key = make_certificate(tls_dir)
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.cert_file, key)
            self.scheme = "https"
        self._server = _Server((host, port), self, context)
        self.host = host
        self.port = self._server.server_address[1]
        self.url = f"{self.scheme}://{host}:{self.port}"
        self._thread = None

    def configure(self, **changes):
        unknown = set(changes) - {"token", "username", "mode", "status", "projects", "redirect_to",
                                  "scopes", "mr_status"}
        if unknown:
            raise ValueError(f"unknown settings: {sorted(unknown)}")
        if "mode" in changes and changes["mode"] not in MODES:
            raise ValueError(f"unknown mode {changes['mode']!r}")
        if "projects" in changes:
            p = changes["projects"]
            if isinstance(p, int):
                changes["projects"] = generated_projects(p)
            elif not isinstance(p, list):
                raise ValueError("projects must be a number or a list")
        if "status" in changes:
            changes["status"] = int(changes["status"])
        with self._lock:
            self._config.update(changes)

    def config(self):
        with self._lock:
            return dict(self._config)

    def record(self, request):
        with self._lock:
            self._requests.append(request)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def reset(self):
        with self._lock:
            self._requests.clear()

    def merge_requests(self):
        with self._lock:
            return [dict(mr) for mr in self._mrs]

    def make_repo(self, path, files):
        """A bare repository path.git under git_root whose branch main holds files; gives the
        repository's directory."""
        work = os.path.join(self.git_root, ".work-" + path.replace("/", "_"))
        os.makedirs(work)
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(work, name)) or work, exist_ok=True)
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
        subprocess.run(git + ["init", "-q", work], check=True)
        subprocess.run(git + ["-C", work, "add", "-A"], check=True)
        subprocess.run(git + ["-C", work, "commit", "-q", "-m", "init"], check=True)
        bare = os.path.join(self.git_root, path + ".git")
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        subprocess.run(["git", "clone", "-q", "--bare", work, bare], check=True)
        return bare

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    ap = argparse.ArgumentParser(description="A fake GitLab server for tests.")
    ap.add_argument("--token", default="test-token")
    ap.add_argument("--username", default="tester")
    ap.add_argument("--mode", default="ok", choices=MODES)
    ap.add_argument("--status", type=int, default=500)
    ap.add_argument("--projects", type=int, default=0, help="number of generated projects")
    ap.add_argument("--projects-json", help="file with a JSON list of projects")
    ap.add_argument("--redirect-to", default="")
    ap.add_argument("--tls-dir", help="serve HTTPS with a self-signed certificate kept here")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--verbose", action="store_true")
    ap.add_argument("--git-root", help="serve the bare repositories here over git's smart HTTP")
    args = ap.parse_args()

    projects = args.projects
    if args.projects_json:
        with open(args.projects_json, encoding="utf-8") as f:
            projects = json.load(f)
    fake = FakeGitLab(token=args.token, username=args.username, mode=args.mode,
                      status=args.status, projects=projects, redirect_to=args.redirect_to,
                      tls_dir=args.tls_dir, port=args.port, verbose=args.verbose,
                      git_root=args.git_root)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    fake.start()
    print(fake.port, flush=True)
    done.wait()
    fake.stop()


if __name__ == "__main__":
    main()
