#!/usr/bin/env python3
"""The Codex driver through the built daemon and client, with the fake codex (tests/fakes) for
what the real one cannot be made to do: an app-server that crashes in the middle of a turn
while two sessions are attached (both are told, the next message starts a new app-server that
resumes each thread, nothing accepted is lost); one that ignores the end of its input, which
`daemon stop` still ends; one that stops reading its input (ended as a crash, and replaced);
one that never answers its start (one attempt, shared by everyone who asked meanwhile); a turn
that ends late, under the next message; a stray notice of another turn's start in the middle of
a turn, which neither takes the turn's answer nor hides the turn from a stop; a turn whose end
names no turn, after which the next turn is still the one a message steers into and a stop
interrupts; and stops in the middle of a turn and of an open."""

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

    def user(self, scenario="", **env):
        env.update(FAKE_CODEX_SCENARIO=scenario, FAKE_CODEX_LOG=self.log)
        self.case = Case(self.root, FAKES, credentials=True, extra_env=env)
        return self.case

    def received(self, method):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = [json.loads(line[2:]) for line in f if line.startswith("< {")]
        return [m for m in lines if m.get("method") == method]

    def starts(self):
        if not os.path.exists(self.log):
            return 0
        with open(self.log) as f:
            return sum(1 for line in f if line.startswith("start app-server"))

    def sent_text(self, method, text):
        return [m for m in self.received(method)
                if any(i.get("text") == text for i in m["params"].get("input", []))]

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

    def test_a_late_answer_is_not_the_next_messages(self):
        c = self.user()
        first = c.popen("send", *ARGS, "late", "LATE m1")
        wait_for(lambda: self.sent_text("turn/start", "LATE m1"), 15, "the first turn")
        wait_for(lambda: "start" in [e["type"] for e in c.events("late")], 15, "its start")
        self.assertEqual(c.ok("stop", "late"), "stopped\n")
        first.communicate(timeout=60)
        # That codex runs on, and ends the old turn just before it answers the next one.
        self.assertEqual(c.ok("send", *ARGS, "late", "m2"), "echo: m2\n")
        events = c.events("late")
        m2 = [i for i, e in enumerate(events) if e["type"] == "start" and e["text"] == "m2"][0]
        after = events[m2:]
        self.assertEqual([e["text"] for e in after if e["type"] == "text"], ["echo: m2"])
        self.assertEqual([e["type"] for e in after].count("end"), 1)
        self.assertEqual(after[-1]["type"], "end")
        self.assertEqual(after[-1]["extra"]["status"], "completed")

    def test_a_stray_turn_start_leaves_the_turn_its_answer(self):
        c = self.user()
        # Right after its own "turn/started", codex names another turn as started: by a
        # number, or by the text id of a turn that is not this one.
        for session, text in (("number", "STRAY NUMBER one"), ("other", "STRAY one")):
            with self.subTest(session):
                self.assertEqual(c.ok("send", *ARGS, session, text, timeout=60),
                                 "echo: " + text + "\n")
                self.assertEqual(c.ok("send", session, "two", timeout=60), "echo: two\n")
                events = c.events(session)
                self.assertEqual([e["text"] for e in events if e["type"] == "start"], [text, "two"])
                self.assertNotIn("injected", [e["type"] for e in events])
                self.assertEqual([e["type"] for e in events].count("end"), 2)
                self.assertEqual(events[-1]["type"], "end")

    def test_a_stop_after_a_stray_turn_start_interrupts_the_held_turn(self):
        c = self.user(FAKE_CODEX_SLOW_MS="60000")
        # Codex names another turn as started (by a number, or by the text id of a turn that
        # is not this one) and then holds its own turn open.
        for session, text in (("number", "SLOW STRAY NUMBER held"), ("other", "SLOW STRAY held")):
            with self.subTest(session):
                busy = c.popen("send", *ARGS, session, text)
                # The held turn's reasoning comes after the stray notice.
                wait_for(lambda: any(e["type"] == "thinking" for e in c.events(session)), 60,
                         "the held turn's reasoning")
                events = c.events(session)
                thread = [e for e in events if e.get("text") == "launch"][0]["extra"]["native"]
                turn = [e for e in events if e["type"] == "thinking"][0]["native"]["turn_id"]
                self.assertEqual(c.ok("stop", session), "stopped\n")
                busy.communicate(timeout=60)
                # Sent after the stop's interrupt on the same app-server: read after it, too.
                self.assertEqual(c.ok("send", session, "after", timeout=60), "echo: after\n")
                interrupts = [m["params"] for m in self.received("turn/interrupt")
                              if m["params"]["threadId"] == thread]
                self.assertEqual(interrupts, [{"threadId": thread, "turnId": turn}])

    def test_a_turn_ended_under_no_id_leaves_the_next_turn_to_steer_and_stop(self):
        c = self.user(FAKE_CODEX_SLOW_MS="60000")
        # Codex ends the first turn with a "turn/completed" that names no turn, then starts
        # the next one, tells of its reasoning and holds it open.
        self.assertEqual(c.ok("send", *ARGS, "noid", "NOID one", timeout=60), "echo: NOID one\n")
        first = [e for e in c.events("noid") if e["type"] == "thinking"][0]["native"]["turn_id"]
        held = c.popen("send", "noid", "SLOW THINK held")

        def held_turn():
            return [e["native"]["turn_id"] for e in c.events("noid")
                    if e["type"] == "thinking" and e["native"]["turn_id"] != first]
        wait_for(held_turn, 60, "the held turn's reasoning")
        turn = held_turn()[0]
        thread = [e for e in c.events("noid") if e.get("text") == "launch"][0]["extra"]["native"]

        steered = c.popen("send", "noid", "steered in")
        wait_for(lambda: self.sent_text("turn/steer", "steered in"), 60, "the steer")
        self.assertEqual([m["params"]["expectedTurnId"]
                          for m in self.sent_text("turn/steer", "steered in")], [turn])
        self.assertEqual(self.sent_text("turn/start", "steered in"), [])
        self.assertEqual(c.ok("stop", "noid"), "stopped\n")
        held.communicate(timeout=60)
        steered.communicate(timeout=60)
        interrupts = [m["params"] for m in self.received("turn/interrupt")
                      if m["params"]["threadId"] == thread]
        self.assertEqual(interrupts, [{"threadId": thread, "turnId": turn}])

    def test_a_stop_mid_turn_interrupts_codex(self):
        c = self.user(FAKE_CODEX_SLOW_MS="60000")
        busy = c.popen("send", *ARGS, "mid", "SLOW to be stopped")
        wait_for(lambda: "start" in [e["type"] for e in c.events("mid")], 15, "the turn")
        self.assertEqual(c.ok("stop", "mid"), "stopped\n")
        busy.communicate(timeout=60)
        events = c.events("mid")
        thread = [e for e in events if e.get("text") == "launch"][0]["extra"]["native"]
        interrupts = self.received("turn/interrupt")
        self.assertEqual(len(interrupts), 1)
        self.assertEqual(interrupts[0]["params"]["threadId"], thread)
        self.assertTrue(interrupts[0]["params"]["turnId"].startswith("turn-"), interrupts)
        # Logged as interrupted: by the stop, or by codex when its end came first.
        end = [e for e in events if e["type"] == "end"][-1]
        self.assertTrue(end["extra"].get("interrupted") is True or
                        end["extra"].get("status") == "interrupted", end)

    def test_a_stop_racing_an_open(self):
        c = self.user(FAKE_CODEX_DELAY="thread/start=3000")
        opening = c.popen("send", *ARGS, "race", "hello")
        wait_for(lambda: self.received("thread/start"), 15, "the thread's start")
        self.assertEqual(c.ok("stop", "race"), "stopped\n")
        out, err = opening.communicate(timeout=60)
        self.assertEqual(opening.returncode, 1, out)
        self.assertEqual(c.ok("stop", "race"), "not live\n")
        self.assertEqual(c.ok("send", *ARGS, "race", "again"), "echo: again\n")
        self.assertEqual(self.starts(), 1)

    def test_a_codex_that_never_answers_its_start(self):
        c = self.user("init-hang")
        a = c.popen("send", *ARGS, "a", "one")
        wait_for(lambda: self.starts() == 1, 15, "the start")
        b = c.popen("send", *ARGS, "b", "two")
        # The account question waits for the start in progress, and gets its answer.
        self.assertEqual(c.ok("account", "codex-app-server"), "unauthenticated\n")
        for sending in (a, b):
            out, err = sending.communicate(timeout=120)
            self.assertEqual(sending.returncode, 1, out)
            self.assertIn(b"initialize timed out after 30s", err)
        # One attempt at a time, shared by everyone who asked meanwhile: the daemon's own
        # probe, the account question and the sessions' checks; then both sessions' opens.
        self.assertEqual(self.starts(), 2)

    def test_an_app_server_that_stops_reading_its_input(self):
        c = self.user()
        self.assertEqual(c.ok("send", *ARGS, "other", "hello"), "echo: hello\n")
        deaf = c.popen("send", *ARGS, "deaf", "DEAF now")
        wait_for(lambda: self.sent_text("turn/start", "DEAF now"), 15, "the turn")
        # More than its input pipe holds: the write stalls until the stall limit, and then the
        # app-server is ended as a crash.
        why = "codex app-server stopped taking input; parley ended it"
        stalled = c.run("send", "deaf", "x" * 100000)
        self.assertEqual(stalled.returncode, 1)
        self.assertIn(why.encode(), stalled.stderr)
        deaf.communicate(timeout=60)
        for session in ("deaf", "other"):
            crashes = [e["error"] for e in c.events(session) if e.get("kind") == "crash"]
            self.assertIn(why, crashes, session)
        # Both sessions go on, on a fresh app-server, and the stalled message is not lost.
        self.assertEqual(c.ok("send", "other", "again"), "echo: again\n")
        self.assertTrue(c.ok("send", "deaf", "and you").endswith("echo: and you\n"))
        answers = [e["text"] for e in c.events("deaf") if e["type"] == "text"]
        self.assertIn("echo: " + "x" * 100000, answers)
        self.assertEqual(self.starts(), 2)
        wait_for(lambda: len(app_server_groups(c)) == 1, 30, "the ended one to be gone")


if __name__ == "__main__":
    main()
