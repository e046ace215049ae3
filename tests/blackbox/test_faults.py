"""Faults against the real binary: a crash during ingest, a locked database, clients that stall
or trickle, a Docker Engine that goes away and a git server that never answers. Each checks
that velkd keeps its data and keeps serving everybody else."""

import json
import os
import re
import resource
import selectors
import socket
import sqlite3
import struct
import subprocess
import threading
import time
from types import SimpleNamespace

import pytest
import websocket

from conftest import Daemon, rss, velkd_path, wait_until
from spawn_support import FakeEngine, git, job_of, spawn_daemon, wait_job  # noqa: F401 (git)
from test_agent_program import agents, consecutive, online, prompt, stored_where  # noqa: F401
from test_ops import metric, scrape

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


# ---- a database locked by another process, a full disk, a deleted file ----

class OutsideLock:
    """An outside sqlite3 process holding BEGIN EXCLUSIVE on a database until released: every
    write of the daemon waits out its busy time-out and fails with "database is locked"."""

    def __init__(self, db):
        self.proc = subprocess.Popen(["sqlite3", str(db)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.proc.stdin.write(".timeout 20000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line.strip() == "held", f"sqlite3 did not take the lock: {line!r}"

    def release(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("ROLLBACK;\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


def test_a_locked_database_holds_events_back_until_they_are_stored(daemon):
    sid = "locked"
    agent = daemon.agent()
    agent.hello(sid)
    web = Watcher(daemon, sid)
    web.start()
    subscribed(daemon, web, sid)
    agent.event(sid, 1)
    wait_until(lambda: 1 in web.got(), what="event 1 relayed")

    lock = OutsideLock(daemon.db)
    try:
        agent.event(sid, 2)
        daemon.wait_log(rf"hub: persist event {sid}#2: database is locked; trying again",
                        timeout=60)
        # Neither relayed nor acknowledged while it is not stored.
        assert 2 not in web.got()
        assert daemon.get("/api/health").status_code == 503
    finally:
        lock.release()
    wait_until(lambda: 2 in web.got(), timeout=60, what="event 2 relayed once stored")
    daemon.wait_log(rf"hub: persist event {sid}#2: stored at try \d+")
    agent.event(sid, 3)
    wait_until(lambda: 3 in web.got(), what="event 3 relayed")
    assert stored_seqs(daemon, sid) == [1, 2, 3]
    assert web.is_alive(), "the browser's connection ended"
    r = daemon.post(f"/api/sessions/{sid}/prompt", json={"message": "still there?"})
    assert r.status_code == 200
    assert agent.recv_type("prompt")["message"] == "still there?"
    m = scrape(daemon)
    assert metric(m, "velk_store_write_failures_total") >= 1
    assert metric(m, "velk_store_write_retries_total") >= 1
    assert metric(m, "velk_store_up") == 1
    web.stop()


def runs_done(agent, n):
    """Waits until velk-agent has finished n prompts' runs."""
    wait_until(lambda: len(re.findall(r"prompt \S+: exit status 0", agent.log())) >= n,
               timeout=60, what=f"{n} runs finished")


def outputs(evs):
    """The assistant's text for each prompt, in order."""
    texts, by = [], {}
    for e in evs:
        if e["type"] == "message" and e["role"] == "user":
            by[e["promptId"]] = len(texts)
            texts.append("")
        elif e["type"] == "message" and e["role"] == "assistant":
            texts[by[e["promptId"]]] += e["text"]
    return texts


OUTPUT_BYTES = 300_000  # of each prompt's output: three messages of 128 KiB and a rest
AGENT_CMD = f'yes "$VELK_PROMPT" | head -c {OUTPUT_BYTES}'


def expected_output(text):
    return ((text + "\n") * (OUTPUT_BYTES // (len(text) + 1) + 1))[:OUTPUT_BYTES]


def every_event_stored(d, agent, prompts):
    """Every event velk-agent recorded for the prompts is stored, each once, in order."""
    evs = stored_where(d, "s1", lambda evs: [e["type"] for e in evs].count("status")
                       == 2 * len(prompts), "every run's events")
    consecutive(evs)
    assert outputs(evs) == [expected_output(p) for p in prompts]
    assert not re.search(r"may be lost", agent.log())


def test_velk_agent_loses_nothing_to_a_database_locked_elsewhere(make_daemon, agents):
    d = make_daemon().start()
    a = agents(d, cmd=AGENT_CMD)
    wait_until(lambda: online(d, "s1"), what="the agent online")
    prompts = ["first"]
    prompt(d, "s1", "first")
    runs_done(a, 1)
    lock = OutsideLock(d.db)
    try:
        for p in ("second", "third", "fourth"):
            prompts.append(p)
            prompt(d, "s1", p)
        d.wait_log(r"hub: persist event s1#\d+: database is locked; trying again", timeout=60)
        # The agent keeps what it could not deliver while the daemon stops reading it.
        runs_done(a, len(prompts))
    finally:
        lock.release()
    every_event_stored(d, a, prompts)


@pytest.fixture
def small_fs(tmp_path):
    """A 16 MiB tmpfs of the test's own (the tests run as root, here and in CI)."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", str(mnt)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.fail("cannot mount a tmpfs for the full file system (the tests must run as root "
                    f"with CAP_SYS_ADMIN): {r.stderr.strip() or r.returncode}", pytrace=False)
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


def fill(directory):
    """A file that takes every free byte of directory's file system."""
    path = directory / "filler"
    with open(path, "wb") as f:
        chunk = b"\0" * (1 << 20)
        try:
            while True:
                f.write(chunk)
                f.flush()
        except OSError:
            pass
    for size in (65536, 4096, 512, 1):  # the last pieces
        try:
            with open(path, "ab") as f:
                while True:
                    f.write(b"\0" * size)
                    f.flush()
        except OSError:
            pass
    return path


def test_velk_agent_loses_nothing_to_a_full_file_system(make_daemon, agents, small_fs):
    d = make_daemon(db=small_fs / "velk.db").start()
    a = agents(d, cmd=AGENT_CMD)
    wait_until(lambda: online(d, "s1"), what="the agent online")
    prompts = ["first"]
    prompt(d, "s1", "first")
    runs_done(a, 1)
    filler = fill(small_fs)
    try:
        for p in ("second", "third"):
            prompts.append(p)
            prompt(d, "s1", p)
        d.wait_log(r"hub: persist event s1#\d+: database or disk is full; trying again",
                   timeout=60)
        runs_done(a, len(prompts))
        r = d.get("/api/health")
        assert r.status_code == 503 and "full" in r.json()["store"]["error"], r.text
        assert metric(scrape(d), "velk_store_up") == 0
    finally:
        filler.unlink()
    every_event_stored(d, a, prompts)
    wait_until(lambda: d.get("/api/health").status_code == 200, timeout=30, what="healthy again")


def test_a_deleted_database_file_fails_health_and_metrics(daemon):
    agent = daemon.agent()
    agent.hello("s1")
    agent.event("s1", 1)
    wait_until(lambda: stored_seqs(daemon, "s1") == [1], what="event 1 stored")
    assert daemon.get("/api/health").status_code == 200
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(daemon.db + suffix):
            os.unlink(daemon.db + suffix)
    r = daemon.get("/api/health")
    assert r.status_code == 503, r.text
    assert f"the database file {daemon.db} has been deleted or replaced since it was opened" in \
        r.json()["store"]["error"]
    assert metric(scrape(daemon), "velk_store_up") == 0


def test_a_session_list_the_store_cannot_read_is_an_error_and_browsers_keep_theirs(daemon):
    agent = daemon.agent()
    agent.hello("s1")
    web = daemon.browser()
    web.recv_type("session_list", pred=lambda m: [s["id"] for s in m["sessions"]] == ["s1"])
    # A record whose description is not JSON makes every listing fail.
    with sqlite3.connect(daemon.db) as c:
        c.execute("INSERT INTO sessions(id, info) VALUES('bad', 'not json')")
    r = daemon.get("/api/sessions")
    assert r.status_code == 500
    assert r.json()["error"].startswith("list sessions: decode session info bad: ")
    m = scrape(daemon)
    assert metric(m, "velk_session_list_failures_total") >= 1
    assert ("velk_sessions_known", frozenset()) not in m, "an unknown count shown as a number"
    # A change while the store cannot list: browsers are sent no empty list.
    agent.send({"type": "session_info", "sessionId": "s1",
                "session": {"id": "s1", "name": "renamed"}})
    daemon.wait_log(r"hub: list sessions: decode session info bad: .*; browsers keep the last list")
    late = daemon.browser()
    assert [s["id"] for s in late.recv_type("session_list")["sessions"]] == ["s1"], \
        "a newcomer gets the last good list"
    with pytest.raises(websocket.WebSocketTimeoutException):
        web.recv_type("session_list", timeout=1)
    with sqlite3.connect(daemon.db) as c:
        c.execute("DELETE FROM sessions WHERE id='bad'")
    got = web.recv_type("session_list", timeout=20)
    assert [(s["id"], s["name"]) for s in got["sessions"]] == [("s1", "renamed")]
    daemon.wait_log(r"hub: list sessions: the store answers again")


# ---- memory that outside input fills ----

def client_frame(payload, opcode=0x1):
    """A client's WebSocket frame with a zero mask key, so that the payload goes as it is (a
    large message costs no masking)."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    return head + b"\0\0\0\0" + payload


def raw_websocket(d, path, rcvbuf=None):
    """A WebSocket on a plain socket, past its handshake: to write large messages fast, or to
    read nothing at all."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", d.port))
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
               f"Authorization: Bearer {d.token}\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
               ).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b" 101 " in head, head
    return s


def read_frame(sock, pace=0.0):
    """The next frame the daemon sends on a raw WebSocket (unmasked): its opcode and payload.
    Read by hand: websocket-client refuses close code 1013, which browsers take. pace: seconds
    of rest after each piece of 16 KiB, for a reader that is slow."""
    def exactly(n):
        data = bytearray()
        while len(data) < n:
            chunk = sock.recv(min(n - len(data), 16384))
            if not chunk:
                raise ConnectionError("closed without a close frame")
            data += chunk
            if pace:
                time.sleep(pace)
        return bytes(data)
    b0, b1 = exactly(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exactly(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exactly(8))[0]
    return b0 & 0x0F, exactly(n)


def big_event(sid, seq, typ="message", size=(1 << 20) - 4096):
    msg = json.dumps({"v": 1, "type": typ, "sessionId": sid, "seq": seq, "ts": seq,
                      "pad": ""})
    return client_frame(msg.replace('"pad": ""', '"pad": "' + "x" * (size - len(msg)) + '"')
                        .encode())


def hello_frame(sid):
    return client_frame(json.dumps({"type": "hello", "sessionId": sid,
                                    "session": info(sid)}).encode())


def memory_scale():
    """How much more resident memory the daemon's build takes for what it holds: ThreadSanitizer
    keeps shadow memory beside every byte touched, several times its size."""
    return 5 if "TSAN_OPTIONS" in os.environ or "/tsan/" in velkd_path() else 1


def quiet_asan():
    """ASan keeps freed memory in quarantine; a small one lets resident memory show what the
    daemon itself holds."""
    return {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"}


def test_a_browser_that_falls_behind_is_closed_too_slow_within_its_bound(make_daemon):
    # The agent streams 1 MiB updates (relayed, never stored, so that the store does not set
    # the pace) to browsers that cannot keep up.
    d = make_daemon(env=quiet_asan()).start()
    sid = "big"
    agent = raw_websocket(d, "/agent/ws")
    agent.sendall(hello_frame(sid))
    wait_until(lambda: any(s["online"] for s in d.get("/api/sessions").json()),
               what="the agent online")

    def probe_until(seen):
        def probed():
            agent.sendall(client_frame(json.dumps({"type": "message_update", "sessionId": sid,
                                                   "seq": 0}).encode()))
            return seen()
        wait_until(probed, timeout=30, interval=0.05, what="the subscription")

    def until_closed(lines):
        """Big updates until the daemon has closed lines browsers as too slow; the daemon's peak
        resident memory meanwhile."""
        peak = 0
        for seq in range(1, 401):
            if len(re.findall(r"hub: browser \S+ too slow: ", d.log())) >= lines:
                return peak
            agent.sendall(big_event(sid, seq, typ="message_update"))
            peak = max(peak, rss(d.proc.pid))
        raise AssertionError("400 updates of 1 MiB and no browser closed as too slow")

    # One that reads nothing after its subscription: its queue stops at 16 MiB, then it goes.
    stalled = raw_websocket(d, f"/ws?token={d.token}", rcvbuf=4096)
    stalled.sendall(client_frame(json.dumps({"type": "subscribe", "sessionId": sid}).encode()))
    got = bytearray()
    def stalled_sees_events():
        stalled.settimeout(0.05)
        try:
            got.extend(stalled.recv(65536))
        except socket.timeout:
            pass
        return b'"type":"events"' in got
    probe_until(stalled_sees_events)
    base = rss(d.proc.pid)
    peak = until_closed(1)
    print(f"\nvelkd RSS MiB: before {base / MiB:.0f}, peak with a stalled browser "
          f"{peak / MiB:.0f}")
    # The queue's bound, a message in flight and the updates on their way: not all that was sent.
    assert peak - base < 48 * MiB * memory_scale()
    assert metric(scrape(d), "velk_browsers_dropped_total") == 1

    # One that reads, but slower than the agent sends: told why it is closed.
    slow = raw_websocket(d, f"/ws?token={d.token}", rcvbuf=65536)
    slow.sendall(client_frame(json.dumps({"type": "subscribe", "sessionId": sid}).encode()))
    slow.settimeout(60)
    def slow_sees_events():
        slow.settimeout(0.05)
        try:
            return b'"type":"events"' in read_frame(slow)[1]
        except socket.timeout:
            return False
    probe_until(slow_sees_events)
    slow.settimeout(60)
    closed = []

    def read_slowly():
        try:
            while True:
                # About 1.5 MB/s: far less than the agent sends.
                op, data = read_frame(slow, pace=0.01)
                if op == 0x8:
                    closed.append((int.from_bytes(data[:2], "big"), data[2:].decode()))
                    return
        except Exception as e:
            closed.append(("no close frame", repr(e)))

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    until_closed(2)
    # What was on its way before the close frame takes the slow reader a while.
    reader.join(timeout=60)
    assert closed == [(1013, "too slow")]
    stalled.close()
    agent.close()
    # Everybody else is served still.
    other = d.agent()
    other.hello("other")
    web = d.browser()
    web.recv_type("session_list", pred=lambda m: any(s["id"] == "other" for s in m["sessions"]))


def test_the_read_ahead_budget_holds_across_many_agents(make_daemon):
    budget = 8 << 20
    d = make_daemon(env={**quiet_asan(), "VELK_AGENT_READ_BUDGET": str(budget)}).start()
    n, each = 48, 3
    socks = []
    for i in range(n):
        s = raw_websocket(d, "/agent/ws")
        s.sendall(hello_frame(f"ra-{i}"))
        socks.append(s)
    wait_until(lambda: sum(s["online"] for s in d.get("/api/sessions").json()) == n,
               timeout=60, what="every agent online")
    base = rss(d.proc.pid)
    lock = OutsideLock(d.db)
    senders = []
    try:
        # Every agent sends 3 MiB while nothing can be stored: the daemon stops reading them
        # once the budget is spent, and their messages wait in the kernel's buffers.
        for i, s in enumerate(socks):
            frames = b"".join(big_event(f"ra-{i}", seq) for seq in range(1, each + 1))
            t = threading.Thread(target=s.sendall, args=(frames,), daemon=True)
            t.start()
            senders.append(t)
        wait_until(lambda: metric(scrape(d), "velk_agent_read_bytes") >= budget - (1 << 20),
                   timeout=60, what="the budget spent")
        peak = max(rss(d.proc.pid) for _ in range(20))
        used = metric(scrape(d), "velk_agent_read_bytes")
        print(f"\nvelkd RSS MiB: before {base / MiB:.0f}, with {n} agents held back "
              f"{peak / MiB:.0f}; budget in use {used / MiB:.1f} of {budget / MiB:.0f} MiB")
        assert used <= budget
        assert peak - base < 40 * MiB * memory_scale(), "more held than the budget"
    finally:
        lock.release()
    for t in senders:
        t.join(timeout=120)
    wait_until(lambda: d.sql("SELECT count(*) FROM events")[0][0] == n * each, timeout=120,
               what="every event stored")
    for s in socks:
        s.close()


# ---- clients that stall or trickle ----

def test_an_agent_stalling_inside_a_message_is_closed_and_lets_the_others_be_read(make_daemon):
    # A budget of one message: an agent that begins one and stalls holds all of it, and every
    # other agent waits, until the message's 30 s are up.
    d = make_daemon(env={"VELK_AGENT_READ_BUDGET": str(1 << 20)}).start()
    staller = raw_websocket(d, "/agent/ws")
    staller.sendall(hello_frame("staller"))
    other = d.agent()
    other.hello("other")
    staller.sendall(big_event("staller", 1)[:2000])
    wait_until(lambda: metric(scrape(d), "velk_agent_read_bytes") == 1 << 20,
               what="the budget taken by the stalled message")
    other.event("other", 1)
    d.wait_log(r"hub: agent disconnected: session staller from \S+: read: a message took "
               r"longer than 30000 ms to arrive", timeout=90)
    wait_until(lambda: stored_seqs(d, "other") == [1], timeout=30, what="the other's event")
    staller.close()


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
