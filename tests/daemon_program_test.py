#!/usr/bin/env python3
"""The built parleyd, started on a temporary state directory and spoken to over its socket
with raw JSON lines, as a client would: operations, malformed lines, many clients at once,
signals, a second daemon, a killed daemon and its successor, the idle reaper."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from program_support import PARLEYD, Client, Daemon, build_version, main

LIMIT = 16 * 1024 * 1024


class DaemonTest(unittest.TestCase):
    def setUp(self):
        # Short: socket paths have a small limit.
        self.home = tempfile.mkdtemp(prefix="pd", dir="/tmp")
        self.daemons = []

    def tearDown(self):
        for daemon in self.daemons:
            daemon.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    def daemon(self, **env):
        daemon = Daemon(self.home, **env)
        self.daemons.append(daemon)
        return daemon

    def log_lines(self, session):
        path = os.path.join(self.home, "sessions", session + ".jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_version(self):
        for args in (["--version"], ["x", "--version"]):
            out = subprocess.run([PARLEYD] + args, capture_output=True, text=True, timeout=10)
            self.assertEqual(out.returncode, 0)
            self.assertEqual(out.stdout, "parleyd %s\n" % build_version())

    def test_operations_end_to_end(self):
        daemon = self.daemon().start()
        self.assertEqual(os.stat(daemon.socket_path).st_mode & 0o777, 0o600)
        client = daemon.client()
        ping = client.request("ping")
        self.assertTrue(ping["ok"])
        self.assertEqual(list(ping["result"]), ["home", "pid", "protocol", "started", "version"])
        self.assertEqual(ping["result"]["home"], self.home)
        self.assertEqual(ping["result"]["pid"], daemon.process.pid)
        self.assertEqual(ping["result"]["protocol"], 1)

        opened = client.request("open", session="s1", cwd="/")
        self.assertTrue(opened["ok"], opened)
        self.assertEqual(list(opened["result"]), ["listeners", "replayed", "session", "snapshot"])
        self.assertEqual(opened["result"]["replayed"], len(client.frames))
        snapshot = opened["result"]["snapshot"]
        self.assertEqual(list(snapshot), ["ask", "cwd", "effort", "in_turn", "model", "provider",
                                          "providers", "queued", "seq", "session", "status"])
        self.assertEqual(snapshot["cwd"], "/")
        # Frames list their keys in field order.
        for frame in client.frames:
            self.assertEqual(list(frame), ["stream", "session", "event", "snapshot"])
            self.assertEqual(list(frame["snapshot"])[:2], ["session", "status"])

        sent = client.request("send", session="s1", text="hello")
        self.assertEqual(sent, {"id": sent["id"], "ok": True, "result": {"accepted": True}})
        status = client.request("status", session="s1")
        self.assertEqual(status["result"]["listeners"], 1)
        self.assertEqual(status["result"]["snapshot"]["queued"], 1)  # no provider takes it
        sessions = client.request("sessions")["result"]["sessions"]
        self.assertEqual([s["snapshot"]["session"] for s in sessions], ["s1"])
        events = client.request("events", session="s1")["result"]["events"]
        self.assertEqual([e["seq"] for e in events], list(range(len(events))))
        for event in events:
            self.assertEqual(list(event), sorted(event))
        self.assertEqual(client.request("detach", session="s1")["result"], {"detached": "s1"})
        self.assertEqual(client.request("status", session="s1")["result"]["listeners"], 0)
        self.assertEqual(client.request("stop", session="s1")["result"], {"stopped": True})
        self.assertEqual(client.request("stop", session="s1")["result"], {"stopped": False})
        self.assertIn("config", [e["type"] for e in self.log_lines("s1")])
        self.assertEqual(self.log_lines("s1")[-1]["text"], "stop")
        unknown = client.request("PING")
        self.assertFalse(unknown["ok"])
        self.assertTrue(unknown["error"].startswith("unknown op PING; parley speaks: ping, open,"))

        stopping = client.request("shutdown")
        self.assertEqual(stopping["result"], {"stopping": True})
        self.assertTrue(client.closed())
        self.assertEqual(daemon.wait(), 0)
        self.assertFalse(os.path.exists(daemon.socket_path))
        self.assertIn("shutting down", daemon.log())

    def test_turn_answered_by_a_test_provider(self):
        daemon = self.daemon().start()
        client = daemon.client()
        installed = client.request("test", providers=["demo"])
        self.assertEqual(installed["result"], ["demo"])
        opened = client.request("open", session="talk", providers=["demo"], cwd="/")
        self.assertTrue(opened["ok"], opened)
        self.assertEqual(client.request("send", session="talk", text="hello")["result"],
                         {"accepted": True})
        texts = []
        deadline = time.time() + 30
        while time.time() < deadline and "echo: hello" not in texts:
            frame = client.line()
            if frame is None:
                break
            if frame.get("stream") == "event" and frame["event"].get("type") == "text":
                texts.append(frame["event"]["text"])
        self.assertIn("echo: hello", texts)
        state = client.request("test", what="state", provider="demo")["result"]
        self.assertEqual(state["sent"], ["hello"])
        logged = [(e["type"], e.get("text")) for e in self.log_lines("talk")]
        self.assertIn(("start", "hello"), logged)
        self.assertIn(("text", "echo: hello"), logged)

    def test_malformed_lines(self):
        daemon = self.daemon().start()
        client = daemon.client()
        client.send_raw(b"not json\n\n   \r\n7\n{\"op\":\"ping\",\"op\":\"ping\"}\n{\"id\":1}\n")
        for _ in range(4):
            reply = client.line()
            self.assertEqual(reply["id"], 0)
            self.assertFalse(reply["ok"])
            self.assertTrue(reply["error"].startswith("that was not a request: "), reply)
        self.assertTrue(client.request("ping")["ok"])  # the connection stays

        bad = daemon.client()
        bad.send_raw(b"{\"op\":\"ping\",\"text\":\"\xc3\"}\n")
        self.assertEqual(bad.line()["error"],
                         "request is not UTF-8: invalid utf-8 sequence of 1 bytes from index 21")
        self.assertTrue(bad.closed())

        huge = daemon.client()
        sender = threading.Thread(target=lambda: self._send_ignoring(huge, b"x" * (LIMIT + 1)))
        sender.start()
        reply = huge.line()
        self.assertEqual(reply, {"id": 0, "ok": False,
                                 "error": "request exceeds the 16777216-byte limit"})
        self.assertTrue(huge.closed())
        sender.join()
        self.assertTrue(client.request("ping")["ok"])  # the others are still served

    @staticmethod
    def _send_ignoring(client, data):
        try:
            client.send_raw(data)
        except OSError:
            pass

    def test_many_clients_at_once(self):
        daemon = self.daemon().start()
        sessions = ["m%d" % i for i in range(5)]
        clients = [daemon.client() for _ in range(50)]
        results = []
        lock = threading.Lock()

        def run(index, client):
            session = "one" if index % 2 == 0 else sessions[index % 5]
            opened = client.request("open", session=session)
            replies = [client.request("send", session=session, text="m%d-%d" % (index, k))
                       for k in range(4)]
            with lock:
                results.append((client, session, opened, replies))

        threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(len(results), 50)
        checker = daemon.client()
        last = {}
        for session in ["one"] + sessions:
            events = checker.request("events", session=session)["result"]["events"]
            self.assertEqual([e["seq"] for e in events], list(range(len(events))), session)
            last[session] = events[-1]["seq"]
        for client, session, opened, replies in results:
            self.assertTrue(opened["ok"], opened)
            for reply in replies:
                self.assertEqual(reply["result"], {"accepted": True})
            seqs = [f["event"]["seq"] for f in client.frames_until(last[session])
                    if f["stream"] == "event"]
            self.assertEqual(seqs, list(range(seqs[0], last[session] + 1)), session)
            self.assertEqual(seqs[0], 0)  # opened with the whole backlog
        status = checker.request("status", session="one")["result"]
        self.assertEqual(status["snapshot"]["queued"], 25 * 4)

    def test_sigterm_with_listeners(self):
        daemon = self.daemon().start()
        first, second = daemon.client(), daemon.client()
        self.assertTrue(first.request("open", session="t")["ok"])
        self.assertTrue(second.request("open", session="t")["ok"])
        daemon.process.send_signal(signal.SIGTERM)
        for client in (first, second):
            frames = client.frames_until(1 << 62)
            self.assertEqual(frames[-1]["stream"], "gone")
            self.assertEqual(list(frames[-1]), ["stream", "session", "snapshot"])
            self.assertEqual(frames[-1]["snapshot"]["status"], "stopped")
        self.assertEqual(daemon.wait(), 0)
        log = self.log_lines("t")
        self.assertEqual((log[-1]["type"], log[-1]["text"]), ("config", "stop"))
        self.assertFalse(os.path.exists(daemon.socket_path))
        with open(os.path.join(self.home, "parleyd.pid")) as f:
            self.assertEqual(f.read(), str(daemon.process.pid))

    def test_second_daemon_and_stale_socket(self):
        first = self.daemon().start()
        second = self.daemon().start(wait=False)
        self.assertEqual(second.wait(), 1)
        lock = os.path.join(self.home, "parleyd.pid")
        self.assertEqual(second.process.stderr.read().decode(),
                         "parleyd: another parleyd already owns %s\n" % lock)
        with open(lock) as f:
            self.assertEqual(f.read(), str(first.process.pid))
        self.assertTrue(first.client().request("ping")["ok"])

        first.process.kill()
        first.wait()
        self.assertTrue(os.path.exists(first.socket_path))  # left behind
        third = self.daemon().start()
        self.assertEqual(third.client().request("ping")["result"]["pid"], third.process.pid)
        with open(lock) as f:
            self.assertEqual(f.read(), str(third.process.pid))

    def test_killed_daemon_loses_no_accepted_message(self):
        first = self.daemon().start()
        client = first.client()
        self.assertTrue(client.request("open", session="k")["ok"])
        for k in range(5):
            self.assertTrue(client.request("send", session="k", text="msg %d" % k)["ok"])
        logged = len(self.log_lines("k"))
        first.process.kill()
        first.wait()
        second = self.daemon().start()
        again = second.client()
        opened = again.request("open", session="k")
        self.assertTrue(opened["ok"], opened)
        self.assertGreaterEqual(opened["result"]["replayed"], logged)
        self.assertEqual(opened["result"]["snapshot"]["queued"], 5)
        with open(os.path.join(self.home, "sessions", "k.meta.json")) as f:
            pending = [m["text"] for m in json.load(f)["pending"]]
        self.assertEqual(pending, ["msg %d" % k for k in range(5)])

    def wait_for(self, condition, seconds=20):
        deadline = time.time() + seconds
        while not condition():
            self.assertLess(time.time(), deadline, "waited in vain")
            time.sleep(0.05)

    def holding_session(self, daemon, session):
        """A client of a session whose test provider "t1" has its message and holds the turn."""
        client = daemon.client()
        self.assertTrue(client.request("test", providers=["t1"])["ok"])
        self.assertTrue(client.request("open", session=session, providers=["t1"])["ok"])
        self.assertTrue(client.request("test", what="knobs", provider="t1",
                                       value={"autoreply": False})["ok"])
        self.assertTrue(client.request("send", session=session, text="hello")["ok"])
        self.wait_for(lambda: client.request("test", what="state", provider="t1")
                      ["result"]["sent"] == ["hello"])
        return client

    def meta(self, session):
        """The session's metadata document; empty while it cannot be read."""
        try:
            with open(os.path.join(self.home, "sessions", session + ".meta.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def test_a_turn_cut_by_a_kill_is_closed_unanswered(self):
        first = self.daemon().start()
        self.holding_session(first, "cut")
        first.process.kill()
        first.wait()

        second = self.daemon().start()
        client = second.client()
        self.assertTrue(client.request("test", providers=["t1"])["ok"])
        opened = client.request("open", session="cut", providers=["t1"])
        self.assertTrue(opened["ok"], opened)
        logged = self.log_lines("cut")
        start = [e["type"] for e in logged].index("start")
        self.assertEqual(logged[start]["text"], "hello")
        closing = [(e["type"], e.get("kind"), e.get("error"), e.get("extra"), e["turn"])
                   for e in logged[start + 1:start + 3]]
        turn = logged[start]["turn"]
        self.assertEqual(closing, [
            ("error", "crash", "the session stopped during this turn; its message was not answered",
             None, turn),
            ("end", None, None, {"interrupted": True}, turn)])
        replayed = [f["event"]["seq"] for f in client.frames]
        self.assertIn(logged[start + 2]["seq"], replayed)  # the listener is shown it too
        snapshot = client.request("status", session="cut")["result"]["snapshot"]
        self.assertEqual((snapshot["status"], snapshot["in_turn"], snapshot["queued"]),
                         ("waiting", False, 0))
        # Nothing is delivered again: the agent may have acted on it already.
        self.assertEqual(client.request("test", what="state", provider="t1")["result"]["sent"],
                         [])
        self.assertEqual(len(self.log_lines("cut")), len(logged), "a second look adds nothing")

    def test_a_failed_write_is_told_to_the_next_request(self):
        daemon = self.daemon().start()
        client = self.holding_session(daemon, "w")
        # The hand-over's last write: the message, taken, leaves the metadata's pending. Until
        # then the daemon may make the sessions directory anew.
        self.wait_for(lambda: self.meta("w").get("pending") == [])
        # A file where the sessions directory was: the open log still takes events, but the
        # metadata can no longer be replaced (root writes anywhere, so a mode would not do).
        sessions = os.path.join(self.home, "sessions")
        os.rename(sessions, sessions + ".away")
        open(sessions, "w").close()
        try:
            # The provider answers; what the session writes next fails and ends it.
            self.assertTrue(client.request("test", what="reply", provider="t1", text="hi")["ok"])
            self.wait_for(lambda: client.request("status", session="w")
                          ["result"]["snapshot"]["status"] == "stopped")
            reply = client.request("send", session="w", text="again")
        finally:
            os.remove(sessions)
            os.rename(sessions + ".away", sessions)
        self.assertFalse(reply["ok"])
        why = "session w is no longer running: session persistence failed while "
        self.assertTrue(reply["error"].startswith(why), reply["error"])
        self.assertRegex(reply["error"], r": \w[^:]*\(os error \d+\)$")  # the system's reason
        failures = [f["event"]["error"] for f in client.frames
                    if f["event"]["type"] == "error" and f["event"].get("kind") == "parley"]
        self.assertEqual(failures, [reply["error"].split(": ", 1)[1]])

    def test_idle_session_is_let_go_and_reopens(self):
        daemon = self.daemon(PARLEY_IDLE_SECS="1").start()
        client = daemon.client()
        opened = client.request("open", session="idle")
        self.assertTrue(opened["ok"])
        client.request("detach", session="idle")
        deadline = time.time() + 75
        while time.time() < deadline and "let 1 cold session(s) go" not in daemon.log():
            time.sleep(0.5)
        self.assertIn("let 1 cold session(s) go", daemon.log())
        self.assertEqual(client.request("sessions")["result"]["sessions"], [])
        reopened = client.request("open", session="idle")
        self.assertTrue(reopened["ok"])
        self.assertGreaterEqual(reopened["result"]["replayed"], opened["result"]["replayed"] + 1)


if __name__ == "__main__":
    main()
