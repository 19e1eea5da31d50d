#!/usr/bin/env python3
"""No process of the real claude outlives its session, a tool command it runs in a session of
its own included: after a stop, after `bp daemon stop`, and after the daemon is killed (its
children's watchdogs end them). Inside a loopback-only network namespace, against the fake
Messages API."""

import os
import signal
import unittest

from claude_support import ClaudeWorld, open_claude, wait_for
from program_support import enter_loopback_namespace, main

# A Bash command that runs until something ends it.
LONG_COMMAND = "RUN: python3 -c 'import time; time.sleep(600)'"


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class ClaudeProcessesTest(unittest.TestCase):
    def setUp(self):
        self.world = ClaudeWorld()

    def tearDown(self):
        self.world.close()

    def running_tool(self, session):
        """Starts a session whose turn runs the long command; answers the daemon."""
        world = self.world
        daemon = world.daemon()
        client = daemon.client()
        open_claude(client, session, world.work)
        self.assertTrue(client.request("send", session=session, text=LONG_COMMAND)["ok"])
        running = lambda: any("time.sleep(600)" in cmdline(p) for p in world.processes())
        self.assertTrue(wait_for(running, 60), "the tool command never ran")
        return daemon, client

    def assert_nothing_left(self, timeout):
        self.assertTrue(self.world.wait_until_no_process(timeout),
                        [cmdline(p) for p in self.world.processes()])

    def test_stop(self):
        _, client = self.running_tool("a")
        self.assertEqual(client.request("stop", session="a")["result"], {"stopped": True})
        self.assert_nothing_left(15)

    def test_daemon_stop(self):
        daemon, _ = self.running_tool("b")
        out = self.world.bp("daemon", "stop")
        self.assertEqual(out.returncode, 0, out.stderr)
        daemon.wait(30)
        self.assert_nothing_left(15)

    def test_daemon_killed(self):
        daemon, _ = self.running_tool("c")
        daemon.process.send_signal(signal.SIGKILL)
        daemon.wait(10)
        self.assert_nothing_left(15)


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
