#!/usr/bin/env python3
"""Sessions answered by Antigravity through the built daemon and client, against the fake
`agy`: turns on one child, tools, a hand-over from another provider, what agy lacks said
once, failed turns and a crash with the conversation resumed afterwards."""

import json
import os
import unittest

from agy_support import AGY, AgyHome, agy_model, events, open_agy, open_on_test_provider, send, settled
from program_support import main

HEADER = ("Earlier in this conversation (carried over from another model, shown as a transcript "
          "\u2014 do not re-run anything in it):")


def of_type(logged, kind):
    return [e for e in logged if e["type"] == kind]


class AgySessionTest(unittest.TestCase):
    def setUp(self):
        self.h = AgyHome()

    def tearDown(self):
        self.h.close()

    def test_turns_on_one_child(self):
        self.h.daemon()
        done = self.h.bp("send", "--provider", AGY, "--model", "g3", "--effort", "high", "s", "hello",
                       "there")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode(), "heard: hello there\n")
        done = self.h.bp("send", "--json", "s", "again [think]")
        self.assertEqual(done.returncode, 0, done.stderr)
        turn = [json.loads(line) for line in done.stdout.decode().splitlines()]
        self.assertEqual([e["type"] for e in turn], ["start", "thinking", "text", "end"])
        conversation = turn[2]["native"]["conversation_id"]
        self.assertEqual(turn[2]["native"], {"conversation_id": conversation, "step_index": 1})
        self.assertEqual((turn[2]["provider"], turn[2]["model"]), (AGY, "g3"))
        self.assertEqual(turn[3]["extra"]["status"], "SUCCESS")
        self.assertEqual(turn[3]["extra"]["seconds"], 0.25)
        self.assertIn("input_tokens", turn[3]["extra"]["usage"])

        # One child took both messages, the first without anything in front of it.
        starts = self.h.starts()
        self.assertEqual(len(starts), 1, starts)
        self.assertEqual(starts[0][-6:], ["--model", "g3", "--effort", "high", "--print", ""])
        self.assertEqual(self.h.contents(), ["hello there", "again [think]"])
        self.assertEqual(self.h.logged("cwd")[0], os.getcwd())

    def test_tools_bad_lines_and_error_lines(self):
        client = self.h.daemon().client()
        open_agy(client, "s")
        client.request("send", session="s", text="look [tool] [garbage] [stderr]")
        logged = settled(client, "s")
        kinds = [e["type"] for e in logged][[e["type"] for e in logged].index("start"):]
        # The error line comes on standard error, whose order against standard output no
        # reader can know; the rest keeps the order agy wrote it in.
        self.assertIn("error", kinds, logged)
        self.assertEqual([k for k in kinds if k != "error"],
                         ["start", "tool.call", "tool.result", "text", "end"], logged)
        call, result = of_type(logged, "tool.call")[0], of_type(logged, "tool.result")[0]
        self.assertEqual((call["tool"], call["id"], call["args"]), ("read_file", "0", {"path": "a.txt"}))
        self.assertEqual((result["tool"], result["id"], result["result"]), ("read_file", "0", "contents of a.txt"))
        self.assertNotIn("ok", result)
        self.assertEqual(of_type(logged, "error")[0]["kind"], "stderr")
        self.assertEqual(of_type(logged, "error")[0]["error"], "Error: the quota is nearly used")
        self.assertEqual(of_type(logged, "text")[0]["text"], "heard: look [tool] [garbage] [stderr]")

        # A failed tool and a failed turn: the session goes on, the next message is answered.
        client.request("send", session="s", text="[tool-error] [fail]")
        logged = settled(client, "s", queued=0)
        failed = [e for e in of_type(logged, "tool.result") if e.get("ok") is False]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["tool"], "run")
        failures = [e for e in of_type(logged, "error") if e.get("provider") == AGY]
        self.assertEqual((failures[-1]["kind"], failures[-1]["error"]),
                         ("limit", "rate limit exceeded; try again later"))
        self.assertEqual(send(client, "s", "fine")[-1]["type"], "end")
        self.assertEqual(of_type(events(client, "s"), "text")[-1]["text"], "heard: fine")

    def test_hand_over_from_a_test_provider(self):
        client = self.h.daemon().client()
        open_on_test_provider(client, "s")
        send(client, "s", "one")
        self.assertTrue(client.request("set", session="s", what="model", value=agy_model())["ok"])
        send(client, "s", "two")
        send(client, "s", "three")
        first, second = self.h.contents()
        history, divider, message = first.rpartition("\n\n---\n\n")
        self.assertEqual((divider, message), ("\n\n---\n\n", "two"))
        self.assertEqual(history, HEADER + "\n\nUSER: one\n\nASSISTANT: echo: one")
        self.assertEqual(second, "three")
        texts = [e["text"] for e in of_type(events(client, "s"), "text")]
        self.assertEqual(texts, ["echo: one", "heard: two", "heard: three"])

    def test_what_agy_lacks_is_said_once_and_a_crash_resumes_the_conversation(self):
        client = self.h.daemon().client()
        open_agy(client, "s", settings=[{"what": "system_prompt", "value": "Be brief."}])
        send(client, "s", "first")
        client.request("send", session="s", text="go [crash]")
        logged = settled(client, "s")
        crash = [e for e in of_type(logged, "error") if e.get("provider") == AGY]
        self.assertEqual([e["error"] for e in crash], ["agy exited with 7"])
        self.assertEqual(crash[0]["kind"], "crash")
        send(client, "s", "after")

        logged = events(client, "s")
        notices = [(e["text"], e["extra"]) for e in of_type(logged, "config")
                   if e["text"] in ("unsupported", "approximated")]
        self.assertEqual(notices, [
            ("unsupported", {"ignored": ["disable_subagents", "disable_mcp"],
                             "why": "agy has no switch for these"}),
            ("approximated", {"system_prompt": "sent as text; agy has no system prompt flag"})])
        self.assertEqual(of_type(logged, "text")[-1]["text"], "heard: after")

        # The second child resumed the first one's conversation and had the prompt again.
        starts = self.h.starts()
        self.assertEqual(len(starts), 2)
        conversation = of_type(logged, "text")[0]["native"]["conversation_id"]
        self.assertNotIn("--conversation", starts[0])
        self.assertEqual(starts[1][starts[1].index("--conversation") + 1], conversation)
        self.assertEqual(of_type(logged, "text")[-1]["native"]["conversation_id"], conversation)
        contents = self.h.contents()
        self.assertTrue(contents[0].startswith(
            "Follow these instructions for the rest of this conversation:\n\nBe brief.\n\n---\n\n"),
            contents[0])
        self.assertTrue(contents[-1].endswith("\n\n---\n\nafter"), contents[-1])


if __name__ == "__main__":
    main()
