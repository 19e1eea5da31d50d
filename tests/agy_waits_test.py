#!/usr/bin/env python3
"""Waits on an agy that does not answer, under the built daemon and against the fake `agy`:
a start that never reports its conversation id ends before the client stops waiting and holds
no other session or account question up; a stop (of the session, of the daemon by request or
by SIGTERM) ends such a start at once; and a stop of a session whose agy stopped reading in the middle of a large
message ends within the stop graces."""

import array
import fcntl
import os
import signal
import subprocess
import termios
import threading
import time
import unittest

from agy_support import AGY, BP, AgyHome, agy_model, open_agy, send, wait_gone
from program_support import Client, main

# The stop grace an agy that does not read gets after its input closes, and some slack; less
# than the 30 s a write waits for a child that does not read before it gives up by itself.
STOP_WITHIN = 25


def unread_input(pid):
    """How many bytes wait unread in the pipe on the process's standard input, looked at
    through a reader of its own that takes nothing out and is closed at once."""
    fd = os.open("/proc/%d/fd/0" % pid, os.O_RDONLY | os.O_NONBLOCK)
    try:
        unread = array.array("i", [0])
        fcntl.ioctl(fd, termios.FIONREAD, unread)
        return unread[0]
    finally:
        os.close(fd)


def wait_for(condition, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


class AgyWaitsTest(unittest.TestCase):
    def home(self):
        h = AgyHome()
        self.addCleanup(h.close)
        return h

    def started_in(self, h, cwd):
        return wait_for(lambda: any(r["cwd"] == cwd for r in h.stream_records()))

    def pids_in(self, h, cwd):
        return [r["pid"] for r in h.stream_records() if r["cwd"] == cwd]

    # Sits through the whole start-up wait once.
    def test_a_start_without_an_id_gives_up_before_the_client_and_holds_nobody_up(self):
        h = self.home()
        h.daemon()
        silent = h.workdir("silent", "no-init")
        waiting = subprocess.Popen([BP, "send", "--provider", AGY, "--model", "g3", "silent", "hi"],
                                   cwd=silent, env=h.bp_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(waiting.kill)
        self.assertTrue(self.started_in(h, silent))

        # Meanwhile another session starts its agy and is answered, and the account answers.
        done = h.bp("send", "--provider", AGY, "--model", "g3", "other", "hello",
                    cwd=h.workdir("other"))
        self.assertEqual((done.returncode, done.stdout.decode()), (0, "heard: hello\n"),
                         done.stderr)
        done = h.bp("account", AGY, "status")
        self.assertEqual(done.stdout.decode(), "authenticated\n", done.stderr)
        self.assertIsNone(waiting.poll(), "the silent agy's start is still waiting")

        out, err = waiting.communicate(timeout=150)
        self.assertEqual(waiting.returncode, 1)
        self.assertIn("agy did not report a conversation id during startup", err.decode())
        self.assertTrue(wait_gone(self.pids_in(h, silent)))

    def test_a_stop_ends_a_start_that_waits_on_agy(self):
        for how in ("session", "daemon", "signal"):
            with self.subTest(how):
                h = self.home()
                daemon = h.daemon()
                silent = h.workdir("silent", "no-init")
                opener = Client(daemon.socket_path, timeout=150)
                self.addCleanup(opener.close)
                answers = []
                opening = threading.Thread(target=lambda: answers.append(opener.request(
                    "open", session="s", providers=[AGY], cwd=silent,
                    value=[{"what": "model", "value": agy_model()}])))
                opening.start()
                self.assertTrue(self.started_in(h, silent))

                stopper = Client(daemon.socket_path, timeout=STOP_WITHIN)
                self.addCleanup(stopper.close)
                if how == "session":
                    self.assertEqual(stopper.request("stop", session="s"),
                                     {"id": 1, "ok": True, "result": {"stopped": True}})
                elif how == "daemon":
                    self.assertTrue(stopper.request("shutdown")["ok"])
                    daemon.wait(timeout=STOP_WITHIN)
                else:
                    daemon.process.send_signal(signal.SIGTERM)
                    daemon.wait(timeout=STOP_WITHIN)
                opening.join(STOP_WITHIN)
                self.assertFalse(opening.is_alive(), "the open was answered")
                self.assertTrue(wait_gone(self.pids_in(h, silent)))
                if how == "session":
                    # What the stop cut short is nobody's failure: no provider is blamed.
                    logged = stopper.request("events", session="s")["result"]["events"]
                    self.assertEqual([e["error"] for e in logged if "error" in e], [])
                    self.assertEqual(logged[-1].get("text"), "stop")

    def test_a_stop_does_not_wait_behind_a_write_agy_does_not_read(self):
        h = self.home()
        client = h.daemon().client()
        open_agy(client, "s")
        send(client, "s", "[stop-reading]")
        agy = h.stream_records()[0]["pid"]
        self.assertEqual(unread_input(agy), 0)
        self.assertTrue(client.request("send", session="s", text="x" * (4 << 20))["ok"])
        # The session is in the middle of writing the message: its start waits in agy's pipe,
        # which agy no longer reads, and the rest cannot follow.
        self.assertTrue(wait_for(lambda: unread_input(agy) > 0, seconds=30))

        stopper = Client(h.daemons[0].socket_path, timeout=STOP_WITHIN)
        self.addCleanup(stopper.close)
        self.assertEqual(stopper.request("stop", session="s"),
                         {"id": 1, "ok": True, "result": {"stopped": True}})
        self.assertTrue(wait_gone(h.conversation_pids()))
        # The message was not delivered, so it is still there for the next agy.
        open_agy(client, "s")
        deadline = time.time() + 20
        while len(h.contents()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual([len(c) for c in h.contents()], [len("[stop-reading]"), 4 << 20])

    # Sits through two stop graces once.
    def test_a_daemon_stop_waits_for_its_sessions_side_by_side(self):
        # Agents that neither leave when their input closes nor on SIGTERM: each takes two
        # graces to end. One after another they would outlast the client's wait for the stop.
        h = self.home()
        client = h.daemon().client()
        sessions = ["s%d" % i for i in range(5)]
        for session in sessions:
            open_agy(client, session, cwd=h.workdir(session, "ignore-sigterm"))
            send(client, session, "[stop-reading]")
        pids = h.conversation_pids()
        self.assertEqual(len(pids), len(sessions))
        done = h.bp("daemon", "stop", timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(wait_gone(pids))


if __name__ == "__main__":
    main()
