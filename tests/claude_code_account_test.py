#!/usr/bin/env python3
"""The account of the real claude through bp: installed, logged out without an API key and
logged in with one, and its usage windows (empty: an API key has none). And what a root
daemon sees when its login environment lacks IS_SANDBOX=1: claude exits 1 at once. Inside a
loopback-only network namespace, against the fake Messages API."""

import json
import unittest

from claude_support import CLAUDE, ClaudeWorld, open_claude, wait_for
from program_support import enter_loopback_namespace, main

EMPTY = {"5h": {"reset": None, "used": None}, "7d": {"reset": None, "used": None}}


class ClaudeAccountTest(unittest.TestCase):
    def world(self, **kwargs):
        world = ClaudeWorld(**kwargs)
        self.addCleanup(world.close)
        return world

    def account(self, world, *action):
        out = world.bp("account", CLAUDE, *action)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def test_logged_out(self):
        world = self.world(logged_in=False)
        self.assertEqual(self.account(world, "installed"), "true")
        self.assertEqual(self.account(world, "status"), "unauthenticated")
        self.assertEqual(self.account(world, "limits"), "unauthenticated")

    def test_logged_in(self):
        world = self.world()
        self.assertEqual(self.account(world, "status"), "authenticated")
        out = world.bp("request", "account", json.dumps({"provider": CLAUDE, "what": "limits"}))
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(json.loads(out.stdout), EMPTY)
        self.assertEqual(world.bp("daemon", "stop").returncode, 0)
        self.assertTrue(world.wait_until_no_process())

    # The tests run as root: in CI truly, elsewhere inside the namespace's user mapping.
    def test_root_without_is_sandbox(self):
        world = self.world(sandbox=False)
        client = world.daemon().client()
        open_claude(client, "root", world.work)
        sent = client.request("send", session="root", text="hello")
        self.assertTrue(sent["ok"], sent)
        errors = lambda: [e for e in world.session_events("root") if e["type"] == "error"]
        self.assertTrue(wait_for(errors, 30))
        self.assertEqual((errors()[0]["kind"], errors()[0]["error"]),
                         ("crash", "claude exited with 1"))


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
