#!/usr/bin/env python3
"""A model slower than the time the driver gives claude to take a message: the real claude
begins its turn at once and repeats the message only when the model has answered, long after,
and the session waits for it rather than taking claude for dead. Inside a loopback-only network
namespace, against the fake Messages API made slow."""

import unittest

from claude_support import CLAUDE, MODEL, ClaudeWorld
from program_support import enter_loopback_namespace, main

# Longer than the 90 s in which claude must show that it took a message.
MODEL_DELAY = 100


class ClaudeSlowModelTest(unittest.TestCase):
    def test_a_model_slower_than_the_bound(self):
        world = ClaudeWorld()
        self.addCleanup(world.close)
        self.addCleanup(world.bp, "daemon", "stop")  # the daemon bp started
        world.api.delay = MODEL_DELAY
        out = world.bp("send", "--providers", CLAUDE, "--provider", CLAUDE, "--model", MODEL,
                       "slow", "take your time", timeout=MODEL_DELAY + 120)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("echo: take your time", out.stdout)
        logged = world.session_events("slow")
        self.assertEqual([e for e in logged if e["type"] == "error"], [])
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"], ["take your time"])
        self.assertEqual(len([e for e in logged if e.get("text") == "launch"]), 1)


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
