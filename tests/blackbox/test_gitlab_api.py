"""The GitLab endpoints against a fake GitLab server on loopback."""

import sys
from pathlib import Path

import pytest

from conftest import Daemon

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fakes"))
from fake_gitlab import FakeGitLab  # noqa: E402

PAT = "glpat-secret-token-value"


@pytest.fixture
def gitlab():
    with FakeGitLab(token=PAT, username="alice", projects=3) as gl:
        yield gl


@pytest.fixture
def gdaemon(tmp_path, gitlab):
    d = Daemon(tmp_path, env={"GITLAB_BASE_URL": gitlab.url + "///"}).start()
    yield d
    d.stop()


def test_connect_status_repos_disconnect(gdaemon, gitlab):
    st = gdaemon.get("/api/gitlab/status")
    assert st.status_code == 200
    assert st.text == f'{{"baseUrl":"{gitlab.url}","connected":false}}\n'
    assert gdaemon.get("/api/gitlab/repos").json() == {"error": "gitlab not connected"}
    assert gdaemon.get("/api/gitlab/repos").status_code == 409

    r = gdaemon.post("/api/gitlab/connect", json={"token": PAT})
    assert r.status_code == 200 and r.json() == {"username": "alice"}
    assert gdaemon.get("/api/gitlab/status").json() == {
        "baseUrl": gitlab.url, "connected": True, "username": "alice"}
    repos = gdaemon.get("/api/gitlab/repos")
    assert repos.status_code == 200
    assert [p["path"] for p in repos.json()] == ["group/p00", "group/p01", "group/p02"]
    assert list(repos.json()[0]) == ["path", "name", "namespace", "lastActivityAt", "webUrl",
                                     "defaultBranch"]
    # One slash between base and path, whatever the base URL's trailing slashes.
    assert all(not q["path"].startswith("//") for q in gitlab.requests())

    assert gdaemon.request("DELETE", "/api/gitlab/connect").json() == {"ok": True}
    assert gdaemon.request("DELETE", "/api/gitlab/connect").json() == {"ok": True}
    assert gdaemon.get("/api/gitlab/status").json()["connected"] is False
    assert gdaemon.sql("SELECT count(*) FROM settings") == [(0,)]


@pytest.mark.parametrize("body", [{"token": "   "}, {}, {"token": None}])
def test_connect_needs_a_token(gdaemon, body):
    r = gdaemon.post("/api/gitlab/connect", json=body)
    assert r.status_code == 400 and r.json() == {"error": "token required"}


def test_rejected_token_is_500_and_keeps_the_old_account(gdaemon, gitlab):
    assert gdaemon.post("/api/gitlab/connect", json={"token": PAT}).status_code == 200
    r = gdaemon.post("/api/gitlab/connect", json={"token": "wrong"})
    assert r.status_code == 500
    assert r.json() == {"error": "gitlab /api/v4/user returned 401"}
    assert gdaemon.get("/api/gitlab/status").json()["username"] == "alice"
    assert gdaemon.sql("SELECT value FROM settings WHERE key='gitlab_pat'") == [(PAT,)]


def test_repos_failures_map_to_502_and_500(gdaemon, gitlab, tmp_path):
    assert gdaemon.post("/api/gitlab/connect", json={"token": PAT}).status_code == 200
    gitlab.configure(mode="status", status=500)
    r = gdaemon.get("/api/gitlab/repos")
    assert r.status_code == 502
    assert r.json()["error"] == ("gitlab /api/v4/projects?membership=true&order_by="
                                 "last_activity_at&per_page=50 returned 500")
    gitlab.stop()
    r = gdaemon.get("/api/gitlab/repos")
    assert r.status_code == 502 and r.json()["error"].startswith("gitlab request failed: ")


def test_token_never_leaves_the_daemon(gdaemon, gitlab):
    replies = [gdaemon.post("/api/gitlab/connect", json={"token": PAT}).text,
               gdaemon.get("/api/gitlab/status").text, gdaemon.get("/api/gitlab/repos").text]
    gitlab.configure(mode="status", status=401)
    replies.append(gdaemon.get("/api/gitlab/repos").text)
    replies.append(gdaemon.post("/api/gitlab/connect", json={"token": PAT + "x"}).text)
    gdaemon.stop()
    for text in replies + [gdaemon.log()]:
        assert PAT not in text


@pytest.mark.parametrize("base,shown", [
    ("http://alice:s3cret@{host}", "http://alice:***@{host}"),
    ("http://alice:s3cret@{host}/", "http://alice:***@{host}"),
    ("http://alice:@{host}", "http://alice:***@{host}"),
    ("http://alice@{host}", "http://alice@{host}"),
    ("http://al ice:s3cret@{host}", "http://***@{host}"),  # not a URL: the user-info goes
])
def test_status_hides_the_password_of_the_base_url(tmp_path, gitlab, base, shown):
    host = gitlab.url.split("://", 1)[1]
    d = Daemon(tmp_path, env={"GITLAB_BASE_URL": base.format(host=host)}).start()
    try:
        r = d.get("/api/gitlab/status")
        assert r.json() == {"baseUrl": shown.format(host=host), "connected": False}
        assert "s3cret" not in r.text
    finally:
        d.stop()


def test_oversized_reply_is_refused(gdaemon, gitlab):
    assert gdaemon.post("/api/gitlab/connect", json={"token": PAT}).status_code == 200
    gitlab.configure(projects=[{"path_with_namespace": "a/b", "name": "x" * (9 << 20)}])
    r = gdaemon.get("/api/gitlab/repos")
    assert (r.status_code, r.json()) == (
        502, {"error": "gitlab request failed: reply exceeds 8388608 bytes"})
    gitlab.configure(projects=2)
    assert len(gdaemon.get("/api/gitlab/repos").json()) == 2


@pytest.mark.parametrize("trusted", [False, True], ids=["system-store", "SSL_CERT_FILE"])
def test_ssl_cert_file_names_what_the_daemon_trusts(tmp_path, trusted):
    """The environment's SSL_CERT_FILE, read at start-up, is the store GitLab's certificate is
    checked against; without it the system's store refuses the fake's own certificate."""
    tls = tmp_path / "tls"
    tls.mkdir()
    with FakeGitLab(token=PAT, username="alice", tls_dir=str(tls)) as gl:
        env = {"GITLAB_BASE_URL": gl.url, "SSL_CERT_FILE": gl.cert_file if trusted else ""}
        d = Daemon(tmp_path, env=env).start()
        try:
            r = d.post("/api/gitlab/connect", json={"token": PAT})
            if trusted:
                assert (r.status_code, r.json()) == (200, {"username": "alice"}), r.text
            else:
                assert r.status_code != 200 and "certificate" in r.json()["error"], r.text
        finally:
            d.stop()
