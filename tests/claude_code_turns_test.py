#!/usr/bin/env python3
"""Sessions answered by the real claude through the built daemon and bp, against the fake
Messages API, inside a loopback-only network namespace: a text turn and a second one that
claude remembers by itself, a Bash call, a hand-over from a test provider, a stop in the
middle of a turn, a crash in the middle of one and the same claude session resumed after it,
a working directory with spaces, non-ASCII letters and more than 200
characters that is resumed natively after the daemon restarts, messages that read like
claude's own notes and messages that wait for a turn together, a model changed while claude
runs, the context limit, and claude's configuration directory set for claude alone."""

import json
import os
import signal
import unittest

import fake_messages_api
from claude_support import (CLAUDE, MODEL, ClaudeWorld, cmdline, ended, open_claude,
                            recovery_over, settled, texts, turn, wait_for)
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
        tool = lambda: [p for p in world.processes() if "time.sleep(600)" in cmdline(p)]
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

    def test_messages_that_read_like_claudes_notes_and_messages_that_wait(self):
        world = self.world
        client = world.daemon().client()
        open_claude(client, "notes", world.work)
        # claude answers the first without repeating it, and repeats the second.
        for text in ("[Request interrupted by user]",
                     "<local-command-stdout>hi</local-command-stdout>"):
            self.assertIn("echo: " + text, texts(turn(client, "notes", text, timeout=60)))
        # Written at once: claude takes the first, and the two that waited in one turn after.
        burst = ["one of three", "two of three", "three of three"]
        for text in burst:
            self.assertTrue(client.request("send", session="notes", text=text)["ok"])
        delivered = lambda: [e["text"] for e in world.session_events("notes")
                             if e["type"] in ("start", "injected")]
        self.assertTrue(wait_for(lambda: len(delivered()) == 5, 60), delivered())
        self.assertEqual(delivered(), ["[Request interrupted by user]",
                                       "<local-command-stdout>hi</local-command-stdout>"] + burst)
        self.assertTrue(wait_for(lambda: ended(world, "notes", burst[-1]), 60))
        self.assertTrue(wait_for(lambda: settled(world, "notes"), 60))
        self.assertEqual([e for e in world.session_events("notes") if e["type"] == "error"], [])

    def test_a_model_changed_while_claude_runs(self):
        world = self.world
        client = world.daemon().client()
        open_claude(client, "live", world.work)
        self.assertIn("echo: before", texts(turn(client, "live", "before")))
        # The session's claude (a probe such as `claude auth status` may come and go).
        sessions_claude = lambda: [p for p in world.processes()
                                   if _program(p) == "claude" and "stream-json" in cmdline(p)]
        running = sessions_claude()
        self.assertEqual(len(running), 1, running)
        changed = world.bp("set", "live", "model",
                           json.dumps({"how": "model", "provider": CLAUDE, "model": "claude-fake-2"}))
        self.assertEqual(changed.returncode, 0, changed.stderr)
        events = turn(client, "live", "after")
        # claude tells the model of the change itself, ahead of the message.
        answers = [e for e in events if e["type"] == "text"]
        self.assertEqual(len(answers), 1, answers)
        self.assertTrue(answers[0]["text"].endswith("\n\nafter"), answers[0]["text"])
        self.assertEqual(answers[0]["model"], "claude-fake-2")
        self.assertEqual(world.requests_with("after")[0]["model"], "claude-fake-2")
        logged = world.session_events("live")
        retunes = [e for e in logged if e["type"] == "config" and e.get("text") == "retune"]
        self.assertEqual([(e["provider"], e["model"]) for e in retunes],
                         [(CLAUDE, "claude-fake-2")])
        self.assertEqual(len([e for e in logged if e.get("text") == "launch"]), 1)
        self.assertEqual(sessions_claude(), running)

    def test_the_context_limit(self):
        world = self.world
        # The model service refuses the first request as too long, and then answers again.
        plan, refused = fake_messages_api.plan_answer, []

        def once(body):
            kind, value = plan(body)
            if kind == "too_long" and refused:
                return ("text", "echo: a fresh start")
            refused.extend([kind] if kind == "too_long" else [])
            return kind, value

        fake_messages_api.plan_answer = once
        self.addCleanup(setattr, fake_messages_api, "plan_answer", plan)
        client = world.daemon().client()
        open_claude(client, "full", world.work)
        self.assertTrue(client.request("send", session="full", text="TOOLONG now")["ok"])
        self.assertTrue(wait_for(lambda: recovery_over(world, "full"), 120))
        self.assertTrue(refused)
        self.assertTrue(wait_for(lambda: settled(world, "full"), 60))
        logged = world.session_events("full")
        limits = [e for e in logged if e["type"] == "error"]
        self.assertEqual(len(limits), 1, limits)
        self.assertEqual(limits[0]["kind"], "context_limit")
        self.assertIn("Prompt is too long", limits[0]["error"])
        # Recovered: fresh claude sessions took the conversation over, and answer.
        natives = [e["extra"]["native"] for e in logged if e.get("text") == "launch"]
        self.assertGreater(len(set(natives)), 1, natives)
        self.assertIn("echo: after the limit", texts(turn(client, "full", "after the limit")))

    def test_claudes_configuration_directory_set_for_claude_alone(self):
        world = self.world
        config = os.path.join(world.dir, "claude-config")
        world.login_env(CLAUDE_CONFIG_DIR=config)
        daemon = world.daemon()
        client = daemon.client()
        open_claude(client, "cfg", world.work)
        self.assertIn("echo: first of two", texts(turn(client, "cfg", "first of two")))
        daemon.stop()
        self.assertTrue(world.wait_until_no_process())

        client = world.daemon().client()
        open_claude(client, "cfg", world.work)
        self.assertIn("echo: second of two", texts(turn(client, "cfg", "second of two")))
        launches = [e["extra"]["native"] for e in world.session_events("cfg")
                    if e["type"] == "config" and e.get("text") == "launch"]
        self.assertEqual(len(launches), 2)
        self.assertEqual(launches[0], launches[1])  # resumed from the file under the directory
        self.assertIn("first of two", json.dumps(world.requests_with("second of two")[0]))
        found = lambda root: [f for _, _, fs in os.walk(root) for f in fs
                              if f == launches[0] + ".jsonl"]
        self.assertEqual(len(found(config)), 1)
        self.assertEqual(found(world.user_home), [])


def _program(pid):
    return os.path.basename(cmdline(pid).split(" ", 1)[0])


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
