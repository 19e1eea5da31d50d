#!/usr/bin/env python3
"""Sessions answered by the real codex through the built daemon and client, against the fake
model API: text turns remembered natively (also across a daemon restart), a command and its
result, a hand-over from a test provider whose lines reach the model as injected items, a
message steered into a slow turn, a context error recovered by compaction and replay, a
stop in the middle of a turn, and a model changed on a live session."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_support import enter_loopback_namespace, main  # noqa: E402

enter_loopback_namespace(private_mounts=True)

from codex_support import MODEL, PROVIDER, CodexWorld, app_server_groups, wait_for  # noqa: E402
from fake_responses import input_items, user_texts  # noqa: E402

world = None


def setUpModule():
    global world
    world = CodexWorld(slow_seconds=4)


def tearDownModule():
    world.fake.close()


def types(events):
    return [e["type"] for e in events]


class CodexTurnsTest(unittest.TestCase):
    def setUp(self):
        self.case = world.case()

    def tearDown(self):
        self.case.stop_daemon()

    def test_text_turns_are_remembered_natively_across_a_restart(self):
        c = self.case
        self.assertEqual(c.send("t", "the word is basil"), "echo: the word is basil\n")
        self.assertEqual(c.send("t", "which word"), "echo: which word\n")
        asked = world.fake.bodies_with("which word")
        self.assertEqual(len(asked), 1)
        self.assertEqual(user_texts(asked[0])[-2:], ["the word is basil", "which word"])
        self.assertEqual(asked[0]["model"], MODEL)
        self.assertEqual(asked[0]["_authorization"], "Bearer sk-parley-test-dummy")
        events = c.events("t")
        launch = [e for e in events if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual(len(launch), 1)
        thread = launch[0]["extra"]["native"]
        self.assertTrue(thread)
        end = [e for e in events if e["type"] == "end"][-1]
        self.assertEqual(end["provider"], PROVIDER)
        self.assertEqual(end["extra"]["status"], "completed")
        self.assertEqual(end["native"]["thread_id"], thread)

        c.ok("daemon", "stop")
        self.assertEqual(c.send("t", "and now"), "echo: and now\n")
        after = world.fake.bodies_with("and now")
        self.assertEqual(user_texts(after[0])[-3:], ["the word is basil", "which word", "and now"])
        relaunch = [e for e in c.events("t") if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual(relaunch[-1]["extra"]["native"], thread, "the same thread, resumed")
        self.assertFalse([i for i in input_items(after[0]) if i.get("type") == "message" and
                          "Earlier in this conversation" in json.dumps(i)], "nothing carried over twice")

    def test_a_command_and_its_result(self):
        c = self.case
        out = c.ok("send", "--json", "--providers", PROVIDER, "--model", MODEL, "--provider", PROVIDER,
                   "cmd", "RUN: echo hi-from-cmd")
        events = [json.loads(line) for line in out.splitlines()]
        calls = [e for e in events if e["type"] == "tool.call"]
        results = [e for e in events if e["type"] == "tool.result"]
        self.assertEqual(len(calls), 1, types(events))
        self.assertEqual(calls[0]["tool"], "shell")
        self.assertIn("echo hi-from-cmd", calls[0]["args"]["command"])
        self.assertEqual(results[0]["id"], calls[0]["id"])
        self.assertIn("hi-from-cmd", results[0]["result"])
        self.assertNotIn("ok", results[0])  # true: left out
        texts = [e["text"] for e in events if e["type"] == "text"]
        self.assertTrue(texts and texts[-1].startswith("ran: ") and "hi-from-cmd" in texts[-1], texts)
        self.assertEqual(events[-1]["type"], "end")

    def test_hand_over_from_a_test_provider(self):
        c = self.case
        self.assertEqual(json.loads(c.ok("request", "test", '{"providers":["t1"]}')), ["t1"])
        self.assertEqual(c.ok("send", "--providers", "t1", "h", "first from the test provider"),
                         "echo: first from the test provider\n")
        self.assertEqual(c.send("h", "go on in codex"), "echo: go on in codex\n")
        body = world.fake.bodies_with("go on in codex")[0]
        messages = [(i["role"], json.dumps(i["content"])) for i in input_items(body)
                    if i.get("type") == "message" and i.get("role") in ("user", "assistant")]
        said = [(role, text) for role, text in messages if "first from the test provider" in text]
        self.assertEqual([role for role, _ in said], ["user", "assistant"], messages)
        self.assertIn("input_text", said[0][1])
        self.assertIn("output_text", said[1][1])

    def test_a_message_steered_into_a_slow_turn(self):
        c = self.case
        slow = c.popen("send", "--providers", PROVIDER, "--model", MODEL, "--provider", PROVIDER,
                       "st", "SLOW and steady")
        wait_for(lambda: world.fake.bodies_with("SLOW and steady"), what="the slow turn")
        wait_for(lambda: any(e["type"] == "start" for e in c.events("st")), what="the start")
        self.assertEqual(c.ok("send", "st", "steered in"), "echo: steered in\n")
        out, err = slow.communicate(timeout=60)
        self.assertEqual(slow.returncode, 0, err)
        events = c.events("st")
        injected = [e for e in events if e["type"] == "injected"]
        self.assertEqual(len(injected), 1, types(events))
        self.assertEqual(injected[0]["text"], "steered in")
        self.assertEqual(injected[0]["extra"]["landed"], "same_turn")
        self.assertEqual(types(events).count("start"), 1)
        body = world.fake.bodies_with("steered in")[0]
        self.assertEqual(user_texts(body)[-2:], ["SLOW and steady", "steered in"])

    def test_compaction_after_a_context_error_then_the_replay(self):
        c = self.case
        self.assertEqual(c.send("cx", "hello"), "echo: hello\n")
        # The client shows the turn's error, then the recovered answer, which is the outcome.
        done = c.run("send", "cx", "OVERFLOW with this")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"echo: OVERFLOW with this\n", done.stdout)
        self.assertIn(b"[error/context_limit] ", done.stderr)
        logged = c.events("cx")
        kinds = [e.get("kind") for e in logged if e["type"] == "error"]
        self.assertIn("context_limit", kinds)
        self.assertIn("context_compaction", [e.get("text") for e in logged if e["type"] == "config"])
        compaction = [e for e in logged if e["type"] == "tool.call" and e.get("tool") == "contextCompaction"]
        self.assertEqual(len(compaction), 1, types(logged))
        self.assertEqual([e["text"] for e in logged if e["type"] == "text"][-1], "echo: OVERFLOW with this")
        self.assertEqual(types(logged).count("new_session"), 1, "compacted, not handed off")
        self.assertEqual(len(world.fake.bodies_with("OVERFLOW with this")), 3)  # failed, compaction, replay

    def test_a_stop_mid_turn(self):
        c = self.case
        slow = c.popen("send", "--providers", PROVIDER, "--model", MODEL, "--provider", PROVIDER,
                       "sm", "SLOW to be stopped")
        wait_for(lambda: world.fake.bodies_with("SLOW to be stopped"), what="the slow turn")
        self.assertEqual(c.ok("stop", "sm"), "stopped\n")
        slow.communicate(timeout=60)
        self.assertEqual(c.ok("stop", "sm"), "not live\n")
        self.assertEqual(len(app_server_groups(c)), 1, "the app-server runs on for others")
        self.assertEqual(c.send("sm", "after the stop"), "echo: after the stop\n")
        events = c.events("sm")
        self.assertEqual(events[-1]["type"], "end")
        self.assertIn("start", types(events))


    def test_a_live_model_change_retunes_codex(self):
        c = self.case
        self.assertEqual(c.send("rt", "before the change"), "echo: before the change\n")
        c.ok("set", "rt", "model",
             json.dumps({"how": "model", "model": "gpt-test-two", "provider": PROVIDER}))
        self.assertEqual(c.ok("send", "rt", "after the change"), "echo: after the change\n")
        self.assertEqual(world.fake.bodies_with("before the change")[0]["model"], MODEL)
        self.assertEqual(world.fake.bodies_with("after the change")[0]["model"], "gpt-test-two")
        events = c.events("rt")
        configs = [e.get("text") for e in events if e["type"] == "config"]
        self.assertEqual(configs.count("launch"), 1, "the same codex thread, retuned")
        self.assertIn("retune", configs)
        self.assertEqual([e for e in events if e["type"] == "end"][-1]["model"], "gpt-test-two")

if __name__ == "__main__":
    main()
