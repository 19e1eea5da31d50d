#!/usr/bin/env python3
"""The built parleyd stays responsive, stoppable and confined to its own files under what
others do to it: a client that reads slowly or not at all, much written to its output, a full
descriptor table, signals its starter left ignored, its socket file or whole state directory
removed under it, links planted among its files."""

import array
import fcntl
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import threading
import time
import unittest

from program_support import BP, PARLEYD, Client, Daemon, main, stop_daemons

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The user and system time the process has used, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def open_files_limit(pid):
    """The soft and hard limit of open files of a running process, from /proc."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files limit for %d" % pid)


def limit_open_files(soft, hard):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def wait_until(condition, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def unread_bytes(sock):
    """How many bytes wait in the socket's receive queue."""
    unread = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.FIONREAD, unread)
    return unread[0]


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class LivenessTest(unittest.TestCase):
    def setUp(self):
        # Short: socket paths have a small limit.
        self.home = tempfile.mkdtemp(prefix="pl", dir="/tmp")
        self.aside = tempfile.mkdtemp(prefix="pla", dir="/tmp")
        self.daemons = []
        self.sockets = []

    def tearDown(self):
        for sock in self.sockets:
            sock.close()
        for daemon in self.daemons:
            daemon.stop()
        stop_daemons([self.home])  # one that bp may have started
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.aside, ignore_errors=True)

    def daemon(self, **env):
        daemon = Daemon(self.home, **env)
        self.daemons.append(daemon)
        return daemon

    def path(self, *names):
        return os.path.join(self.home, *names)

    def log_to_file(self, daemon):
        """Starts options that send the daemon's output to parleyd.log, as the client does."""
        daemon.env["PARLEY_STDIO_LOGGED"] = "1"
        return open(self.path("parleyd.log"), "ab")

    # ---- a client that reads slowly -------------------------------------------------------

    def write_backlog(self, session, count, size=600):
        """A session log of `count` text events of `size` bytes each, as the daemon writes it."""
        os.makedirs(self.path("sessions"), mode=0o700, exist_ok=True)
        path = self.path("sessions", session + ".jsonl")
        with open(path, "w") as f:
            for seq in range(count):
                f.write(json.dumps({"at": "2026-01-31T12:00:00.000Z", "seq": seq,
                                    "session": session, "text": "x" * size, "type": "text",
                                    "v": 1}, sort_keys=True, separators=(",", ":")) + "\n")
        os.chmod(path, 0o600)

    def test_a_slow_reader_holds_nobody_up(self):
        self.write_backlog("big", 12000)  # about 7.5 MB: minutes at 40 KB/s
        daemon = self.daemon().start()
        slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        slow.connect(daemon.socket_path)
        self.sockets.append(slow)
        # It opens the backlog, then fills its lane with more than the daemon's 128 requests.
        lines = [{"id": 1, "op": "open", "session": "big", "from": 0}]
        lines += [{"id": 2 + i, "op": "status", "session": "big"} for i in range(200)]
        slow.sendall(b"".join(json.dumps(line).encode() + b"\n" for line in lines))
        received = bytearray()
        reading = threading.Event()
        reading.set()

        def read_slowly():
            while reading.is_set():
                try:
                    chunk = slow.recv(4096)
                except OSError:
                    return
                if not chunk:
                    return
                received.extend(chunk)
                time.sleep(0.1)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        try:
            time.sleep(0.5)
            other = Client(daemon.socket_path, timeout=15)
            daemon.clients.append(other)
            begun = time.time()
            self.assertTrue(other.request("ping")["ok"])
            self.assertEqual(other.request("send", session="big", text="hi")["result"],
                             {"accepted": True})
            status = other.request("status", session="big")["result"]
            self.assertEqual(status["listeners"], 1)
            self.assertEqual(status["snapshot"]["queued"], 1)
            listed = other.request("sessions")["result"]["sessions"]
            self.assertEqual([row["listeners"] for row in listed], [1])
            Client(daemon.socket_path).close()  # a connection's end detaches it everywhere
            # A test provider: probing the installed agents is not what is measured here.
            self.assertTrue(other.request("test", providers=["t1"])["ok"])
            self.assertTrue(other.request("open", session="small", providers=["t1"])["ok"])
            self.assertGreaterEqual(
                len(other.request("events", session="big", **{"from": 11990})["result"]["events"]),
                10)
            # Each of these waited for the slow reader before: minutes, not seconds.
            self.assertLess(time.time() - begun, 10)
            self.assertTrue(wait_until(lambda: len(received) > 65536, 20))
        finally:
            reading.clear()
            reader.join()
        # Meanwhile the slow reader got the start of its backlog, in order.
        frames = [json.loads(line) for line in bytes(received).split(b"\n")[:-1]]
        self.assertEqual([frame["event"]["seq"] for frame in frames], list(range(len(frames))))

    def test_a_client_that_reads_nothing_holds_no_stop_up(self):
        self.write_backlog("big", 9000)  # about 5.6 MB: far more than its socket holds
        daemon = self.daemon().start()
        stuck = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        stuck.connect(daemon.socket_path)
        self.sockets.append(stuck)
        # The whole log, which it never reads, then many more requests in the same lane, each
        # answered during the stop behind the reply that fills the socket.
        lines = [{"id": 1 + i, "op": "events", "session": "big", "from": 0} for i in range(61)]
        stuck.sendall(b"".join(json.dumps(line).encode() + b"\n" for line in lines))
        self.assertTrue(wait_until(lambda: unread_bytes(stuck) > 0), "the first reply comes")

        # One deadline for every reply of the drain: about 2 s. Each reply waiting its own
        # 2 s for the client takes two minutes.
        try:
            stop = subprocess.run([BP, "daemon", "stop"], env=daemon.env, capture_output=True,
                                  timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("bp daemon stop did not return within 30 s")
        self.assertEqual((stop.returncode, stop.stdout), (0, b"stopped\n"), stop.stderr)
        self.assertEqual(daemon.wait(30), 0)

    # ---- much on its standard output --------------------------------------------------------

    def test_much_output_does_not_stop_the_daemon(self):
        # More than a pipe holds, before the daemon's own lines: nothing may wait for a reader.
        chatty = ["sh", "-c", 'head -c 1048576 /dev/zero && exec "$0"', PARLEYD]
        daemon = self.daemon().start(command=chatty)
        self.assertTrue(daemon.client().request("ping")["ok"])

    # ---- a full descriptor table ----------------------------------------------------------

    def test_full_descriptor_table_neither_spins_nor_floods_the_log(self):
        daemon = self.daemon()
        with self.log_to_file(daemon) as log:
            daemon.start(stdout=log, preexec_fn=limit_open_files(48, 48))
        # Each served connection holds three descriptors: far more clients than fit.
        for _ in range(60):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(daemon.socket_path)
            self.sockets.append(sock)
        went_wrong = "a connection went wrong: Too many open files"
        self.assertTrue(wait_until(lambda: went_wrong in daemon.log()), daemon.log())
        before = cpu_seconds(daemon.process.pid)
        time.sleep(3)
        used = cpu_seconds(daemon.process.pid) - before
        self.assertLess(used, 1.0, "the accept loop spins")  # spinning, it uses all 3 s
        self.assertLess(os.path.getsize(self.path("parleyd.log")), 16384)
        self.assertLessEqual(daemon.log().count("a connection went wrong"), 2, daemon.log())

        for sock in self.sockets:
            sock.close()
        self.sockets = []

        def answers():
            try:
                client = Client(daemon.socket_path, timeout=2)
            except OSError:
                return False
            try:
                return (client.request("ping") or {}).get("ok") is True
            finally:
                client.close()

        self.assertTrue(wait_until(answers, 20), "the daemon does not serve again")
        self.assertIsNone(daemon.process.poll())

    def test_open_files_limit_raised_for_the_daemon_only(self):
        hard = min(1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        seen = os.path.join(self.aside, "limit")
        shell = write_script(os.path.join(self.aside, "shell"),
                             '#!/bin/sh\nulimit -n > %s\nexec /bin/sh "$@"\n' % seen)
        daemon = self.daemon()
        daemon.env["SHELL"] = shell
        daemon.start(preexec_fn=limit_open_files(64, hard))
        self.assertEqual(open_files_limit(daemon.process.pid), (hard, hard))
        # The login shell is the daemon's first child: it gets the limit the daemon was given.
        self.assertTrue(wait_until(lambda: os.path.exists(seen) and os.path.getsize(seen) > 0))
        with open(seen) as f:
            self.assertEqual(f.read().strip(), "64")

    # ---- SIGCHLD ignored by whoever started the daemon ---------------------------------

    def test_ignored_sigchld_login_and_stop(self):
        bin_dir = os.path.join(self.aside, "bin")
        os.mkdir(bin_dir)
        code_file = os.path.join(self.aside, "code")
        # A login that prints its address, reads the pasted code and ends; its status asks
        # whether a code has come.
        write_script(os.path.join(bin_dir, "claude"), """#!/bin/sh
case "$1 $2" in
  "auth login")
    echo "Open https://login.example.test/a?b=c to log in"
    read code
    printf '%%s' "$code" > %(code)s
    exit 0;;
  "auth status")
    if [ -f %(code)s ]; then echo '{"loggedIn": true}'; else echo '{"loggedIn": false}'; fi
    exit 0;;
esac
exit 2
""" % {"code": code_file})
        daemon = self.daemon()
        # Only the captured login environment finds the fake program. The shell reads no
        # profile, which would set PATH anew: it runs the script it is given, its last word.
        daemon.env["SHELL"] = write_script(os.path.join(self.aside, "shell"), """#!/bin/sh
PATH=%s:$PATH; export PATH
for script; do :; done
eval "$script"
""" % bin_dir)
        ignoring = ["bash", "-c", "trap '' CHLD; exec \"$@\"", "bash"]
        ignored = subprocess.run(ignoring + ["grep", "SigIgn", "/proc/self/status"],
                                 capture_output=True, text=True).stdout.split()[1]
        self.assertTrue(int(ignored, 16) & (1 << (signal.SIGCHLD - 1)), "the trap ignores nothing")
        daemon.start(command=ignoring + [PARLEYD])
        client = Client(daemon.socket_path, timeout=120)
        daemon.clients.append(client)

        started = client.request("account", provider="claude-code-cli", what="start_auth")
        self.assertEqual(started["result"], "https://login.example.test/a?b=c", started)
        begun = time.time()
        finished = client.request("account", provider="claude-code-cli", what="finish_auth",
                                  text="  the code \n")
        self.assertEqual(finished["result"], "authenticated", finished)
        self.assertLess(time.time() - begun, 30, "the finish waited for its whole limit")
        with open(code_file) as f:
            self.assertEqual(f.read(), "the code")

        # A second login replaces nothing that is gone, and stops promptly with the daemon.
        again = client.request("account", provider="claude-code-cli", what="start_auth")
        self.assertEqual(again["result"], "https://login.example.test/a?b=c", again)
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=30), 0)

    # ---- SIGTERM with the socket file gone ------------------------------------------------

    def test_sigterm_stops_the_daemon_whatever_became_of_its_files(self):
        def remove_socket():
            os.unlink(self.path("parleyd.sock"))

        def remove_home():
            shutil.rmtree(self.home)

        def remove_home_for_a_newer_daemon():
            shutil.rmtree(self.home)
            self.newer = Daemon(self.home)
            self.daemons.append(self.newer)
            self.newer.start()

        for name, remove in [("socket file removed", remove_socket),
                             ("state directory removed", remove_home),
                             ("a newer daemon in its place", remove_home_for_a_newer_daemon)]:
            with self.subTest(name):
                self.newer = None
                os.makedirs(self.home, exist_ok=True)
                daemon = self.daemon().start()
                client = daemon.client()
                self.assertTrue(client.request("open", session="kept")["ok"])
                remove()
                daemon.process.send_signal(signal.SIGTERM)
                self.assertEqual(daemon.wait(timeout=20), 0)
                if self.newer:
                    self.assertTrue(self.newer.client().request("ping")["ok"])
                    self.newer.stop()

    # ---- links planted in the state directory ---------------------------------------------

    def plant(self, *names):
        """A link at the state file `names` to a file elsewhere; gives the target's path."""
        target = os.path.join(self.aside, "target-" + names[-1])
        with open(target, "w") as f:
            f.write("not the daemon's\n")
        os.chmod(target, 0o644)
        os.makedirs(os.path.dirname(self.path(*names)), exist_ok=True)
        os.symlink(target, self.path(*names))
        return target

    def assertUntouched(self, target):
        with open(target) as f:
            self.assertEqual(f.read(), "not the daemon's\n")
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)

    def refusal(self, path):
        return "%s is a symbolic link, which parley does not follow" % path

    def test_planted_links_are_refused_and_their_targets_left_alone(self):
        pid_target = self.plant("parleyd.pid")
        refused = self.daemon().start(wait=False)
        self.assertEqual(refused.wait(), 1)
        self.assertEqual(refused.process.stderr.read().decode(),
                         "parleyd: cannot open daemon lock %s: %s\n"
                         % (self.path("parleyd.pid"), self.refusal(self.path("parleyd.pid"))))
        self.assertUntouched(pid_target)
        os.unlink(self.path("parleyd.pid"))

        log_target = self.plant("parleyd.log")
        started = subprocess.run([BP, "ping"], env=dict(os.environ, PARLEY_HOME=self.home,
                                                        PARLEY_DAEMON=PARLEYD),
                                 capture_output=True, text=True, timeout=60)
        self.assertNotEqual(started.returncode, 0)
        self.assertIn("cannot open %s: it is a symbolic link, which parley does not follow"
                      % self.path("parleyd.log"), started.stderr)
        sock_target = self.plant("parleyd.sock")
        daemon = self.daemon().start()  # logs to its output only, and clears the socket link
        self.assertUntouched(log_target)
        self.assertUntouched(sock_target)
        self.assertEqual(os.stat(daemon.socket_path).st_mode & 0o170000, 0o140000)

        client = daemon.client()
        for name, subject in [("bad.jsonl", "loading existing session log: could not open "
                               "JSONL file: "),
                              ("bad.meta.json", "loading existing session metadata: ")]:
            with self.subTest(name):
                target = self.plant("sessions", name)
                opened = client.request("open", session="bad")
                self.assertFalse(opened["ok"], opened)
                self.assertIn(subject + self.refusal(self.path("sessions", name)),
                              opened["error"])
                self.assertUntouched(target)
                os.unlink(self.path("sessions", name))

        # The metadata file's temporary twin: the replacement makes a file of its own.
        temp_target = self.plant("sessions", ".ok.meta.%d" % daemon.process.pid)
        self.assertTrue(client.request("open", session="ok")["ok"])
        self.assertTrue(client.request("send", session="ok", text="hello")["ok"])
        self.assertUntouched(temp_target)
        with open(self.path("sessions", "ok.meta.json")) as f:
            self.assertEqual([m["text"] for m in json.load(f)["pending"]], ["hello"])
        self.assertEqual(os.stat(self.path("sessions", "ok.meta.json")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    main()
