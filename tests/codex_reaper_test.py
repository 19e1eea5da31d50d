#!/usr/bin/env python3
"""The idle reaper and the real codex: once it lets a cold session go, it stops the app-server
that no session uses any more, and keeps the one a session still listened to is attached to.
Sits through one reaper period (30 s)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_support import enter_loopback_namespace, main  # noqa: E402

enter_loopback_namespace(private_mounts=True)

from codex_support import CodexWorld, app_server_groups, wait_for  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


class CodexReaperTest(unittest.TestCase):
    def test_the_reaper_stops_an_unused_app_server(self):
        world = CodexWorld()
        c = world.case(PARLEY_IDLE_SECS="1")
        try:
            self.assertEqual(c.send("kept", "stay", "--fast"), "echo: stay\n")
            listening = c.popen("logs", "kept")
            self.assertEqual(c.send("idle", "go"), "echo: go\n")
            self.assertEqual(len(app_server_groups(c)), 2)
            log = os.path.join(c.state, "parleyd.log")
            wait_for(lambda: "let 1 cold session(s) go" in read(log), 75, "the reaper")
            wait_for(lambda: len(app_server_groups(c)) == 1, 15, "the unused app-server to end")
            self.assertIn('service_tier="fast"', list(app_server_groups(c).values())[0])
            self.assertEqual(c.send("kept", "still here"), "echo: still here\n")
            listening.terminate()
            listening.communicate(timeout=30)
        finally:
            c.stop_daemon()
            world.fake.close()


if __name__ == "__main__":
    main()
