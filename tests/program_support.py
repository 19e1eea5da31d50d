"""What the whole-program tests share: the built programs, a raw socket client of the daemon,
a daemon started on a temporary state directory, a login shell that gives the daemon's
children their environment, and the real agent programs with the loopback-only network
namespace they are run in; and the one watch on the daemons a suite starts: none may outlive
the test that started it, nor the suite.

The agents (claude, codex) are installed by scripts/setup, pinned by tests/agents/
package-lock.json, into a cache directory outside the checkout. Tests that need one fail,
saying so, when it is missing: they never skip.
"""

import functools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

BUILD = os.environ.get("PARLEY_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev"))
SOURCE = os.environ.get("PARLEY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
PARLEYD = os.path.join(BUILD, "parleyd")
BP = os.path.join(BUILD, "bp")


def build_version():
    """The version the programs under test were built as, from the build's CMake cache."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for entry in cache:
            if entry.startswith("CMAKE_PROJECT_VERSION:"):
                return entry.split("=", 1)[1].strip()
    raise RuntimeError("no project version in the CMake cache of " + BUILD)


@functools.cache
def sanitizer_runtime():
    """The sanitizer runtime (AddressSanitizer's or ThreadSanitizer's) that the built parleyd
    is linked with, as the path the loader finds; None for a build without one."""
    listed = subprocess.run(["ldd", PARLEYD], capture_output=True, text=True, check=True).stdout
    for line in listed.splitlines():
        name, _, found = line.strip().partition(" => ")
        if name.startswith(("libasan.", "libtsan.")):
            return found.split(" (")[0]
    return None


def preload(library):
    """The LD_PRELOAD that puts `library` into the built parleyd: behind its sanitizer runtime,
    which has to be loaded first."""
    runtime = sanitizer_runtime()
    return runtime + ":" + library if runtime else library


def agents_dir():
    """Where scripts/setup installs the agents: PARLEY_AGENTS_DIR, else the user's cache."""
    explicit = os.environ.get("PARLEY_AGENTS_DIR")
    if explicit:
        return explicit
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "basalt-parley", "agents")


def agent_bin_dir(*names):
    """The directory holding the named agent programs; a clear failure when one is missing."""
    directory = os.path.join(agents_dir(), "bin")
    for name in names:
        path = os.path.join(directory, name)
        if not os.access(path, os.X_OK):
            raise SystemExit("%s is not installed at %s: run scripts/setup first" % (name, path))
    return directory


def enter_loopback_namespace(private_mounts=False):
    """Runs the calling script again inside a new network namespace whose only interface is
    loopback, brought up (with private_mounts, also inside a private mount namespace), and
    returns there. Nothing the script starts can reach an outside service."""
    if os.environ.get("PARLEY_TEST_NAMESPACE") == "1":
        return
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        raise SystemExit("unshare and ip are needed to run the agents: run scripts/setup first")
    command = ["unshare", "--net"]
    if private_mounts:
        command += ["--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    command += ["--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable,
                os.path.abspath(sys.argv[0])] + sys.argv[1:]
    env = dict(os.environ, PARLEY_TEST_NAMESPACE="1")
    sys.stdout.flush()
    sys.stderr.flush()
    done = subprocess.run(command, env=env)
    sys.exit(done.returncode)


def write_login_shell(path, env=None, path_first=()):
    """Writes an executable login shell for the daemon: it sets `env`, puts `path_first`
    before PATH, and runs /bin/sh with the arguments it was given but its -l and -i, so that
    no system profile sets PATH again. The daemon's login environment capture, and through
    it every agent it starts, sees exactly that."""
    lines = ["#!/bin/sh"]
    if path_first:
        lines.append("PATH=%s:$PATH; export PATH" % shell_quote(":".join(path_first)))
    for name, value in (env or {}).items():
        lines.append("%s=%s; export %s" % (name, shell_quote(value), name))
    lines.append('while [ $# -gt 0 ]; do case "$1" in -l|-i) shift;; *) break;; esac; done')
    lines.append('exec /bin/sh "$@"')
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o755)
    return path


def shell_quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


class Client:
    """One connection: request() sends and waits for the reply with that id; frames read
    meanwhile are kept in order."""

    def __init__(self, path, timeout=20):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise
        self.buffer = b""  # bytes read; those before `self.pos` are taken
        self.pos = 0
        self.frames = []
        self.next_id = 1

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def unread(self):
        """The bytes read from the socket that no line has taken yet."""
        return self.buffer[self.pos:]

    def line(self):
        """The next line parsed, or None at the end of the stream."""
        # Lines are taken from one buffer by position: cutting each off the front would copy
        # the rest every time, which slows a client reading thousands of frames to a crawl.
        end = self.buffer.find(b"\n", self.pos)
        while end < 0:
            try:
                chunk = self.sock.recv(1 << 16)
            except (ConnectionResetError, socket.timeout):
                return None
            if not chunk:
                return None
            searched = len(self.buffer)
            self.buffer = self.buffer[self.pos:] + chunk
            end = self.buffer.find(b"\n", searched - self.pos)
            self.pos = 0
        raw = self.buffer[self.pos:end]
        self.pos = end + 1
        return json.loads(raw)

    def reply_for(self, rid):
        while True:
            value = self.line()
            if value is None:
                return None
            if "stream" in value:
                self.frames.append(value)
            elif value.get("id") == rid:
                return value

    def request(self, op, **fields):
        rid = self.next_id
        self.next_id += 1
        message = {"id": rid, "op": op}
        message.update(fields)
        self.send_raw(json.dumps(message).encode() + b"\n")
        return self.reply_for(rid)

    def frames_until(self, seq):
        """Reads frames until one carries `seq` (or a "gone"); gives every frame kept."""
        while not self.frames or self.frames[-1].get("event", {}).get("seq", -1) < seq:
            value = self.line()
            if value is None:
                break
            if "stream" in value:
                self.frames.append(value)
                if value["stream"] == "gone":
                    break
        return self.frames

    def closed(self):
        """Whether the daemon ends the connection (reading and dropping what comes first)."""
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                return False
            except ConnectionResetError:
                return True
            if not chunk:
                return True


# ---- the daemons of a suite ---------------------------------------------------------------
# Every directory a suite makes state directories in is claimed here. A daemon whose state
# directory is a claimed one, or lies inside one, is the suite's own: each test's teardown
# stops its own with stop_daemons, and main() checks at the suite's end that none survives.
# A daemon is found through /proc by the lock it holds open, "parleyd.pid" in its state
# directory, which it takes before it listens and holds until it exits: that finds it also
# when a client started it, and after its state directory was removed under it.

LOCK_FILE = "parleyd.pid"
_claimed = []


def claim(directory):
    """Marks `directory` as one this suite made; gives it back."""
    path = os.path.abspath(directory)
    if path not in _claimed:
        _claimed.append(path)
    return directory


def running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


def kill_all(pids):
    """Kills each of `pids` at once, any that has gone meanwhile passed over."""
    for pid in pids:
        try:
            os.kill(pid, 9)
        except OSError:
            pass


def wait_for(predicate, timeout):
    """Polls `predicate` until it holds or `timeout` seconds have passed; its last answer."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return bool(predicate())


def _locked_state_dir(pid):
    """The state directory whose daemon lock process `pid` holds open, or None."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        fds = os.listdir(fd_dir)
    except OSError:
        return None
    for fd in fds:
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.endswith(" (deleted)"):
            target = target[:-len(" (deleted)")]
        if os.path.basename(target) == LOCK_FILE:
            return os.path.dirname(target)
    return None


def _inside(path, directories):
    return any(path == d or path.startswith(d.rstrip("/") + "/") for d in directories)


def daemons_of(directories=None):
    """{pid: state directory} of the running daemons of `directories` (default: every
    claimed one)."""
    roots = [os.path.abspath(d) for d in (_claimed if directories is None else directories)]
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        state = _locked_state_dir(int(name))
        if state and _inside(state, roots) and running(int(name)):
            found[int(name)] = state
    return found


def _wait_gone(pids, seconds):
    """Those of `pids` still running after up to `seconds`. A daemon the test process started
    itself stays a zombie until its Popen reaps it: that counts as gone."""
    deadline = time.time() + seconds
    while True:
        left = [pid for pid in pids if running(pid)]
        if not left or time.time() >= deadline:
            return left
        time.sleep(0.05)


def stop_daemons(directories=None, grace=30):
    """Stops every daemon of `directories` (default: every claimed one), whoever started it:
    SIGTERM, which lets it stop its sessions and their agents, then SIGKILL for one still
    running after `grace` seconds. Gives {pid: state directory} of those it found."""
    found = daemons_of(directories)
    for sig, seconds in ((signal.SIGTERM, grace), (signal.SIGKILL, 10)):
        left = [pid for pid in found if running(pid)]
        for pid in left:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        if not _wait_gone(left, seconds):
            break
    return found


def main(**options):
    """Runs the calling script's tests (unittest.main's `options`), then checks that no daemon
    of the suite survives them: one that does is named, stopped, and fails the run."""
    options.setdefault("verbosity", 2)
    passed = unittest.main(module="__main__", exit=False, **options).result.wasSuccessful()
    left = stop_daemons(grace=10)
    for pid, state in sorted(left.items()):
        print("a daemon of this suite outlived its test: pid %d, state directory %s"
              % (pid, state), file=sys.stderr)
    sys.exit(0 if passed and not left else 1)


class Daemon:
    def __init__(self, home, **env):
        self.home = claim(home)
        # A plain shell: the login-environment capture then takes milliseconds, not whatever
        # the tester's own login scripts cost.
        self.env = dict(os.environ, PARLEY_HOME=home, SHELL="/bin/sh", **env)
        self.env.pop("PARLEY_STDIO_LOGGED", None)
        self.process = None
        self.clients = []

    @property
    def socket_path(self):
        return os.path.join(self.home, "parleyd.sock")

    def start(self, wait=True, command=None, **popen):
        """Starts parleyd, or `command` (a shell that then runs it, say), and with wait
        returns once it listens. `popen` overrides how it is started: its standard output,
        limits set before it runs. Its standard output goes to the null device (its log
        lines are in parleyd.log as well): a pipe nobody reads would stop a daemon that
        writes much. Its standard error, one line when it cannot start, stays readable."""
        options = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
        options.update(popen)
        self.process = subprocess.Popen(command or [PARLEYD], **options)
        if wait:
            deadline = time.time() + 15
            while time.time() < deadline:
                try:
                    Client(self.socket_path).close()
                    return self
                except OSError:
                    if self.process.poll() is not None:
                        said = self.process.stderr.read().decode() if self.process.stderr else ""
                        raise AssertionError("parleyd ended: " + said)
                    time.sleep(0.02)
            raise AssertionError("parleyd did not listen")
        return self

    def client(self):
        client = Client(self.socket_path)
        self.clients.append(client)
        return client

    def wait(self, timeout=30):
        return self.process.wait(timeout)

    def stop(self):
        for client in self.clients:
            client.close()
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            for stream in (self.process.stdout, self.process.stderr):
                if stream:
                    stream.close()

    def log(self):
        with open(os.path.join(self.home, "parleyd.log")) as f:
            return f.read()
