"""What the tests of an agent whose output is more than the daemon should take as it comes
share: a daemon whose login shell finds the fake claude built as fakes/flood (see its source
for what each message makes it print), a listener that keeps up with a flood, and looks at
the daemon's memory and the agent's process."""

import json
import os
import shutil
import tempfile
import threading
import time

from program_support import BUILD, Client, Daemon, claim, preload, write_login_shell

CLAUDE = "claude-code-cli"
OPEN = {"providers": [CLAUDE], "cwd": "/",
        "value": [{"what": "model", "value": {"how": "model", "provider": CLAUDE, "model": "m"}}]}


class RawListener:
    """A connection that has opened the session and keeps every byte it is sent, read on a
    thread of its own so that it keeps up with a flood; frames are parsed only when asked."""

    def __init__(self, path, session, **open_fields):
        self.client = Client(path, timeout=60)
        reply = self.client.request("open", session=session, **open_fields)
        assert reply and reply["ok"], reply
        self.early = list(self.client.frames)  # frames read while waiting for the reply
        self.chunks = []  # whole lines only
        self.tail = self.client.unread()  # the start of a line not yet whole
        self.lines = 0
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        sock = self.client.sock
        sock.settimeout(None)
        while True:
            try:
                chunk = sock.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            data = self.tail + chunk
            cut = data.rfind(b"\n") + 1
            whole, self.tail = data[:cut], data[cut:]
            if not whole:
                continue
            self.chunks.append(whole)
            self.lines += whole.count(b"\n")
            if b'"type":"end"' in whole or b'"stream":"gone"' in whole:
                self.ended.set()
        self.ended.set()

    def frames(self):
        data = b"".join(self.chunks)
        return self.early + [json.loads(line) for line in data.split(b"\n")
                             if line.startswith(b'{"stream"')]

    def events(self):
        return [f["event"] for f in self.frames() if f["stream"] == "event"]

    def close(self):
        self.client.close()


class FloodWorld:
    """A daemon whose login shell finds the flooding fake as claude; `events` is how many text
    events it answers each message with (0: without end), `rate` how many a second (0: as fast
    as it can); `last_words`, when given, what the agent writes once its input ends before it
    leaves; `sync_ms`, when given, how much slower than this disk's each sync of a session log
    is made (by the preloaded shim of tests/shims/slow_sync.cpp)."""

    def __init__(self, events, rate=0, last_words=None, sync_ms=0):
        self.dir = claim(tempfile.mkdtemp(prefix="fl", dir="/tmp"))
        self.home = os.path.join(self.dir, "s")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(BUILD, "fakes", "flood"), os.path.join(bin_dir, "claude"))
        self.agent_pid_file = os.path.join(self.dir, "agent.pid")
        agent_env = {"FAKE_FLOOD_EVENTS": str(events), "FAKE_FLOOD_RATE": str(rate),
                     "FAKE_FLOOD_PID": self.agent_pid_file}
        if last_words is not None:
            agent_env["FAKE_FLOOD_LAST_WORDS"] = last_words
        self.shell = write_login_shell(os.path.join(self.dir, "login-shell"), env=agent_env,
                                       path_first=[bin_dir])
        self.daemon_env = {}
        if sync_ms:
            control = os.path.join(self.dir, "sync")
            with open(control, "w") as f:
                f.write(str(sync_ms))
            shim = os.path.join(BUILD, "fakes", "libslow_sync.so")
            self.daemon_env = {"LD_PRELOAD": preload(shim), "PARLEY_SLOW_SYNC": control}
        self.daemons = []
        self.listeners = []

    def daemon(self):
        daemon = Daemon(self.home, **self.daemon_env)
        daemon.env["SHELL"] = self.shell
        self.daemons.append(daemon)
        return daemon.start()

    def listener(self, daemon, session="f", **open_fields):
        listener = RawListener(daemon.socket_path, session, **open_fields)
        self.listeners.append(listener)
        return listener

    def agent_pid(self):
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with open(self.agent_pid_file) as f:
                    return int(f.read())
            except (OSError, ValueError):
                time.sleep(0.02)
        raise AssertionError("the flooding agent never started")

    def logged_lines(self, session="f"):
        """How many lines the session's log has now."""
        try:
            with open(os.path.join(self.home, "sessions", session + ".jsonl"), "rb") as f:
                return f.read().count(b"\n")
        except OSError:
            return 0

    def logged(self, session="f"):
        """The session's log as it is now: its whole lines (a kill may leave a torn last one,
        which is not part of the log)."""
        with open(os.path.join(self.home, "sessions", session + ".jsonl"), "rb") as f:
            return [json.loads(line) for line in f.read().split(b"\n")[:-1]]

    def close(self):
        for listener in self.listeners:
            listener.close()
        for daemon in self.daemons:
            daemon.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def blocked_writing(pid):
    """Whether a thread of process `pid` waits to write into a full pipe."""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return False
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                if f.read().strip().endswith("pipe_write"):
                    return True
        except OSError:
            pass
    return False


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def wait_until(condition, seconds, what):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError("not within %d s: %s" % (seconds, what))
