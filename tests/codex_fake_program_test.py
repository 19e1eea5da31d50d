#!/usr/bin/env python3
"""The Codex driver through the built daemon and client, with the fake codex (tests/fakes) for
what the real one cannot be made to do: an app-server that crashes in the middle of a turn
while two sessions are attached (both are told, the next message starts a new app-server that
resumes each thread, nothing accepted is lost), and one that ignores the end of its input,
which `daemon stop` still ends."""

import json
import os
import shutil
import tempfile
import time
import unittest

from codex_support import Case, app_server_groups, wait_for
from program_support import BUILD, main

FAKES = os.path.join(BUILD, "fakes")
ARGS = ["--providers", "codex-app-server", "--model", "m", "--provider", "codex-app-server"]


class CodexFakeProgramTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="cf", dir="/tmp")
        self.log = os.path.join(self.root, "codex.log")

    def tearDown(self):
        self.case.stop_daemon()
        shutil.rmtree(self.root, ignore_errors=True)

    def user(self, scenario=""):
        self.case = Case(self.root, FAKES, credentials=True,
                         extra_env={"FAKE_CODEX_SCENARIO": scenario, "FAKE_CODEX_LOG": self.log})
        return self.case

    def received(self, method):
        with open(self.log) as f:
            lines = [json.loads(line[2:]) for line in f if line.startswith("< {")]
        return [m for m in lines if m.get("method") == method]

    def test_a_crash_mid_turn_with_two_sessions_attached(self):
        c = self.user()
        self.assertEqual(c.ok("send", *ARGS, "a", "one"), "echo: one\n")
        self.assertEqual(c.ok("send", *ARGS, "b", "two"), "echo: two\n")
        self.assertEqual(len(app_server_groups(c)), 1)
        crashed = c.run("send", "a", "CRASH now")
        self.assertEqual(crashed.returncode, 1)
        self.assertIn(b"codex app-server exited unexpectedly with 9", crashed.stderr)
        wait_for(lambda: any(e.get("kind") == "crash" for e in c.events("b")), 10, "b to hear it")
        crash = [e for e in c.events("b") if e.get("kind") == "crash" and e.get("provider")]
        self.assertEqual(len(crash), 1)
        self.assertEqual(crash[0]["error"], "codex app-server exited unexpectedly with 9")
        self.assertNotIn("late", crash[0].get("extra", {}))
        self.assertNotIn("_parley_generation", crash[0].get("extra", {}))

        threads = {s: [e for e in c.events(s) if e.get("text") == "launch"][0]["extra"]["native"]
                   for s in ("a", "b")}
        self.assertEqual(c.ok("send", "b", "after the crash"), "echo: after the crash\n")
        self.assertEqual(c.ok("send", "a", "again"), "echo: again\n")
        resumed = [m["params"]["threadId"] for m in self.received("thread/resume")]
        self.assertEqual(sorted(resumed), sorted(threads.values()))
        self.assertEqual(len(self.received("initialize")), 2, "one new app-server for both")
        texts = [e["text"] for e in c.events("a") if e["type"] == "start"]
        self.assertEqual(texts[-1], "again")

    def test_daemon_stop_ends_an_app_server_that_ignores_its_input(self):
        c = self.user("hang")
        self.assertEqual(c.ok("account", "codex-app-server", "installed"), "true\n")
        wait_for(lambda: app_server_groups(c), 15, "the shared app-server")
        began = time.monotonic()
        self.assertEqual(c.ok("daemon", "stop"), "stopped\n")
        self.assertLess(time.monotonic() - began, 20)
        self.assertEqual(app_server_groups(c), {})


if __name__ == "__main__":
    main()
