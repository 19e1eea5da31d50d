#!/usr/bin/env python3
"""An agent that prints without end, through the built daemon: the fake claude built as
fakes/flood answers a message with a flood of small text events, as fast as its output takes
them. The daemon's memory stays bounded, a stop and a daemon stop are answered promptly and
leave no agent behind, the log and every listener hold every event once and in order, and a
daemon killed in the middle of a flood leaves a gap-free log that holds everything a listener
was shown."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from program_support import BP, BUILD, Client, Daemon, claim, main, write_login_shell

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
        self.chunks = [self.client.buffer]
        self.lines = self.client.buffer.count(b"\n")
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
            self.chunks.append(chunk)
            self.lines += chunk.count(b"\n")
            if b'"type":"end"' in chunk or b'"stream":"gone"' in chunk:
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
    events it answers each message with (0: without end)."""

    def __init__(self, events):
        self.dir = claim(tempfile.mkdtemp(prefix="fl", dir="/tmp"))
        self.home = os.path.join(self.dir, "s")
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(BUILD, "fakes", "flood"), os.path.join(bin_dir, "claude"))
        self.agent_pid_file = os.path.join(self.dir, "agent.pid")
        self.shell = write_login_shell(
            os.path.join(self.dir, "login-shell"),
            env={"FAKE_FLOOD_EVENTS": str(events), "FAKE_FLOOD_PID": self.agent_pid_file},
            path_first=[bin_dir])
        self.daemons = []
        self.listeners = []

    def daemon(self):
        daemon = Daemon(self.home)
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

    def logged(self, session="f"):
        with open(os.path.join(self.home, "sessions", session + ".jsonl")) as f:
            return [json.loads(line) for line in f]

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


class FloodTest(unittest.TestCase):
    def world(self, events):
        world = FloodWorld(events)
        self.addCleanup(world.close)
        return world

    def assert_gap_free(self, logged):
        self.assertEqual([e["seq"] for e in logged], list(range(len(logged))))

    def test_every_event_is_logged_and_delivered_once_in_order_in_bounded_memory(self):
        events = 150000
        world = self.world(events)
        daemon = world.daemon()
        first = world.listener(daemon, **OPEN)
        second = world.listener(daemon, **{"from": -1})
        time.sleep(0.5)  # the agent is up, the daemon at rest
        idle = resident_kib(daemon.process.pid)
        peak = [idle]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], resident_kib(daemon.process.pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        for listener in (first, second):
            self.assertTrue(listener.ended.wait(120), "the flood never ended")
        sampling.set()
        sampler.join()

        logged = world.logged()
        self.assert_gap_free(logged)
        texts = [e["text"] for e in logged if e["type"] == "text"]
        self.assertEqual(texts, ["t%d" % i for i in range(events)])
        self.assertEqual(logged[-1]["type"], "end")
        for listener in (first, second):
            shown = listener.events()
            self.assertEqual([e["seq"] for e in shown], [e["seq"] for e in logged[-len(shown):]])
            self.assertEqual([e["text"] for e in shown if e["type"] == "text"], texts)
        # What the daemon holds of events read but not handled is bounded, and it keeps no
        # copy of the history: a flood of any length costs it the same.
        self.assertLess((peak[0] - idle) // 1024, 64, "MiB above idle while flooding")

    def test_stop_and_daemon_stop_end_an_endless_flood_promptly(self):
        world = self.world(0)
        daemon = world.daemon()
        listener = world.listener(daemon, **OPEN)
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        agent = world.agent_pid()
        wait_until(lambda: listener.lines > 20000, 60, "the flood reached the listener")

        # The request waits at most the client's 20 s; a stop used to wait for the whole
        # backlog to be synced one event at a time.
        reply = control.request("stop", session="f")
        self.assertTrue(reply and reply["ok"], reply)
        wait_until(lambda: gone(agent), 15, "the agent was ended")
        self.assertTrue(listener.ended.wait(15))
        wait_until(lambda: not listener.thread.is_alive() or listener.frames()[-1]["stream"] == "gone",
                   15, "the listener was told the session is gone")
        logged = world.logged()
        self.assert_gap_free(logged)
        self.assertEqual(logged[-1]["text"], "stop")
        # Everything read was logged, and every listener saw all of it.
        self.assertEqual([e["seq"] for e in listener.events()], [e["seq"] for e in logged])

        # The daemon's own stop, the same way.
        os.remove(world.agent_pid_file)
        listener = world.listener(daemon, session="g", **OPEN)
        self.assertTrue(control.request("send", session="g", text="go")["ok"])
        agent = world.agent_pid()
        wait_until(lambda: listener.lines > 20000, 60, "the second flood reached the listener")
        done = subprocess.run([BP, "daemon", "stop"], env=daemon.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(daemon.wait(30), 0)
        self.assertTrue(gone(agent))
        logged = world.logged("g")
        self.assert_gap_free(logged)
        self.assertEqual(logged[-1]["text"], "stop")

    def test_a_daemon_killed_in_a_flood_leaves_a_gap_free_log_of_all_it_showed(self):
        world = self.world(0)
        daemon = world.daemon()
        listener = world.listener(daemon, **OPEN)
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        wait_until(lambda: listener.lines > 30000, 60, "the flood reached the listener")
        daemon.process.send_signal(signal.SIGKILL)
        daemon.wait(15)
        self.assertTrue(listener.ended.wait(15))
        shown = listener.events()
        self.assertGreater(len(shown), 30000)

        logged = world.logged()
        self.assert_gap_free(logged)
        by_seq = {e["seq"]: e for e in logged}
        for event in shown:
            self.assertEqual(by_seq.get(event["seq"]), event, "shown but not logged")

        # A new daemon reads the log as it is, and closes the turn the kill cut short.
        os.remove(world.agent_pid_file)
        again = world.daemon()
        reopened = again.client()
        self.assertTrue(reopened.request("open", session="f", **OPEN)["ok"])
        events = reopened.request("events", session="f")
        self.assertTrue(events and events["ok"], events)
        reread = events["result"]["events"]
        self.assertEqual([e["seq"] for e in reread], list(range(len(reread))))
        self.assertEqual(reread[:len(logged)], logged)
        closing = reread[len(logged):len(logged) + 2]
        self.assertEqual([(e["type"], e.get("kind")) for e in closing],
                         [("error", "crash"), ("end", None)])


if __name__ == "__main__":
    main()
