"""Spawns on a real, private Docker Engine: volumes, seeding, the agent container's
configuration, reuse, removal. Containers use network mode "host"; nothing leaves loopback."""

import json
import os
import subprocess

import pytest

from conftest import Daemon, session_token, wait_until
from spawn_support import (GitServer, add_states, assert_job_ran, busybox_context, job_of, spawn_env,
                           wait_job)
import spawn_support  # noqa: F401  (puts tests/fixtures on the path)
from dockerd import start_or_skip

pytestmark = pytest.mark.xdist_group("docker")


@pytest.fixture(scope="module")
def dockerd():
    d = start_or_skip()
    yield d
    d.stop()


def docker(dockerd, *args):
    r = subprocess.run(["docker", *args], env={**os.environ, "DOCKER_HOST": dockerd.host},
                       capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    return r.stdout


@pytest.fixture
def world(tmp_path, dockerd):
    git = GitServer(tmp_path)
    git.make_repo("team/app", {"README.md": "hello from the repo\n", "src/main.c": "int main;\n"})
    models = tmp_path / "models.json"
    models.write_text("{}")
    env = spawn_env(dockerd.host, git, busybox_context(tmp_path), tmp_path,
                    VELK_WORKER_MODELS=str(models), ZAI_QUOLIX_API_KEY="zk-1",
                    VELK_CONTAINER_MEMORY="64m", VELK_CONTAINER_PIDS="100")
    d = Daemon(tmp_path, env=env).start()
    yield d, git
    d.stop()
    git.stop()
    clean_engine(dockerd)


def clean_engine(dockerd):
    """Removes every container and volume a test left on the shared private Engine, so that the
    next test (the leftovers test above all) sees only its own."""
    for c in docker(dockerd, "ps", "-aq").split():
        docker(dockerd, "rm", "-f", c)
    for v in docker(dockerd, "volume", "ls", "-q").split():
        docker(dockerd, "volume", "rm", "-f", v)


def test_spawn_seed_reuse_and_remove(world, dockerd, tmp_path):
    d, git = world
    web = d.browser()
    web.recv_type("session_list")
    sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    job = wait_job(d, sid, {"running", "error"}, timeout=300)
    assert job["state"] == "running", job
    states = []
    while "running" not in states:
        add_states(states, web.recv_type("spawn_status", timeout=60), sid)
    assert_job_ran(d, sid, "team/app", states)

    # The workspace volume holds the checkout.
    out = docker(dockerd, "run", "--rm", "--network", "none", "-v", "velk-repo-team-app:/w",
                 "velk-worker:latest", "cat", "/w/README.md", "/w/src/main.c")
    assert out == "hello from the repo\nint main;\n"
    assert "velk-sessions" in docker(dockerd, "volume", "ls", "-q").split()

    info = json.loads(docker(dockerd, "inspect", job["containerId"]))[0]
    assert info["Name"] == "/velk-agent-" + sid.replace("-", "")[:12]
    assert info["State"]["Running"] is True
    assert info["Config"]["Image"] == "velk-worker:latest"
    assert info["Config"]["Labels"] == {"velk.session": sid}
    env = [e for e in info["Config"]["Env"] if not e.startswith("PATH=")]
    # The container holds its session's token, not the daemon token.
    assert env == ["ZAI_QUOLIX_API_KEY=zk-1", f"VELK_TOKEN={session_token(d.token, sid)}",
                   "VELK_URL=ws://velk:8686/agent/ws", f"VELK_SESSION_ID={sid}", "VELK_AGENT=1",
                   "VELK_REPO=team/app"]
    assert info["HostConfig"]["Binds"] == [
        "velk-repo-team-app:/workspace", "velk-sessions:/pi-sessions",
        f"{tmp_path}/models.json:/root/.pi/agent/models.json:ro"]
    assert info["HostConfig"]["NetworkMode"] == "host"
    assert info["HostConfig"]["AutoRemove"] is False
    # The limits set, and the Engine's default for the CPUs left unset.
    assert (info["HostConfig"]["Memory"], info["HostConfig"]["PidsLimit"]) == (64 << 20, 100)
    assert info["HostConfig"]["NanoCpus"] == 0
    assert d.token not in json.dumps(info)
    assert not [c for c in docker(dockerd, "ps", "-a", "--format", "{{.Names}}").split()
                if c.startswith("velk-seed-")]

    # A second spawn reuses the volume: a file changed in it survives, no seed runs again.
    docker(dockerd, "run", "--rm", "--network", "none", "-v", "velk-repo-team-app:/w",
           "velk-worker:latest", "sh", "-c", "echo changed > /w/README.md")
    sid2 = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    job2 = wait_job(d, sid2, {"running", "error"}, timeout=300)
    assert job2["state"] == "running", job2
    out = docker(dockerd, "exec", job2["containerId"], "cat", "/workspace/README.md")
    assert out == "changed\n"

    # Removal stops and removes the container and forgets its record.
    r = d.request("DELETE", f"/api/sessions/{sid}/container")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert job["containerId"] not in docker(dockerd, "ps", "-aq", "--no-trunc")
    assert job_of(d, sid)["message"] == "container removed"
    assert d.request("DELETE", f"/api/sessions/{sid}/container").status_code == 404
    assert d.sql("SELECT sessionId FROM containers") == [(sid2,)]


def test_remove_after_the_container_exited(world, dockerd):
    d, git = world
    sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    cid = wait_job(d, sid, {"running"}, timeout=300)["containerId"]
    docker(dockerd, "stop", "-t", "0", cid)
    r = d.request("DELETE", f"/api/sessions/{sid}/container")
    assert (r.status_code, r.json()) == (200, {"ok": True})


def test_spawned_agent_works_on_its_repository_with_a_model(dockerd, tmp_path):
    """The whole road with the real worker image: the daemon builds it from the context that
    worker/assemble.sh lays out around the velk-agent under test, mounts a models file that
    points at a fake model on the host's loopback, and the agent, prompted, writes a file into
    the repository's volume and keeps its conversation in the sessions volume."""
    import sys
    from conftest import ROOT, agent_path, free_port
    sys.path.insert(0, str(ROOT / "tests" / "fakes"))
    from fake_model import FakeModel

    ctx = tmp_path / "worker"
    subprocess.run(["bash", str(ROOT / "worker/assemble.sh"), str(ctx), agent_path()],
                   check=True, capture_output=True)
    subprocess.run(["docker", "rmi", "-f", "velk-worker:latest"],
                   env={**os.environ, "DOCKER_HOST": dockerd.host}, capture_output=True)
    model = FakeModel()
    model.script([
        {"text": "Writing it.", "tools": [{"name": "write_file", "id": "w", "arguments": {
            "path": "from-agent.txt", "content": "written by the model\n"}}]},
        {"tools": [{"name": "bash", "id": "b", "arguments": {
            "command": "grep -c hello README.md; find . -name '*.txt'"}}]},
        {"text": "Wrote from-agent.txt."},
    ])
    models = model.models_file(tmp_path / "models.json")
    git = GitServer(tmp_path)
    git.make_repo("team/app", {"README.md": "hello from the repo\n"})
    port = free_port()
    env = spawn_env(dockerd.host, git, ctx / "docker/worker.Dockerfile", tmp_path,
                    VELK_WORKER_MODELS=str(models), ZAI_QUOLIX_API_KEY="zk-e2e",
                    VELK_CONTAINER_VELK_URL=f"ws://127.0.0.1:{port}/agent/ws")
    d = Daemon(tmp_path, env=env, port=port).start()
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        job = wait_job(d, sid, {"running", "error"}, timeout=300)
        assert job["state"] == "running", job
        s = wait_until(lambda: next((s for s in d.get("/api/sessions").json()
                                     if s["id"] == sid and s["online"]), None),
                       timeout=60, what="the agent online")
        assert (s["model"], s["provider"], s["cwd"]) == ("fake-coder", "fake", "/workspace")
        r = d.post(f"/api/sessions/{sid}/prompt", json={"message": "leave a note"})
        assert r.status_code == 200, r.text

        def ended():
            evs = d.get(f"/api/sessions/{sid}/events", params={"limit": 1000}).json()
            return evs if evs and evs[-1]["type"] == "status" and \
                evs[-1]["state"] in ("done", "error") else None
        evs = wait_until(ended, timeout=120, what="the end of the run")
        assert evs[-1]["state"] == "done", evs[-1]
        bash = [e for e in evs if e["type"] == "tool_result" and e["toolCallId"] == "b"]
        assert bash[0]["output"] == "1\n./from-agent.txt\n"
        assert model.requests[0]["headers"]["Authorization"] == "Bearer zk-e2e"

        out = docker(dockerd, "run", "--rm", "--network", "none", "-e", "ASAN_OPTIONS=detect_leaks=0",
                     "-v", "velk-repo-team-app:/w", "-v", "velk-sessions:/s",
                     "velk-worker:latest", "sh", "-c", f"cat /w/from-agent.txt; wc -l < /s/{sid}.jsonl")
        assert out.split("\n")[0] == "written by the model"
        assert int(out.split("\n")[1].strip()) == 6  # user, assistant, tool, assistant, tool, assistant
    finally:
        d.stop()
        git.stop()
        model.stop()
        clean_engine(dockerd)
        subprocess.run(["docker", "rmi", "-f", "velk-worker:latest"],
                       env={**os.environ, "DOCKER_HOST": dockerd.host}, capture_output=True)


def test_leftovers_are_listed_and_removed_on_request(world, dockerd, tmp_path):
    d, git = world
    sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    cid = wait_job(d, sid, {"running"}, timeout=300)["containerId"]
    assert d.get("/api/containers").json() == {"containers": [], "records": []}

    # An agent container the daemon lost track of, and a record whose container went.
    ghost = docker(dockerd, "run", "-d", "--network", "none", "--name", "velk-agent-ghost",
                   "--label", "velk.session=ghost-session", "velk-worker:latest",
                   "sleep", "100000").strip()
    gone = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
    gone_cid = wait_job(d, gone, {"running"}, timeout=300)["containerId"]
    docker(dockerd, "rm", "-f", gone_cid)

    found = d.get("/api/containers").json()
    assert found == {
        "containers": [{"id": ghost, "name": "velk-agent-ghost", "state": "running",
                        "sessionId": "ghost-session"}],
        "records": [{"sessionId": gone, "containerId": gone_cid, "repo": "team/app"}]}

    # Start-up reports both and removes nothing.
    d.stop()
    d.start()
    d.wait_log(rf"leftovers: agent container velk-agent-ghost \({ghost}, running, session "
               r"ghost-session\) has no record")
    d.wait_log(rf"leftovers: the container {gone_cid} of session {gone} \(team/app\) is gone")
    assert ghost in docker(dockerd, "ps", "-q", "--no-trunc").split()

    # Only a leftover goes: a recorded container and an unknown one are refused.
    r = d.request("DELETE", f"/api/containers/{cid}")
    assert r.status_code == 409 and f"DELETE /api/sessions/{sid}/container" in r.json()["error"]
    r = d.request("DELETE", "/api/containers/velk-no-such-container")
    assert (r.status_code, r.json()) == (
        404, {"error": "no leftover agent container velk-no-such-container"})
    r = d.request("DELETE", "/api/containers/velk-agent-ghost")
    assert (r.status_code, r.json()) == (200, {"ok": True})
    assert ghost not in docker(dockerd, "ps", "-aq", "--no-trunc").split()
    assert cid in docker(dockerd, "ps", "-q", "--no-trunc").split()
    assert d.get("/api/containers").json()["containers"] == []


def test_missing_network_is_named_with_its_setting(tmp_path, dockerd):
    git = GitServer(tmp_path)
    git.make_repo("team/app", {"README.md": "hello\n"})
    env = spawn_env(dockerd.host, git, busybox_context(tmp_path), tmp_path,
                    VELK_CONTAINER_NETWORK="velk-no-such-net")
    d = Daemon(tmp_path, env=env).start()
    try:
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        job = wait_job(d, sid, {"running", "error"}, timeout=300)
        assert job["state"] == "error", job
        assert "network velk-no-such-net not found" in job["message"], job
        assert "VELK_CONTAINER_NETWORK" in job["message"]
        assert "`docker network create velk-no-such-net`" in job["message"]
    finally:
        d.stop()
        git.stop()
        clean_engine(dockerd)
