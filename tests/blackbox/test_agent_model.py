"""velk-agent as a coding agent: against the real velkd and a fake OpenAI-compatible model
(tests/fakes/fake_model.py) that plays scripted turns. What the model asks for happens in the
working directory; every step is an event, in order, in history and live."""

import json
import re
import os
import signal
import sys
from pathlib import Path

import pytest

from conftest import ROOT, wait_until
from test_agent_program import (abort_ends_its_group, agents, alive, assistant_text,  # noqa: F401
                                finished, online, prompt, relayed_until, session, stored,
                                stored_where, watch, consecutive)

sys.path.insert(0, str(ROOT / "tests" / "fakes"))
from fake_model import BODIES, FakeModel  # noqa: E402

KEY = "zk-model-key-5150"


@pytest.fixture
def model():
    m = FakeModel()
    yield m
    m.stop()


@pytest.fixture
def model_agent(daemon, agents, model, tmp_path):
    """Starts a velk-agent in model mode; extra environment on top."""
    def start(env=None, **kw):
        e = {"VELK_AGENT_MODELS": str(model.models_file(tmp_path / "models.json")),
             "VELK_AGENT_STATE_DIR": str(tmp_path / "state"),
             "ZAI_QUOLIX_API_KEY": KEY, "VELK_AGENT_RETRY_BASE_MS": "10",
             "VELK_AGENT_MODEL_RETRIES": "2", "VELK_REPO": "team/app"}
        (tmp_path / "state").mkdir(exist_ok=True)
        e.update(env or {})
        a = agents(daemon, env=e, **kw)
        wait_until(lambda: online(daemon, "s1"), timeout=30)
        return a
    return start


def state_lines(tmp_path, sid="s1"):
    return [json.loads(line) for line in (tmp_path / "state" / f"{sid}.jsonl").read_text().splitlines()]


WRITE_EDIT_RUN = [
    {"text": "I will write the file.", "chunk": 3,
     "tools": [{"name": "write_file", "id": "w1",
                "arguments": {"path": "notes/hello.txt", "content": "hello world\n"}}],
     "split": 4, "usage": [100, 20]},
    {"tools": [{"name": "edit_file", "id": "e1",
                "arguments": {"path": "notes/hello.txt", "old_text": "world", "new_text": "velk"}},
               {"name": "bash", "id": "b1", "arguments": {
                   "command": "cat notes/hello.txt; echo \"key=${ZAI_QUOLIX_API_KEY:-none}\" >&2"}}],
     "split": 7, "usage": [200, 30]},
    {"text": "Done: notes/hello.txt now says hello velk.", "chunk": 2, "usage": [300, 10]},
]


def test_prompt_writes_edits_and_runs(daemon, model, model_agent, tmp_path):
    model.script(WRITE_EDIT_RUN)
    a = model_agent()
    view = session(daemon, "s1")
    assert (view["model"], view["provider"]) == ("fake-coder", "fake")
    web = watch(daemon, "s1")
    prompt(daemon, "s1", "make a greeting file")
    live = relayed_until(web, finished)
    evs = stored(daemon, "s1")
    consecutive(evs)

    assert (a.cwd / "notes/hello.txt").read_text() == "hello velk\n"
    kinds = [(e["type"], e.get("role") or e.get("name") or e.get("state") or e.get("toolCallId"))
             for e in evs]
    assert kinds == [("message", "user"), ("status", "running"), ("message", "assistant"),
                     ("tool_call", "write_file"), ("tool_result", "w1"),
                     ("tool_call", "edit_file"), ("tool_result", "e1"),
                     ("tool_call", "bash"), ("tool_result", "b1"),
                     ("message", "assistant"), ("status", "done")]
    assert evs[2]["text"] == "I will write the file."
    assert evs[3]["input"] == {"path": "notes/hello.txt", "content": "hello world\n"}
    results = {e["toolCallId"]: e for e in evs if e["type"] == "tool_result"}
    assert not any(r["isError"] for r in results.values())
    # The commands the model runs never see the key.
    assert results["b1"]["output"] == "hello velk\nkey=none\n"
    assert evs[-2]["text"] == "Done: notes/hello.txt now says hello velk."
    assert evs[-1]["usage"] == {"inputTokens": 600, "outputTokens": 60}
    pid = evs[0]["promptId"]
    assert all(e["promptId"] == pid for e in evs)

    # Live: the same stored events in the same order, the text streamed before its message.
    assert [e for e in live if e["type"] != "message_update"] == evs
    updates = [e for e in live if e["type"] == "message_update"]
    assert updates and all(u["messageId"] in {evs[2]["messageId"], evs[-2]["messageId"]}
                           for u in updates)

    # What the model was sent: the key, streaming with usage, the tools, and the tool answers.
    reqs = model.requests
    assert len(reqs) == 3
    assert all(r["headers"]["Authorization"] == f"Bearer {KEY}" for r in reqs)
    body = reqs[2]["body"]
    assert body["model"] == "fake-coder" and body["stream"] is True
    assert body["stream_options"] == {"include_usage": True}
    assert {t["function"]["name"] for t in body["tools"]} == \
        {"read_file", "write_file", "edit_file", "list_files", "grep", "bash",
         "processes"}
    sent = body["messages"]
    assert sent[0]["role"] == "system" and "team/app" in sent[0]["content"]
    assert [m["role"] for m in sent[1:]] == ["user", "assistant", "tool", "assistant", "tool",
                                             "tool"]
    assert json.loads(sent[2]["tool_calls"][0]["function"]["arguments"]) == \
        WRITE_EDIT_RUN[0]["tools"][0]["arguments"]
    assert [m["tool_call_id"] for m in sent[3:] if m["role"] == "tool"] == ["w1", "e1", "b1"]

    # The conversation file holds the same, and the final answer.
    lines = state_lines(tmp_path)
    assert [m["role"] for m in lines] == ["user", "assistant", "tool", "assistant", "tool", "tool",
                                          "assistant"]
    assert KEY not in a.log()


@pytest.mark.parametrize("turns, repeat, env, expect_text, expect_error, requests", [
    ([{"status": 429, "retryAfter": "0"}, {"text": "fine now"}], False, {}, "fine now", None, 2),
    ([{"status": 429, "retryAfter": "0",
       "message": "Too many tokens, please wait before trying again."}, {"text": "fine now"}],
     False, {}, "fine now", None, 2),
    ([{"status": 503}], True, {}, "", "HTTP 503", 3),
    ([{"status": 500}], True, {}, "", "HTTP 500", 1),
    ([{"status": 401, "message": "bad key"}], True, {}, "", "refused the key", 1),
    ([{"text": "partial answer", "cut": True}], False, {}, "partial answer", "cut off", 1),
    ([{"text": "ok ok ok", "chunk": 2, "malformed": True}], False, {}, "ok ok ok", None, 1),
    ([{"text": "half an answer", "silent": 30}], False, {"VELK_AGENT_MODEL_SILENCE": "1"},
     "half an answer", "sent nothing for 1 s", 1),
], ids=["429-then-success", "429-tokens-a-minute", "503-for-ever", "500-said-at-once", "401", "cut-stream",
        "malformed-chunks", "silent-after-text"])
def test_model_faults(daemon, model, model_agent, tmp_path, turns, repeat, env, expect_text,
                      expect_error, requests):
    model.script(turns, repeat=repeat)
    model_agent(env)
    prompt(daemon, "s1", "hi")
    evs = stored_where(daemon, "s1", finished, "the end of the run")
    consecutive(evs)
    text = "".join(e["text"] for e in evs if e["type"] == "message" and e["role"] == "assistant")
    assert text == expect_text
    final = evs[-1]
    if expect_error is None:
        assert final["state"] == "done"
    else:
        assert final["state"] == "error" and expect_error in final["text"]
        (err,) = [e for e in evs if e["type"] == "error"]
        assert expect_error in err["text"]
    assert "usage" in final
    assert len(model.requests) == requests
    # The conversation file: the prompt, and what the assistant said, if anything.
    lines = state_lines(tmp_path)
    assert [m["role"] for m in lines] == (["user", "assistant"] if expect_text else ["user"])
    assert lines[-1]["content"] == (expect_text or "hi")
    if turns[0].get("status") == 429:
        retry = [e for e in evs if e["type"] == "status" and "HTTP 429" in e.get("text", "")]
        assert retry and retry[0]["state"] == "running"


def test_unreachable_model_and_no_model(daemon, agents, tmp_path, model):
    dead = FakeModel()
    path = dead.models_file(tmp_path / "dead.json")
    dead.stop()
    env = {"VELK_AGENT_MODELS": str(path), "VELK_AGENT_STATE_DIR": str(tmp_path),
           "VELK_AGENT_RETRY_BASE_MS": "10", "VELK_AGENT_MODEL_RETRIES": "1"}
    agents(daemon, env=env)
    wait_until(lambda: online(daemon, "s1"), timeout=30)
    prompt(daemon, "s1", "anyone?")
    evs = stored_where(daemon, "s1", finished, "the end of the run")
    assert evs[-1]["state"] == "error" and "cannot reach the model" in evs[-1]["text"]

    # No models file: the agent connects and says what is missing, for every prompt.
    agents(daemon, sid="s2", env={"VELK_AGENT_MODELS": str(tmp_path / "missing.json")})
    wait_until(lambda: online(daemon, "s2"), timeout=30)
    assert session(daemon, "s2")["model"] == "none"
    for text in ("one", "two"):
        prompt(daemon, "s2", text)
    evs = stored_where(daemon, "s2",
                       lambda evs: sum(e["type"] == "status" and e["state"] == "error"
                                       for e in evs) == 2, "two answers")
    errors = [e for e in evs if e["type"] == "error"]
    assert len(errors) == 2
    assert "missing.json does not exist" in errors[0]["text"]
    assert "VELK_AGENT_CMD" in errors[0]["text"] and "models file" in errors[0]["text"]


def test_abort_during_a_long_bash_ends_its_group(daemon, model, model_agent, tmp_path):
    model.script([
        {"text": "running it", "tools": [{"name": "bash", "id": "long", "arguments": {
            "command": "echo $$ > pgid; trap '' TERM; sleep 1000 & sleep 1000 & wait"}}]},
        {"text": "as you wish"},
    ])
    a = model_agent()
    prompt(daemon, "s1", "run the long thing")
    pgid = int(wait_until(lambda: (a.cwd / "pgid").exists() and (a.cwd / "pgid").read_text().strip(),
                          timeout=30, what="the pgid file"))
    evs = abort_ends_its_group(daemon, "s1", pgid)
    types = [e["type"] for e in evs]
    assert types[-3:] == ["tool_result", "aborted", "status"]
    result, final = evs[-3], evs[-1]
    assert result["isError"] and "aborted" in result["output"]
    assert (final["state"], final["text"]) == ("error", "aborted")

    # The conversation stays consistent: the next prompt goes out with the aborted call answered.
    prompt(daemon, "s1", "go on")
    evs = stored_where(daemon, "s1", lambda evs: evs[-1]["type"] == "status" and
                       evs[-1]["state"] == "done", "the second run")
    sent = model.requests[-1]["body"]["messages"]
    assert [m["role"] for m in sent[1:]] == ["user", "assistant", "tool", "user"]
    assert "aborted" in sent[3]["content"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_background_process_runs_on_and_ends_with_the_agent(daemon, model, model_agent, sig):
    model.script([
        {"tools": [{"name": "bash", "id": "b1", "arguments": {
            "background": True,
            "command": "echo pid=$$ > bg.pids; setsid sleep 1000 & echo pid=$! >> bg.pids; "
                       "echo serving; wait"}}]},
        {"tools": [{"name": "processes", "id": "p1", "arguments": {"action": "list"}}]},
        {"text": "it runs"},
    ])
    a = model_agent()
    prompt(daemon, "s1", "start the server")
    evs = stored_where(daemon, "s1", finished, "the end of the run")
    assert evs[-1]["state"] == "done", evs[-1]
    results = {e["toolCallId"]: e for e in evs if e["type"] == "tool_result"}
    assert not results["b1"]["isError"]
    assert results["b1"]["output"].startswith("started background process 1;")
    assert "1: running for" in results["p1"]["output"]
    pids_file = a.cwd / "bg.pids"
    def both():
        found = re.findall(r"pid=(\d+)", pids_file.read_text()) if pids_file.exists() else []
        return len(found) == 2 and [int(p) for p in found]
    pids = wait_until(both, what="the background pids")
    assert all(alive(p) for p in pids)
    # The prompt has ended; the process lives on until the agent ends, however it ends.
    status = a.stop(sig)
    assert status == (0 if sig == signal.SIGTERM else -signal.SIGKILL)
    wait_until(lambda: not any(alive(p) for p in pids), what="the background processes to end")


def test_conversation_survives_a_restart_and_a_corrupt_file(daemon, model, model_agent, tmp_path):
    model.script([{"text": "first answer"}, {"text": "second answer"}, {"text": "third answer"}])
    a = model_agent()
    prompt(daemon, "s1", "first")
    stored_where(daemon, "s1", finished, "the first run")
    assert a.stop() == 0

    a = model_agent()
    prompt(daemon, "s1", "second")
    stored_where(daemon, "s1", lambda evs: [e.get("state") for e in evs].count("done") == 2,
                 "the second run")
    sent = model.requests[-1]["body"]["messages"]
    assert [(m["role"], m["content"]) for m in sent[1:]] == [
        ("user", "first"), ("assistant", "first answer"), ("user", "second")]

    # A crash cut the last line short: the file is set aside, the good lines are kept.
    assert a.stop() == 0
    state = tmp_path / "state" / "s1.jsonl"
    with state.open("a") as f:
        f.write('{"role": "user", "content": "cut sh')
    model_agent()
    prompt(daemon, "s1", "third")
    evs = stored_where(daemon, "s1", lambda evs: [e.get("state") for e in evs].count("done") == 3,
                       "the third run")
    (err,) = [e for e in evs if e["type"] == "error"]
    assert "line 5 is cut short" in err["text"] and "set it aside" in err["text"]
    assert list((tmp_path / "state").glob("s1.jsonl.corrupt-*"))
    sent = model.requests[-1]["body"]["messages"]
    assert [m["content"] for m in sent[1:]] == ["first", "first answer", "second", "second answer",
                                                "third"]
    assert [m["content"] for m in state_lines(tmp_path)][-2:] == ["third", "third answer"]


def test_compaction_near_the_context_window(daemon, model, model_agent, tmp_path):
    big = "x" * 3000
    model.script([{"tools": [{"name": "bash", "id": f"c{i}",
                              "arguments": {"command": f"printf '{big}'"}}]} for i in range(4)] +
                 [{"text": "done"}], repeat=False)
    path = model.models_file(tmp_path / "small.json", context=4096, max_tokens=256)
    model_agent({"VELK_AGENT_MODELS": str(path), "VELK_AGENT_SYSTEM_PROMPT": str(tmp_path / "p.txt")}
                if (tmp_path / "p.txt").write_text("Be brief.") else None)
    prompt(daemon, "s1", "print a lot")
    evs = stored_where(daemon, "s1", finished, "the end of the run")
    assert evs[-1]["state"] == "done", evs[-1]
    notes = [e for e in evs if e["type"] == "status" and "context window" in e.get("text", "")]
    assert notes and "shortened" in notes[0]["text"]
    last = model.requests[-1]["body"]["messages"]
    assert last[0]["content"] == "Be brief."
    outputs = [m["content"] for m in last if m["role"] == "tool"]
    assert len(outputs) == 4
    assert all("shortened to save context" in o and len(o) < 1000 for o in outputs[:-2])
    assert outputs[-2:] == [big, big]
    # The state file was rewritten with the shortened outputs.
    assert "shortened to save context" in state_lines(tmp_path)[2]["content"]


# ---- the servers people run, replayed in their own byte forms (tests/fakes/fake_model.py) ----

READ_A = {"name": "read_file", "id": "rf-a", "arguments": {"path": "a.txt"}}
READ_B = {"name": "read_file", "id": "rf-b", "arguments": {"path": "b.txt"}}
CUT_MARKUP = '<tool_call>\n{"name": "read_file", "arguments": {"path": </tool_call>'
HERMES_CALL = '<tool_call>\n{"name": "read_file", "arguments": {"path": "a.txt"}}\n</tool_call>'

# Each row: the server's form and the script; then what a browser sees: the final state (and the
# error's words), the assistant's text, the reasoning, the tool calls (name, input, whether their
# answer is an error), and how many requests the server got. "then": a second prompt goes out on
# the conversation the first left, and the server's own checks of it must pass.
SERVER_ROWS = {
    "openai-tools": dict(
        server="openai", turns=[{"tools": [READ_A], "split": 3}, {"text": "It says alpha."}],
        text="It says alpha.", calls=[("read_file", {"path": "a.txt"}, False)], requests=2),
    "openai-length-in-text": dict(
        server="openai", turns=[{"text": "The answer is cut in the mid", "finish": "length"}],
        state="error", error="cut off at its limit of 1024 tokens",
        text="The answer is cut in the mid", then=True),
    "openai-max-completion-tokens-fallback": dict(
        server="openai", opts={"refuse_max_tokens": True}, turns=[{"text": "Fine."}],
        text="Fine.", requests=2, refused=1, status="maxTokensField"),
    "openai-max-completion-tokens-setting": dict(
        server="openai", opts={"refuse_max_tokens": True},
        models={"maxTokensField": "max_completion_tokens"}, turns=[{"text": "Fine."}],
        text="Fine."),
    "openai-insufficient-quota": dict(
        server="openai", turns=[{"status": 429, "body": BODIES["insufficient_quota"]}],
        repeat=True, state="error", error="You exceeded your current quota"),
    "openai-empty-answer": dict(
        server="openai", turns=[{"text": ""}], state="error", error="empty answer"),
    "llamacpp-old-repeated-name": dict(
        server="llamacpp-old", turns=[{"tools": [READ_A], "split": 3}, {"text": "alpha."}],
        text="alpha.", calls=[("read_file", {"path": "a.txt"}, False)], requests=2),
    "llamacpp-old-think-in-content": dict(
        server="llamacpp-old", turns=[{"reasoning": "The user greets me.", "text": "Hello!",
                                       "chunk": 3}],
        text="Hello!", reasoning="The user greets me."),
    "llamacpp-old-error-line": dict(
        server="llamacpp-old", turns=[{"text": "Let me", "error": "out of memory"}],
        state="error", error="out of memory", text="Let me"),
    "llamacpp-old-context-overflow": dict(
        server="llamacpp-old", opts={"context_tokens": 50}, turns=[{"text": "never"}],
        state="error", error="exceeds the available context size", refused=2, requests=2),
    "llamacpp-context-overflow": dict(
        server="llamacpp", opts={"context_tokens": 50}, turns=[{"text": "never"}],
        state="error", error="does not fit the model's context", refused=2, requests=2),
    "llamacpp-without-jinja": dict(
        server="llamacpp", turns=[{"status": 500, "body": BODIES["jinja"]}], repeat=True,
        state="error", error="tools param requires --jinja flag"),
    "vllm-reasoning-and-tools": dict(
        server="vllm", turns=[{"reasoning": "I should read a.txt.", "tools": [READ_A]},
                              {"text": "alpha it is."}],
        text="alpha it is.", reasoning="I should read a.txt.",
        calls=[("read_file", {"path": "a.txt"}, False)], requests=2),
    "vllm-new-reasoning-field": dict(
        server="vllm-new", turns=[{"reasoning": "Short.", "text": "Done."}],
        text="Done.", reasoning="Short."),
    "vllm-without-tool-parser": dict(
        server="vllm", turns=[{"text": HERMES_CALL}, {"text": "Read it."}], text="Read it.",
        calls=[("read_file", {"path": "a.txt"}, False)], requests=2, status="--tool-call-parser"),
    "vllm-unreadable-tool-text": dict(
        server="vllm", turns=[{"text": CUT_MARKUP}], state="error",
        error="--enable-auto-tool-choice", text=CUT_MARKUP),
    "vllm-length-in-tool-call": dict(
        server="vllm", turns=[{"text": "Writing it.", "finish": "length", "tools": [
            {"name": "write_file", "id": "w1", "arguments": '{"path": "c.txt", "content": "ha'}]}],
        state="error", error="while it wrote a call of write_file", text="Writing it.",
        calls=[("write_file", '{"path": "c.txt", "content": "ha', True)], then=True),
    "vllm-arguments-not-json": dict(
        server="vllm", turns=[{"tools": [{"name": "read_file", "id": "r1",
                                          "arguments": '{"path": "a.txt"'}]},
                              {"text": "My call was broken."}],
        text="My call was broken.", calls=[("read_file", '{"path": "a.txt"', True)],
        requests=2),
    "ollama-old-parallel-index-0": dict(
        server="ollama-old", turns=[{"reasoning": "Two files.", "tools": [READ_A, READ_B]},
                                    {"text": "Both read."}],
        text="Both read.", reasoning="Two files.", requests=2,
        calls=[("read_file", {"path": "a.txt"}, False), ("read_file", {"path": "b.txt"}, False)]),
    "ollama-reasoning-field": dict(
        server="ollama", turns=[{"reasoning": "Hmm.", "tools": [READ_A, READ_B]},
                                {"text": "Hi."}],
        text="Hi.", reasoning="Hmm.", requests=2,
        calls=[("read_file", {"path": "a.txt"}, False), ("read_file", {"path": "b.txt"}, False)]),
    "lmstudio-blank-names": dict(
        server="lmstudio", turns=[{"reasoning": "Look.", "tools": [READ_A], "split": 2},
                                  {"text": "alpha."}],
        text="alpha.", reasoning="Look.", calls=[("read_file", {"path": "a.txt"}, False)],
        requests=2),
    "deepseek-reasoning-passed-back": dict(
        server="deepseek", turns=[{"reasoning": "Need the file.", "tools": [READ_A]},
                                  {"reasoning": "Got it.", "text": "alpha."}],
        text="alpha.", reasoning="Need the file.Got it.", requests=2,
        calls=[("read_file", {"path": "a.txt"}, False)]),
    "deepseek-keep-alive-for-ever": dict(
        server="deepseek", turns=[{"keepalive": 0.2}], env={"VELK_AGENT_MODEL_TURN_TIMEOUT": "2"},
        state="error", error="only keep-alive comments or empty chunks"),
    "openrouter-error-mid-stream": dict(
        server="openrouter", turns=[{"reasoning": "Thinking.", "text": "Part",
                                     "error": "Provider disconnected unexpectedly"}],
        state="error", error="Provider disconnected unexpectedly", text="Part",
        reasoning="Thinking."),
    "reasoning-spends-every-token": dict(
        server="vllm-new", turns=[{"reasoning": "On and on.", "finish": "length"}],
        state="error", error="on reasoning and wrote no answer", reasoning="On and on."),
}


@pytest.mark.parametrize("row", SERVER_ROWS.values(), ids=SERVER_ROWS.keys())
def test_model_servers(daemon, model, model_agent, tmp_path, row):
    turns = row["turns"] + ([{"text": "And on."}] if row.get("then") else [])
    model.script(turns, repeat=row.get("repeat", False), server=row["server"],
                 **row.get("opts", {}))
    env = dict(row.get("env", {}))
    if "models" in row:
        env["VELK_AGENT_MODELS"] = str(model.models_file(tmp_path / "m.json",
                                                         extra=row["models"]))
    a = model_agent(env)
    (a.cwd / "a.txt").write_text("alpha\n")
    (a.cwd / "b.txt").write_text("beta\n")
    web = watch(daemon, "s1")
    prompt(daemon, "s1", "go")
    live = relayed_until(web, finished)
    evs = stored(daemon, "s1")
    consecutive(evs)

    final = evs[-1]
    assert final["type"] == "status" and final["state"] == row.get("state", "done"), final
    errors = [e["text"] for e in evs if e["type"] == "error"]
    if "error" in row:
        assert row["error"] in final["text"] and len(errors) == 1 and row["error"] in errors[0]
    else:
        assert errors == []
    assert assistant_text(evs) == row.get("text", "")
    reasoning = [e for e in evs if e["type"] == "reasoning"]
    assert "".join(e["text"] for e in reasoning) == row.get("reasoning", "")
    # Each block of reasoning was streamed under its own id, then replaced by its event.
    streamed = {u["messageId"] for u in live
                if u["type"] == "message_update" and u["role"] == "reasoning"}
    assert streamed <= {e["messageId"] for e in reasoning}
    assert all(e["promptId"] == final["promptId"] for e in reasoning)
    calls = [e for e in evs if e["type"] == "tool_call"]
    results = {e["toolCallId"]: e for e in evs if e["type"] == "tool_result"}
    assert [(c["name"], c["input"], results[c["toolCallId"]]["isError"]) for c in calls] == \
        row.get("calls", [])
    if "status" in row:
        assert any(row["status"] in e.get("text", "") for e in evs if e["type"] == "status")
    assert not (a.cwd / "c.txt").exists()
    assert len(model.requests) == row.get("requests", 1)
    assert len(model.refused) == row.get("refused", 0), model.refused
    if row.get("opts", {}).get("refuse_max_tokens"):
        # Asked with the field the model takes: at once when set, else after one refusal.
        assert "max_tokens" not in model.requests[-1]["body"]
        assert model.requests[-1]["body"]["max_completion_tokens"] == 1024

    if row.get("then"):
        # What the first prompt left in the conversation passes the server's checks.
        prompt(daemon, "s1", "go on")
        evs = stored_where(daemon, "s1", lambda evs: sum(
            e["type"] == "status" and e["state"] in ("done", "error") for e in evs) == 2,
            "the second run")
        assert evs[-1]["state"] == "done", evs[-1]
        assert model.refused == []


def module_source(name, lines=500):
    """A Python module of that many lines, as a project's might read."""
    out = []
    i = 0
    while len(out) < lines:
        out += [f"def {name}_step_{i}(items, limit=10):",
                f'    """Step {i}: keep the items under the limit."""',
                "    kept = [item for item in items if item.size < limit]",
                f"    total = sum(item.size for item in kept)  # at most {i}",
                f"    if total > limit * {i}:",
                f'        raise ValueError(f"step {i}: {{total}} over {{limit}}")',
                "    return kept, total", ""]
        i += 1
    return "\n".join(out[:lines]) + "\n"


def reads(names, first=0):
    return [{"tools": [{"name": "read_file", "id": f"r{first + i}", "arguments": {"path": n}}]}
            for i, n in enumerate(names)]


SUMMARY = "Summary: the five modules were read; each defines fifty steps."


def summaries(body):
    """Answers the agent's own requests for a summary (they carry no tools)."""
    return {"text": SUMMARY} if "tools" not in body else None


def test_a_long_task_fits_a_16k_window(daemon, model, model_agent, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    names = [f"mod_{c}.py" for c in "abcde"]
    for n in names:
        (work / n).write_text(module_source(n[4]))
    # One prompt reads five 500-line files (about 6,500 tokens each), greps and runs a command;
    # a second one reads two more. The server counts tokens and refuses a prompt that leaves
    # less than the answer's 4,096 of the 16K: no two of the files fit together.
    model.script(reads(names[:3]) +
                 [{"tools": [{"name": "grep", "id": "g1", "arguments": {"pattern": "step_49"}}]},
                  {"tools": [{"name": "bash", "id": "b1", "arguments": {"command": "wc -l *.py"}}]}]
                 + reads(names[3:], 3) + [{"text": "Read all five."}]
                 + reads(names[:2], 10) + [{"text": "Read two again."}],
                 server="vllm", context_tokens=16384)
    model.respond = summaries
    path = model.models_file(tmp_path / "16k.json", context=16384, max_tokens=4096)
    model_agent({"VELK_AGENT_MODELS": str(path)})
    for text, done in (("read every module", 1), ("read two again", 2)):
        prompt(daemon, "s1", text)
        evs = stored_where(daemon, "s1", lambda evs: [e.get("state") for e in evs].count("done")
                           + [e.get("state") for e in evs].count("error") == done,
                           f"prompt {done}")
        assert evs[-1]["state"] == "done", evs[-1]
    # Nothing went over the window: no request was refused.
    assert model.refused == []
    asked = [r["body"] for r in model.requests]
    turns = [b for b in asked if "tools" in b]
    assert len(turns) == 11
    notes = [e["text"] for e in evs if e["type"] == "status" and "context window" in e.get("text", "")]
    assert any("old tool outputs shortened" in n for n in notes), notes
    # The turn after the fifth file still has it whole; older outputs are shortened.
    fifth = next(e["output"] for e in evs if e.get("toolCallId") == "r4" and e["type"] == "tool_result")
    last_of_first = turns[7]["messages"]
    outputs = [m["content"] for m in last_of_first if m["role"] == "tool"]
    assert outputs[-1] == fifth
    assert all("[shortened to save context]" in o for o in outputs[:3])
    # The first prompt's turns were summarised by the model for the second one: the summary goes
    # with the system prompt, and the old messages are gone.
    assert any("tools" not in b for b in asked)
    last = turns[-1]["messages"]
    assert last[0]["role"] == "system" and SUMMARY in last[0]["content"]
    assert [m["role"] for m in last[1:]][0] == "user" and last[1]["content"] == "read two again"
    assert any("earlier messages summarised" in n for n in notes), notes


@pytest.mark.parametrize("server_limit, text, files, final, says", [
    # The models file says 16K, the server holds 8K: refused, shortened, asked again.
    (8000, "read three", 3, "done", "shortening the conversation and asking again"),
    # Nothing can make a prompt of 20,000 words fit: asked twice, then said.
    (16384, " ".join(["word"] * 20000), 0, "error", "even shortened and summarised"),
], ids=["server-smaller-than-said", "prompt-too-long"])
def test_a_refused_request_is_shortened_and_asked_once_more(daemon, model, model_agent, tmp_path,
                                                            server_limit, text, files, final, says):
    work = tmp_path / "work"
    work.mkdir()
    names = [f"mod_{c}.py" for c in "abc"[:files]]
    for n in names:
        (work / n).write_text(module_source(n[4]))
    model.script(reads(names) + [{"text": "all read"}], server="vllm",
                 context_tokens=server_limit)
    path = model.models_file(tmp_path / "16k.json", context=16384, max_tokens=2048)
    model_agent({"VELK_AGENT_MODELS": str(path)})
    prompt(daemon, "s1", text)
    evs = stored_where(daemon, "s1", finished, "the end of the run")
    assert evs[-1]["state"] == final, evs[-1]
    texts = [e.get("text", "") for e in evs if e["type"] in ("status", "error")]
    assert any(says in t for t in texts), texts
    assert model.refused
    # A refused request is asked once more, shortened; a second refusal ends the prompt.
    passed = files + 1 if final == "done" else 0
    assert len(model.requests) == passed + len(model.refused)
    if final == "error":
        assert len(model.refused) == 2
