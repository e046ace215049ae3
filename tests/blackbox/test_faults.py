"""Faults against the real binary: a crash during ingest, a locked database, clients that stall
or trickle, a Docker Engine that goes away and a git server that never answers. Each checks
that velkd keeps its data and keeps serving everybody else."""

import json
import os
import resource
import selectors
import socket
import sqlite3
import threading
import time
from types import SimpleNamespace

import pytest
import websocket

from conftest import Daemon, rss, wait_until
from spawn_support import FakeEngine, git, job_of, spawn_daemon, wait_job  # noqa: F401 (git)

MiB = 1 << 20


def info(sid):
    return {"id": sid, "name": None, "cwd": "/w", "model": "m", "provider": "p", "agent": True,
            "repo": None, "startedAt": 1}


def stored_seqs(d, sid, after=0, until=None):
    """The seqs stored for the session after `after` (up to `until`), read through the events
    endpoint page by page."""
    seqs, limit = [], 1000
    while True:
        page = d.get(f"/api/sessions/{sid}/events", params={"after": after, "limit": limit}).json()
        seqs += [e["seq"] for e in page]
        if len(page) < limit or (until is not None and page[-1]["seq"] >= until):
            return [s for s in seqs if until is None or s <= until]
        after = page[-1]["seq"]


class Watcher(threading.Thread):
    """A browser subscribed to one session that records the seq of every event it receives."""

    def __init__(self, d, sid):
        super().__init__(daemon=True)
        self.peer = d.browser()
        self.peer.recv_type("session_list")
        self.peer.send({"type": "subscribe", "sessionId": sid})
        self.seqs = set()
        self.lists = 0  # session lists received
        self.lock = threading.Lock()
        self.stopped = False

    def run(self):
        while not self.stopped:
            try:
                msg = self.peer.recv(timeout=1)
            except websocket.WebSocketTimeoutException:
                continue
            except Exception:
                return
            with self.lock:
                if msg.get("type") == "events":
                    self.seqs.update(e["seq"] for e in msg["events"])
                elif msg.get("type") == "session_list":
                    self.lists += 1

    def session_lists(self):
        with self.lock:
            return self.lists

    def got(self):
        with self.lock:
            return set(self.seqs)

    def stop(self):
        self.stopped = True
        self.join(timeout=10)
        self.peer.close()


def subscribed(d, watcher, sid):
    """Waits until the watcher's subscription is in place: a probe event reaches it."""
    probe = d.agent()
    seq = 0
    def reached():
        nonlocal seq
        seq -= 1
        probe.event(sid, seq, typ="message_update")
        return any(s < 0 for s in watcher.got())
    wait_until(reached, timeout=30, interval=0.05, what="subscription")
    probe.close()


# ---- a crash during ingest ----

def test_kill_during_ingest_loses_nothing_a_browser_saw(tmp_path):
    d = Daemon(tmp_path).start()
    sids = [f"ingest-{i}" for i in range(4)]
    watchers = [Watcher(d, sid) for sid in sids]
    for w in watchers:
        w.start()
    for sid, w in zip(sids, watchers):
        subscribed(d, w, sid)

    stop = threading.Event()
    sent = {}

    def agent(sid):
        peer = d.agent()
        peer.hello(sid)
        seq = 0
        try:
            while not stop.is_set():
                seq += 1
                peer.event(sid, seq, text="x" * 200)
                sent[sid] = seq
        except Exception:
            pass  # the daemon died under us

    agents = [threading.Thread(target=agent, args=(sid,), daemon=True) for sid in sids]
    for a in agents:
        a.start()
    # Heavy ingest is under way once every browser has seen a good number of events.
    wait_until(lambda: all(len(w.got()) >= 300 for w in watchers), timeout=120, interval=0.05,
               what="events relayed to every browser")
    d.proc.kill()
    d.proc.wait()
    stop.set()
    for a in agents:
        a.join(timeout=30)
    seen = {sid: w.got() for sid, w in zip(sids, watchers)}
    for w in watchers:
        w.stop()
    d.stop()

    with sqlite3.connect(d.db) as c:
        assert c.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    again = Daemon(tmp_path, db=d.db).start()
    try:
        for sid in sids:
            stored = set(stored_seqs(again, sid))
            missing = {s for s in seen[sid] if s > 0} - stored
            assert not missing, f"{sid}: {len(missing)} relayed events not stored"
            assert seen[sid] and stored
        print(f"\nkill during ingest: relayed before the kill "
              f"{sum(len(s) for s in seen.values())}, sent {sum(sent.values())}")
    finally:
        again.stop()


# ---- a database locked by another process ----

def test_locked_database_is_logged_and_storing_resumes(daemon):
    sid = "locked"
    agent = daemon.agent()
    agent.hello(sid)
    web = Watcher(daemon, sid)
    web.start()
    subscribed(daemon, web, sid)
    agent.event(sid, 1)
    wait_until(lambda: 1 in web.got(), what="event 1 relayed")

    holder = sqlite3.connect(daemon.db, timeout=0, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")  # the write lock, held past the daemon's busy time-out
    try:
        agent.event(sid, 2)
        daemon.wait_log(rf"hub: persist event {sid}#2: ", timeout=60)
        # The event is relayed all the same, and both connections stay.
        wait_until(lambda: 2 in web.got(), what="event 2 relayed")
    finally:
        holder.execute("ROLLBACK")
        holder.close()

    agent.event(sid, 3)
    wait_until(lambda: 3 in web.got(), what="event 3 relayed")
    assert stored_seqs(daemon, sid) == [1, 3]
    assert web.is_alive(), "the browser's connection ended"
    r = daemon.post(f"/api/sessions/{sid}/prompt", json={"message": "still there?"})
    assert r.status_code == 200
    assert agent.recv_type("prompt")["message"] == "still there?"
    assert "hub: touch session" in daemon.log()
    web.stop()


# ---- clients that stall or trickle ----

@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 8192)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def tiny_window():
    return [(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)]


def stalled_agent(d, round_):
    """An agent that says hello and then never reads, while prompts pile up for it: its writes
    time out and it is dropped, after which prompts to it are answered 409."""
    sid = f"stalled-{round_}"
    peer = websocket.create_connection(f"ws://{d.addr}/agent/ws?token={d.token}",
                                       sockopt=tiny_window(), timeout=10)
    peer.send(json.dumps({"type": "hello", "sessionId": sid, "session": info(sid)}))
    offline = threading.Event()

    def prompts():
        while not offline.is_set():
            r = d.post(f"/api/sessions/{sid}/prompt", json={"message": "p" * 65536})
            if r.status_code == 409:
                offline.set()

    wait_until(lambda: any(s["id"] == sid and s["online"] for s in d.get("/api/sessions").json()),
               what="stalled agent online")
    threads = [threading.Thread(target=prompts, daemon=True) for _ in range(4)]
    for t in threads:
        t.start()
    def finish():
        wait_until(offline.is_set, timeout=60, what="prompts refused")
        for t in threads:
            t.join(timeout=30)
        # Its writes time out: the daemon drops it and takes the session offline.
        wait_until(lambda: not any(s["id"] == sid and s["online"]
                                   for s in d.get("/api/sessions").json()),
                   timeout=60, what="stalled agent dropped")
        peer.sock.close()
    return finish


def stalled_browser(d, round_, sid, watcher):
    """A browser that subscribes to the busy session and never reads: it is cut off, and the
    other browsers are sent a fresh session list when it is removed."""
    peer = websocket.create_connection(f"ws://{d.addr}/ws?token={d.token}",
                                       sockopt=tiny_window(), timeout=10)
    peer.send(json.dumps({"type": "subscribe", "sessionId": sid}))
    lists = watcher.session_lists()
    def finish():
        wait_until(lambda: watcher.session_lists() > lists, timeout=60,
                   what="stalled browser removed")
        assert peer_closed(peer), "the stalled browser's connection is still open"
    return finish


def half_handshakes(d, round_, count=1000):
    """count connections that each send half of a WebSocket handshake and wait: the daemon's
    header time-out closes every one."""
    sel = selectors.DefaultSelector()
    partial = (b"GET /agent/ws HTTP/1.1\r\nHost: velk\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n")
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        s.sendall(partial)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    def finish():
        close_all(sel, timeout=60, what="half handshakes closed by the daemon")
    return finish


def slow_headers(d, round_, count=20):
    """count requests whose header bytes arrive one a second: cut off by the header time-out."""
    sel = selectors.DefaultSelector()
    request = b"GET /api/sessions HTTP/1.1\r\nHost: velk\r\nX-Padding: " + b"a" * 200
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    state = {"at": 0}

    def trickle():
        if state["at"] < len(request):
            for s in socks:
                try:
                    s.send(request[state["at"]:state["at"] + 1])
                except OSError:
                    pass
            state["at"] += 1

    def finish():
        close_all(sel, timeout=60, what="slow requests closed by the daemon", tick=trickle)
    finish.tick = trickle
    return finish


def close_all(sel, timeout, what, tick=None):
    """Waits until the daemon has closed every socket registered with sel; tick runs about once
    a second meanwhile (the pace of a trickling client)."""
    deadline = time.monotonic() + timeout
    while sel.get_map():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        if tick:
            tick()
        for key, _ in sel.select(timeout=1):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()


HOSTILE = {
    "stalled_agent": lambda d, r, sid, w: stalled_agent(d, r),
    "stalled_browser": stalled_browser,
    "half_handshakes": lambda d, r, sid, w: half_handshakes(d, r),
    "slow_headers": lambda d, r, sid, w: slow_headers(d, r),
}


@pytest.mark.parametrize("kind", list(HOSTILE))
def test_hostile_clients_neither_slow_others_nor_hold_memory(make_daemon, many_files, kind):
    # ASan keeps freed memory in quarantine; keep it small so that resident memory shows what
    # the daemon itself holds.
    asan = os.environ.get("ASAN_OPTIONS", "")
    d = make_daemon(env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=8"}).start()
    sid = "healthy"
    agent = d.agent()
    agent.hello(sid)
    watcher = Watcher(d, sid)
    watcher.start()
    subscribed(d, watcher, sid)

    seq = 0
    samples, rates = [], []
    for round_ in range(4):
        finish = HOSTILE[kind](d, round_, sid, watcher) if round_ > 0 else None
        first = seq + 1
        began = time.monotonic()
        # A healthy burst: larger events, so that a browser that never reads fills its window.
        for _ in range(300):
            seq += 1
            agent.event(sid, seq, text="h" * 16384)
            if finish is not None and hasattr(finish, "tick") and seq % 100 == 0:
                finish.tick()
        want = set(range(first, seq + 1))
        wait_until(lambda: want <= watcher.got(), timeout=120, interval=0.02,
                   what=f"round {round_}: healthy events relayed")
        rates.append(300 / (time.monotonic() - began))
        if finish is not None:
            finish()
        assert want <= set(stored_seqs(d, sid, first - 1, seq)), \
            f"round {round_}: healthy events not stored"
        samples.append(rss(d.proc.pid))

    watcher.stop()
    print(f"\n{kind}: healthy events/s per round {[round(r) for r in rates]}, "
          f"velkd RSS MiB {[round(s / MiB, 1) for s in samples]}")
    # Memory levels off: the later hostile rounds add next to nothing to the first one.
    assert samples[3] - samples[1] < 32 * MiB, samples


def peer_closed(ws, timeout=60):
    """True once the daemon has closed the connection of a peer that never read (what it had
    sent is drained first)."""
    ws.sock.settimeout(timeout)
    try:
        while True:
            if not ws.sock.recv(1 << 20):
                return True
    except (ConnectionError, OSError):
        return True
    except socket.timeout:
        return False


# ---- the Docker Engine and git ----

def restart_engine(tmp_path, old):
    os.unlink(old.sock)
    return FakeEngine(tmp_path)


def test_engine_going_away_mid_spawn_fails_the_job_and_removal_still_works(tmp_path, git):
    git.make_repo("team/other", {"README.md": "other\n"})
    engine = FakeEngine(tmp_path)
    d = spawn_daemon(tmp_path, engine, git)
    try:
        first = d.post("/api/spawn", json={"repo": "team/app", "branch": ""}).json()["sessionId"]
        assert wait_job(d, first, {"running", "error"})["state"] == "running"

        def builds():
            return sum(r["method"] == "POST" and r["path"].split("?")[0].endswith("/build")
                       for r in engine.requests())
        engine.script([{"method": "POST", "path": "/build", "hang": True}])
        before = builds()
        second = d.post("/api/spawn", json={"repo": "team/other", "branch": ""}).json()["sessionId"]
        wait_until(lambda: builds() > before, timeout=60, what="build under way")
        assert job_of(d, second)["state"] == "building"
        engine.proc.kill()  # the Engine goes away with the build in flight
        engine.proc.wait()

        job = wait_job(d, second, {"error"}, timeout=60)
        assert job["message"].startswith("docker build: "), job
        assert job["containerId"] == ""
        # The daemon serves on: lists, new spawns (refused), removals (failing).
        assert d.get("/api/sessions").status_code == 200
        r = d.post("/api/spawn", json={"repo": "team/app", "branch": ""})
        assert r.status_code == 500 and r.json()["error"].startswith("docker unavailable: ")
        r = d.request("DELETE", f"/api/sessions/{first}/container")
        assert r.status_code == 500 and r.json()["error"].startswith("docker stop: ")

        engine = restart_engine(tmp_path, engine)
        engine.script([{"method": "POST", "path": "/containers/[^/]+/stop", "status": 204},
                       {"method": "DELETE", "path": "/containers/[^/]+", "status": 204}])
        r = d.request("DELETE", f"/api/sessions/{first}/container")
        assert (r.status_code, r.json()) == (200, {"ok": True})
        assert job_of(d, first)["message"] == "container removed"
    finally:
        d.stop()
        if engine.proc.poll() is None:
            engine.stop()


class SilentServer:
    """A TCP server that accepts connections and never answers them."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.conns.append(c)

    def stop(self):
        self.listener.close()
        for c in self.conns:
            c.close()


def test_git_hanging_holds_its_job_and_nothing_else(tmp_path):
    silent = SilentServer()
    engine = FakeEngine(tmp_path)
    # A session spawned in an earlier run: its container record is all there is of it.
    db = tmp_path / "data" / "velk.db"
    db.parent.mkdir()
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE containers(\n  sessionId TEXT PRIMARY KEY, containerId TEXT "
                  "NOT NULL, repo TEXT NOT NULL)")
        c.execute("INSERT INTO containers VALUES('earlier', 'c0ffee', 'team/old')")
    git = SimpleNamespace(url=f"http://127.0.0.1:{silent.port}")
    d = spawn_daemon(tmp_path, engine, git, db=db)
    try:
        jobs = [d.post("/api/spawn", json={"repo": "team/app", "branch": ""}).json()["sessionId"]
                for _ in range(2)]
        wait_until(lambda: silent.conns, timeout=60, what="git to connect")

        # Everything else goes on: agents, browsers, removal of another session's container.
        agent = d.agent()
        agent.hello("beside")
        web = Watcher(d, "beside")
        web.start()
        subscribed(d, web, "beside")
        agent.event("beside", 1)
        wait_until(lambda: 1 in web.got(), what="event relayed")
        assert d.get("/api/sessions/beside/events").json()[0]["seq"] == 1
        web.stop()
        engine.script([{"method": "POST", "path": "/containers/[^/]+/stop", "status": 204},
                       {"method": "DELETE", "path": "/containers/[^/]+", "status": 204}])
        r = d.request("DELETE", "/api/sessions/earlier/container")
        assert (r.status_code, r.json()) == (200, {"ok": True})
        assert d.sql("SELECT count(*) FROM containers") == [(0,)]
        # Git has no time limit: both jobs are still cloning (the second waits for the first's
        # repository lock).
        assert [job_of(d, sid)["state"] for sid in jobs] == ["cloning", "cloning"]
    finally:
        d.stop()
        silent.stop()
        engine.stop()


# ---- the sanitizer check of the fixtures ----

def test_a_sanitizer_report_in_the_log_fails_the_test(tmp_path):
    d = Daemon(tmp_path).start()
    with open(d.log_path, "a") as log:
        log.write("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x1\n")
    with pytest.raises(pytest.fail.Exception, match="AddressSanitizer: heap-use-after-free"):
        d.stop()
