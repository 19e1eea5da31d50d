#!/usr/bin/env python3
"""The real codex's accounts and processes through the built daemon and client: the login
status without and with credentials, a login URL and empty rate limits; sessions with the same
flags sharing one app-server while a fast session gets its own; and no app-server left after a
session's stop, `daemon stop` or a daemon killed with SIGKILL."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_support import enter_loopback_namespace, main  # noqa: E402

enter_loopback_namespace(private_mounts=True)

from codex_support import PROVIDER, CodexWorld, app_server_groups, kill_daemon, wait_for  # noqa: E402

world = None
EMPTY_LIMITS = {"5h": {"reset": None, "used": None}, "7d": {"reset": None, "used": None}}


def setUpModule():
    global world
    world = CodexWorld()


def tearDownModule():
    world.fake.close()


class CodexProcessesTest(unittest.TestCase):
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

    def test_shared_app_servers_and_no_process_left(self):
        c = self.case()
        self.assertEqual(c.send("a", "one"), "echo: one\n")
        self.assertEqual(c.send("b", "two"), "echo: two\n")
        groups = app_server_groups(c)
        self.assertEqual(len(groups), 1, groups)
        self.assertEqual(c.send("f", "fast one", "--fast"), "echo: fast one\n")
        groups = app_server_groups(c)
        self.assertEqual(len(groups), 2, groups)
        self.assertEqual(len([g for g in groups.values() if 'service_tier="fast"' in g]), 1, groups)

        self.assertEqual(c.ok("stop", "a"), "stopped\n")
        self.assertEqual(app_server_groups(c), groups, "a stop only detaches")
        self.assertEqual(c.ok("daemon", "stop"), "stopped\n")
        self.assertEqual(app_server_groups(c), {}, "daemon stop ends every app-server")

        self.assertEqual(c.send("b", "three"), "echo: three\n")  # a new daemon resumes
        self.assertEqual(len(app_server_groups(c)), 1)
        kill_daemon(c)
        wait_for(lambda: not app_server_groups(c), 15, "the app-servers of a killed daemon to end")


if __name__ == "__main__":
    main()
