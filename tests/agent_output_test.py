#!/usr/bin/env python3
"""What an agent prints that no log should take as it is, through the built daemon and the fake
claude built as fakes/flood: a value nested as deep as a line may be read, which the log would
write deeper than its reader reads, and a flood of error lines on standard error. The session's
log stays readable, also by a daemon started afterwards, and does not fill up."""

import unittest

from flood_support import OPEN, FloodWorld
from program_support import main


class AgentOutputTest(unittest.TestCase):
    def world(self, events):
        world = FloodWorld(events)
        self.addCleanup(world.close)
        return world

    def turn(self, daemon, world, text):
        listener = world.listener(daemon, **OPEN)
        control = daemon.client()
        self.assertTrue(control.request("send", session="f", text=text)["ok"])
        self.assertTrue(listener.ended.wait(60), "the turn never ended")
        return control

    def test_a_value_nested_too_deep_leaves_the_log_readable_after_a_restart(self):
        world = self.world(1)
        daemon = world.daemon()
        control = self.turn(daemon, world, "deep")
        read = control.request("events", session="f")
        self.assertTrue(read and read["ok"], read)
        end = [e for e in read["result"]["events"] if e["type"] == "end"][-1]
        self.assertEqual(end["extra"]["cut"], ["extra"])
        # The usage is kept down to where the log may go, and as its text below.
        depth, usage = 0, end["extra"]["usage"]
        while isinstance(usage, dict):
            depth, usage = depth + 1, usage["in"]
        self.assertIsInstance(usage, str)
        self.assertTrue(usage.startswith('{"in":{"in":'), usage[:40])
        daemon.stop()

        # Another daemon loads the session and goes on with it.
        again = world.daemon()
        control = self.turn(again, world, "deep again")
        read = control.request("events", session="f")
        self.assertTrue(read and read["ok"], read)
        self.assertEqual([e["text"] for e in read["result"]["events"] if e["type"] == "start"],
                         ["deep", "deep again"])
        self.assertEqual(control.request("status", session="f")["result"]["snapshot"]["status"],
                         "waiting")

    def test_a_flood_on_standard_error_is_logged_in_part_and_summed_up(self):
        world = self.world(20000)
        daemon = world.daemon()
        control = self.turn(daemon, world, "stderr")
        self.assertTrue(control.request("ping")["ok"])
        # Standard error is not ordered with the turn's end: what comes after it is summed up
        # when the session stops.
        self.assertTrue(control.request("stop", session="f")["ok"])
        logged = world.logged()
        errors = [e for e in logged if e["type"] == "error"]
        self.assertEqual({e["kind"] for e in errors}, {"stderr"})
        sums = [e for e in errors if "unlogged" in e.get("extra", {})]
        lines = [e for e in errors if "unlogged" not in e.get("extra", {})]
        # A turn logs 50; standard error is not ordered with the repetition that starts the
        # turn either, so the first lines may fall before it, into the turn before.
        self.assertIn(len(lines), range(50, 101))
        self.assertEqual(len(lines) + sum(e["extra"]["unlogged"] for e in sums), 20000)
        self.assertLessEqual(len(sums), 3)
        self.assertEqual(sums[0]["provider"], "claude-code-cli")
        self.assertLess(logged.index(sums[0]), [e["type"] for e in logged].index("end"))


if __name__ == "__main__":
    main()
