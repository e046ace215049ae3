"""Fixtures for black-box tests: the real velkd binary on a free loopback port with a
temporary database, and real HTTP and WebSocket clients speaking to it."""

import base64
import hashlib
import hmac
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
import requests
import websocket

ROOT = Path(__file__).resolve().parents[2]
TOKEN = "test-token-0123456789"


def velkd_path():
    path = os.environ.get("VELKD")
    if path:
        return path
    for build in ("build/asan", "build/dev", "build/release"):
        candidate = ROOT / build / "daemon/main/velkd"
        if candidate.exists():
            return str(candidate)
    raise RuntimeError("velkd not built; set VELKD")


def agent_path():
    """The velk-agent binary: $VELK_AGENT_BINARY, else the first build that has one."""
    path = os.environ.get("VELK_AGENT_BINARY")
    if path:
        return path
    for build in ("build/asan", "build/dev", "build/release"):
        candidate = ROOT / build / "agent/velk-agent"
        if candidate.exists():
            return str(candidate)
    raise RuntimeError("velk-agent not built; set VELK_AGENT_BINARY")


def session_token(daemon_token, sid):
    """The agent token the daemon hands to the container of session sid."""
    mac = hmac.new(daemon_token.strip().encode(), b"agent-session:" + sid.encode(),
                   hashlib.sha256).digest()
    return f"v1.{sid}." + base64.urlsafe_b64encode(mac).rstrip(b"=").decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether process pid holds a TCP socket listening on port. A port that merely accepts a
    connection may be another test's daemon that took the same free port first."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if f[3] == "0A" and int(f[1].rsplit(":", 1)[1], 16) == port:  # 0A: LISTEN
                inodes.add(f"socket:[{f[9]}]")
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            pass
    return False


def rss(pid):
    """The resident memory of a process, in bytes."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def wait_until(cond, timeout=10.0, interval=0.01, what="condition"):
    """Polls cond until it returns a truthy value; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


# First lines of the reports of AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer and
# ThreadSanitizer.
SANITIZER_REPORT = re.compile(
    r"^(?:==\d+==ERROR: (?:Address|Leak)Sanitizer|.*: runtime error: |WARNING: ThreadSanitizer: "
    r"|==\d+==WARNING: ThreadSanitizer)", re.M)


def stop_process(proc, sig, timeout):
    """Sends sig unless proc has ended and returns its exit status; kills it when it outlives
    timeout (the wait then raises)."""
    if proc.poll() is not None:
        return proc.returncode
    proc.send_signal(sig)
    try:
        return proc.wait(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def sanitizer_report(log):
    """The first sanitizer report in log (from its first line, at most 60 lines), or ""."""
    m = SANITIZER_REPORT.search(log)
    if not m:
        return ""
    return "\n".join(log[m.start():].splitlines()[:60])


class Daemon:
    def __init__(self, tmp_path, env=None, args=None, token=TOKEN, db=None, port=None):
        self.tmp = Path(tmp_path)
        self.own_port = port is None and args is None  # chosen here, so it may be chosen again
        self.db = str(db or self.tmp / "data" / "velk.db")
        self.token = token
        self.args = args
        self.extra_env = env or {}
        self.proc = None
        self.use_port(port or free_port())

    def use_port(self, port):
        self.port = port
        self.addr = f"127.0.0.1:{self.port}"
        self.log_path = self.tmp / f"velkd-{self.port}.log"
        self.base = f"http://{self.addr}"

    def command(self):
        if self.args is not None:
            return [velkd_path(), *self.args]
        return [velkd_path(), "-addr", self.addr, "-db", self.db, "-webdist", ""]

    def environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELK_", "GITLAB_", "DOCKER_"))}
        env["DOCKER_HOST"] = "unix://" + str(self.tmp / "no-docker.sock")
        if self.token is not None:
            env["VELK_TOKEN"] = self.token
        env.update(self.extra_env)
        return env

    def spawn(self):
        self.logfile = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(), env=self.environment(), cwd=self.tmp,
                                     stdout=self.logfile, stderr=self.logfile,
                                     stdin=subprocess.DEVNULL)
        return self.proc

    def start(self):
        for attempt in range(3):
            self.spawn()
            def up():
                return self.proc.poll() is not None or listens_on(self.proc.pid, self.port)
            wait_until(up, timeout=20, what="velkd to listen")
            if self.proc.poll() is None:
                return self
            # Another test's daemon may have bound the free port between its choice and ours.
            if not (self.own_port and "listen:" in self.log() and attempt < 2):
                raise AssertionError(f"velkd exited with {self.proc.returncode}: {self.log()}")
            self.logfile.close()
            self.use_port(free_port())

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Stops velkd and returns its exit status. Fails the test when velkd's log holds a
        sanitizer report, whenever it was written."""
        if self.proc is None:
            return None
        try:
            return stop_process(self.proc, sig, timeout)
        finally:
            self.logfile.close()
            self.check_sanitizers()

    def check_sanitizers(self):
        report = sanitizer_report(self.log())
        if report:
            pytest.fail(f"velkd's sanitizers reported a fault:\n{report}", pytrace=False)

    def log(self):
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, timeout=10):
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.log()), timeout=timeout, what=f"log {pattern!r}")

    # ---- clients ----
    def url(self, path):
        return self.base + path

    def headers(self, token=None):
        return {"Authorization": f"Bearer {self.token if token is None else token}"}

    def get(self, path, **kw):
        kw.setdefault("headers", self.headers())
        kw.setdefault("allow_redirects", False)
        return requests.get(self.url(path), timeout=30, **kw)

    def post(self, path, **kw):
        kw.setdefault("headers", self.headers())
        kw.setdefault("allow_redirects", False)
        return requests.post(self.url(path), timeout=30, **kw)

    def request(self, method, path, **kw):
        kw.setdefault("headers", self.headers())
        kw.setdefault("allow_redirects", False)
        return requests.request(method, self.url(path), timeout=30, **kw)

    def agent(self, query=None, header=True, timeout=10, token=None):
        """An agent WebSocket (bearer header by default, with the daemon token unless token)."""
        url = f"ws://{self.addr}/agent/ws" + (f"?{query}" if query else "")
        hdrs = [f"Authorization: Bearer {self.token if token is None else token}"] if header else []
        return Peer(websocket.create_connection(url, header=hdrs, timeout=timeout))

    def browser(self, timeout=10):
        return Peer(websocket.create_connection(
            f"ws://{self.addr}/ws?token={self.token}", timeout=timeout))

    def sql(self, query, *params):
        with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=10) as c:
            return c.execute(query, params).fetchall()


class Peer:
    """A WebSocket peer speaking JSON messages."""

    def __init__(self, ws):
        self.ws = ws

    def send(self, obj):
        self.ws.send(obj if isinstance(obj, str) else json.dumps(obj))

    def recv(self, timeout=10):
        self.ws.settimeout(timeout)
        return json.loads(self.ws.recv())

    def recv_type(self, typ, timeout=10, pred=None):
        """The next message of this type (and matching pred), skipping others."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {typ!r} message within {timeout}s")
            msg = self.recv(timeout=left)
            if msg.get("type") == typ and (pred is None or pred(msg)):
                return msg

    def hello(self, sid, **session):
        info = {"id": sid, "name": None, "cwd": "/work", "model": "m", "provider": "p",
                "agent": True, "repo": None, "startedAt": 1}
        info.update(session)
        self.send({"type": "hello", "sessionId": sid, "session": info})
        return self.recv_type("welcome")

    def event(self, sid, seq, typ="message", ts=None, **extra):
        msg = {"v": 1, "type": typ, "sessionId": sid, "seq": seq,
               "ts": ts if ts is not None else 1000 + seq}
        msg.update(extra)
        self.send(msg)
        return msg

    def send_oversized(self, size=(1 << 20) + 1):
        """Announces a text message of size bytes and sends only its first bytes: the daemon
        refuses it from the frame header alone."""
        import struct
        header = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", size) + b"abcd"
        try:
            self.ws.sock.sendall(header + b"x" * 1024)
        except OSError:
            pass

    def close_code(self, timeout=10):
        """The code of the close frame the daemon sends next (data frames skipped)."""
        self.ws.settimeout(timeout)
        while True:
            op, frame = self.ws.recv_data_frame(True)
            if op == websocket.ABNF.OPCODE_CLOSE:
                return int.from_bytes(frame.data[:2], "big")

    def closed(self, timeout=10):
        """True once the peer's side has been closed (EOF or close frame)."""
        self.ws.settimeout(timeout)
        try:
            while True:
                frame = self.ws.recv_data_frame(True)
                if frame[0] == websocket.ABNF.OPCODE_CLOSE:
                    return True
        except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            return True
        except websocket.WebSocketTimeoutException:
            return False

    def close(self):
        try:
            self.ws.close(timeout=1)
        except Exception:
            pass


@pytest.fixture
def daemon(tmp_path):
    d = Daemon(tmp_path).start()
    yield d
    d.stop()


@pytest.fixture
def make_daemon(tmp_path):
    made = []

    def make(**kw):
        d = Daemon(tmp_path, **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.stop()
