"""velk-agent on a branch of its own (VELK_BRANCH): what a prompt changed is committed and
pushed to origin before the prompt ends, and said in a commit event. Here origin is a bare
repository on disk; through the daemon's git route, with the session token, in
test_spawn_git.py."""

import subprocess

from test_agent_program import agents, online, prompt, stored_where  # noqa: F401 (a fixture)
from conftest import wait_until


def git(*args, cwd=None):
    return subprocess.run(["git", "-c", "init.defaultBranch=main", *args], cwd=cwd, check=True,
                          capture_output=True, text=True).stdout


def final_statuses(evs):
    return [e for e in evs if e["type"] == "status" and e["state"] in ("done", "error")]


def test_a_prompt_that_changed_files_ends_with_its_commit(daemon, agents, tmp_path):
    origin = tmp_path / "origin.git"
    seed = tmp_path / "seed"
    git("init", "-q", str(seed))
    (seed / "README.md").write_text("hello\n")
    git("add", "README.md", cwd=seed)
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first", cwd=seed)
    git("clone", "-q", "--bare", str(seed), str(origin))
    work = tmp_path / "work"
    git("clone", "-q", str(origin), str(work))
    git("config", "user.name", "velk-agent", cwd=work)
    git("config", "user.email", "velk-agent@velk.invalid", cwd=work)

    agents(daemon, sid="c1", cwd=work, cmd='printf "%s\\n" "$VELK_PROMPT" > note.txt; echo wrote it',
           env={"VELK_BRANCH": "velk/c1"})
    wait_until(lambda: online(daemon, "c1"), what="the agent online")
    prompt(daemon, "c1", "Write a note\nwith two lines")
    evs = stored_where(daemon, "c1", lambda evs: len(final_statuses(evs)) == 1, "the first prompt")
    commits = [e for e in evs if e["type"] == "commit"]
    assert len(commits) == 1, commits
    c = commits[0]
    tip = git("rev-parse", "refs/heads/velk/c1", cwd=origin).strip()
    assert (c["commit"], c["branch"], c["message"], c["pushed"]) == (tip, "velk/c1",
                                                                    "Write a note", True)
    assert c["files"] == [{"path": "note.txt", "status": "added"}] and c["fileCount"] == 1
    assert "error" not in c
    # Before the prompt's end, and of the prompt.
    assert evs.index(c) < evs.index(final_statuses(evs)[0])
    assert c["promptId"] == final_statuses(evs)[0]["promptId"]
    assert git("log", "-1", "--format=%B", "velk/c1", cwd=origin) == (
        "Write a note\n\nPrompt:\n\nWrite a note\nwith two lines\n\nAnswer:\n\nwrote it\n\n")

    # A prompt that changes nothing commits nothing.
    prompt(daemon, "c1", "Write a note\nwith two lines")
    evs = stored_where(daemon, "c1", lambda evs: len(final_statuses(evs)) == 2, "the second prompt")
    assert [e["type"] for e in evs].count("commit") == 1
