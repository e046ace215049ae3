"""Helpers for spawn tests: the fake Engine on a Unix socket, a git smart-HTTP server with bare
repositories, and a worker image context made of busybox."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import Daemon, wait_until

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))


class _Unix(http.client.HTTPConnection):
    def __init__(self, path, timeout=30):
        super().__init__("engine", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def engine_call(sock, method, path, body=None, timeout=30):
    c = _Unix(sock, timeout)
    data = json.dumps(body).encode() if body is not None else None
    c.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
    r = c.getresponse()
    raw = r.read()
    c.close()
    try:
        return r.status, json.loads(raw) if raw else None
    except ValueError:
        return r.status, raw


class FakeEngine:
    def __init__(self, tmp):
        self.sock = str(Path(tmp) / "engine.sock")
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests/fakes/fake_engine.py"), "--socket", self.sock],
            stdin=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.sock), what="fake engine socket")
        self.host = "unix://" + self.sock

    def script(self, routes, api_version="1.45"):
        engine_call(self.sock, "POST", "/__fake/script", {"apiVersion": api_version, "routes": routes})

    def requests(self):
        return engine_call(self.sock, "GET", "/__fake/requests")[1]

    def release(self):
        engine_call(self.sock, "POST", "/__fake/release")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class GitServer:
    """Bare repositories under root, served by git http-backend on loopback; with user and
    password, only to requests that carry them."""

    def __init__(self, tmp, hang=False, user=None, password=None):
        self.root = Path(tmp) / "git-root"
        self.root.mkdir()
        self.log = Path(tmp) / "git.log"
        login = ["--user", user, "--password", password] if user else []
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "tests/fakes/git_http_server.py"), "--root",
             str(self.root), "--log", str(self.log)] + (["--hang"] if hang else []) + login,
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}"

    def make_repo(self, path, files):
        """A bare repository at root/path.git whose main branch holds files."""
        work = self.root.parent / ("work-" + path.replace("/", "-"))
        work.mkdir()
        for name, text in files.items():
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_text(text)
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"]
        subprocess.run(git + ["init", "-q", str(work)], check=True)
        subprocess.run(git + ["-C", str(work), "add", "-A"], check=True)
        subprocess.run(git + ["-C", str(work), "commit", "-q", "-m", "init"], check=True)
        bare = self.root / (path + ".git")
        bare.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["git", "clone", "-q", "--bare", str(work), str(bare)], check=True)
        return bare

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# The container's first process ends on SIGTERM, as an agent does, so a stop is prompt.
SLEEPER = '["sh", "-c", "trap \'exit 0\' TERM; sleep 100000 & wait"]'


def busybox_context(tmp, cmd=SLEEPER):
    """A worker image context: FROM scratch, busybox for sh, cp and sleep. Returns the
    Dockerfile's path; the context is the directory two levels above it."""
    ctx = Path(tmp) / "worker-ctx"
    (ctx / "docker").mkdir(parents=True)
    (ctx / "bin").mkdir()
    shutil.copy("/bin/busybox", ctx / "bin" / "busybox")
    dockerfile = ctx / "docker" / "worker.Dockerfile"
    dockerfile.write_text(
        "FROM scratch\nCOPY bin /bin\nRUN [\"/bin/busybox\", \"--install\", \"-s\", \"/bin\"]\n"
        f"CMD {cmd}\n")
    return dockerfile


def spawn_env(engine_host, git, dockerfile, tmp, **extra):
    env = {
        "DOCKER_HOST": engine_host,
        "GITLAB_BASE_URL": git.url,
        "VELK_WORKER_DOCKERFILE": str(dockerfile),
        "VELK_REPO_DIR": str(Path(tmp) / "repos"),
        "VELK_CONTAINER_NETWORK": "host",
        "VELK_WORKER_MODELS": str(Path(tmp) / "no-models.json"),
    }
    env.update(extra)
    return env


def spawn_daemon(tmp_path, engine, git, dockerfile=None, db=None, **extra):
    """A started daemon that spawns on engine (anything with a host: its DOCKER_HOST) from git
    (anything with a url: its GITLAB_BASE_URL), from a busybox worker context unless dockerfile
    names another, with extra on top of its environment. The caller stops it."""
    env = spawn_env(engine.host, git, dockerfile or busybox_context(tmp_path), tmp_path, **extra)
    return Daemon(tmp_path, env=env, db=db).start()


@pytest.fixture
def engine(tmp_path):
    """The fake Engine of one test."""
    e = FakeEngine(tmp_path)
    yield e
    e.stop()


@pytest.fixture
def git(tmp_path):
    """A git server of one test, with the repository team/app."""
    g = GitServer(tmp_path)
    g.make_repo("team/app", {"README.md": "hello\n"})
    yield g
    g.stop()


def job_of(daemon, sid):
    for job in daemon.get("/api/spawn/status").json():
        if job.get("sessionId") == sid:
            return job
    return None


JOB_STATES = ("cloning", "building", "creating", "running")


def add_states(states, msg, sid):
    """Appends to states the state of job sid in the spawn_status msg when it changed; gives
    the job, or None when msg does not hold it."""
    for j in msg["jobs"]:
        if j["sessionId"] == sid:
            if not states or states[-1] != j["state"]:
                states.append(j["state"])
            return j
    return None


def assert_job_ran(daemon, sid, repo, states):
    """Checks what a browser saw of a job that ran, its changes of state in the order received.
    A browser has one spawn status waiting at most, the newest: states that follow each other
    within one flush reach it as the last of them, so it sees them in order, ending in running,
    maybe with some left out. The log has every one (a container's log may come a little later)."""
    assert states and states[-1] == "running", states
    assert states == sorted(set(states), key=JOB_STATES.index), states
    lines = [f"spawn: session {sid} ({repo}): {state}\n" for state in JOB_STATES]
    wait_until(lambda: all(line in daemon.log() for line in lines), timeout=30,
               what=f"every state of job {sid} in the log")


def wait_job(daemon, sid, states, timeout=120):
    return wait_until(lambda: (j := job_of(daemon, sid)) and j["state"] in states and j,
                      timeout=timeout, what=f"job {sid} in {states}")
