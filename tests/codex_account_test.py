#!/usr/bin/env python3
"""The real codex's account through the built daemon and client, against the fake model API:
the login status without and with credentials, a login URL, and empty rate limits before and
after a turn."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_support import enter_loopback_namespace, main  # noqa: E402

enter_loopback_namespace(private_mounts=True)

from codex_support import PROVIDER, CodexWorld, app_server_groups, wait_for  # noqa: E402

world = None
EMPTY_LIMITS = {"5h": {"reset": None, "used": None}, "7d": {"reset": None, "used": None}}


def setUpModule():
    global world
    world = CodexWorld()


def tearDownModule():
    world.fake.close()


class CodexAccountTest(unittest.TestCase):
    def setUp(self):
        self.cases = []

    def tearDown(self):
        for case in self.cases:
            case.stop_daemon()
            wait_for(lambda: not app_server_groups(case), 30, "the app-servers to end")

    def case(self, **kwargs):
        case = world.case(**kwargs)
        self.cases.append(case)
        return case

    def test_account_without_and_with_credentials(self):
        out = self.case(credentials=False)
        self.assertEqual(out.ok("account", PROVIDER, "installed"), "true\n")
        self.assertEqual(out.ok("account", PROVIDER), "unauthenticated\n")
        url = out.ok("account", PROVIDER, "start-auth").strip()
        self.assertTrue(url.startswith("https://auth.openai.com/"), url)
        self.assertIn("originator=basalt-parley", url)
        self.assertEqual(out.ok("account", PROVIDER, "limits"), "unauthenticated\n")

        signed_in = self.case()
        self.assertEqual(signed_in.ok("account", PROVIDER), "authenticated\n")
        self.assertEqual(json.loads(signed_in.ok("account", PROVIDER, "limits")), EMPTY_LIMITS)
        self.assertEqual(signed_in.send("lim", "hello"), "echo: hello\n")
        self.assertEqual(json.loads(signed_in.ok("account", PROVIDER, "limits")), EMPTY_LIMITS)
        self.assertEqual(signed_in.ok("account", PROVIDER, "forget"), "true\n")
        self.assertEqual(signed_in.ok("account", PROVIDER), "authenticated\n")


if __name__ == "__main__":
    main()
