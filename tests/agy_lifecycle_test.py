#!/usr/bin/env python3
"""The lives of agy children under the built daemon, against the fake `agy`: a conversation
resumed by the next daemon, a stop in the middle of a turn, messages an agy would not take
(it is ended as a crash). That nothing of agy is left after a stop of either kind is
agent_processes_test's."""

import time
import unittest

from agy_support import (AGY, AgyHome, agy_model, events, events_with, open_agy,
                         open_on_test_provider, send, settled, wait_gone)
from program_support import Client, main


def conversation_of(logged):
    return [e for e in logged if e["type"] == "text"][-1]["native"]["conversation_id"]


class AgyLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.h = AgyHome()

    def tearDown(self):
        self.h.close()

    def test_a_restarted_daemon_resumes_the_conversation(self):
        daemon = self.h.daemon()
        client = daemon.client()
        open_agy(client, "s")
        first = [e for e in send(client, "s", "one") if e["type"] == "text"][0]
        conversation = first["native"]["conversation_id"]
        self.assertTrue(client.request("shutdown")["ok"])
        daemon.wait()
        self.assertTrue(wait_gone(self.h.pids()))

        client = self.h.daemon().client()
        open_agy(client, "s")
        send(client, "s", "two")
        starts = self.h.starts()
        self.assertEqual(len(starts), 2)
        self.assertEqual(starts[1][starts[1].index("--conversation") + 1], conversation)
        self.assertEqual(self.h.contents(), ["one", "two"], "agy holds the history itself")
        texts = [e for e in events(client, "s") if e["type"] == "text"]
        self.assertEqual(texts[-1]["native"]["conversation_id"], conversation)

    # Sits through the stop grace once.
    def test_a_stop_in_the_middle_of_a_turn(self):
        # A turn that never ends by itself, so that the stop lands in it however loaded the
        # machine: agy, which then reads no more, is ended once its stop grace has passed.
        daemon = self.h.daemon("sleeping-child")
        client = daemon.client()
        open_agy(client, "s")
        self.assertTrue(client.request("send", session="s", text="slow [hang]")["ok"])
        deadline = time.time() + 10
        while not self.h.contents() and time.time() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.h.contents(), ["slow [hang]"])
        stopper = Client(daemon.socket_path, timeout=60)
        self.addCleanup(stopper.close)
        self.assertEqual(stopper.request("stop", session="s")["result"], {"stopped": True})
        self.assertTrue(wait_gone(self.h.pids()))
        self.assertEqual(len(self.h.logged("child_sigterm")), 1)
        ends = [e for e in events(client, "s") if e["type"] == "end"]
        self.assertEqual([e.get("extra") for e in ends], [{"interrupted": True, "stopped": True}],
                         "the stop ended the turn")

        # The session is kept: it reopens and goes on with the same conversation.
        open_agy(client, "s")
        send(client, "s", "next")
        logged = events(client, "s")
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"],
                         ["slow [hang]", "next"])
        self.assertEqual([e for e in logged if e["type"] == "text"][-1]["text"], "heard: next")
        self.assertIn("--conversation", self.h.starts()[1])

    def test_messages_agy_would_not_take_wait_for_the_next_agy(self):
        client = self.h.daemon().client()
        open_on_test_provider(client, "s")
        send(client, "s", "one")
        self.assertTrue(client.request("set", session="s", what="model", value=agy_model())["ok"])
        send(client, "s", "[close-input]")
        # The answer comes out before agy closes its input: wait for the close itself.
        self.assertTrue(self.h.wait_logged("input_closed"))
        deaf = self.h.conversation_pids()
        # The first message it cannot take ends that agy, as a crash of Antigravity.
        self.assertTrue(client.request("send", session="s", text="two")["ok"])
        settled(client, "s", queued=1)
        # The driver's word comes from a runner no longer in use: it may follow the settling,
        # and so may the removal of the provider.
        events_with(client, "s", lambda e: e.get("error") ==
                    "agy stopped reading its input; parley ended it")
        logged = events_with(client, "s", lambda e: e.get("text") == "provider_removed")
        self.assertIn({"kind": "crash", "provider": AGY,
                       "error": "agy stopped reading its input; parley ended it"},
                      [{k: e.get(k) for k in ("kind", "provider", "error")} for e in logged])
        self.assertIn({"why": "crash", "left": ["t1"]},
                      [e["extra"] for e in logged if e.get("text") == "provider_removed"])
        self.assertTrue(wait_gone(deaf))
        self.assertTrue(client.request("send", session="s", text="three")["ok"])
        settled(client, "s", queued=2)

        # A stop and a reopen: the next agy resumes the conversation and gets both messages, in
        # order, after the history the first agy had taken with its first message.
        self.assertEqual(client.request("stop", session="s")["result"], {"stopped": True})
        open_agy(client, "s", providers=["t1", AGY])
        logged = settled(client, "s")
        self.assertEqual([e["text"] for e in logged if e["type"] == "text"][-2:],
                         ["heard: two", "heard: three"])
        first = self.h.starts()[0]
        self.assertEqual(self.h.starts()[1][-4:], ["--conversation", conversation_of(logged),
                                                  "--print", ""])
        self.assertNotIn("--conversation", first)
        contents = self.h.contents()
        self.assertTrue(contents[0].endswith("ASSISTANT: echo: one\n\n---\n\n[close-input]"),
                        contents[0])
        self.assertEqual(contents[1:], ["two", "three"])


if __name__ == "__main__":
    main()
