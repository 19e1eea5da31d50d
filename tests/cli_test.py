#!/usr/bin/env python3
"""Drives the built bp from the shell, as a user would.

Every command runs against the built parleyd (or the program PARLEY_TEST_DAEMON names) on a
temporary short PARLEY_HOME: the test provider is registered with `bp request test`, and a
message comes back as "echo: <message>". Daemons that misbehave on purpose are played by
the scripted stand-in tests/fake_parleyd.py.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from program_support import build_version, claim, daemons_of, main, stop_daemons

BUILD = os.environ.get("PARLEY_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build", "dev"))
SOURCE = os.environ.get("PARLEY_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
BP = os.path.join(BUILD, "bp")
USAGE = open(os.path.join(SOURCE, "tests", "golden", "usage.txt"), "rb").read()


class Home:
    """A fresh state directory and the environment that points the client at it."""

    def __init__(self):
        self.dir = claim(tempfile.mkdtemp(prefix="bpt.", dir="/tmp"))
        self.home = os.path.join(self.dir, "h")
        self.marker = os.path.join(self.dir, "daemon-was-started")
        self.env = dict(os.environ)
        self.env.pop("FAKE_PARLEYD_MODE", None)
        self.env.pop("FAKE_PARLEYD_PROTOCOL", None)
        self.env["PARLEY_HOME"] = self.home
        # A plain login shell keeps the daemon's environment capture quick.
        self.env["SHELL"] = "/bin/sh"
        real = os.path.abspath(os.environ.get("PARLEY_TEST_DAEMON", os.path.join(BUILD, "parleyd")))
        daemon = os.path.join(self.dir, "parleyd")
        with open(daemon, "w") as script:
            script.write("#!/bin/sh\ntouch %s\nexec %s\n" % (self.marker, real))
        os.chmod(daemon, 0o755)
        self.env["PARLEY_DAEMON"] = daemon

    def run(self, *args, input=None, timeout=60):
        stdin = subprocess.DEVNULL if input is None else None
        return subprocess.run([BP, *args], env=self.env, stdin=stdin, input=input, capture_output=True,
                              timeout=timeout)

    def ok(self, *args, **kwargs):
        done = self.run(*args, **kwargs)
        if done.returncode != 0:
            raise AssertionError("bp %s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.decode()))
        return done.stdout.decode()

    def close(self):
        if os.path.exists(os.path.join(self.home, "parleyd.sock")):
            self.run("daemon", "stop", timeout=100)
        stop_daemons([self.dir])
        shutil.rmtree(self.dir, ignore_errors=True)


class CliTest(unittest.TestCase):
    def setUp(self):
        self.h = Home()

    def tearDown(self):
        self.h.close()

    def fails(self, args, message, prefix=False):
        done = self.h.run(*args)
        self.assertEqual(done.returncode, 1, args)
        self.assertEqual(done.stdout, b"", args)
        err = done.stderr.decode()
        expected = "basalt-parley: " + message
        if prefix:
            self.assertTrue(err.startswith(expected), (args, err))
            self.assertEqual(err.count("\n"), 1, err)
        else:
            self.assertEqual(err, expected + "\n", args)

    def test_usage_and_version(self):
        for name in ("bp", "parley", "basalt-parley"):
            program = os.path.join(BUILD, name)
            for args in ([], ["help", "extra", "words"], ["-h"], ["--help"]):
                done = subprocess.run([program, *args], capture_output=True, env=self.h.env)
                self.assertEqual(done.returncode, 0)
                self.assertEqual(done.stdout, USAGE, (name, args))
                self.assertEqual(done.stderr, b"")
            for args in (["-V"], ["--version", "x"], ["version"]):
                done = subprocess.run([program, *args], capture_output=True, env=self.h.env)
                self.assertEqual((done.returncode, done.stdout),
                                 (0, ("basalt-parley %s\n" % build_version()).encode()))

    def test_argument_errors_never_reach_a_daemon(self):
        table = [
            (["Help"], "unknown command Help; try `basalt-parley help`"),
            (["sessions", "x"], "sessions takes no arguments"),
            (["status", "-v"], "unknown option -v"),
            (["status", "a", "b"], "status needs exactly one session"),
            (["status"], "status needs exactly one session"),
            (["stop"], "stop needs exactly one session"),
            (["send"], "send needs a session and a message"),
            (["send", "s"], "send needs a message"),
            (["send", "s", ""], "send needs a message"),
            (["chat"], "chat needs a session"),
            (["send", "s", "--key", "code", "--model", "x", "hi"], "say one of --key, --model, not several"),
            (["send", "s", "--key", "k", "--intelligence", "3", "--model", "m", "hi"],
             "say one of --key, --intelligence, --model, not several"),
            (["send", "s", "--intelligence", "11", "hi"], "--intelligence must be between 0 and 10"),
            (["send", "s", "--intelligence", "-1", "hi"], "--intelligence must be between 0 and 10"),
            (["send", "s", "--intelligence", "x", "hi"], "--intelligence takes a whole number, not x"),
            (["send", "s", "hi", "--since"], "--since needs a value"),
            (["send", "--since", "5x", "s", "hi"], "--since takes a whole number, not 5x"),
            (["send", "s", "--bogus", "hi"], "unknown option --bogus"),
            (["send", "--json", "--frames", "s", "hi"], "use either --json or --frames, not both"),
            (["history", "s", "--frames"], "--frames is only available on streaming commands"),
            (["history", "--json", "--frames", "s"], "use either --json or --frames, not both"),
            (["history", "s", "t"], "history needs exactly one session"),
            (["logs", "s", "t"], "logs needs exactly one session"),
            (["logs", "--providers"], "--providers needs a value"),
            (["set", "s", "model"], "set needs SESSION SETTING VALUE"),
            (["set", "s", "model", "-1"], "unknown option -1"),
            (["set", "s", "model", "11"], "intelligence must be between 0 and 10"),
            (["set", "s", "intelligence", "high"], "intelligence takes a number"),
            (["set", "s", "mcp", "True"], "mcp takes true or false"),
            (["daemon", "stop", "now"], "daemon takes no arguments"),
            (["daemon", "restart"], "unknown daemon action restart; use start, status, or stop"),
            (["providers", "-x"], "unknown option -x"),
            (["dial", "--all"], "unknown option --all"),
            (["account"], "account needs a provider"),
            (["account", "p", "dance"],
             "unknown account action dance; use status, installed, limits, start-auth, finish-auth, or forget"),
            (["account", "p", "limits", "now"], "account limits takes no extra arguments"),
            (["account", "p", "finish"], "account finish-auth needs a code or redirect URL"),
            (["request"], "request needs an operation"),
            (["request", "ping", "{}", "{}"], "request takes at most one JSON object"),
            (["request", "ping", "[1]"], "request fields must be a JSON object"),
            (["request", "status", '{"session":5}'], "invalid type: integer `5`, expected a string"),
        ]
        for args, message in table:
            self.fails(args, message)
        self.fails(["set", "s", "model", "{x"], "model takes a word, a number, or json: ", prefix=True)
        self.fails(["request", "ping", "{x"], "", prefix=True)
        done = subprocess.run([BP, "send", "s", b"\xff"], env=self.h.env, capture_output=True)
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.startswith(b"basalt-parley: "))
        # With nothing listening, daemon status and stop report so without starting one.
        self.assertEqual(self.h.ok("daemon"), "stopped\n")
        self.assertEqual(self.h.ok("daemon", "status"), "stopped\n")
        self.assertEqual(self.h.ok("daemon", "stop"), "already stopped\n")
        self.assertFalse(os.path.exists(self.h.marker), "a command started the daemon")
        self.assertFalse(os.path.exists(self.h.home), "a command touched the state directory")

    def test_a_missing_daemon_program_is_one_clear_line(self):
        self.h.env["PARLEY_DAEMON"] = os.path.join(self.h.dir, "missing")
        done = self.h.run("ping")
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.decode().startswith(
            "basalt-parley: the parley daemon (parleyd) is not installed"), done.stderr)

    def test_every_command_end_to_end(self):
        h = self.h
        # The daemon: started by the first command that needs it, shared by the rest.
        self.assertEqual(h.ok("daemon", "status"), "stopped\n")
        started = h.ok("daemon", "start")
        self.assertRegex(started, r"^running \(pid \d+, v0\.9\.1\)\n$")
        self.assertEqual(h.ok("daemon", "start"), started)
        self.assertRegex(h.ok("daemon", "status"),
                         r"^running \(pid \d+, v0\.9\.1, protocol 1, since \d{4}-\d\d-\d\dT[\d:.]+Z\)\n$")
        info = json.loads(h.ok("ping"))
        self.assertEqual(sorted(info), ["home", "pid", "protocol", "started", "version"])
        self.assertEqual(info["home"], h.home)
        self.assertIn('\n  "home": ', h.ok("ping"))

        # Providers and the dial, with the test provider registered.
        self.assertEqual(json.loads(h.ok("request", "test", '{"providers":["t1"]}')), ["t1"])
        self.assertIn("t1\n", h.ok("providers"))
        dial = h.ok("dial", "t1").splitlines()
        self.assertEqual(dial[0], "intelligence  provider  model  effort")
        self.assertEqual(len(dial), 12)
        self.assertTrue(dial[1].startswith("           0  t1        "), dial[1])
        self.assertTrue(dial[11].startswith("          10  "), dial[11])

        # send: only the answer on standard output.
        done = h.run("send", "--providers", "t1", "s", "hello", "there")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), "echo: hello there\n")
        self.assertIn("> hello there\n", done.stderr.decode())
        self.assertIn("[thinking]\n", done.stderr.decode())

        events = [json.loads(l) for l in h.ok("send", "s", "hi", "--json").splitlines()]
        self.assertEqual([e["type"] for e in events], ["start", "thinking", "text", "end"])
        self.assertEqual(events[2]["text"], "echo: hi")
        self.assertEqual(list(events[2]), sorted(events[2]))

        frames = [json.loads(l) for l in h.ok("send", "--frames", "s", "again").splitlines()]
        self.assertTrue(all(list(f)[:2] == ["stream", "session"] for f in frames))
        self.assertEqual(list(frames[0]["snapshot"])[:3], ["session", "status", "ask"])
        self.assertEqual(frames[-1]["snapshot"]["status"], "waiting")

        # A turn the provider fails: send reports the error and exits 1.
        h.ok("request", "test", '{"what":"knobs","provider":"t1","value":{"autoreply":false}}')
        failing = subprocess.Popen([BP, "send", "s", "now"], env=h.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        wait_for(lambda: "now" in json.loads(h.ok("request", "test", '{"what":"state","provider":"t1"}'))["sent"])
        h.ok("request", "test", '{"what":"fail","provider":"t1","value":{"ends":true}}')
        out, err = failing.communicate(timeout=30)
        self.assertEqual((failing.returncode, out), (1, b""))
        self.assertTrue(err.decode().endswith("[error/crash] crash from t1\nbasalt-parley: crash from t1\n"), err)
        h.ok("request", "test", '{"what":"knobs","provider":"t1","value":{"autoreply":true}}')
        self.assertEqual(h.ok("send", "s", "after"), "echo: after\n")  # every provider is tried again

        # history: the stored log, once; --since starts later.
        history = h.ok("history", "s")
        self.assertIn("echo: hello there\necho: hi\necho: again\n", history)
        later = [json.loads(l) for l in h.ok("history", "--since", "5", "--json", "s").splitlines()]
        self.assertTrue(later and all(e["seq"] >= 5 for e in later))

        # Session commands.
        status = json.loads(h.ok("status", "s"))
        self.assertEqual(status["listeners"], 0)
        self.assertEqual(status["snapshot"]["session"], "s")
        self.assertEqual(status["snapshot"]["status"], "waiting")
        rows = h.ok("sessions").splitlines()
        self.assertEqual(rows[0], "session\tstatus\tprovider\tmodel\tintelligence\tlisteners")
        self.assertTrue(rows[1].startswith("s\twaiting\tt1\t"), rows[1])
        # A key would need the model registry; an intelligence level is answered by the seeded choices.
        self.assertEqual(h.ok("set", "s", "model", "2"), "accepted\n")
        self.assertEqual(h.ok("sessions").splitlines()[1].split("\t")[4], "2")
        self.fails(["set", "s", "nothing", "1"], "nothing called nothing can be set")
        self.fails(["set", "nope", "model", "code"], "session nope is not open; open it first")
        self.fails(["status", "nope"], "session nope is not open; open it first")

        # Accounts.
        self.assertEqual(h.ok("account", "t1"), "authenticated\n")
        self.assertEqual(h.ok("account", "t1", "installed"), "true\n")
        self.assertEqual(sorted(json.loads(h.ok("account", "t1", "limits"))), ["5h", "7d"])
        self.assertEqual(h.ok("account", "t1", "login"), "the test provider needs no login\n")
        self.assertEqual(h.ok("account", "t1", "finish", "the", "code"), "authenticated\n")
        self.assertEqual(h.ok("account", "t1", "forget"), "true\n")
        self.fails(["account", "nobody"], "no provider nobody")

        # The raw protocol call.
        self.fails(["request", "nonsense"], "unknown op nonsense; parley speaks: ping, open, send, set, stop, "
                   "detach, status, events, sessions, providers, dial, account, test, shutdown")
        self.assertEqual(json.loads(h.ok("request", "status", '{"session":"s"}'))["snapshot"]["session"], "s")

        # chat from a pipe: no prompt, blank lines skipped, /quit ends it.
        done = h.run("chat", "s", input=b"one\n   \n /quit \nnot sent\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), "echo: one\n")
        self.assertEqual(h.ok("chat", "s", "first"), "echo: first\n")  # then end of input

        # logs follows a live session until it stops; Ctrl-C on another leaves it intact.
        logs = subprocess.Popen([BP, "logs", "s"], env=h.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        interrupted = subprocess.Popen([BP, "logs", "--since", "-1", "s"], env=h.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for(lambda: json.loads(h.ok("status", "s"))["listeners"] == 2)
        interrupted.send_signal(signal.SIGINT)
        interrupted.communicate(timeout=10)
        self.assertNotEqual(interrupted.returncode, 0)
        wait_for(lambda: json.loads(h.ok("status", "s"))["listeners"] == 1)
        self.assertEqual(h.ok("send", "s", "later"), "echo: later\n")
        self.assertEqual(h.ok("stop", "s"), "stopped\n")
        out, err = logs.communicate(timeout=30)
        self.assertEqual(logs.returncode, 0, err)
        self.assertTrue(out.decode().startswith("echo: hello there\n"), out)
        self.assertTrue(out.decode().endswith("echo: later\n"), out)
        self.assertTrue(err.decode().endswith("[session stopped]\n"), err)
        self.assertEqual(h.ok("stop", "s"), "not live\n")
        self.assertEqual(h.ok("sessions"), "")

        # Stopping the daemon, twice; the next command starts a new one.
        self.assertEqual(h.ok("daemon", "stop"), "stopped\n")
        self.assertEqual(h.ok("daemon", "stop"), "already stopped\n")
        self.assertEqual(h.ok("daemon", "status"), "stopped\n")
        self.assertEqual(h.ok("sessions"), "")
        self.assertNotEqual(h.ok("daemon", "start"), started)

    def test_send_after_a_context_limit_follows_the_recovery(self):
        h = self.h
        h.ok("request", "test", '{"providers":["t1","t2"]}')

        def test_op(provider, what, value=None):
            fields = {"what": what, "provider": provider}
            if value is not None:
                fields["value"] = value
            return json.loads(h.ok("request", "test", json.dumps(fields)))

        def sent(provider):
            return test_op(provider, "state")["sent"]

        def overflowing_send(provider):
            """A send whose turn the provider holds; the running client."""
            test_op(provider, "prepare")
            test_op(provider, "knobs", {"autoreply": False})
            sending = subprocess.Popen([BP, "send", "--providers", provider, provider, "a long question"],
                                       env=h.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: sent(provider) == ["a long question"])
            return sending

        limit = {"kind": "context_limit", "error": "prompt is too long for the context window",
                 "ends": True}

        # Answered: the fresh native session the conversation was handed to answers it.
        sending = overflowing_send("t1")
        test_op("t1", "knobs", {"autoreply": True})
        test_op("t1", "fail", limit)
        out, err = sending.communicate(timeout=60)
        self.assertEqual(sending.returncode, 0, err)
        # The hand-off turn's answer (its transcript carried the message), then the next turn's.
        self.assertTrue(out.startswith(b"echo: ") and b"a long question" in out, out)
        self.assertTrue(out.decode().splitlines()[-1].startswith("echo: "), out)
        self.assertIn("[error/context_limit] prompt is too long for the context window\n", err.decode())
        self.assertNotIn("basalt-parley:", err.decode())

        # Not answered: the fresh session fails too, the recovery gives up, and that is the outcome.
        sending = overflowing_send("t2")
        test_op("t2", "fail", limit)
        handed_off = lambda: [m for m in sent("t2") if "a long question" in m and m != "a long question"]
        wait_for(handed_off)
        test_op("t2", "fail", {"kind": "crash", "error": "the fresh session fell over", "ends": True})
        out, err = sending.communicate(timeout=60)
        self.assertEqual((sending.returncode, out), (1, b""), err)
        self.assertTrue(err.decode().endswith("basalt-parley: the fresh session fell over\n"), err)
        errors = [e for e in map(json.loads, h.ok("history", "--json", "t2").splitlines())
                  if e["type"] == "error"]
        self.assertEqual([(e["kind"], e.get("extra", {}).get("recovery_failed")) for e in errors],
                         [("context_limit", None), ("crash", None), ("context_limit", True)])

    def test_a_daemon_left_behind_is_found_stopped_and_reported(self):
        # What every suite relies on to leave no daemon: one that bp started is found by the
        # lock it holds, also once its state directory has been removed under it.
        pid = json.loads(self.h.ok("ping"))["pid"]
        shutil.rmtree(self.h.dir)
        self.assertEqual(daemons_of([self.h.dir]), {pid: self.h.home})
        self.assertEqual(daemons_of([self.h.dir + "x"]), {})
        self.assertEqual(stop_daemons([self.h.dir]), {pid: self.h.home})
        self.assertEqual(daemons_of([self.h.dir]), {})

        # A suite whose test forgets its daemon passes the test, and fails at its end.
        os.makedirs(self.h.dir)
        script = os.path.join(self.h.dir, "forgetful_test.py")
        with open(script, "w") as f:
            f.write("import sys, unittest\n"
                    "sys.path.insert(0, %r)\n"
                    "from program_support import Daemon, main\n"
                    "class Forgetful(unittest.TestCase):\n"
                    "    def test_starts_a_daemon(self):\n"
                    "        Daemon(%r).start()\n"
                    "main()\n" % (os.path.dirname(os.path.abspath(__file__)), self.h.home))
        done = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("test_starts_a_daemon (__main__.Forgetful", done.stderr)
        self.assertIn("\nOK\n", done.stderr)
        self.assertRegex(done.stderr, r"a daemon of this suite outlived its test: pid \d+, "
                                      r"state directory %s\n" % re.escape(self.h.home))
        self.assertEqual(daemons_of([self.h.dir]), {})

    def test_chat_prompts_only_on_a_terminal(self):
        self.h.ok("request", "test", '{"providers":["t1"]}')
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(BP, [BP, "chat", "--providers", "t1", "tty"], self.h.env)
        screen = read_until(fd, b"> ")
        self.assertTrue(screen.endswith(b"> "), screen)
        os.write(fd, b"ping me\n")
        screen = read_until(fd, b"echo: ping me")
        screen += read_until(fd, b"> ")
        self.assertTrue(screen.endswith(b"> "), screen)
        os.write(fd, b"/exit\n")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_a_daemon_that_cannot_be_spoken_to_is_not_stopped(self):
        os.makedirs(self.h.home)
        for knob, value, message in (("FAKE_PARLEYD_PROTOCOL", "2",
                                      "parley protocol mismatch: this client speaks 1, but the running daemon "
                                      "speaks 2; stop the old daemon and retry"),
                                     ("FAKE_PARLEYD_MODE", "silent", "ping got no answer in 5s")):
            env = dict(self.h.env, **{knob: value})
            daemon = subprocess.Popen(["python3", os.path.join(SOURCE, "tests", "fake_parleyd.py")], env=env,
                                      stdout=subprocess.DEVNULL)
            try:
                wait_for(lambda: os.path.exists(os.path.join(self.h.home, "parleyd.sock")))
                self.fails(["daemon", "status"], message)
                if knob == "FAKE_PARLEYD_PROTOCOL":
                    self.fails(["daemon", "stop"], message)
            finally:
                daemon.kill()
                daemon.wait()
                os.unlink(os.path.join(self.h.home, "parleyd.sock"))


def wait_for(check, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("condition not met in %ss" % seconds)


def read_until(fd, wanted, seconds=15):
    seen = b""
    deadline = time.time() + seconds
    while wanted not in seen and time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


if __name__ == "__main__":
    main()
