"""Spawn jobs and their endpoints, against the fake Engine and a git server on loopback."""

import base64
import json
import os
import re
import sqlite3
import uuid
from types import SimpleNamespace

import pytest

from conftest import Daemon, session_token, wait_until
from spawn_support import (  # noqa: F401 (engine and git are fixtures)
    GitServer, add_states, assert_job_ran, busybox_context, engine, git, job_of, spawn_daemon,
    spawn_env, wait_job)


@pytest.fixture
def sdaemon(tmp_path, engine, git):
    d = spawn_daemon(tmp_path, engine, git)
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


@pytest.mark.parametrize("repo", ["a", "/a/b", "a/b/", "a//b", "a/ b", " a/b", "a/b\n", "", None,
                                  "a/" + "b" * 40000 + "\n", "a/" * 40000])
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
        add_states(states, web.recv_type("spawn_status"), sid)
    assert_job_ran(sdaemon, sid, "team/app", states)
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
    d = spawn_daemon(tmp_path, SimpleNamespace(host="unix://" + str(tmp_path / "nothing.sock")),
                     git)
    try:
        r = d.post("/api/spawn", json={"repo": "team/app"})
        assert r.status_code == 500 and r.json()["error"].startswith("docker unavailable: ")
        assert d.get("/api/spawn/status").json() == []
        assert d.request("DELETE", "/api/sessions/x/container").status_code == 404
    finally:
        d.stop()


def test_missing_image_and_dockerfile(tmp_path, engine, git):
    d = spawn_daemon(tmp_path, engine, git, dockerfile=tmp_path / "nope" / "worker.Dockerfile")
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


def test_the_connected_accounts_token_reaches_git(tmp_path, engine):
    """The token the account was connected with is the clone's credential, in its header."""
    git = GitServer(tmp_path, user="oauth2", password="glpat-stored")
    git.make_repo("team/app", {"README.md": "hello\n"})
    db = tmp_path / "data" / "velk.db"
    db.parent.mkdir()
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        c.execute("INSERT INTO settings VALUES('gitlab_pat', 'glpat-stored')")
    d = spawn_daemon(tmp_path, engine, git, db=db)
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        assert wait_job(d, sid, {"running", "error"})["state"] == "running"
        basic = "Basic " + base64.b64encode(b"oauth2:glpat-stored").decode()
        assert basic in {r["authorization"] for r in git.requests()}
        assert "glpat-stored" not in d.log()
    finally:
        d.stop()
        git.stop()


def agent_create_body(engine, sid):
    name = "velk-agent-" + sid.replace("-", "")[:12]
    (body,) = [json.loads(r["body"]) for r in engine.requests()
               if r["path"].endswith(f"/containers/create?name={name}")]
    return body


def test_agent_container_holds_its_session_token_only(tmp_path, engine, git, make_daemon):
    env = spawn_env(engine.host, git, busybox_context(tmp_path), tmp_path)
    d = make_daemon(env=env).start()
    sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    assert wait_job(d, sid, {"running", "error"})["state"] == "running"
    body = agent_create_body(engine, sid)
    env_vars = dict(e.split("=", 1) for e in body["Env"])
    token = env_vars["VELK_TOKEN"]
    assert token != d.token and d.token not in json.dumps(body)
    assert token == session_token(d.token, sid)
    assert list(env_vars) == ["ZAI_QUOLIX_API_KEY", "VELK_TOKEN", "VELK_URL", "VELK_SESSION_ID",
                              "VELK_AGENT", "VELK_REPO"]
    assert token not in json.dumps({k: v for k, v in body.items() if k != "Env"})
    # No limits set: the Engine's defaults. Nothing of the Engine or the daemon's data is mounted.
    assert set(body["HostConfig"]) == {"Binds", "NetworkMode"}
    assert body["HostConfig"]["Binds"] == ["velk-repo-team-app:/workspace",
                                           "velk-sessions:/pi-sessions"]
    assert token not in d.log()
    d.stop()

    # The same daemon token after a restart accepts the token the container holds, for its
    # session; nothing about it was stored.
    d2 = make_daemon(env=env).start()
    a = d2.agent(token=token)
    assert a.hello(sid)["sessionId"] == sid
    assert token not in d2.log()


def test_container_limits_reach_the_host_config(tmp_path, engine, git):
    d = spawn_daemon(tmp_path, engine, git, VELK_CONTAINER_MEMORY="4g", VELK_CONTAINER_CPUS="1.5",
                     VELK_CONTAINER_PIDS="256")
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        assert wait_job(d, sid, {"running", "error"})["state"] == "running"
        host = agent_create_body(engine, sid)["HostConfig"]
        assert (host["Memory"], host["NanoCpus"], host["PidsLimit"]) == (4 << 30, 1500000000, 256)
        # The seed copy is the daemon's own short job: no limits on it.
        seed = [json.loads(r["body"]) for r in engine.requests()
                if "/containers/create?name=velk-seed-" in r["path"]]
        assert seed and all("Memory" not in b.get("HostConfig", {}) for b in seed)
    finally:
        d.stop()


def test_long_repo_path_is_checked_in_linear_time(sdaemon):
    # A valid path of 40,000 characters once overflowed the stack of the path check.
    repo = "a/" + "b" * 40000
    r = sdaemon.post("/api/spawn", json={"repo": repo})
    assert r.status_code == 201
    job = wait_job(sdaemon, r.json()["sessionId"], {"error", "running"})
    assert job["state"] == "error" and job["repo"] == repo
    assert sdaemon.get("/api/spawn/status").status_code == 200


def test_hung_git_server_ends_the_job_at_the_time_limit(tmp_path, engine):
    git = GitServer(tmp_path, hang=True)
    d = spawn_daemon(tmp_path, engine, git, VELK_GIT_TIMEOUT="2")
    try:
        a = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        b = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        wait_until(lambda: git.requests(), what="the clone's request")
        for sid in (a, b):
            # b waited for a's repository and then ran, so a let it go.
            job = wait_job(d, sid, {"error", "running"}, timeout=60)
            assert job["message"].startswith(
                "git clone team/app: timed out after 2s (VELK_GIT_TIMEOUT)"), job
        assert len(git.requests()) >= 2
    finally:
        d.stop()
        git.stop()


@pytest.mark.parametrize("route,setting,prefix", [
    ({"method": "POST", "path": "/build"}, "VELK_BUILD_TIMEOUT", "docker build: "),
    ({"method": "POST", "path": "/containers/create"}, "VELK_ENGINE_TIMEOUT",
     "seed velk-repo-team-app: "),
])
def test_hung_engine_ends_the_job_at_the_time_limit(tmp_path, engine, git, route, setting, prefix):
    engine.script([dict(route, hang=True)])
    d = spawn_daemon(tmp_path, engine, git, **{setting: "2"})
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        job = wait_job(d, sid, {"error", "running"}, timeout=60)
        assert job["state"] == "error", job
        assert prefix in job["message"], job
        assert f"no answer from the Docker daemon within 2s ({setting})" in job["message"], job
    finally:
        d.stop()


@pytest.mark.parametrize("var,value,want", [
    ("VELK_CONTAINER_MEMORY", "4x", "want a size in bytes"),
    ("VELK_CONTAINER_MEMORY", "1m", "at least 6m"),
    ("VELK_CONTAINER_CPUS", "two", "want a number of CPUs"),
    ("VELK_CONTAINER_CPUS", "0", "above 0"),
    ("VELK_CONTAINER_PIDS", "-1", "want a whole number of processes"),
])
def test_malformed_limit_stops_start_up(tmp_path, var, value, want):
    d = Daemon(tmp_path, env={var: value})
    d.spawn()
    assert d.proc.wait(timeout=30) == 1
    line = f'{var}: invalid value "{value}": '
    assert line in d.log() and want in d.log()
    assert "docker client" not in d.log()
    d.stop()


def test_more_jobs_than_workers_all_complete(tmp_path, engine, git):
    for repo in ("team/b", "team/c"):
        git.make_repo(repo, {"README.md": repo})
    d = spawn_daemon(tmp_path, engine, git, VELK_SPAWN_WORKERS="2")
    try:
        sids = [d.post("/api/spawn", json={"repo": repo}).json()["sessionId"]
                for repo in ("team/app", "team/b", "team/c") * 3]
        for sid in sids:
            assert wait_job(d, sid, {"running", "error"}, timeout=120)["state"] == "running"
    finally:
        d.stop()


def test_hung_job_holds_one_worker_and_its_repository_only(tmp_path, engine, git):
    git.make_repo("team/hung", {"README.md": "x"})
    engine.script([{"method": "GET", "path": "/volumes/velk-repo-team-hung", "hang": True,
                    "times": 1}])
    d = spawn_daemon(tmp_path, engine, git, VELK_SPAWN_WORKERS="2")
    try:
        hung = d.post("/api/spawn", json={"repo": "team/hung"}).json()["sessionId"]
        wait_job(d, hung, {"creating"})
        # Jobs waiting for the hung repository hold no worker: the other one runs the rest.
        waiting = [d.post("/api/spawn", json={"repo": "team/hung"}).json()["sessionId"]
                   for _ in range(3)]
        others = [d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
                  for _ in range(3)]
        for sid in others:
            assert wait_job(d, sid, {"running", "error"})["state"] == "running"
        assert job_of(d, hung)["state"] == "creating"
        assert [job_of(d, sid)["state"] for sid in waiting] == ["cloning"] * 3
        engine.release()
        for sid in [hung] + waiting:
            assert wait_job(d, sid, {"running", "error"})["state"] == "running"
    finally:
        d.stop()


def test_queue_is_bounded_and_a_refused_job_leaves_no_record(tmp_path, engine):
    git = GitServer(tmp_path, hang=True)
    d = spawn_daemon(tmp_path, engine, git, VELK_SPAWN_WORKERS="1")
    try:
        first = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        wait_until(lambda: git.requests(), what="the clone's request")
        for _ in range(256):
            assert d.post("/api/spawn", json={"repo": "team/app"}).status_code == 201
        r = d.post("/api/spawn", json={"repo": "team/app"})
        assert (r.status_code, r.json()) == (500, {"error": "too many spawn jobs waiting (256)"})
        jobs = d.get("/api/spawn/status").json()
        assert len(jobs) == 257 and {j["state"] for j in jobs} == {"cloning"}
        assert first in {j["sessionId"] for j in jobs}
    finally:
        d.stop()
        git.stop()


def test_finished_jobs_are_kept_up_to_a_bound(sdaemon):
    web = sdaemon.browser()
    web.recv_type("session_list")
    sids = [sdaemon.post("/api/spawn", json={"repo": f"team/missing-{i % 8}"}).json()["sessionId"]
            for i in range(110)]
    wait_until(lambda: sum(j["state"] == "error" for j in sdaemon.get("/api/spawn/status").json())
               == 100 and len(sdaemon.get("/api/spawn/status").json()) == 100,
               timeout=120, what="100 finished jobs listed")
    jobs = sdaemon.get("/api/spawn/status").json()
    assert {j["sessionId"] for j in jobs} <= set(sids)
    # Broadcasts carry the bounded list too.
    msg = web.recv_type("spawn_status", pred=lambda m: len(m["jobs"]) == 100, timeout=30)
    assert len(msg["jobs"]) == 100
