"""The daemon's own image, velk:latest, run as a deployment runs it, on a private Docker Engine:
the Engine's socket mounted at /var/run/docker.sock with its group added, the daemon as the velk
user, a host directory bound at the same path inside and outside. The daemon in its container
builds velk-worker:latest from the context it carries, spawns from a local git server, seeds the
repository volume from its checkout and keeps sessions, events and container records over a
restart. The daemon's container uses host networking and listens on loopback only; the one
spawn on the default network "velk-net" is checked by its configuration, not by traffic."""

import json
import os
import subprocess
import sys
import urllib.parse

import pytest
import requests
import yaml

from conftest import ROOT, TOKEN, Daemon, free_port, wait_until
import spawn_support  # also puts tests/fixtures on the path
from dockerd import start_or_skip

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_gitlab import FakeGitLab  # noqa: E402

pytestmark = pytest.mark.xdist_group("docker")

VELK_UID = 10001  # the image's user; a bound data directory must be writable by it
SPAWN_TIMEOUT = 300  # seconds for a job to run: the first one builds the worker image
COMPOSE = ROOT / "deploy" / "compose.yaml"


class Deployment:
    def __init__(self, engine, context):
        self.engine = engine
        self.context = context  # the assembled context of velk:latest
        self.socket = engine.socket
        self.socket_gid = os.stat(engine.socket).st_gid

    def docker(self, *args, check=True, timeout=120):
        r = subprocess.run(["docker", "-H", self.engine.host, *args], capture_output=True,
                           text=True, timeout=timeout, stdin=subprocess.DEVNULL)
        if check and r.returncode != 0:
            raise AssertionError(f"docker {' '.join(args)}: {r.returncode}: {r.stderr}")
        return r

    def inspect(self, what):
        return json.loads(self.docker("inspect", what).stdout)[0]


@pytest.fixture(scope="module")
def deployment(tmp_path_factory):
    """velk:latest built on a private dockerd from the context deploy/assemble.sh lays out
    around a release build of this tree. velk-worker:latest is left for the daemon to build."""
    engine = start_or_skip()
    try:
        ctx = tmp_path_factory.mktemp("image") / "context"
        r = subprocess.run(["bash", str(ROOT / "deploy/assemble.sh"), str(ctx)],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL,
                           timeout=1800)
        assert r.returncode == 0, f"assemble: {r.stdout}\n{r.stderr}"
        d = Deployment(engine, ctx)
        d.docker("build", "-q", "-t", "velk:latest", "-f", str(ctx / "Dockerfile"), str(ctx),
                 timeout=600)
        yield d
    finally:
        engine.stop()


def data_dir(tmp_path, name="data"):
    """A host directory for the daemon's data, as a deployment makes it: owned by velk."""
    d = tmp_path / name
    d.mkdir()
    os.chown(d, VELK_UID, VELK_UID)
    return d


class DaemonContainer(Daemon):
    """velkd in a velk:latest container with host networking, listening on a loopback port;
    the conftest clients (HTTP, WebSocket, SQL on the database file) work on it unchanged."""

    def __init__(self, dep, tmp_path, data, env=None, mounts=(), port=None, opts=()):
        super().__init__(tmp_path, db=data / "velk.db", port=port)
        self.opts = list(opts)
        self.dep = dep
        self.data = data
        self.name = f"velkd-{self.port}"
        self.env = {"VELK_TOKEN": TOKEN, "VELK_DB": str(data / "velk.db"), **(env or {})}
        self.mounts = [f"{dep.socket}:/var/run/docker.sock", f"{data}:{data}", *mounts]

    def spawn(self):
        opts = ["--name", self.name, "--network", "host", "--group-add", str(self.dep.socket_gid),
                *self.opts]
        for m in self.mounts:
            opts += ["-v", m]
        for k, v in self.env.items():
            opts += ["-e", f"{k}={v}"]
        self.dep.docker("run", "-d", *opts, "velk:latest", "-addr", self.addr)

    def start(self):
        self.spawn()
        return self.wait_listening()

    def wait_listening(self):
        def up():
            state = self.dep.inspect(self.name)["State"]
            if not state["Running"]:
                raise AssertionError(f"velkd exited with {state['ExitCode']}: {self.log()}")
            try:
                return requests.get(self.url("/api/sessions"), headers=self.headers(),
                                    timeout=2).status_code == 200
            except requests.RequestException:
                return False
        wait_until(up, timeout=30, interval=0.2, what="velkd in its container to listen")
        return self

    def stop(self, timeout=30):
        """docker stop (SIGTERM to velkd as the container's first process); the exit status."""
        self.dep.docker("stop", "-t", str(timeout), self.name, timeout=timeout + 30)
        return self.dep.inspect(self.name)["State"]["ExitCode"]

    def restart(self):
        status = self.stop()
        self.dep.docker("start", self.name)
        self.wait_listening()
        return status

    def remove(self):
        self.dep.docker("rm", "-f", self.name, check=False)

    def log(self):
        r = self.dep.docker("logs", self.name, check=False)
        return r.stdout + r.stderr


@pytest.fixture
def daemons(deployment, tmp_path):
    made = []

    def make(data, **kw):
        d = DaemonContainer(deployment, tmp_path, data, **kw)
        made.append(d)
        return d.start()

    yield make
    for d in made:
        d.remove()


def session(daemon, sid):
    return next((s for s in daemon.get("/api/sessions").json() if s["id"] == sid), None)


def online(daemon, sid):
    s = session(daemon, sid)
    return bool(s and s["online"])


def stored(daemon, sid):
    r = daemon.get(f"/api/sessions/{sid}/events", params={"limit": 10000})
    assert r.status_code == 200, r.text
    return r.json()


def finished(evs):
    return any(e["type"] == "status" and e["state"] in ("done", "error") for e in evs)


def spawn_and_follow(daemon, repo):
    """Spawns repo and follows its job over the browser channel until it runs or fails: the
    session identifier and the job's states in order."""
    web = daemon.browser()
    web.recv_type("session_list")
    r = daemon.post("/api/spawn", json={"repo": repo})
    assert r.status_code == 201, r.text
    sid = r.json()["sessionId"]
    states, job = [], None
    while not states or states[-1] not in ("running", "error"):
        job = spawn_support.add_states(
            states, web.recv_type("spawn_status", timeout=SPAWN_TIMEOUT), sid) or job
    web.close()
    assert states[-1] == "running", f"{job}\n{daemon.log()}"
    return sid, states, job


def agent_env(container):
    return dict(e.split("=", 1) for e in container["Config"]["Env"])


# ---- the image ----

def test_image_serves_the_web_ui_and_the_api_as_velk(deployment, daemons, tmp_path):
    data = data_dir(tmp_path)
    d = daemons(data)
    built = deployment.context / "rootfs/app/web-dist"
    r = d.get("/", headers={})
    assert r.status_code == 200
    assert r.text == (built / "index.html").read_text()
    asset = next(p for p in (built / "assets").iterdir() if p.suffix == ".js")
    r = d.get(f"/assets/{asset.name}", headers={})
    assert (r.status_code, r.content) == (200, asset.read_bytes())

    r = d.get("/api/sessions")
    assert (r.status_code, r.json()) == (200, [])
    assert d.get("/api/sessions", headers={}).status_code == 401
    # Not root: the database is the velk user's, in the bound directory.
    assert (data / "velk.db").stat().st_uid == VELK_UID
    assert d.stop() == 0, d.log()


def test_image_verifies_tls_with_the_system_certificates(deployment, daemons, tmp_path):
    """velkd (OpenSSL) and git's https helper (GnuTLS) in the image both verify peers against
    the system bundle: a certificate that is not in it is refused, one that is is accepted."""
    with FakeGitLab(token="glpat-deploy", username="alice", tls_dir=str(tmp_path)) as gl:
        bundle = f"{gl.cert_file}:/etc/ssl/certs/ca-certificates.crt:ro"

        def ls_remote(*opts):
            return deployment.docker("run", "--rm", "--network", "host",
                                     "-e", "GIT_TERMINAL_PROMPT=0", *opts,
                                     "--entrypoint", "/usr/bin/git", "velk:latest",
                                     "ls-remote", f"{gl.url}/team/app.git", check=False)
        r = ls_remote()
        assert r.returncode != 0 and "certificate" in r.stderr.lower(), r.stderr
        r = ls_remote("-v", bundle)
        # Past TLS: the fake answers 401 to a request without its token, so git asks for one.
        assert r.returncode != 0 and "could not read Username" in r.stderr, r.stderr

        env = {"GITLAB_BASE_URL": gl.url}
        plain = daemons(data_dir(tmp_path, "plain"), env=env)
        r = plain.post("/api/gitlab/connect", json={"token": "glpat-deploy"})
        # The image's bundle was read and the peer's certificate is not in it (a bundle that
        # could not be read gives "error setting certificate file").
        assert r.status_code == 500 and "SSL certificate problem" in r.json()["error"], r.text
        trusting = daemons(data_dir(tmp_path, "trusting"), env=env, mounts=[bundle])
        r = trusting.post("/api/gitlab/connect", json={"token": "glpat-deploy"})
        assert (r.status_code, r.json()) == (200, {"username": "alice"}), r.text


def test_image_and_compose_health_check_passes(deployment, daemons, tmp_path):
    """The image carries the compose file's health check, velkd -healthcheck without a shell,
    and the Engine finds the daemon healthy with it."""
    (service,) = yaml.safe_load(COMPOSE.read_text())["services"].values()
    image = json.loads(deployment.docker("image", "inspect", "velk:latest").stdout)[0]
    assert image["Config"]["Healthcheck"]["Test"] == service["healthcheck"]["test"]
    assert "Volumes" not in image["Config"] or not image["Config"]["Volumes"]
    port = free_port()
    d = daemons(data_dir(tmp_path), port=port, env={"VELK_ADDR": f"127.0.0.1:{port}"},
                opts=["--health-interval", "1s", "--health-start-period", "0s"])

    def health():
        return deployment.inspect(d.name)["State"]["Health"]
    h = wait_until(lambda: (lambda h: h["Status"] != "starting" and h)(health()), timeout=120,
                   interval=0.5, what="the health check's first verdict")
    assert h["Status"] == "healthy", h
    assert h["Log"][-1]["ExitCode"] == 0 and '"ok":true' in h["Log"][-1]["Output"], h["Log"][-1]


# ---- spawning from the daemon's container ----

def test_spawn_from_the_container_survives_a_restart(deployment, daemons, tmp_path):
    git = spawn_support.GitServer(tmp_path)
    try:
        git.make_repo("team/app", {"README.md": "hello from the repo\n", "src/main.c": "int x;\n"})
        data = data_dir(tmp_path)
        models = data / "worker-models.json"
        models.write_text('{"providers": {}}\n')
        port = free_port()
        d = daemons(data, port=port, env={
            # A name, so that the look-up goes through the image's name service (/etc/hosts).
            "GITLAB_BASE_URL": git.url.replace("127.0.0.1", "localhost"),
            "VELK_REPO_DIR": str(data / "repos"),
            "VELK_WORKER_MODELS": str(models),
            "VELK_CONTAINER_NETWORK": "host",
            "VELK_CONTAINER_VELK_URL": f"ws://127.0.0.1:{port}/agent/ws",
        })
        assert deployment.docker("image", "ls", "-q", "velk-worker:latest").stdout == ""
        sid, states, job = spawn_and_follow(d, "team/app")
        # The daemon built the worker image itself, from the context in its image.
        spawn_support.assert_job_ran(d, sid, "team/app", states)
        wait_until(lambda: online(d, sid), timeout=60, what="the spawned agent online")
        assert session(d, sid)["repo"] == "team/app"

        # The checkout lies in the bound directory, written by the velk user, and the Engine
        # found it under the same path: the seeded volume holds its files.
        checkout = data / "repos" / "team-app"
        assert (checkout / "README.md").stat().st_uid == VELK_UID
        cid = job["containerId"]
        for path, text in (("/workspace/README.md", "hello from the repo\n"),
                           ("/workspace/src/main.c", "int x;\n"),
                           ("/root/.pi/agent/models.json", models.read_text())):
            assert deployment.docker("exec", cid, "cat", path).stdout == text, path

        r = d.post(f"/api/sessions/{sid}/prompt", json={"message": "are you there"})
        assert r.status_code == 200, r.text
        before = wait_until(lambda: (lambda e: finished(e) and e)(stored(d, sid)),
                            timeout=60, what="the agent's reply")
        # The models file names no model: the agent answers with an error that says so.
        assert [e["text"] for e in before if e["type"] == "message"] == ["are you there"]
        (err,) = [e for e in before if e["type"] == "error"]
        assert "models file" in err["text"] and "docs/AGENT.md" in err["text"], err
        records = d.sql("SELECT sessionId, containerId, repo FROM containers")
        assert records == [(sid, cid, "team/app")]

        assert d.restart() == 0, d.log()
        # Jobs are not kept; sessions, events and container records are.
        assert d.get("/api/spawn/status").json() == []
        assert session(d, sid) is not None
        assert stored(d, sid) == before
        assert d.sql("SELECT sessionId, containerId, repo FROM containers") == records
        wait_until(lambda: online(d, sid), timeout=60, what="the agent back after the restart")

        r = d.request("DELETE", f"/api/sessions/{sid}/container")
        assert (r.status_code, r.json()) == (200, {"ok": True}), r.text
        assert deployment.docker("inspect", cid, check=False).returncode != 0
        assert d.sql("SELECT * FROM containers") == []
        wait_until(lambda: not online(d, sid), timeout=30, what="offline after removal")
    finally:
        git.stop()


def test_defaults_name_the_velk_container_on_velk_net(deployment, daemons, tmp_path):
    """With the defaults, an agent container joins "velk-net" and is told to reach the daemon
    as the container that deploy/compose.yaml names and publishes."""
    compose = yaml.safe_load(COMPOSE.read_text())
    git = spawn_support.GitServer(tmp_path)
    deployment.docker("network", "create", "--internal", "velk-net")
    try:
        # A daemon named velk on velk-net, as compose runs it: the agent's look-up of "velk" is
        # answered inside the Engine and is never forwarded to a resolver outside.
        deployment.docker("run", "-d", "--name", "velk", "--network", "velk-net",
                          "-e", f"VELK_TOKEN={TOKEN}", "velk:latest")
        git.make_repo("team/defaults", {"README.md": "defaults\n"})
        data = data_dir(tmp_path)
        d = daemons(data, env={"GITLAB_BASE_URL": git.url, "VELK_REPO_DIR": str(data / "repos")})
        sid, _, job = spawn_and_follow(d, "team/defaults")
        agent = deployment.inspect(job["containerId"])
        url = agent_env(agent)["VELK_URL"]
        assert url == "ws://velk:8686/agent/ws"
        assert agent["HostConfig"]["NetworkMode"] == "velk-net"
        assert list(agent["NetworkSettings"]["Networks"]) == ["velk-net"]
        assert agent["HostConfig"]["Binds"][:2] == ["velk-repo-team-defaults:/workspace",
                                                     "velk-sessions:/pi-sessions"]

        # The compose file puts the daemon where that URL leads.
        (service,) = compose["services"].values()
        target = urllib.parse.urlsplit(url)
        assert service["container_name"] == target.hostname
        assert any(str(p).split(":")[-1] == str(target.port) for p in service["ports"])
        networks = service["networks"]
        assert [compose["networks"][n]["name"] for n in networks] == ["velk-net"]

        r = d.request("DELETE", f"/api/sessions/{sid}/container")
        assert r.status_code == 200, r.text
    finally:
        for cid in deployment.docker("ps", "-aq", "--filter", "network=velk-net").stdout.split():
            deployment.docker("rm", "-f", cid, check=False)
        deployment.docker("network", "rm", "velk-net", check=False)
        git.stop()


def test_compose_binds_the_data_directory_at_the_same_path():
    """The Engine resolves checkout and models paths on its own host: the directory holding
    them is bound at the path the daemon sees, and the daemon's paths lie in it."""
    (service,) = yaml.safe_load(COMPOSE.read_text())["services"].values()
    binds = {target: source for source, target in (str(v).split(":")[:2]
                                                   for v in service["volumes"])}
    assert binds["/var/run/docker.sock"] == "/var/run/docker.sock"
    assert binds["/data"] == "/data"
    env = {"VELK_DB": "/data/velk.db", "VELK_REPO_DIR": "/data/repos", **service["environment"]}
    for key in ("VELK_DB", "VELK_REPO_DIR", "VELK_WORKER_MODELS"):
        assert env[key].startswith("/data/"), (key, env[key])
