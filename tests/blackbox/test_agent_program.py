"""The reference agent, velk-agent, run as a program against the real velkd: what it says about
its session, how it answers prompts and aborts, and that nothing it records is lost or stored
twice when the daemon goes away and comes back."""

import json
import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest
import websocket

from conftest import (ROOT, TOKEN, Daemon, agent_path, free_port, session_token, stop_process,
                      wait_until)
import spawn_support  # also puts tests/fixtures on the path
from dockerd import start_or_skip

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Agent:
    """One velk-agent process with an environment of its own."""

    def __init__(self, daemon, tmp, sid="s1", cmd=None, env=None, token=None, cwd=None):
        self.daemon = daemon
        self.sid = sid
        self.cwd = Path(cwd or tmp / "work")
        self.cwd.mkdir(parents=True, exist_ok=True)
        self.log_path = Path(tmp) / f"agent-{sid or 'anon'}-{uuid.uuid4().hex[:6]}.log"
        e = {k: v for k, v in os.environ.items() if not k.startswith("VELK_")}
        e.update({"VELK_URL": f"ws://{daemon.addr}/agent/ws",
                  "VELK_TOKEN": token or daemon.token})
        if sid:
            e["VELK_SESSION_ID"] = sid
        if cmd:
            e["VELK_AGENT_CMD"] = cmd
        elif not any(k.startswith("VELK_AGENT_MODEL") for k in env or {}):
            e["VELK_AGENT_MODE"] = "echo"  # tests of the protocol need no model
        e.update(env or {})
        self.env = e
        self.proc = None

    def start(self):
        self.logfile = open(self.log_path, "ab")
        self.started_ms = int(time.time() * 1000)
        self.proc = subprocess.Popen([agent_path()], env=self.env, cwd=self.cwd,
                                     stdout=self.logfile, stderr=self.logfile,
                                     stdin=subprocess.DEVNULL)
        return self

    def log(self):
        return self.log_path.read_text(errors="replace")

    def wait_log(self, pattern, timeout=20):
        rx = re.compile(pattern)
        return wait_until(lambda: rx.search(self.log()), timeout=timeout,
                          what=f"agent log {pattern!r}")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        try:
            return stop_process(self.proc, sig, timeout)
        finally:
            self.logfile.close()


@pytest.fixture
def agents(tmp_path):
    made = []

    def make(daemon, **kw):
        a = Agent(daemon, tmp_path, **kw)
        made.append(a)
        return a.start()

    yield make
    for a in made:
        if a.proc.poll() is None:
            a.stop(signal.SIGKILL)


def stored(daemon, sid):
    return daemon.get(f"/api/sessions/{sid}/events", params={"limit": 10000}).json()


def stored_where(daemon, sid, pred, what):
    return wait_until(lambda: (lambda evs: evs if pred(evs) else None)(stored(daemon, sid)),
                      timeout=30, what=what)


def finished(evs):
    """True once the events hold a final status."""
    return any(e["type"] == "status" and e["state"] in ("done", "error") for e in evs)


def session(daemon, sid):
    return next((s for s in daemon.get("/api/sessions").json() if s["id"] == sid), None)


def online(daemon, sid):
    s = session(daemon, sid)
    return bool(s and s["online"])


def prompt(daemon, sid, text):
    r = daemon.post(f"/api/sessions/{sid}/prompt", json={"message": text})
    assert r.status_code == 200, r.text


PROBE = -100


def watch(daemon, sid):
    """A browser subscribed to sid. A helper connection that never says hello sends probe
    updates (never stored) until the browser sees one: then the subscription is in place."""
    web = daemon.browser()
    web.recv_type("session_list")
    web.send({"type": "subscribe", "sessionId": sid})
    probe = daemon.agent()

    def seen():
        probe.event(sid, PROBE, typ="message_update")
        try:
            web.recv_type("events", timeout=0.5)
            return True
        except websocket.WebSocketTimeoutException:
            return False

    wait_until(seen, what="subscription")
    probe.close()
    return web


def relayed_until(web, done, timeout=30):
    """Relayed events, probes left out, until done(events so far) holds."""
    got = []
    deadline = time.monotonic() + timeout
    while not done(got):
        left = deadline - time.monotonic()
        assert left > 0, f"relay incomplete: {got}"
        batch = web.recv_type("events", timeout=left)
        got += [e for e in batch["events"] if e["seq"] != PROBE]
    return got


def consecutive(evs):
    seqs = [e["seq"] for e in evs]
    assert seqs == list(range(1, len(seqs) + 1)), seqs


def assistant_text(evs):
    return "".join(e["text"] for e in evs if e["type"] == "message" and e["role"] == "assistant")


def user_prompts(evs):
    """The promptIds of the recorded prompts, in order."""
    return [e["promptId"] for e in evs if e["type"] == "message" and e["role"] == "user"]


def final_statuses(evs):
    """promptId -> (state, text) of each prompt's final status; a second one fails."""
    out = {}
    for e in evs:
        if e["type"] == "status" and e["state"] in ("done", "error", "interrupted"):
            assert e["promptId"] not in out, f"two final statuses: {e}"
            out[e["promptId"]] = (e["state"], e.get("text"))
    return out


def alive(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


def group_alive(pgid):
    """Processes of the group that have not ended (zombies left to their new parent count as
    ended)."""
    alive = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            stat = (d / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            alive.append(int(d.name))
    return alive


def abort_ends_its_group(daemon, sid, pgid):
    """Waits for the run's command, a shell with two children in process group pgid, aborts the
    session's run, and checks that the whole group ended with it. Gives the run's events, their
    seqs checked consecutive."""
    wait_until(lambda: len(group_alive(pgid)) >= 3, what="the command's processes")
    assert daemon.post(f"/api/sessions/{sid}/abort").status_code == 200
    evs = stored_where(daemon, sid, finished, "the end of the run")
    assert group_alive(pgid) == []
    consecutive(evs)
    return evs


# ---- hello ----

@pytest.mark.parametrize("env, cmd, expect", [
    ({"VELK_SESSION_NAME": "demo", "VELK_REPO": "group/project",
      "VELK_AGENT_MODEL": "m-1", "VELK_AGENT_PROVIDER": "prov"}, "true",
     {"name": "demo", "repo": "group/project", "model": "m-1", "provider": "prov"}),
    ({}, None, {"name": None, "repo": None, "model": "echo", "provider": "velk"}),
], ids=["configured", "defaults"])
def test_hello_carries_the_full_session_info(daemon, agents, tmp_path, env, cmd, expect):
    web = daemon.browser()
    web.recv_type("session_list")
    sid = "sess-1" if env else None
    a = agents(daemon, sid=sid, cmd=cmd, env=env)
    listed = web.recv_type("session_list", timeout=30,
                           pred=lambda m: any(s["online"] for s in m["sessions"]))
    (view,) = listed["sessions"]
    if sid is None:
        assert UUID_RE.match(view["id"]), view["id"]
    else:
        assert view["id"] == sid
    (info,) = daemon.sql("SELECT info FROM sessions WHERE id=?", view["id"])[0]
    info = json.loads(info)
    assert list(info) == ["id", "name", "cwd", "model", "provider", "agent", "repo", "startedAt"]
    assert info == {"id": view["id"], "cwd": str(a.cwd), "agent": True,
                    "startedAt": info["startedAt"], **expect}
    assert a.started_ms - 5000 <= info["startedAt"] <= int(time.time() * 1000)
    assert {k: view[k] for k in info} == info
    assert TOKEN not in a.log()


def test_refused_token_is_retried_and_never_logged(daemon, agents):
    a = agents(daemon, token="wrong-secret-4711")
    a.wait_log(r"handshake: HTTP 401")
    a.wait_log(r"(?s)HTTP 401.*HTTP 401")  # it tries again
    assert "wrong-secret-4711" not in a.log()
    assert a.stop() == 0


# ---- prompts ----

def test_echo_reply_streams_live_and_is_stored(daemon, agents):
    agents(daemon)
    wait_until(lambda: online(daemon, "s1"))
    web = watch(daemon, "s1")
    prompt(daemon, "s1", "hello there")
    live = relayed_until(web, finished)

    user, running, *rest = live
    assert (user["type"], user["role"], user["text"]) == ("message", "user", "hello there")
    assert UUID_RE.match(user["promptId"])
    assert (running["type"], running["state"], running["promptId"]) == \
        ("status", "running", user["promptId"])
    updates = [e for e in rest if e["type"] == "message_update"]
    (reply,) = [e for e in rest if e["type"] == "message"]
    assert 1 <= len(updates) <= 2
    assert rest.index(updates[-1]) < rest.index(reply)
    assert (reply["role"], reply["text"]) == ("assistant", "echo: hello there")
    for u in updates:
        assert u["messageId"] == reply["messageId"] and u["role"] == "assistant"
        assert reply["text"].startswith(u["text"])
    done = rest[-1]
    assert (done["type"], done["state"], done["exitCode"]) == ("status", "done", 0)

    evs = stored(daemon, "s1")
    consecutive(evs)
    assert [e["type"] for e in evs] == ["message", "status", "message", "status"]
    assert [e["seq"] for e in live if e["type"] != "message_update"] == [1, 2, 3, 4]
    assert evs[2]["text"] == "echo: hello there"


COMMAND = r"""printf 'partial'; sleep 1; printf ' line\n'
read -r line; echo "stdin=$line env=$VELK_PROMPT id=$VELK_PROMPT_ID"
echo "cwd=$(pwd) token=${VELK_TOKEN:-none}" >&2
read -r _ _ _ agent _ </proc/$PPID/stat  # the parent is the command's guard; the agent is its
tr '\0' '\n' </proc/$agent/environ | grep '^VELK_TOKEN'
exit 3"""


def test_command_output_streams_then_is_stored(daemon, agents):
    a = agents(daemon, cmd=COMMAND)
    wait_until(lambda: online(daemon, "s1"))
    web = watch(daemon, "s1")
    prompt(daemon, "s1", "the prompt")
    live = relayed_until(web, finished)

    pid = live[0]["promptId"]
    messages = [e for e in live if e["type"] == "message" and e["role"] == "assistant"]
    first = messages[0]
    early = [e for e in live[:live.index(first)] if e["type"] == "message_update"]
    assert early and early[0]["text"] == "partial"
    assert all(u["messageId"] == first["messageId"] for u in early)
    assert first["text"].startswith("partial line\n")
    assert assistant_text(live) == (f"partial line\nstdin=the prompt env=the prompt id={pid}\n"
                                    f"cwd={a.cwd} token=none\nVELK_TOKEN=\n")
    assert all(m["promptId"] == pid for m in messages)
    final = live[-1]
    assert (final["type"], final["state"], final["exitCode"], final["text"]) == \
        ("status", "error", 3, "exit status 3")

    evs = stored(daemon, "s1")
    consecutive(evs)
    assert all(e["type"] != "message_update" for e in evs)
    assert assistant_text(evs) == assistant_text(live)
    assert evs[-1] == final


def test_prompts_wait_their_turn(daemon, agents):
    agents(daemon, cmd='echo "start $VELK_PROMPT"; sleep 0.5; echo "end $VELK_PROMPT"')
    wait_until(lambda: online(daemon, "s1"))
    for text in ("one", "two", "three"):
        prompt(daemon, "s1", text)
    evs = stored_where(daemon, "s1",
                       lambda evs: sum(e["type"] == "status" and e["state"] == "done"
                                       for e in evs) == 3, "three runs")
    consecutive(evs)
    assert assistant_text(evs) == "".join(f"start {t}\nend {t}\n" for t in ("one", "two", "three"))
    users = {e["promptId"]: e["text"] for e in evs if e["type"] == "message" and e["role"] == "user"}
    runs = [users[e["promptId"]] for e in evs if e["type"] == "status" and e["state"] == "running"]
    assert runs == ["one", "two", "three"]


@pytest.mark.parametrize("sizes, refused", [
    ([10] * 18, 17),  # the running one, 16 waiting, and one more
    ([10] + [1_000_000] * 9, 9),  # the ninth megabyte does not fit in 8 MiB
], ids=["count", "bytes"])
def test_a_full_queue_refuses_a_prompt_as_busy(daemon, agents, tmp_path, sizes, refused):
    gate = tmp_path / "gate"
    agents(daemon, cmd=f'while [ ! -e {gate} ]; do sleep 0.05; done; echo "ran ${{#VELK_PROMPT}}"')
    wait_until(lambda: online(daemon, "s1"))
    for i, n in enumerate(sizes):
        prompt(daemon, "s1", str(i % 10) * n)
    evs = stored_where(daemon, "s1", lambda evs: len(user_prompts(evs)) == len(sizes), "prompts")
    gate.touch()
    evs = stored_where(daemon, "s1", lambda evs: len(final_statuses(evs)) == len(sizes),
                       "every prompt's end")
    consecutive(evs)
    ids = user_prompts(evs)
    ends = final_statuses(evs)
    assert [ends[p][0] for p in ids] == ["done"] * refused + ["error"] + \
        ["done"] * (len(sizes) - refused - 1)
    why = ends[ids[refused]][1]
    assert why.startswith("the agent is busy:") and "at most 16 prompts and 8388608 bytes" in why
    (err,) = [e for e in evs if e["type"] == "error"]
    assert (err["promptId"], err["text"]) == (ids[refused], why)
    # The refused prompt never ran; the others ran in order.
    runs = [e["promptId"] for e in evs if e["type"] == "status" and e["state"] == "running"]
    assert runs == ids[:refused] + ids[refused + 1:]


# ---- abort ----

@pytest.mark.parametrize("cmd", [
    'echo "pgid=$$"; sleep 1000 & sleep 1000 & wait',
    # A shell that ignores SIGTERM (and so do its children): SIGKILL follows after the grace.
    "trap '' TERM; echo \"pgid=$$\"; sleep 1000 & sleep 1000; wait",
], ids=["terminates", "needs-kill"])
def test_abort_ends_the_whole_process_group(daemon, agents, cmd):
    agents(daemon, cmd=cmd)
    wait_until(lambda: online(daemon, "s1"))
    # Nothing running: an abort records nothing (the next events are the prompt's own).
    assert daemon.post("/api/sessions/s1/abort").status_code == 200
    prompt(daemon, "s1", "long work")
    evs = stored_where(daemon, "s1", lambda evs: "pgid=" in assistant_text(evs), "the pgid")
    pgid = int(re.search(r"pgid=(\d+)", assistant_text(evs)).group(1))
    evs = abort_ends_its_group(daemon, "s1", pgid)
    types = [e["type"] for e in evs]
    assert types[:2] == ["message", "status"] and types[-2:] == ["aborted", "status"]
    assert "aborted" not in types[:-2]
    aborted, final = evs[-2:]
    assert aborted["promptId"] == evs[0]["promptId"]
    signo = signal.SIGTERM if cmd.startswith("echo") else signal.SIGKILL
    assert (final["state"], final["text"], final["exitCode"]) == ("error", "aborted", 128 + signo)


# ---- restarts ----

@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "stopped"])
def test_events_recorded_while_the_daemon_is_down_arrive_once(make_daemon, agents, tmp_path, sig):
    d = make_daemon().start()
    gate = tmp_path / "go"
    cmd = (f'for i in 1 2 3 4 5; do echo "before $i"; done; '
           f'while [ ! -e {gate} ]; do sleep 0.05; done; '
           f'for i in 1 2 3 4 5; do echo "after $i"; sleep 0.05; done')
    a = agents(d, cmd=cmd)
    wait_until(lambda: online(d, "s1"))
    prompt(d, "s1", "work")
    stored_where(d, "s1", lambda evs: "before 5" in assistant_text(evs), "output before the gate")

    d.stop(sig)
    a.wait_log(r"connection lost")
    gate.touch()
    # The run ends, and every event of it is recorded, while no daemon listens.
    a.wait_log(r"prompt \S+: exit status 0")

    d2 = make_daemon(port=d.port, db=d.db).start()
    evs = stored_where(d2, "s1", finished, "the resent events")
    consecutive(evs)
    assert assistant_text(evs) == "".join(f"before {i}\n" for i in range(1, 6)) + \
        "".join(f"after {i}\n" for i in range(1, 6))
    assert [e["type"] for e in evs].count("status") == 2
    assert evs[-1]["state"] == "done"
    a.wait_log(r"events kept, [1-9]\d* to resend")

    # Numbering goes on above what is stored.
    prompt(d2, "s1", "more")
    evs = stored_where(d2, "s1", lambda evs: [e["type"] for e in evs].count("status") == 4,
                       "the second run")
    consecutive(evs)


def test_large_output_is_stored_whole_and_not_kept_for_ever(make_daemon, agents):
    d = make_daemon().start()
    size = 3_000_000  # bytes of output: more than 20 messages, several acknowledgements' worth
    a = agents(d, cmd=f"yes 0123456789 | head -c {size}")
    wait_until(lambda: online(d, "s1"))
    prompt(d, "s1", "print a lot")
    evs = stored_where(d, "s1", finished, "the whole output")
    consecutive(evs)
    text = assistant_text(evs)
    assert len(text) == size and text == ("0123456789\n" * (size // 11 + 1))[:size]
    assert len(evs) > 20

    # On a long connection the agent learns what is stored: a reconnect finds little kept.
    d.stop()
    d2 = make_daemon(port=d.port, db=d.db).start()
    (kept,) = a.wait_log(r"up to seq [1-9]\d*; (\d+) events kept, 0 to resend").groups()
    # At least the first mebibyte (eight messages and more) was acknowledged on the way.
    assert int(kept) <= len(evs) - 8, kept
    assert len(stored(d2, "s1")) == len(evs)


def test_sigkill_ends_the_commands_and_their_prompts_end_after_a_restart(daemon, agents,
                                                                         tmp_path):
    state = tmp_path / "state"
    state.mkdir()
    env = {"VELK_AGENT_STATE_DIR": str(state)}
    # The command, a child in its background, and one that left for a session of its own.
    cmd = 'echo "pid=$$"; sleep 1000 & echo "pid=$!"; setsid sleep 1000 & echo "pid=$!"; wait'
    a = agents(daemon, cmd=cmd, env=env)
    wait_until(lambda: online(daemon, "s1"))
    prompt(daemon, "s1", "long")
    evs = stored_where(daemon, "s1",
                       lambda evs: assistant_text(evs).count("pid=") == 3, "the first run")
    pids = [int(p) for p in re.findall(r"pid=(\d+)", assistant_text(evs))]
    prompt(daemon, "s1", "next")
    stored_where(daemon, "s1", lambda evs: len(user_prompts(evs)) == 2, "the second prompt")
    a.stop(signal.SIGKILL)
    wait_until(lambda: all(not alive(p) for p in pids), what="the command's processes to end")
    assert final_statuses(stored(daemon, "s1")) == {}

    agents(daemon, cmd='echo "ran $VELK_PROMPT"', env=env)
    evs = stored_where(daemon, "s1", lambda evs: len(final_statuses(evs)) == 2,
                       "the statuses the restarted agent sends")
    running, waiting = user_prompts(evs)
    assert final_statuses(evs) == {
        running: ("interrupted", "the agent ended while this prompt ran (it was killed or "
                                 "crashed); the prompt did not finish"),
        waiting: ("interrupted", "the agent ended before this prompt ran (it was killed or "
                                 "crashed); send it again")}
    # The next prompt runs as ever, and once it has ended nothing is left to report.
    prompt(daemon, "s1", "again")
    evs = stored_where(daemon, "s1", lambda evs: len(final_statuses(evs)) == 3, "the third run")
    consecutive(evs)
    assert "ran again" in assistant_text(evs) and "ran next" not in assistant_text(evs)
    assert not (state / "s1.prompts").exists()


def test_restarted_agent_continues_the_numbering(daemon, agents):
    a = agents(daemon)
    wait_until(lambda: online(daemon, "s1"))
    prompt(daemon, "s1", "first")
    stored_where(daemon, "s1", finished, "first reply")
    assert a.stop() == 0
    agents(daemon)
    wait_until(lambda: online(daemon, "s1"))
    prompt(daemon, "s1", "second")
    evs = stored_where(daemon, "s1", lambda evs: len(evs) == 8, "second reply")
    consecutive(evs)
    assert [e["text"] for e in evs if e["type"] == "message"] == \
        ["first", "echo: first", "second", "echo: second"]


# ---- stopping ----

@pytest.mark.parametrize("sig, busy", [(signal.SIGTERM, False), (signal.SIGINT, True)],
                         ids=["term-idle", "int-busy"])
def test_signal_says_bye_and_exits_zero(daemon, agents, sig, busy):
    web = daemon.browser()
    web.recv_type("session_list")
    a = agents(daemon, cmd='echo "pgid=$$"; sleep 1000 & wait')
    web.recv_type("session_list", timeout=30,
                  pred=lambda m: any(s["online"] for s in m["sessions"]))
    if busy:
        prompt(daemon, "s1", "busy")
        evs = stored_where(daemon, "s1", lambda evs: "pgid=" in assistant_text(evs), "the pgid")
        pgid = int(re.search(r"pgid=(\d+)", assistant_text(evs)).group(1))
        prompt(daemon, "s1", "waiting")
        stored_where(daemon, "s1", lambda evs: len(user_prompts(evs)) == 2, "the second prompt")
    assert a.stop(sig) == 0
    web.recv_type("session_list", timeout=30,
                  pred=lambda m: m["sessions"] and not m["sessions"][0]["online"])
    assert daemon.sql("SELECT online FROM sessions WHERE id='s1'") == [(0,)]
    if busy:
        assert group_alive(pgid) == []
        evs = stored(daemon, "s1")
        consecutive(evs)
        running, waiting = user_prompts(evs)
        assert final_statuses(evs) == {
            running: ("interrupted", "agent stopping"),
            waiting: ("interrupted", "the agent stopped before this prompt ran; send it again")}
        aborted = [e for e in evs if e["type"] == "aborted"]
        assert [(e["promptId"], e["text"]) for e in aborted] == [(running, "agent stopping")]


# ---- the worker image, on a private Docker Engine ----

class Worker:
    def __init__(self, host, context):
        self.host = host  # the private dockerd, as the docker CLI's -H takes it
        self.context = context  # the assembled build context


@pytest.fixture(scope="module")
def worker(tmp_path_factory):
    """velk-worker:latest built on a private dockerd from the context worker/assemble.sh lays out
    around the velk-agent under test."""
    engine = start_or_skip()
    try:
        ctx = tmp_path_factory.mktemp("worker") / "context"
        subprocess.run(["bash", str(ROOT / "worker/assemble.sh"), str(ctx), agent_path()],
                       check=True, capture_output=True)
        subprocess.run(["docker", "-H", engine.host, "build", "-q", "-t", "velk-worker:latest",
                        "-f", str(ctx / "docker/worker.Dockerfile"), str(ctx)],
                       check=True, capture_output=True, timeout=300)
        yield Worker(engine.host, ctx)
    finally:
        engine.stop()


def docker(host, *args, check=True, timeout=120):
    r = subprocess.run(["docker", "-H", host, *args], capture_output=True, text=True,
                       timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)}: {r.returncode}: {r.stderr}")
    return r


# The sanitizers' leak check needs ptrace, which a container may not grant.
SANITIZER_ENV = ["-e", "ASAN_OPTIONS=detect_leaks=0"]


def test_worker_image_agent_resolves_its_host_and_connects(worker, daemon):
    host_opts = ["--network", "host", "--add-host", "velk-test-daemon:127.0.0.1", *SANITIZER_ENV]
    r = docker(worker.host, "run", "--rm", *host_opts, "velk-worker:latest",
               "--resolve", "velk-test-daemon")
    assert r.stdout.split() == ["127.0.0.1"]

    web = daemon.browser()
    web.recv_type("session_list")
    cid = docker(worker.host, "run", "-d", *host_opts,
                 "-e", f"VELK_URL=ws://velk-test-daemon:{daemon.port}/agent/ws",
                 "-e", f"VELK_TOKEN={daemon.token}", "-e", "VELK_SESSION_ID=c1",
                 "-e", "VELK_AGENT=1", "-e", "VELK_REPO=group/project",
                 "-e", "VELK_AGENT_MODE=echo", "velk-worker:latest").stdout.strip()
    listed = web.recv_type("session_list", timeout=60,
                           pred=lambda m: any(s["online"] for s in m["sessions"]))
    (view,) = listed["sessions"]
    assert (view["id"], view["cwd"], view["repo"], view["agent"]) == \
        ("c1", "/workspace", "group/project", True)
    prompt(daemon, "c1", "from the host")
    evs = stored_where(daemon, "c1", finished, "the echo from the container")
    assert assistant_text(evs) == "echo: from the host"

    docker(worker.host, "stop", cid, timeout=60)
    assert docker(worker.host, "inspect", "-f", "{{.State.ExitCode}}", cid).stdout.strip() == "0"
    wait_until(lambda: not online(daemon, "c1"), what="session offline after bye")
    logs = docker(worker.host, "logs", cid)
    assert daemon.token not in logs.stdout + logs.stderr
    docker(worker.host, "rm", cid)


def test_worker_image_runs_the_seed_copy(worker, tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "sub").mkdir(parents=True)
    (src / ".hidden").write_text("h")
    (src / "sub" / "tool.sh").write_text("#!/bin/sh\n")
    (src / "sub" / "tool.sh").chmod(0o750)
    dst.mkdir()
    # As the spawner runs it: only the command is set, the image's entry point stays.
    docker(worker.host, "run", "--rm", "--network", "none", *SANITIZER_ENV,
           "-v", f"{dst}:/workspace", "-v", f"{src}:/src:ro",
           "velk-worker:latest", "sh", "-c", "cp -a /src/. /workspace/")
    assert (dst / ".hidden").read_text() == "h"
    assert (dst / "sub" / "tool.sh").stat().st_mode & 0o777 == 0o750


def test_spawned_worker_connects_back_with_the_checkout(worker, tmp_path):
    """The whole road: the daemon builds the image from the assembled context itself, seeds the
    workspace through the image's entry point and starts velk-agent, which says hello."""
    docker(worker.host, "rmi", "-f", "velk-worker:latest")
    git = spawn_support.GitServer(tmp_path)
    git.make_repo("team/app", {"README.md": "hello from the repo\n"})
    port = free_port()
    env = spawn_support.spawn_env(
        worker.host, git, worker.context / "docker/worker.Dockerfile", tmp_path,
        VELK_CONTAINER_VELK_URL=f"ws://127.0.0.1:{port}/agent/ws")
    d = Daemon(tmp_path, env=env, port=port).start()
    try:
        web = d.browser()
        web.recv_type("session_list")
        sid = d.post("/api/spawn", json={"repo": "team/app"}).json()["sessionId"]
        # The job's changes reach the browser in order. The agent may say hello before the last
        # status goes out, and a flush sends the list before the status: keep a list that shows
        # it online whenever it comes.
        def lists_online(m):
            return m["type"] == "session_list" and any(
                s["id"] == sid and s["online"] for s in m["sessions"])
        states, listed = [], None
        deadline = time.monotonic() + 300
        while not states or states[-1] not in ("running", "error"):
            msg = web.recv(timeout=max(deadline - time.monotonic(), 0.1))
            if lists_online(msg):
                listed = msg
            if msg["type"] != "spawn_status":
                continue
            spawn_support.add_states(states, msg, sid)
        spawn_support.assert_job_ran(d, sid, "team/app", states)
        job = spawn_support.job_of(d, sid)
        # The agent's hello puts the session into every browser's list, online, with its repo.
        if listed is None:
            listed = web.recv_type("session_list", timeout=60, pred=lists_online)
        (view,) = [s for s in listed["sessions"] if s["id"] == sid]
        # No models file is mounted: the agent connects and says so when prompted.
        assert (view["repo"], view["cwd"], view["model"]) == ("team/app", "/workspace", "none")
        assert session(d, sid)["online"] is True
        # It came online with its session's own token; the daemon token is nowhere in it.
        config = docker(worker.host, "inspect", "-f", "{{json .Config}}", job["containerId"])
        assert f'"VELK_TOKEN={session_token(d.token, sid)}"' in config.stdout
        assert d.token not in config.stdout
        out = docker(worker.host, "exec", job["containerId"], "cat", "/workspace/README.md")
        assert out.stdout == "hello from the repo\n"

        live_web = watch(d, sid)
        prompt(d, sid, "are you there")
        live = relayed_until(live_web, finished, timeout=60)
        (err,) = [e for e in live if e["type"] == "error"]
        assert "/root/.pi/agent/models.json does not exist" in err["text"]
        evs = stored_where(d, sid, finished, "the spawned agent's reply")
        assert evs[-1]["state"] == "error" and evs[-2] == err

        r = d.request("DELETE", f"/api/sessions/{sid}/container")
        assert r.status_code == 200, r.text
        wait_until(lambda: not online(d, sid), what="offline after the container's removal")
        job = spawn_support.job_of(d, sid)
        assert (job["state"], job["message"]) == ("error", "container removed")
    finally:
        d.stop()
        git.stop()
