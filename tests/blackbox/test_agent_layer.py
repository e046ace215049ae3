"""velk-agent's layer (/opt/velk, worker/layer.sh) run unchanged on unrelated bases, on a private
Docker Engine: the worker image's own busybox base, which has no C library at all, and a real
Debian 12 root file system (tests/fixtures/debian_base.py). The same layer goes on each with the
worker Dockerfile's VELK_BASE. In each, velk-agent connects to a real velkd and answers a prompt
in command mode, and one in model mode that makes a bash tool call, against a scripted fake model
over HTTPS; its git clones over HTTP and verifies HTTPS peers with the layer's own CA bundle,
which the test makes hold the fake servers' certificate. Containers use host networking and
reach only loopback."""

import json
import os
import subprocess
import sys

import pytest

from conftest import ROOT, agent_path, wait_until
from spawn_support import GitServer  # also puts tests/fixtures on the path
from test_agent_program import (SANITIZER_ENV, assistant_text, docker, finished, online,  # noqa: F401
                                prompt, stored_where)
from debian_base import debian_image
from dockerd import start_or_skip

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_gitlab import FakeGitLab, make_certificate  # noqa: E402
from fake_model import FakeModel  # noqa: E402

# One worker runs them all, so that one private Engine makes the images they share.
pytestmark = pytest.mark.xdist_group("agent-layer")

AGENT = "/opt/velk/bin/velk-agent"
BASES = ("busybox", "debian")


class Images:
    def __init__(self, host, tls_dir, tags):
        self.host = host
        self.tls_dir = tls_dir  # the fake servers' certificate, the layer's CA bundle
        self.tags = tags  # base name -> the session image of the layer on it


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    """One layer, around the velk-agent under test, on each base."""
    engine = start_or_skip()
    try:
        tmp = tmp_path_factory.mktemp("layer")
        cert, _ = make_certificate(str(tmp))
        ctx = tmp / "context"
        r = subprocess.run(["bash", str(ROOT / "worker/assemble.sh"), str(ctx), agent_path()],
                           env={**os.environ, "VELK_CA_BUNDLE": cert}, capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=300)
        assert r.returncode == 0, f"assemble: {r.stdout}\n{r.stderr}"
        base_args = {"busybox": [], "debian": ["--build-arg", f"VELK_BASE={debian_image(engine)}"]}
        tags = {}
        for base, args in base_args.items():
            tags[base] = f"velk-layer-test:{base}"
            docker(engine.host, "build", "-q", "-t", tags[base], *args,
                   "-f", str(ctx / "docker/worker.Dockerfile"), str(ctx), timeout=600)
        yield Images(engine.host, str(tmp), tags)
    finally:
        engine.stop()


def in_image(images, base, script, *opts):
    """What script prints (standard output and error), whatever its exit status, run by the
    base's /bin/sh in a new container of its session image, through velk-agent's "become"
    entry point."""
    r = docker(images.host, "run", "--rm", "--network", "host", *SANITIZER_ENV, *opts,
               images.tags[base], "sh", "-c", f"({script}) 2>&1", check=False, timeout=120)
    return r.stdout


def start_agent(images, base, daemon, sid, *opts):
    cid = docker(images.host, "run", "-d", "--network", "host", *SANITIZER_ENV,
                 "-e", f"VELK_URL=ws://127.0.0.1:{daemon.port}/agent/ws",
                 "-e", f"VELK_TOKEN={daemon.token}", "-e", f"VELK_SESSION_ID={sid}",
                 "-e", "VELK_AGENT_STATE_DIR=/tmp", *opts, images.tags[base]).stdout.strip()
    wait_until(lambda: online(daemon, sid), timeout=60, what=f"{sid} online")
    return cid


def stop_agent(images, cid):
    docker(images.host, "stop", cid, timeout=60)
    code = docker(images.host, "inspect", "-f", "{{.State.ExitCode}}", cid).stdout.strip()
    logs = docker(images.host, "logs", cid)
    docker(images.host, "rm", cid)
    assert code == "0", logs.stdout + logs.stderr


@pytest.mark.parametrize("base", BASES)
def test_agent_answers_prompts_on_the_base(images, daemon, tmp_path, base):
    # Command mode: the prompt runs through the base's /bin/sh.
    sid = f"layer-{base}-cmd"
    cid = start_agent(images, base, daemon, sid,
                      "-e", 'VELK_AGENT_CMD=echo "got: $VELK_PROMPT in $PWD"')
    prompt(daemon, sid, "hello")
    evs = stored_where(daemon, sid, finished, "the command's answer")
    assert assistant_text(evs) == "got: hello in /workspace\n"
    assert evs[-1]["state"] == "done", evs[-1]
    stop_agent(images, cid)

    # Model mode: the model is reached over HTTPS, trusted through the layer's CA bundle alone,
    # and its bash tool call runs in the base's shell: bash where the base has one.
    model = FakeModel(tls_dir=images.tls_dir)
    try:
        model.script([
            {"tools": [{"name": "bash", "id": "b", "arguments": {
                "command": 'echo "bash:${BASH_VERSION:+yes}"; echo made > note.txt; cat note.txt'}}]},
            {"text": "Done."},
        ])
        models = model.models_file(tmp_path / "models.json")
        sid = f"layer-{base}-model"
        cid = start_agent(images, base, daemon, sid,
                          "-v", f"{models}:/root/.pi/agent/models.json:ro")
        prompt(daemon, sid, "leave a note")
        evs = stored_where(daemon, sid, finished, "the model's answer")
        assert evs[-1]["state"] == "done", evs
        (result,) = [e for e in evs if e["type"] == "tool_result"]
        shell = "yes" if base == "debian" else ""
        assert (result["output"], result["isError"]) == (f"bash:{shell}\nmade\n", False), result
        assert assistant_text(evs) == "Done."
        stop_agent(images, cid)
    finally:
        model.stop()


@pytest.mark.parametrize("base", BASES)
def test_layer_git_works_without_shadowing_the_base(images, tmp_path, base):
    git = GitServer(tmp_path)
    git.make_repo("team/app", {"README.md": "hello from the repo\n"})
    try:
        out = in_image(images, base, f"{AGENT} --git clone -q {git.url}/team/app.git /tmp/app && "
                       f"cat /tmp/app/README.md && {AGENT} --git -C /tmp/app log --format=%s")
        assert out == "hello from the repo\ninit\n"
    finally:
        git.stop()

    # The layer's git is on nobody's PATH: a base's own git stays the one commands find.
    out = in_image(images, base, "command -v git || echo none")
    assert out == ("/usr/bin/git\n" if base == "debian" else "none\n")

    # HTTPS: past TLS with the layer's bundle (the fake GitLab then asks for credentials).
    with FakeGitLab(tls_dir=images.tls_dir) as gl:
        out = in_image(images, base, f"{AGENT} --git ls-remote {gl.url}/team/app.git",
                       "-e", "GIT_TERMINAL_PROMPT=0")
    assert "could not read Username" in out, out
