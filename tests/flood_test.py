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

from flood_support import OPEN, FloodWorld, blocked_writing, gone, resident_kib, wait_until
from program_support import BP, Client, main, sanitizer_runtime


class FloodTest(unittest.TestCase):
    def world(self, events, rate=0, **options):
        world = FloodWorld(events, rate, **options)
        self.addCleanup(world.close)
        return world

    def assert_gap_free(self, logged):
        self.assertEqual([e["seq"] for e in logged], list(range(len(logged))))

    def assert_shown_as_logged(self, shown, logged):
        """What a listener was shown is a run of the log, each event once and as logged. A
        listener that fell a whole queue behind the flood was let go (the slow-client rule), so
        it may hold less than all."""
        self.assertTrue(shown, "the listener was shown nothing")
        first = shown[0]["seq"]
        self.assertEqual(shown, logged[first:first + len(shown)])

    def test_a_flood_is_logged_whole_in_order_in_bounded_memory(self):
        events = 150000
        world = self.world(events)
        daemon = world.daemon()
        listener = world.listener(daemon, **OPEN)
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
        wait_until(lambda: "end" in [e["type"] for e in world.logged()[-2:]], 120,
                   "the flood was logged to its end")
        sampling.set()
        sampler.join()

        logged = world.logged()
        self.assert_gap_free(logged)
        texts = [e["text"] for e in logged if e["type"] == "text"]
        self.assertEqual(texts, ["t%d" % i for i in range(events)])
        self.assert_shown_as_logged(listener.events(), logged)
        # What the daemon holds of events read but not handled is bounded, and it keeps no
        # copy of the history: a flood of any length costs it the same.
        with self.subTest("memory"):
            if sanitizer_runtime():
                self.skipTest("a sanitizer keeps freed memory aside, so resident memory shows "
                              "nothing of the daemon's own")
            self.assertLess((peak[0] - idle) // 1024, 64, "MiB above idle while flooding")

    def test_every_listener_that_keeps_up_is_shown_every_event_once_in_order(self):
        # A flood the listeners can keep up with, even on a loaded machine.
        events = 30000
        world = self.world(events, rate=10000)
        daemon = world.daemon()
        first = world.listener(daemon, **OPEN)
        second = world.listener(daemon, **{"from": -1})
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        for listener in (first, second):
            self.assertTrue(listener.ended.wait(120), "the flood never ended")
        logged = world.logged()
        self.assert_gap_free(logged)
        for listener in (first, second):
            shown = listener.events()
            self.assertEqual(shown, logged[-len(shown):])
            self.assertEqual([e["text"] for e in shown if e["type"] == "text"],
                             ["t%d" % i for i in range(events)])

    def test_stop_and_daemon_stop_end_an_endless_flood_promptly(self):
        world = self.world(0)
        daemon = world.daemon()
        listener = world.listener(daemon, **OPEN)
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        agent = world.agent_pid()
        wait_until(lambda: world.logged_lines() > 20000, 60, "the flood was being logged")

        # The request waits at most the client's 20 s; a stop used to wait for the whole
        # backlog to be synced one event at a time.
        reply = control.request("stop", session="f")
        self.assertTrue(reply and reply["ok"], reply)
        wait_until(lambda: gone(agent), 15, "the agent was ended")
        self.assertTrue(listener.ended.wait(15))
        logged = world.logged()
        self.assert_gap_free(logged)
        self.assertEqual(logged[-1]["text"], "stop")
        # Everything read was logged; the listener was shown it as logged.
        self.assert_shown_as_logged(listener.events(), logged)

        # The daemon's own stop, the same way.
        os.remove(world.agent_pid_file)
        world.listener(daemon, session="g", **OPEN)
        self.assertTrue(control.request("send", session="g", text="go")["ok"])
        agent = world.agent_pid()
        wait_until(lambda: world.logged_lines("g") > 20000, 60, "the second flood was logged")
        done = subprocess.run([BP, "daemon", "stop"], env=daemon.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(daemon.wait(30), 0)
        self.assertTrue(gone(agent))
        logged = world.logged("g")
        self.assert_gap_free(logged)
        self.assertEqual(logged[-1]["text"], "stop")

    def test_an_agent_that_leaves_when_its_input_closes_is_gone_with_its_last_words(self):
        # Each sync of the log slower than this disk's, as on a laptop: the endless flood keeps
        # the session's intake full, so that the agent waits on its full output.
        world = self.world(0, last_words="my last words", sync_ms=20)
        daemon = world.daemon()
        control = daemon.client()

        def flooding(session):
            listener = world.listener(daemon, session=session, **OPEN)
            self.assertTrue(control.request("send", session=session, text="go")["ok"])
            agent = world.agent_pid()
            wait_until(lambda: world.logged_lines(session) > 5000, 60, "the flood was logged")
            wait_until(lambda: blocked_writing(agent), 60, "the agent waited on its output")
            return listener, agent

        def assert_left_with_last_words(session, agent):
            wait_until(lambda: gone(agent), 30, "the agent was gone")
            logged = world.logged(session)
            self.assert_gap_free(logged)
            # After the flood, its last words were read and logged: it left by itself, once its
            # input closed, instead of being killed. Its turn ended once (by its own end of the
            # interrupted turn, or by the stop's), and the stop came last.
            flood = max(i for i, e in enumerate(logged)
                        if e["type"] == "text" and e["text"].startswith("t"))
            after = [(e["type"], e.get("text")) for e in logged[flood + 1:]]
            self.assertIn(("text", "my last words"), after)
            self.assertEqual([t for t, _ in after].count("end"), 1, after)
            self.assertEqual(after[-1], ("config", "stop"))
            return logged

        listener, agent = flooding("f")
        reply = control.request("stop", session="f")
        self.assertTrue(reply and reply["ok"], reply)
        self.assertTrue(listener.ended.wait(30))
        logged = assert_left_with_last_words("f", agent)
        self.assert_shown_as_logged(listener.events(), logged)

        # The daemon's own stop, the same way.
        os.remove(world.agent_pid_file)
        listener, agent = flooding("g")
        done = subprocess.run([BP, "daemon", "stop"], env=daemon.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(daemon.wait(30), 0)
        assert_left_with_last_words("g", agent)

    def test_a_daemon_killed_in_a_flood_leaves_a_gap_free_log_of_all_it_showed(self):
        world = self.world(0)
        daemon = world.daemon()
        listener = world.listener(daemon, **OPEN)
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text="go")["ok"])
        wait_until(lambda: world.logged_lines() > 30000, 60, "the flood was being logged")
        daemon.process.send_signal(signal.SIGKILL)
        daemon.wait(15)
        self.assertTrue(listener.ended.wait(15))

        logged = world.logged()
        self.assert_gap_free(logged)
        self.assert_shown_as_logged(listener.events(), logged)

        # A new daemon reads the log as it is, and closes the turn the kill cut short.
        os.remove(world.agent_pid_file)
        again = world.daemon()
        # The open replays the whole flood to this client before it answers: on a busy machine
        # that takes longer than a client's usual wait.
        reopened = Client(again.socket_path, timeout=180)
        again.clients.append(reopened)
        opened = reopened.request("open", session="f", **OPEN)
        self.assertTrue(opened and opened["ok"], opened)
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
