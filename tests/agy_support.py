"""What the tests of the Antigravity driver share: the built parleyd on a short temporary state
directory whose login shell puts a private bin directory first on PATH, holding only the fake
`agy` (build/fakes/agy). The fake reaches nothing outside; the daemon's own PATH holds only
the system's directories and its registry is an address where nothing listens, so no test
starts anything that could reach an outside service.
"""

import json
import os
import shutil
import subprocess
import tempfile

from program_support import (BP, BUILD, Daemon, claim, kill_all, running, stop_daemons,
                             wait_for, write_login_shell)

FAKE_AGY = os.path.join(BUILD, "fakes", "agy")
AGY = "antigravity-cli"


def agy_model(model="g3", effort=""):
    return {"how": "model", "provider": AGY, "model": model, "effort": effort, "fast": False}


class AgyHome:
    """A state directory, the fake's directory (its log and login marker) and the login shell."""

    def __init__(self):
        self.dir = claim(tempfile.mkdtemp(prefix="ag", dir="/tmp"))
        self.home = os.path.join(self.dir, "h")
        os.mkdir(self.home, 0o700)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        os.symlink(FAKE_AGY, os.path.join(self.bin, "agy"))
        self.shell = write_login_shell(os.path.join(self.dir, "login-shell"), path_first=[self.bin])
        self.daemons = []

    def daemon(self, scenario="", **env):
        daemon = Daemon(self.home, PATH="/usr/bin:/bin", FAKE_AGY_DIR=self.dir,
                        FAKE_AGY_SCENARIO=scenario, PARLEY_REGISTRY="http://127.0.0.1:9/", **env)
        daemon.env["SHELL"] = self.shell
        self.daemons.append(daemon)
        return daemon.start()

    def close(self):
        for daemon in self.daemons:
            daemon.stop()
        stop_daemons([self.dir])
        # Whatever a failed test left of the fake must not outlive it.
        kill_all(self.pids())
        shutil.rmtree(self.dir, ignore_errors=True)

    def bp(self, *args, timeout=60, cwd=None):
        """The client on this state directory; it never starts a daemon of its own."""
        return subprocess.run([BP, *args], env=self.bp_env(), capture_output=True,
                              timeout=timeout, cwd=cwd)

    def bp_env(self):
        return dict(os.environ, PARLEY_HOME=self.home, PARLEY_DAEMON="/nonexistent")

    def workdir(self, name, words=""):
        """A working directory for a session whose agy alone runs with these scenario words."""
        path = os.path.join(self.dir, name)
        os.mkdir(path)
        if words:
            with open(os.path.join(path, ".fake-agy"), "w") as f:
                f.write(words + "\n")
        return path

    def meta_path(self, session):
        return os.path.join(self.home, "sessions", session + ".meta.json")

    def meta(self, session):
        with open(self.meta_path(session)) as f:
            return json.load(f)

    def rewrite_meta(self, session, change):
        """Changes the session's metadata on disk, as an older daemon could have left it."""
        doc = self.meta(session)
        change(doc)
        with open(self.meta_path(session), "w") as f:
            json.dump(doc, f, indent=2, sort_keys=True)

    def log(self):
        path = os.path.join(self.dir, "agy.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def logged(self, key):
        return [record[key] for record in self.log() if key in record]

    def wait_logged(self, key, seconds=30):
        """Waits until the fake has logged a record with `key`; whether it did."""
        return wait_for(lambda: self.logged(key), seconds)

    def starts(self):
        """The stream-JSON starts of agy: each one's argv."""
        return [r["argv"] for r in self.stream_records()]

    def stream_records(self):
        """The start records of the stream-JSON agy processes: pid, argv and cwd."""
        return [r for r in self.log() if "--input-format" in r.get("argv", [])]

    def contents(self):
        """The contents of the user lines agy read, in order."""
        return [json.loads(line)["message"]["content"] for line in self.logged("read")]

    def pids(self):
        """Every process of the fake: its runs, and the children its conversations started."""
        return self.logged("pid") + self.logged("child")

    def conversation_pids(self):
        """The stream-JSON agy processes and their children."""
        return [r["pid"] for r in self.log() if "--input-format" in r.get("argv", [])] + \
            self.logged("child")


def of_type(logged, kind):
    return [e for e in logged if e["type"] == kind]


def open_agy(client, session, cwd="/", settings=(), providers=(AGY,)):
    value = [{"what": "model", "value": agy_model()}] + list(settings)
    opened = client.request("open", session=session, providers=list(providers), cwd=cwd, value=value)
    assert opened["ok"], opened
    return opened


def open_on_test_provider(client, session):
    """Opens a session that a test provider answers first and Antigravity can take over."""
    assert client.request("test", providers=["t1"])["ok"]
    opened = client.request("open", session=session, providers=["t1", AGY], cwd="/", value=[
        {"what": "model", "value": {"how": "model", "provider": "t1", "model": "t1-model"}}])
    assert opened["ok"], opened
    return opened


def settled(client, session, seconds=30, queued=0):
    """Waits until the session's turn has settled with `queued` messages left; its events."""
    seen = {}

    def done():
        seen.update(client.request("status", session=session)["result"]["snapshot"])
        return seen["status"] in ("waiting", "stopped") and not seen["in_turn"] \
            and seen["queued"] == queued
    if not wait_for(done, seconds):
        raise AssertionError("the turn did not settle: %s" % seen)
    return events(client, session)


def events_with(client, session, wanted, seconds=30):
    """Waits until the session has logged an event that `wanted` accepts; its events."""
    logged = []

    def found():
        logged[:] = events(client, session)
        return any(wanted(e) for e in logged)
    if not wait_for(found, seconds):
        raise AssertionError("no such event within %ss" % seconds)
    return logged


def events(client, session, since=0):
    reply = client.request("events", session=session, **{"from": since})
    assert reply["ok"], reply
    return reply["result"]["events"]


def send(client, session, text):
    reply = client.request("send", session=session, text=text)
    assert reply["ok"], reply
    return settled(client, session)


def gone(pid):
    return not running(pid)


def wait_gone(pids, seconds=10):
    return wait_for(lambda: all(gone(pid) for pid in pids), seconds)
