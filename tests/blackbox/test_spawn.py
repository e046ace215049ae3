"""Spawn jobs and their endpoints, against the fake Engine and a git server on loopback."""

import os
import re
import uuid

import pytest

from conftest import Daemon, wait_until
from spawn_support import FakeEngine, GitServer, busybox_context, job_of, spawn_env, wait_job


@pytest.fixture
def engine(tmp_path):
    e = FakeEngine(tmp_path)
    yield e
    e.stop()


@pytest.fixture
def git(tmp_path):
    g = GitServer(tmp_path)
    g.make_repo("team/app", {"README.md": "hello\n"})
    yield g
    g.stop()


@pytest.fixture
def sdaemon(tmp_path, engine, git):
    d = Daemon(tmp_path, env=spawn_env(engine.host, git, busybox_context(tmp_path), tmp_path)).start()
    yield d
    d.stop()


def calls(engine, skip=("/_ping", "/images/json", "/build", "/containers/json")):
    """The recorded Engine requests as "METHOD path", version prefix, image checks and the
    start-up listing of agent containers left out."""
    out = []
    for r in engine.requests():
        path = re.sub(r"^/v[0-9.]+", "", r["path"])
        if path.split("?")[0] in skip:
            continue
        out.append(f"{r['method']} {path}")
    return out


@pytest.mark.parametrize("repo", ["a", "/a/b", "a/b/", "a//b", "a/ b", " a/b", "a/b\n", "", None])
def test_repo_path_is_checked(sdaemon, repo):
    body = {} if repo is None else {"repo": repo}
    r = sdaemon.post("/api/spawn", json=body)
    assert (r.status_code, r.json()) == (400, {"error": "repo must look like group/project"})
    assert sdaemon.get("/api/spawn/status").text == "[]\n"


def test_first_and_second_spawn_of_a_repository(sdaemon, engine):
    web = sdaemon.browser()
    web.recv_type("session_list")
    r = sdaemon.post("/api/spawn", json={"repo": "team/app", "branch": ""})
    assert r.status_code == 201
    body = r.json()
    assert list(body) == ["sessionId", "containerId"] and body["containerId"] == ""
    sid = body["sessionId"]
    assert uuid.UUID(sid).version == 4
    job = wait_job(sdaemon, sid, {"running", "error"})
    assert job["state"] == "running", job
    assert list(job) == ["repo", "state", "containerId", "sessionId"]
    states = []
    while "running" not in states:
        msg = web.recv_type("spawn_status")
        states += [j["state"] for j in msg["jobs"] if j["sessionId"] == sid]
    assert [s for i, s in enumerate(states) if i == 0 or states[i - 1] != s] == [
        "cloning", "building", "creating", "running"]
    first = calls(engine)
    agent = "velk-agent-" + sid.replace("-", "")[:12]
    assert [re.sub(r"/containers/[0-9a-f]{64}", "/containers/ID", c) for c in first] == [
        "GET /volumes/velk-repo-team-app",
        "POST /volumes/create",
        "POST /containers/create?name=velk-seed-team-app",
        "POST /containers/ID/start",
        "POST /containers/ID/wait?condition=not-running",
        "DELETE /containers/ID?force=1",
        "POST /volumes/create",
        f"POST /containers/create?name={agent}",
        "POST /containers/ID/start",
    ]
    assert sdaemon.sql("SELECT sessionId, repo FROM containers") == [(sid, "team/app")]

    sid2 = sdaemon.post("/api/spawn", json={"repo": "team/app", "branch": "dev"}).json()["sessionId"]
    assert wait_job(sdaemon, sid2, {"running", "error"})["state"] == "running"
    second = calls(engine)[len(first):]
    assert [re.sub(r"/containers/[0-9a-f]{64}", "/containers/ID", c) for c in second] == [
        "GET /volumes/velk-repo-team-app",
        "POST /volumes/create",
        "POST /containers/create?name=velk-agent-" + sid2.replace("-", "")[:12],
        "POST /containers/ID/start",
    ]


def test_seed_failure_removes_the_fresh_volume(sdaemon, engine):
    engine.script([{"method": "POST", "path": "/containers/[^/]+/start", "status": 500,
                    "body": {"message": "no start for you"}}])
    sid = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    job = wait_job(sdaemon, sid, {"error"})
    assert job["containerId"] == ""
    assert job["message"].startswith("seed velk-repo-team-app: ")  # the seed starts first
    # The seed failed, so its fresh volume was removed again: the next job seeds afresh.
    assert any(c.startswith("DELETE /volumes/velk-repo-team-app") for c in calls(engine))


def test_agent_start_failure(sdaemon, engine):
    # The seed's start is the first start; fail the second one, the agent's.
    engine.script([{"method": "POST", "path": "/containers/[^/]+/start", "times": 1},
                   {"method": "POST", "path": "/containers/[^/]+/start", "status": 500,
                    "body": {"message": "boom"}}])
    sid = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    job = wait_job(sdaemon, sid, {"error"})
    assert job["message"] == "docker start: Error response from daemon: boom"
    assert job["containerId"] == "" and "message" in job
    last = calls(engine)[-1]
    assert last.startswith("DELETE /containers/") and last.endswith("?force=1")
    assert sdaemon.sql("SELECT count(*) FROM containers") == [(0,)]


def test_remove_session(sdaemon, engine):
    sid = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    cid = wait_job(sdaemon, sid, {"running"})["containerId"]
    r = sdaemon.request("DELETE", f"/api/sessions/{sid}/container")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    job = job_of(sdaemon, sid)
    assert (job["state"], job["message"], job["containerId"]) == ("error", "container removed", cid)
    tail = calls(engine)[-2:]
    assert tail == [f"POST /containers/{cid}/stop", f"DELETE /containers/{cid}?force=1"]
    r = sdaemon.request("DELETE", f"/api/sessions/{sid}/container")
    assert (r.status_code, r.json()) == (404, {"error": "no container for session"})


def test_stop_failure_keeps_the_record(sdaemon, engine):
    sid = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    wait_job(sdaemon, sid, {"running"})
    engine.script([{"method": "POST", "path": "/containers/[^/]+/stop", "status": 500,
                    "body": {"message": "cannot stop"}}])
    r = sdaemon.request("DELETE", f"/api/sessions/{sid}/container")
    assert r.status_code == 500
    assert r.json()["error"] == "docker stop: Error response from daemon: cannot stop"
    assert sdaemon.sql("SELECT count(*) FROM containers") == [(1,)]
    assert job_of(sdaemon, sid)["state"] == "running"


def test_jobs_of_one_repository_run_one_at_a_time(sdaemon, engine):
    engine.script([{"method": "POST", "path": "/build", "hang": True, "times": 1}])
    a = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    wait_job(sdaemon, a, {"building"})
    b = sdaemon.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    assert a != b
    # a's build is held by the Engine; b waits for the repository's lock meanwhile.
    wait_until(lambda: any(r["method"] == "POST" and "/build" in r["path"]
                           for r in engine.requests()), what="a's build request")
    assert job_of(sdaemon, b)["state"] == "cloning"
    assert job_of(sdaemon, a)["state"] == "building"
    engine.release()
    assert wait_job(sdaemon, a, {"running", "error"})["state"] == "running"
    assert wait_job(sdaemon, b, {"running", "error"})["state"] == "running"


def test_unreachable_engine(tmp_path, git):
    d = Daemon(tmp_path, env=spawn_env("unix://" + str(tmp_path / "nothing.sock"), git,
                                       busybox_context(tmp_path), tmp_path)).start()
    try:
        r = d.post("/api/spawn", json={"repo": "team/app"})
        assert r.status_code == 500 and r.json()["error"].startswith("docker unavailable: ")
        assert d.get("/api/spawn/status").json() == []
        assert d.request("DELETE", "/api/sessions/x/container").status_code == 404
    finally:
        d.stop()


def test_missing_image_and_dockerfile(tmp_path, engine, git):
    d = Daemon(tmp_path, env=spawn_env(engine.host, git, tmp_path / "nope" / "worker.Dockerfile",
                                       tmp_path)).start()
    try:
        r = d.post("/api/spawn", json={"repo": "team/app"})
        assert r.status_code == 500
        assert r.json()["error"] == (
            f"image velk-worker:latest not found and no worker Dockerfile at "
            f"{tmp_path}/nope/worker.Dockerfile (set VELK_WORKER_DOCKERFILE or run "
            "`make worker-image`)")
    finally:
        d.stop()


def test_malformed_docker_host_is_fatal(tmp_path):
    d = Daemon(tmp_path, env={"DOCKER_HOST": "bogus://x"})
    d.spawn()
    assert d.proc.wait(timeout=30) == 1
    assert re.search(r"docker client: docker client: ", d.log())


def test_checkout_failure_ends_the_job(sdaemon):
    sid = sdaemon.post("/api/spawn", json={"repo": "team/missing"}).json()["sessionId"]
    job = wait_job(sdaemon, sid, {"error"})
    assert job["message"].startswith("git clone team/missing: ")
