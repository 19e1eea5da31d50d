#!/usr/bin/env python3
"""Nothing a client is shown of a session's log is ahead of its sync: the built parleyd, with
the syncs of its session logs made slow or failing by a preloaded shim (tests/shims/
slow_sync.cpp), answers `events` only with what a returned sync has made durable. A sync that
fails leaves none of its lines behind, and the message it was for is delivered once the
session is opened again."""

import json
import os
import shutil
import tempfile
import threading
import time
import unittest

from program_support import BUILD, Daemon, main, preload

SHIM = os.path.join(BUILD, "fakes", "libslow_sync.so")


class DurableReadsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="dr", dir="/tmp")
        self.home = os.path.join(self.dir, "s")
        self.control = os.path.join(self.dir, "sync")
        self.daemon = Daemon(self.home, LD_PRELOAD=preload(SHIM),
                             PARLEY_SLOW_SYNC=self.control).start()
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.addCleanup(self.daemon.stop)
        self.listener = self.daemon.client()
        self.assertTrue(self.listener.request("test", providers=["t1"])["ok"])
        self.assertTrue(self.listener.request("open", session="s", providers=["t1"])["ok"])

    def set_syncs(self, text):
        # Replaced whole, never rewritten in place: a sync that reads it meanwhile must not
        # find it empty and take that for "let go".
        with open(self.control + ".new", "w") as f:
            f.write(text)
        os.replace(self.control + ".new", self.control)

    def noted(self, which):
        try:
            with open(self.control + "." + which) as f:
                return len(f.read().split())
        except OSError:
            return 0

    def wait_for(self, condition, what, seconds=30):
        deadline = time.time() + seconds
        while not condition():
            self.assertLess(time.time(), deadline, "not within %d s: %s" % (seconds, what))
            time.sleep(0.01)

    def events(self):
        reply = self.daemon.client().request("events", session="s")
        self.assertTrue(reply and reply["ok"], reply)
        return reply["result"]["events"]

    def file_lines(self):
        with open(os.path.join(self.home, "sessions", "s.jsonl"), "rb") as f:
            return f.read().count(b"\n")

    def frame_of(self, client, wanted):
        """Reads `client`'s frames until one whose event `wanted` accepts; gives its event."""
        for frame in client.frames:
            if frame.get("event") and wanted(frame["event"]):
                return frame["event"]
        while True:
            value = client.line()
            self.assertIsNotNone(value, "the connection ended first")
            if "stream" in value:
                client.frames.append(value)
                if value.get("event") and wanted(value["event"]):
                    return value["event"]

    def answered(self, client, text):
        return self.frame_of(client, lambda e: e["type"] == "text" and e["text"] == "echo: " + text)

    def sync_under_way(self, control_text):
        """Sends a message whose first logged event is synced as `control_text` says (a sync
        held until the test lets it go); returns the events that were durable before it, once
        that sync is under way."""
        self.assertTrue(self.listener.request("send", session="s", text="one")["ok"])
        self.answered(self.listener, "one")
        self.frame_of(self.listener, lambda e: e["type"] == "end")
        durable = self.events()
        self.set_syncs(control_text)
        self.assertTrue(self.listener.request("send", session="s", text="two")["ok"])
        self.wait_for(lambda: self.noted("entered") == 1, "the held sync began")
        # The "start" of the message is in the file, and its sync has not returned.
        self.assertEqual(self.file_lines(), len(durable) + 1)
        return durable

    def test_an_events_reply_holds_nothing_whose_sync_is_under_way(self):
        durable = self.sync_under_way("hold")
        self.assertEqual(self.events(), durable)
        self.set_syncs("")  # the sync returns
        self.answered(self.listener, "two")
        after = self.events()
        self.assertEqual(after[:len(durable)], durable)
        self.assertEqual((after[len(durable)]["type"], after[len(durable)]["text"]),
                         ("start", "two"))

    def test_a_read_begun_before_the_first_commit_shows_none_of_it(self):
        # A log of several blocks, left by an earlier daemon: the new one has appended nothing.
        for text in ("a" * 3000, "b" * 3000, "c" * 3000):
            self.assertTrue(self.listener.request("send", session="s", text=text)["ok"])
            self.answered(self.listener, text)
            self.frame_of(self.listener, lambda e: e["type"] == "end")
        self.daemon.stop()
        self.daemon.start()
        self.assertTrue(self.daemon.client().request("test", providers=["t1"])["ok"])
        durable = self.events()

        def in_background(op, **fields):
            replies = []
            worker = threading.Thread(
                target=lambda: replies.append(self.daemon.client().request(op, **fields)))
            worker.start()
            return worker, replies

        # A reader that began while nobody appended, held in the middle of the file...
        self.set_syncs("pause-reads")
        reader, read = in_background("events", session="s")
        self.wait_for(lambda: self.noted("paused") == 1, "the read is under way")
        # ...while the reopened session's first commit is written and its sync held.
        self.set_syncs("pause-reads hold")
        opener, opened = in_background("open", session="s", providers=["t1"])
        self.wait_for(lambda: self.noted("entered") == 1, "the first sync began")
        written = self.file_lines()
        self.assertGreater(written, len(durable))
        self.set_syncs("hold")  # the reader goes on, past the line being synced
        reader.join(30)
        self.assertTrue(read and read[0]["ok"], read)
        self.assertEqual(read[0]["result"]["events"], durable)
        self.assertEqual(self.events(), durable)

        self.set_syncs("")
        opener.join(30)
        self.assertTrue(opened and opened[0]["ok"], opened)
        after = self.events()
        self.assertEqual(after[:len(durable)], durable)
        self.assertGreaterEqual(len(after), written)  # the held commit, once synced

    def test_a_failed_sync_shows_nothing_and_leaves_nothing_of_what_it_was_for(self):
        durable = self.sync_under_way("hold fail")
        self.assertEqual(self.events(), durable)
        self.set_syncs("")  # the sync fails
        failure = self.frame_of(self.listener, lambda e: e["type"] == "error")
        self.assertTrue(failure["error"].startswith(
            "session persistence failed while appending the session event log: "), failure)
        self.assertNotIn("seq", failure)  # never logged
        status = self.listener.request("status", session="s")["result"]["snapshot"]
        self.assertEqual(status["status"], "stopped")
        # Neither shown nor left in the file for a later reading to find.
        self.assertEqual(self.events(), durable)
        self.assertEqual(self.file_lines(), len(durable))

        # The message was never logged as delivered: a new opening delivers it (maybe before the
        # opening client is attached: what came after the durable events is replayed to it).
        again = self.daemon.client()
        opened = again.request("open", session="s", providers=["t1"], **{"from": len(durable)})
        self.assertTrue(opened and opened["ok"], opened)
        self.answered(again, "two")
        after = self.events()
        self.assertEqual(after[:len(durable)], durable)
        self.assertEqual([e["text"] for e in after if e["type"] == "start"], ["one", "two"])
        with open(os.path.join(self.home, "sessions", "s.meta.json")) as f:
            self.assertEqual(json.load(f)["pending"], [])


if __name__ == "__main__":
    main()
