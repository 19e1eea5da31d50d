#!/usr/bin/env python3
"""Sessions answered by the real claude through the built daemon and bp, against the fake
Messages API, inside a loopback-only network namespace: a text turn and a second one that
claude remembers by itself, a Bash call, a hand-over from a test provider, a stop in the
middle of a turn, a crash in the middle of one and the same claude session resumed after it,
and a working directory with spaces, non-ASCII letters and more than 200
characters that is resumed natively after the daemon restarts."""

import json
import os
import signal
import unittest

from claude_support import CLAUDE, MODEL, ClaudeWorld, open_claude, texts, turn, wait_for
from program_support import enter_loopback_namespace, main


class ClaudeTurnsTest(unittest.TestCase):
    def setUp(self):
        self.world = ClaudeWorld()

    def tearDown(self):
        self.world.close()

    def test_text_turns_remembered_natively(self):
        world = self.world
        out = world.bp("send", "--providers", CLAUDE, "--provider", CLAUDE, "--model", MODEL,
                       "talk", "hello there")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("echo: hello there", out.stdout)
        out = world.bp("send", "talk", "and again")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("echo: and again", out.stdout)
        # claude sent its own history with the second message: nothing was carried over.
        second = world.requests_with("and again")[0]
        self.assertIn("hello there", json.dumps(second["messages"]))
        self.assertIn("echo: hello there", json.dumps(second["messages"]))
        self.assertEqual(second["model"], MODEL)

        logged = world.session_events("talk")
        launches = [e for e in logged if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual(len(launches), 1)
        native = launches[0]["extra"]["native"]
        starts = [e for e in logged if e["type"] == "start"]
        self.assertEqual([e["text"] for e in starts], ["hello there", "and again"])
        answers = [e for e in logged if e["type"] == "text"]
        self.assertEqual([e["text"] for e in answers], ["echo: hello there", "echo: and again"])
        for e in answers:
            self.assertEqual(e["provider"], CLAUDE)
            self.assertEqual(e["model"], MODEL)
            self.assertEqual(e["native"]["session_id"], native)
        self.assertEqual([e["type"] for e in logged if e["type"] == "error"], [])
        self.assertEqual(world.bp("daemon", "stop").returncode, 0)
        self.assertTrue(world.wait_until_no_process())

    def test_bash_call_and_its_result(self):
        world = self.world
        client = world.daemon().client()
        open_claude(client, "tool", world.work)
        events = turn(client, "tool", "RUN: echo from-bash > made-by-bash.txt")
        calls = [e for e in events if e["type"] == "tool.call"]
        self.assertEqual(len(calls), 1, events)
        self.assertEqual(calls[0]["tool"], "Bash")
        self.assertEqual(calls[0]["args"]["command"], "echo from-bash > made-by-bash.txt")
        results = [e for e in events if e["type"] == "tool.result"]
        self.assertEqual(len(results), 1, events)
        self.assertEqual(results[0]["id"], calls[0]["id"])
        self.assertEqual(results[0]["tool"], "Bash")
        self.assertNotIn("ok", results[0])  # it succeeded
        self.assertEqual(texts(events), ["ran it"])
        with open(os.path.join(world.work, "made-by-bash.txt")) as f:
            self.assertEqual(f.read(), "from-bash\n")

    def test_hand_over_from_a_test_provider(self):
        world = self.world
        client = world.daemon().client()
        self.assertTrue(client.request("test", providers=["demo"])["ok"])
        opened = client.request("open", session="move", providers=["demo"], cwd=world.work)
        self.assertTrue(opened["ok"], opened)
        events = turn(client, "move", "remember the word basalt")
        self.assertIn("echo: remember the word basalt", texts(events))
        for setting in ({"what": "providers", "value": [CLAUDE]},
                        {"what": "model", "value": {"how": "model", "provider": CLAUDE,
                                                     "model": MODEL}}):
            reply = client.request("set", session="move", what=setting["what"],
                                   value=setting["value"])
            self.assertTrue(reply["ok"], reply)
        events = turn(client, "move", "what was the word?")
        self.assertIn("echo: what was the word?", texts(events))
        # The earlier lines were in claude's very first request.
        first = world.requests_with("what was the word?")[0]
        history = json.dumps(first["messages"])
        self.assertIn("remember the word basalt", history)
        self.assertIn("echo: remember the word basalt", history)
        self.assertLess(history.index("remember the word basalt"),
                        history.index("what was the word?"))

    def test_stop_in_the_middle_of_a_turn(self):
        world = self.world
        client = world.daemon().client()
        open_claude(client, "halt", world.work)
        self.assertTrue(client.request("send", session="halt", text="SLOW please")["ok"])
        self.assertTrue(wait_for(lambda: world.requests_with("SLOW please"), 60),
                        "claude never asked the model")
        stopped = client.request("stop", session="halt")
        self.assertEqual(stopped["result"], {"stopped": True})
        self.assertTrue(world.wait_until_no_process(15))
        logged = world.session_events("halt")
        self.assertEqual([e for e in logged if e["type"] == "error"], [])
        ends = [e for e in logged if e["type"] == "end"]
        self.assertEqual(len(ends), 1, logged)
        self.assertTrue(ends[0]["extra"].get("interrupted"), ends[0])
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"], ["SLOW please"])

    def test_a_crash_mid_turn_and_the_same_session_resumed(self):
        world = self.world
        client = world.daemon().client()
        open_claude(client, "fall", world.work)
        self.assertTrue(client.request("send", session="fall",
                                       text="RUN: python3 -c 'import time; time.sleep(600)'")["ok"])
        claude = lambda: [p for p in world.processes() if _program(p) == "claude"]
        tool = lambda: [p for p in world.processes() if "time.sleep(600)" in _cmdline(p)]
        self.assertTrue(wait_for(lambda: claude() and tool(), 60), "the tool never ran")
        for pid in claude():
            os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_for(lambda: [e for e in world.session_events("fall")
                                          if e["type"] == "error"], 30))
        crashes = [e for e in world.session_events("fall") if e.get("kind") == "crash"]
        self.assertEqual(crashes[0]["error"], "claude exited with 143")  # its SIGTERM status
        self.assertEqual(crashes[0]["provider"], CLAUDE)
        self.assertTrue(world.wait_until_no_process(15))  # the tool went with it

        events = turn(client, "fall", "after the fall")
        self.assertIn("echo: after the fall", texts(events))
        logged = world.session_events("fall")
        launches = [e["extra"]["native"] for e in logged
                    if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual(len(launches), 2)
        self.assertEqual(launches[0], launches[1])
        self.assertEqual(len([e for e in logged if e["type"] == "new_session"]), 1)
        resumed = world.requests_with("after the fall")[0]
        self.assertIn("time.sleep(600)", json.dumps(resumed["messages"]))

    def test_long_odd_working_directory_resumed_after_a_restart(self):
        world = self.world
        cwd = os.path.join(world.work, "a dir with spaces", "Ünïcødé ✓ 😀",
                           "x" * 120, "y" * 90)
        os.makedirs(cwd)
        daemon = world.daemon()
        client = daemon.client()
        open_claude(client, "odd", cwd)
        self.assertIn("echo: first of two", texts(turn(client, "odd", "first of two")))
        native = [e for e in world.session_events("odd")
                  if e["type"] == "config" and e.get("text") == "launch"][0]["extra"]["native"]
        daemon.stop()
        self.assertTrue(world.wait_until_no_process())

        client = world.daemon().client()
        open_claude(client, "odd", cwd)
        self.assertIn("echo: second of two", texts(turn(client, "odd", "second of two")))
        launches = [e for e in world.session_events("odd")
                    if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual([e["extra"]["native"] for e in launches], [native, native])
        # Resumed, not seeded: claude's own file holds the first turn, and nothing of ours.
        projects = os.path.join(world.user_home, ".claude", "projects")
        files = [os.path.join(d, f) for d, _, fs in os.walk(projects) for f in fs
                 if f == native + ".jsonl"]
        self.assertEqual(len(files), 1, files)
        with open(files[0]) as f:
            self.assertNotIn("req_parley_seed", f.read())
        second = world.requests_with("second of two")[0]
        self.assertIn("first of two", json.dumps(second["messages"]))


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def _program(pid):
    return os.path.basename(_cmdline(pid).split(" ", 1)[0])


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
