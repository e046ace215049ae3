"""What an operator sees: the health endpoint and velkd -healthcheck, the metrics page read as
Prometheus text, the log lines of spawns and agents, errors that name their cause, and the
idle stop; against the real binary, with the fake Engine where an Engine is needed."""

import json
import math
import os
import re
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import TOKEN, Daemon, velkd_path, wait_until
from spawn_support import FakeEngine, engine, git, spawn_daemon, wait_job  # noqa: F401 (fixtures)

NOBODY = 65534


# ---- a strict reader of the Prometheus text format (version 0.0.4) ----

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
SAMPLE = re.compile(rf"^({NAME})(?:\{{(.*)\}})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def parse_prometheus(text):
    """{(name, frozenset of labels): value}; fails on anything the format does not allow, on a
    sample of a family without its TYPE, and on histograms whose buckets do not add up."""
    assert text.endswith("\n")
    types, samples = {}, {}
    for line in text.splitlines():
        assert line, "blank line"
        if line.startswith("# HELP "):
            assert re.match(rf"^# HELP {NAME} \S", line), line
            continue
        if line.startswith("# TYPE "):
            m = re.match(rf"^# TYPE ({NAME}) (counter|gauge|histogram|summary|untyped)$", line)
            assert m, line
            assert m.group(1) not in types, f"second TYPE for {m.group(1)}"
            types[m.group(1)] = m.group(2)
            continue
        assert not line.startswith("#"), line
        m = SAMPLE.match(line)
        assert m, f"not a sample: {line!r}"
        name, labeltext, value = m.groups()
        labels = {}
        if labeltext:
            rest = labeltext
            while rest:
                lm = LABEL.match(rest)
                assert lm, f"bad labels in {line!r}"
                labels[lm.group(1)] = lm.group(2)
                rest = rest[lm.end():]
        v = float(value)  # "+Inf" and "NaN" parse too
        family = re.sub(r"_(bucket|sum|count)$", "", name)
        typ = types.get(name) or types.get(family)
        assert typ, f"sample {name} before its TYPE"
        if typ == "counter":
            assert v >= 0 and not math.isnan(v), line
        key = (name, frozenset(labels.items()))
        assert key not in samples, f"duplicate sample {line!r}"
        samples[key] = v
    for family, typ in types.items():
        if typ != "histogram":
            continue
        series = {}
        for (name, labels), v in samples.items():
            if name == family + "_bucket":
                d = dict(labels)
                le = d.pop("le")
                series.setdefault(frozenset(d.items()), []).append((float(le), v))
        assert series, f"histogram {family} without buckets"
        for rest, buckets in series.items():
            buckets.sort()
            assert buckets[-1][0] == math.inf, family
            counts = [c for _, c in buckets]
            assert counts == sorted(counts), f"{family} buckets not cumulative"
            assert samples[(family + "_count", rest)] == counts[-1], family
            assert (family + "_sum", rest) in samples
    return types, samples


def metric(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0)


def scrape(d):
    r = d.get("/api/metrics")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    return parse_prometheus(r.text)[1]


# ---- health ----

def test_health_reports_the_store_and_the_engine(daemon):
    r = daemon.get("/api/health")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["ok"] is True and body["store"] == {"ok": True}
    # The daemon fixture's Engine socket does not exist: reported, not failing the check.
    assert body["engine"]["ok"] is False
    assert body["engine"]["error"].startswith("Cannot connect to the Docker daemon at unix://")
    assert daemon.get("/api/health", headers={}).status_code == 401


def test_health_fails_while_the_store_does_not_answer(daemon):
    agent = daemon.agent()
    agent.hello("s1")
    # Another process holds the write lock: the store's thread waits on it (up to SQLite's busy
    # time-out, 5 s) with the agent's event, and the health check's query waits behind it.
    lock = sqlite3.connect(daemon.db, timeout=10, isolation_level=None)
    lock.execute("BEGIN IMMEDIATE")
    try:
        agent.event("s1", 1)

        def unhealthy():
            r = daemon.get("/api/health")
            return r.status_code == 503 and [r.json()]  # a 503 Response itself is falsy
        (body,) = wait_until(unhealthy, timeout=20, interval=0.05, what="503 from /api/health")
        assert body["ok"] is False and body["store"]["ok"] is False
        assert body["error"].startswith("store: no answer within ")
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    wait_until(lambda: daemon.get("/api/health").status_code == 200, timeout=20,
               what="healthy again")
    agent.close()


@pytest.mark.parametrize("token,listening,status", [
    (TOKEN, True, 0), ("wrong-token", True, 1), (TOKEN, False, 1)])
def test_healthcheck_command(daemon, tmp_path, token, listening, status):
    addr = daemon.addr if listening else "127.0.0.1:1"
    r = subprocess.run([velkd_path(), "-healthcheck", "-addr", addr],
                       env={**os.environ, "VELK_TOKEN": token}, capture_output=True, text=True,
                       timeout=60, stdin=subprocess.DEVNULL)
    assert r.returncode == status, r.stdout + r.stderr
    if status == 0:
        assert r.stdout.startswith('healthcheck: 200 {"ok":true'), r.stdout


# ---- metrics ----

def test_metrics_follow_agents_browsers_and_events(daemon):
    before = scrape(daemon)
    assert metric(before, "velk_agents_connected") == 0
    assert metric(before, "velk_sessions_known") == 0
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": "s1"})
    agent = daemon.agent()
    agent.hello("s1")
    for seq in (1, 2, 3):
        agent.event("s1", seq)
    agent.event("s1", 4, typ="message_update")
    got = set()
    while got != {1, 2, 3, 4}:
        got |= {e["seq"] for e in web.recv_type("events")["events"]}

    m = scrape(daemon)
    assert metric(m, "velk_agents_connected") == 1
    assert metric(m, "velk_browsers_connected") == 1
    assert (metric(m, "velk_sessions_known"), metric(m, "velk_sessions_online")) == (1, 1)
    assert metric(m, "velk_events_stored_total") == 3
    assert metric(m, "velk_events_relayed_total") == 3
    assert metric(m, "velk_message_updates_relayed_total") == 1
    assert metric(m, "velk_store_transaction_seconds_count") >= 1
    assert metric(m, "velk_store_group_size_count") >= 1
    assert metric(m, "velk_browsers_dropped_total") == 0
    assert metric(m, "process_resident_memory_bytes") > 1 << 20
    assert metric(m, "process_open_fds") > 3
    assert metric(m, "velk_spawn_jobs", state="running") == 0
    # The scrapes before this one were answered under their route.
    assert metric(m, "velk_http_requests_total", route="GET /api/metrics", code="2xx") >= 1
    assert metric(m, "velk_http_requests_total", route="GET /agent/ws", code="1xx") == 1
    assert metric(m, "velk_http_requests_total", route="GET /ws", code="1xx") == 1

    assert daemon.get("/api/sessions", headers={}).status_code == 401
    assert daemon.get("/api/nothing-here").status_code == 404
    agent.close()
    web.close()

    def settled():
        m = scrape(daemon)
        return (metric(m, "velk_agents_connected") == 0 and
                metric(m, "velk_browsers_connected") == 0 and m)
    m = wait_until(settled, timeout=20, what="agent and browser gone in the metrics")
    assert (metric(m, "velk_sessions_known"), metric(m, "velk_sessions_online")) == (1, 0)
    assert metric(m, "velk_http_requests_total", route="/api/", code="4xx") == 2


# ---- spawns on the fake Engine ----

def test_spawn_log_lines_and_metrics(tmp_path, engine, git):
    d = spawn_daemon(tmp_path, engine, git)
    try:
        ok = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        assert wait_job(d, ok, {"running", "error"})["state"] == "running"
        engine.script([{"method": "POST", "path": "/containers/[^/]+/start", "status": 500,
                        "body": {"message": "no start for you"}}])
        bad = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        assert wait_job(d, bad, {"error"})["state"] == "error"
        log = d.wait_log(rf"spawn: session {bad} \(team/app\): error in create: ").string
        for state in ("cloning", "building", "creating", "running"):
            assert f"spawn: session {ok} (team/app): {state}\n" in log, state
        assert re.search(r"spawn: building worker image velk-worker:latest from \S+", log)
        assert re.search(r"spawn: worker image velk-worker:latest built in \d+\.\d s", log)
        # The volume is there since the first spawn: the agent's start is the one to fail.
        assert (f"spawn: session {bad} (team/app): error in create: docker start: "
                "Error response from daemon: no start for you") in log
        assert f"spawn: session {bad} (team/app): running" not in log
        assert TOKEN not in log

        agent = d.agent()
        agent.hello(ok)
        d.wait_log(rf"hub: agent connected: session {ok} from 127\.0\.0\.1:\d+")
        agent.close()
        d.wait_log(rf"hub: agent disconnected: session {ok} from 127\.0\.0\.1:\d+")

        m = scrape(d)
        assert metric(m, "velk_spawn_jobs", state="running") == 1
        assert metric(m, "velk_spawn_jobs", state="error") == 1
        for step in ("clone", "build", "create"):
            assert metric(m, "velk_spawn_step_seconds_count", step=step) >= 1, step
        assert metric(m, "velk_engine_errors_total") >= 1
    finally:
        d.stop()


def test_empty_seed_source_names_the_same_path_rule(tmp_path, engine, git):
    """The seed finds no .git where the checkout should be (the Engine bound a directory of its
    own host): the job fails saying why and the fresh volume goes."""
    engine.script([{"method": "POST", "path": "/containers/[^/]+/wait",
                    "body": {"StatusCode": 66, "Error": None}}])
    d = spawn_daemon(tmp_path, engine, git)
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        job = wait_job(d, sid, {"running", "error"})
        assert job["state"] == "error"
        assert job["message"].startswith(
            f"seed velk-repo-team-app: the checkout {tmp_path}/repos/team-app reached the seed "
            "container without its .git: ")
        assert "same path inside and outside" in job["message"]
        reqs = [(r["method"], r["path"]) for r in engine.requests()]
        assert any(m == "DELETE" and p.endswith("/volumes/velk-repo-team-app") for m, p in reqs)
        seed = next(r for r in engine.requests() if "name=velk-seed-" in r["path"])
        assert "[ -e /src/.git ]" in json.dumps(seed["body"])
    finally:
        d.stop()


def test_missing_network_names_the_setting_and_the_command(tmp_path, engine, git):
    engine.script([{"method": "POST", "path": "/containers/[^/]+/start", "times": 1},
                   {"method": "POST", "path": "/containers/[^/]+/start", "status": 404,
                    "body": {"message": "network velk-net not found"}}])
    d = spawn_daemon(tmp_path, engine, git, VELK_CONTAINER_NETWORK="velk-net")
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        job = wait_job(d, sid, {"error"})
        assert job["message"].startswith(
            "docker start: Error response from daemon: network velk-net not found (")
        assert "VELK_CONTAINER_NETWORK" in job["message"]
        assert "`docker network create velk-net`" in job["message"]
    finally:
        d.stop()


def test_idle_stop_stops_a_quiet_session_and_keeps_its_record(tmp_path, engine, git):
    d = spawn_daemon(tmp_path, engine, git, VELK_IDLE_STOP="2s")
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        cid = wait_job(d, sid, {"running"})["containerId"]

        def stops():
            return [r for r in engine.requests()
                    if r["method"] == "POST" and r["path"].endswith(f"/containers/{cid}/stop")]
        # The agent's events (stamped now) keep it busy for longer than the idle period.
        agent = d.agent()
        agent.hello(sid)
        start = time.monotonic()
        seq = 0
        while time.monotonic() - start < 4:
            seq += 1
            agent.event(sid, seq, ts=int(time.time() * 1000))
            time.sleep(0.2)  # the agent's pace, not a synchronisation
        assert stops() == []
        # Quiet from here on: the container is stopped, the record stays.
        wait_until(stops, timeout=30, what="the idle stop")
        d.wait_log(rf"spawn: session {sid} \(team/app\): idle for \d+ s: container {cid} stopped")
        assert d.sql("SELECT sessionId, containerId FROM containers") == [(sid, cid)]
        agent.close()
        # A new spawn of the repository works as before.
        again = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        assert wait_job(d, again, {"running", "error"})["state"] == "running"
    finally:
        d.stop()


def test_invalid_idle_stop_is_fatal(tmp_path):
    d = Daemon(tmp_path, env={"VELK_IDLE_STOP": "soon"})
    d.spawn()
    assert d.proc.wait(timeout=30) == 1
    assert 'VELK_IDLE_STOP: invalid value "soon": want a duration' in d.log()


# ---- errors that name the cause, as another user ----

@pytest.fixture
def nobody_dir():
    """A directory that the user nobody can enter (pytest's own is root's, mode 0700)."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run velkd as another user")
    d = Path(tempfile.mkdtemp(prefix="velk-ops-"))
    os.chmod(d, 0o755)
    yield d
    subprocess.run(["rm", "-rf", str(d)], check=False)


class NobodyDaemon(Daemon):
    def spawn(self):
        self.logfile = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.command(), env=self.environment(), cwd=self.tmp,
                                     stdout=self.logfile, stderr=self.logfile,
                                     stdin=subprocess.DEVNULL, user=NOBODY, group=NOBODY,
                                     extra_groups=[])
        return self.proc


def test_unwritable_data_directory_names_the_path_and_the_owner(nobody_dir):
    data = nobody_dir / "data"
    data.mkdir(mode=0o755)  # root's: nobody may not write in it
    d = NobodyDaemon(nobody_dir, db=data / "velk.db")
    d.spawn()
    assert d.proc.wait(timeout=30) == 1
    d.logfile.close()
    assert (f"open store: apply schema: unable to open database file {data}/velk.db: permission "
            f"denied (the directory {data} must exist and be writable by the daemon's user, uid "
            f"{NOBODY} gid {NOBODY}: create it and chown it to that user)") in d.log(), d.log()


def test_engine_socket_refused_for_permissions_names_the_remedy(nobody_dir):
    engine = FakeEngine(nobody_dir)  # root's socket
    try:
        os.chmod(engine.sock, 0o600)
        os.chmod(nobody_dir, 0o755)
        data = nobody_dir / "data"
        data.mkdir()
        os.chown(data, NOBODY, NOBODY)
        d = NobodyDaemon(nobody_dir, db=data / "velk.db", env={"DOCKER_HOST": engine.host})
        d.start()
        try:
            r = d.post("/api/spawn", json={"repo": "team/app"})
            assert r.status_code == 500
            msg = r.json()["error"]
            assert msg.startswith(
                f"docker unavailable: Cannot connect to the Docker daemon at {engine.host}. Is "
                "the docker daemon running? (permission denied: ")
            assert f"uid {NOBODY}" in msg and "socket's group" in msg and "as root" in msg
        finally:
            d.stop()
    finally:
        engine.stop()
