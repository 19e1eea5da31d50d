#!/usr/bin/env python3
"""An agy that misbehaves, under the built daemon and against the fake `agy`: conversation
ids that parley cannot use (reported by agy, or stored by an older daemon), an agy that closed
its input but stays alive, and a live change of model."""

import os
import time
import unittest

from agy_support import (AGY, AgyHome, agy_model, events, events_with, of_type, open_agy, send,
                         settled, wait_gone)
from program_support import main

BIG = 200 * 1024


STOPPED_READING = "agy stopped reading its input; parley ended it"


def said_by_agy(logged, kind):
    return [e for e in logged if e["type"] == "error" and e.get("provider") == AGY
            and e.get("kind") == kind]


class AgyMisbehavingTest(unittest.TestCase):
    def home(self):
        h = AgyHome()
        self.addCleanup(h.close)
        return h

    def test_an_id_agy_reports_that_parley_cannot_use_is_not_kept(self):
        for kind, why in (("nul", "it holds a control character"),
                          ("long", "more than 256")):
            with self.subTest(kind):
                h = self.home()
                client = h.daemon("bad-id=" + kind).client()
                open_agy(client, "s")
                send(client, "s", "one")
                logged = events(client, "s")
                refused = said_by_agy(logged, "parley")
                self.assertEqual(len(refused), 1, "said once, not for every line")
                self.assertIn(why, refused[0]["error"])
                self.assertEqual(of_type(logged, "text")[-1]["text"], "heard: one")
                self.assertNotIn("conversation_id", of_type(logged, "text")[-1].get("native", {}))
                self.assertEqual(h.meta("s")["providers"][AGY]["id"], "")

                # Nothing stored locks the session out: each reopen starts agy afresh and
                # hands it what the conversation had so far.
                for again in ("two", "three"):
                    self.assertEqual(client.request("stop", session="s")["result"],
                                     {"stopped": True})
                    open_agy(client, "s")
                    send(client, "s", again)
                self.assertEqual([e["text"] for e in of_type(events(client, "s"), "text")],
                                 ["heard: one", "heard: two", "heard: three"])
                self.assertEqual([a for a in h.starts() if "--conversation" in a], [])
                self.assertEqual(len(h.starts()), 3)

    # A provider that holds no usable id cannot be resumed, so what it was told does not count
    # as held by it: the next agy is given the whole conversation.
    def test_a_conversation_without_a_usable_id_is_carried_to_the_next_agy(self):
        h = self.home()
        client = h.daemon("bad-id=nul").client()
        open_agy(client, "s")
        send(client, "s", "one")
        self.assertEqual(client.request("stop", session="s")["result"], {"stopped": True})
        open_agy(client, "s")
        send(client, "s", "two")
        last = h.contents()[-1]
        self.assertTrue(last.endswith("\n\n---\n\ntwo"), last[-200:])
        self.assertIn("USER: one\n\nASSISTANT: heard: one", last)

    def test_a_stored_id_parley_cannot_use_gives_way_to_a_new_conversation(self):
        for name, bad in (("nul", "conv\u0000rest"), ("long", "c" * BIG),
                          ("flag", "--model=evil")):
            with self.subTest(name):
                h = self.home()
                daemon = h.daemon()
                client = daemon.client()
                open_agy(client, "s")
                send(client, "s", "one")
                self.assertTrue(client.request("shutdown")["ok"])
                daemon.wait()
                h.rewrite_meta("s", lambda doc: doc["providers"][AGY].update(id=bad))

                client = h.daemon().client()
                open_agy(client, "s")
                send(client, "s", "two")
                self.assertEqual(of_type(events(client, "s"), "text")[-1]["text"], "heard: two")
                for argv in h.starts():
                    self.assertNotIn(bad, argv)
                last = h.contents()[-1]
                self.assertTrue(last.endswith("\n\n---\n\ntwo"), last[-200:])
                self.assertIn("USER: one", last)
                stored = h.meta("s")["providers"][AGY]["id"]
                self.assertTrue(stored.startswith("conv-"), stored[:100])

    def test_an_agy_that_closed_its_input_is_ended_and_replaced(self):
        h = self.home()
        client = h.daemon().client()
        open_agy(client, "s")
        send(client, "s", "[close-input]")
        # The answer comes out before agy closes its input: wait for the close itself.
        self.assertTrue(h.wait_logged("input_closed"))
        first = h.conversation_pids()
        self.assertTrue(client.request("send", session="s", text="two")["ok"])
        settled(client, "s", queued=1)
        # The session says the message did not go out, and the driver why; the driver's word
        # comes from a runner no longer in use, so it may be logged after the turn settled.
        logged = events_with(client, "s", lambda e: e.get("error") == STOPPED_READING)
        crash = said_by_agy(logged, "crash")
        self.assertEqual([e["error"] for e in crash][-1], STOPPED_READING)
        self.assertTrue(wait_gone(first), "the agy that took nothing more is not left running")

        # The next message starts another agy on the same conversation; nothing was lost.
        self.assertTrue(client.request("send", session="s", text="three")["ok"])
        logged = settled(client, "s")
        self.assertEqual([e["text"] for e in of_type(logged, "text")],
                         ["heard: [close-input]", "heard: two", "heard: three"])
        starts = h.starts()
        self.assertEqual(len(starts), 2)
        conversation = of_type(logged, "text")[0]["native"]["conversation_id"]
        self.assertEqual(starts[1][-4:], ["--conversation", conversation, "--print", ""])
        self.assertEqual(h.contents(), ["[close-input]", "two", "three"])

    def test_a_live_model_change_starts_agy_again_on_the_same_conversation(self):
        h = self.home()
        client = h.daemon().client()
        work = h.workdir("w")
        open_agy(client, "s", cwd=work)
        send(client, "s", "one")
        conversation = of_type(events(client, "s"), "text")[0]["native"]["conversation_id"]

        # Between turns: the next message goes to an agy of the new model. That agy alone
        # thinks over each turn, long enough for the change below to land in its turn however
        # loaded the machine.
        words = os.path.join(work, ".fake-agy")
        with open(words, "w") as f:
            f.write("think-ms=3000\n")
        self.assertTrue(client.request("set", session="s", what="model",
                                       value=agy_model("g4"))["ok"])
        send(client, "s", "two")
        os.remove(words)
        # In the middle of a turn: the turn ends on the agy it began on.
        self.assertTrue(client.request("send", session="s", text="slow")["ok"])
        deadline = time.time() + 10
        while len(h.contents()) < 3 and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(client.request("set", session="s", what="model",
                                       value=agy_model("g5", "high"))["ok"])
        settled(client, "s")
        send(client, "s", "three")

        logged = events(client, "s")
        slow = [e for e in of_type(logged, "start") if e["text"] == "slow"][0]
        slow_end = [e for e in of_type(logged, "end") if e["turn"] == slow["turn"]][0]
        change = [e for e in of_type(logged, "config") if e["text"] == "model"][-1]
        self.assertEqual(change["extra"]["ask"]["model"], "g5")
        self.assertTrue(slow["seq"] < change["seq"] < slow_end["seq"],
                        "the change landed in the turn")
        self.assertEqual([(e["text"], e["model"]) for e in of_type(logged, "text")],
                         [("heard: one", "g3"), ("heard: two", "g4"), ("heard: slow", "g4"),
                          ("heard: three", "g5")])
        self.assertEqual([e for e in of_type(logged, "config") if e["text"] == "retune"], [],
                         "agy cannot change the model of a running conversation")
        starts = h.starts()
        self.assertEqual(len(starts), 3)
        self.assertEqual(starts[0][-4:], ["--model", "g3", "--print", ""])
        self.assertEqual(starts[1][-6:], ["--model", "g4", "--conversation", conversation,
                                          "--print", ""])
        self.assertEqual(starts[2][-8:], ["--model", "g5", "--effort", "high", "--conversation",
                                          conversation, "--print", ""])
        self.assertEqual(h.contents(), ["one", "two", "slow", "three"],
                         "agy holds the conversation: no history is sent again")
        self.assertTrue(wait_gone([r["pid"] for r in h.stream_records()[:2]]))


if __name__ == "__main__":
    main()
