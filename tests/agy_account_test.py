#!/usr/bin/env python3
"""The Antigravity account through the built daemon and client, against the fake `agy`:
installed, logged out, the login URL and its code, then the status and the usage windows."""

import json
import unittest

from agy_support import AGY, AgyHome
from program_support import main


class AgyAccountTest(unittest.TestCase):
    def setUp(self):
        self.h = AgyHome()

    def tearDown(self):
        self.h.close()

    def bp(self, *args):
        done = self.h.bp("account", AGY, *args, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.decode()

    def test_login_status_and_usage(self):
        self.h.daemon("logged-out")
        self.assertEqual(self.bp("installed"), "true\n")
        self.assertEqual(self.bp("status"), "unauthenticated\n")
        self.assertEqual(self.bp("limits"), "unauthenticated\n")
        self.assertEqual(self.bp("start-auth"), "https://fake-agy.test/auth?state=xyz\n")
        self.assertEqual(self.bp("finish-auth", "good-code"), "authenticated\n")
        self.assertEqual(self.h.logged("code"), ["good-code"])
        self.assertEqual(self.bp("status"), "authenticated\n")
        self.assertEqual(json.loads(self.bp("limits")), {
            "5h": {"reset": "2026-01-01T00:00:00.000Z", "used": 0.75},
            "7d": {"reset": "2026-01-06T00:00:00.000Z", "used": 0.7}})
        usage = [a for a in self.h.logged("argv") if "/usage" in a]
        self.assertEqual(usage, [["-p", "/usage", "--output-format", "stream-json"]] * 2)


if __name__ == "__main__":
    main()
