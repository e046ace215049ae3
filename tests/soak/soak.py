#!/usr/bin/env python3
"""A soak run of velkd: agents streaming events and reconnecting, browsers watching, switching
and reconnecting, prompts, and history reads, for a fixed time against one daemon on loopback.

    soak.py --velkd PATH [--seconds 600] [--agents 8] [--browsers 8] [--rate 40]

Prints the events sent, stored and delivered, the errors, and velkd's resident memory over the
run; exits 1 when there were errors or when memory kept climbing through the second half."""

import argparse
import json
import os
import random
import select
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import requests
import websocket

TOKEN = "soak-token"
MiB = 1 << 20


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}
        self.errors = []

    def add(self, name, n=1):
        with self.lock:
            self.values[name] = self.values.get(name, 0) + n

    def error(self, what):
        with self.lock:
            self.values["errors"] = self.values.get("errors", 0) + 1
            if len(self.errors) < 20:
                self.errors.append(what)

    def get(self, name):
        with self.lock:
            return self.values.get(name, 0)


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_info(sid):
    return {"id": sid, "name": f"soak {sid}", "cwd": "/work", "model": "m", "provider": "p",
            "agent": True, "repo": "soak/repo", "startedAt": int(time.time() * 1000)}


def agent_loop(addr, sid, rate, stop, c):
    """Streams events at about rate per second; every so often says bye and reconnects; answers
    nothing but reads what the daemon sends (welcome, prompts)."""
    seq = 0
    while not stop.is_set():
        try:
            ws = websocket.create_connection(f"ws://{addr}/agent/ws",
                                             header=[f"Authorization: Bearer {TOKEN}"], timeout=10)
            ws.send(json.dumps({"type": "hello", "sessionId": sid, "session": session_info(sid)}))
            welcome = json.loads(ws.recv())
            if welcome.get("type") != "welcome" or welcome.get("lastSeq", -1) < 0:
                c.error(f"agent {sid}: bad welcome {welcome}")
            seq = max(seq, welcome.get("lastSeq", 0))
            c.add("connects")
            until = time.monotonic() + random.uniform(20, 60)
            next_send = time.monotonic()
            while not stop.is_set() and time.monotonic() < until:
                now = time.monotonic()
                if now >= next_send:
                    seq += 1
                    typ = "message_update" if seq % 10 == 0 else "message"
                    ws.send(json.dumps({"v": 1, "type": typ, "sessionId": sid, "seq": seq,
                                        "ts": int(time.time() * 1000),
                                        "text": "soak " * random.randint(1, 60)}))
                    c.add("sent" if typ != "message_update" else "updates")
                    next_send += 1 / rate
                r, _, _ = select.select([ws.sock], [], [], max(0, next_send - time.monotonic()))
                if r:
                    msg = json.loads(ws.recv())
                    if msg.get("type") == "prompt":
                        c.add("prompts_received")
            ws.send(json.dumps({"type": "bye"}))
            ws.close()
        except Exception as e:  # a failure of the daemon, not of this workload
            if not stop.is_set():
                c.error(f"agent {sid}: {e!r}")
                time.sleep(1)


def browser_loop(addr, sids, stop, c):
    """Watches one session at a time, switching every few seconds and reconnecting now and
    then; counts the events delivered."""
    while not stop.is_set():
        try:
            ws = websocket.create_connection(f"ws://{addr}/ws?token={TOKEN}", timeout=10)
            c.add("browser_connects")
            until = time.monotonic() + random.uniform(15, 45)
            switch = 0
            while not stop.is_set() and time.monotonic() < until:
                if time.monotonic() >= switch:
                    ws.send(json.dumps({"type": "subscribe", "sessionId": random.choice(sids)}))
                    switch = time.monotonic() + random.uniform(2, 8)
                r, _, _ = select.select([ws.sock], [], [], 0.5)
                if not r:
                    continue
                msg = json.loads(ws.recv())
                if msg.get("type") == "events":
                    c.add("delivered", len(msg["events"]))
                elif msg.get("type") == "session_list":
                    c.add("session_lists")
            ws.close()
        except Exception as e:
            if not stop.is_set():
                c.error(f"browser: {e!r}")
                time.sleep(1)


def api_loop(base, sids, stop, c):
    """Prompts to the sessions (409 is an expected answer while an agent reconnects) and reads
    of the session list and of history pages."""
    http = requests.Session()
    http.headers["Authorization"] = f"Bearer {TOKEN}"
    while not stop.is_set():
        sid = random.choice(sids)
        try:
            r = http.post(f"{base}/api/sessions/{sid}/prompt", json={"message": "keep going"},
                          timeout=30)
            if r.status_code == 200:
                c.add("prompts_ok")
            elif r.status_code == 409:
                c.add("prompts_offline")
            else:
                c.error(f"prompt: {r.status_code} {r.text[:200]}")
            r = http.get(f"{base}/api/sessions", timeout=30)
            if r.status_code != 200 or not isinstance(r.json(), list):
                c.error(f"sessions: {r.status_code}")
            after = random.randint(0, max(0, c.get("sent") // len(sids)))
            r = http.get(f"{base}/api/sessions/{sid}/events",
                         params={"after": after, "limit": random.choice([10, 100, 1000])},
                         timeout=30)
            if r.status_code == 200:
                c.add("history_reads")
                c.add("history_events", len(r.json()))
            else:
                c.error(f"events: {r.status_code} {r.text[:200]}")
        except Exception as e:
            if not stop.is_set():
                c.error(f"api: {e!r}")
        stop.wait(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velkd", required=True)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--agents", type=int, default=8)
    ap.add_argument("--browsers", type=int, default=8)
    ap.add_argument("--rate", type=float, default=40, help="events per second per agent")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="velk-soak-")
    port = free_port()
    addr = f"127.0.0.1:{port}"
    db = os.path.join(tmp, "velk.db")
    log = open(os.path.join(tmp, "velkd.log"), "wb")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELK_", "DOCKER_"))}
    env.update(VELK_TOKEN=TOKEN, DOCKER_HOST="unix://" + os.path.join(tmp, "no-docker.sock"))
    proc = subprocess.Popen([args.velkd, "-addr", addr, "-db", db, "-webdist", ""], env=env,
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL, cwd=tmp)
    deadline = time.monotonic() + 30
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"soak: velkd did not start (log {log.name})")
            time.sleep(0.05)

    c = Counters()
    stop = threading.Event()
    sids = [f"soak-{i}" for i in range(args.agents)]
    threads = [threading.Thread(target=agent_loop, args=(addr, s, args.rate, stop, c))
               for s in sids]
    threads += [threading.Thread(target=browser_loop, args=(addr, sids, stop, c))
                for _ in range(args.browsers)]
    threads += [threading.Thread(target=api_loop, args=(f"http://{addr}", sids, stop, c))
                for _ in range(2)]
    start_rss = rss(proc.pid)
    began = time.monotonic()
    for t in threads:
        t.start()

    samples = []  # (elapsed seconds, rss)
    step = max(1.0, args.seconds / 60)
    while time.monotonic() - began < args.seconds:
        time.sleep(min(step, max(0, args.seconds - (time.monotonic() - began))))
        if proc.poll() is not None:
            c.error(f"velkd exited with {proc.returncode}")
            break
        samples.append((time.monotonic() - began, rss(proc.pid)))
        print(f"soak: {samples[-1][0]:6.0f}s  rss {samples[-1][1] / MiB:7.1f} MiB  "
              f"sent {c.get('sent')}  delivered {c.get('delivered')}  errors {c.get('errors')}",
              flush=True)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    end_rss = rss(proc.pid) if proc.poll() is None else 0
    elapsed = time.monotonic() - began

    # Every event an agent sent before its bye is stored; let the last ones land.
    def count():
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10) as con:
            return con.execute("SELECT count(*) FROM events").fetchone()[0]
    settle = time.monotonic() + 30
    while count() < c.get("sent") and time.monotonic() < settle and proc.poll() is None:
        time.sleep(0.1)

    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=30)
    log.close()
    with sqlite3.connect(db) as con:
        stored = con.execute("SELECT count(*) FROM events").fetchone()[0]
        integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
    velkd_log = open(log.name, errors="replace").read()

    # Memory levels off when the second half of the run adds little to what the first half
    # reached: the working set grows while the daemon warms up, then holds.
    half = [s for t, s in samples if t >= elapsed / 2]
    first_half_peak = max((s for t, s in samples if t < elapsed / 2), default=start_rss)
    climb = (max(half) - first_half_peak) if half else 0
    levelled = climb <= max(16 * MiB, first_half_peak // 10)

    print(f"\nsoak: {elapsed:.0f} s, {args.agents} agents at {args.rate:g} events/s, "
          f"{args.browsers} browsers")
    print(f"  events sent         {c.get('sent')} (+{c.get('updates')} message_update)")
    print(f"  events stored       {stored}")
    print(f"  events delivered    {c.get('delivered')} (to browsers, live)")
    print(f"  prompts             {c.get('prompts_ok')} queued, {c.get('prompts_offline')} "
          f"offline, {c.get('prompts_received')} received by agents")
    print(f"  history reads       {c.get('history_reads')} ({c.get('history_events')} events)")
    print(f"  reconnects          {c.get('connects')} agent, {c.get('browser_connects')} browser")
    print(f"  errors              {c.get('errors')}")
    for e in c.errors:
        print(f"    {e}")
    print(f"  velkd RSS           start {start_rss / MiB:.1f} MiB, end {end_rss / MiB:.1f} MiB, "
          f"first-half peak {first_half_peak / MiB:.1f} MiB, second-half growth "
          f"{climb / MiB:+.1f} MiB ({'levels off' if levelled else 'CLIMBS'})")
    print(f"  database            {integrity}; velkd exit status {code}")
    failed = (c.get("errors") > 0 or not levelled or integrity != "ok" or code != 0
              or stored < c.get("sent") or "runtime error:" in velkd_log
              or "Sanitizer" in velkd_log)
    if failed:
        print(f"soak: FAILED (velkd log: {log.name})")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
