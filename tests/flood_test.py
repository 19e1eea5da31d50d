#!/usr/bin/env python3
"""An agent that prints without end, through the built daemon: the fake claude built as
fakes/flood answers a message with a flood of small text events, as fast as its output takes
them. The daemon's memory stays bounded, a stop and a daemon stop are answered promptly and
leave no agent behind, the log and every listener hold every event once and in order, and a
daemon killed in the middle of a flood leaves a gap-free log that holds everything a listener
was shown."""

import os
import signal
import subprocess
import threading
import time
import unittest

from flood_support import OPEN, FloodWorld, gone, resident_kib, wait_until
from program_support import BP, main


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
