#!/usr/bin/env python3
"""The Claude Code driver through the built daemon and bp, with the fake claude (tests/fakes)
for what the real one cannot be made to do: messages that read like claude's own notes, a
claude that closes its input and runs on, one that fails before it reads a message (also after
printing its init line first), one that reads a message and never takes it, stops while a
write or a model change waits for a claude that does not read, a model change answered behind
a flood, the usage probe's answers, a session id that cannot be used, and where the session
file lies when claude's configuration directory is set for claude alone or the file is a
symbolic link."""

import json
import os
import unittest

from claude_support import (CLAUDE, MODEL, FakeClaudeWorld, ended, events_until, open_claude,
                            texts, turn, wait_for)
from program_support import enter_loopback_namespace, main

EMPTY = {"5h": {"reset": None, "used": None}, "7d": {"reset": None, "used": None}}
# What the session says when it gives up on a claude that never takes a message.
NOT_TAKEN = ("claude did not take the message: in 90 s it neither began a turn nor repeated "
             "the message, so parley stopped it")


def launches(events):
    """The claude sessions the session's claude runners started on, in order."""
    return [e["extra"]["native"] for e in events if e["type"] == "config"
            and e.get("text") == "launch" and e.get("provider") == CLAUDE]


def retunes(events):
    """The model changes made in place."""
    return [e for e in events if e["type"] == "config" and e.get("text") == "retune"]


def errors(events):
    return [(e["kind"], e["error"]) for e in events if e["type"] == "error"]


def session_files(root, native):
    return [os.path.join(d, f) for d, _, fs in os.walk(root) for f in fs
            if f == native + ".jsonl"]


class ClaudeFakeProgramTest(unittest.TestCase):
    def world(self, **fake_env):
        world = FakeClaudeWorld(**fake_env)
        self.addCleanup(world.close)
        return world

    def session(self, world, name="s"):
        client = world.daemon().client()
        open_claude(client, name, world.work)
        return client

    def test_messages_that_read_like_claudes_own_notes(self):
        world = self.world()
        client = self.session(world)
        sent = ["[Request interrupted by user]", "<local-command-stdout>hi</local-command-stdout>",
                "and one after them"]
        for text in sent:
            self.assertIn("echo: " + text, texts(turn(client, "s", text, timeout=30)))
        logged = world.session_events("s")
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"], sent)
        self.assertEqual(errors(logged), [])

    def test_a_claude_that_closed_its_input_is_replaced(self):
        world = self.world()
        client = self.session(world)
        self.assertIn("echo: closein now", texts(turn(client, "s", "closein now", timeout=30)))
        [first] = world.fake_pids()
        self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d/fd/0" % first), 10))

        self.assertIn("echo: are you there", texts(turn(client, "s", "are you there", timeout=60)))
        logged = world.session_events("s")
        # Reported as a crash, after which the session goes on as after any other.
        self.assertEqual(errors(logged)[0], (
            "crash", "claude closed its input but went on running, so it could take no more "
                     "messages; parley stopped it"))
        self.assertNotIn("would not take the message", json.dumps(logged))
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"],
                         ["closein now", "are you there"])
        self.assertTrue(wait_for(lambda: first not in world.fake_pids(), 30))

    def test_a_claude_that_fails_before_it_reads_a_message(self):
        # Each closes its input at once: before the message is written, right after it was
        # written (claude drops it unread), or by exiting, which the session must tell apart
        # from a claude that runs on without its input.
        closed = ("claude closed its input but went on running, so it could take no more "
                  "messages; parley stopped it")
        # Which report `bp send` ends with depends on when claude's failure is seen: by the
        # driver, by the session finding claude gone before the message could be handed over
        # (found_gone), by the write of the message (refused), or before the message came, so
        # that the session had no provider left for it (all_failed). What the driver says is
        # logged in every case, and nothing else is blamed on claude.
        found_gone = "nothing is running; 1 message(s) still queued"
        refused = "claude-code-cli would not take the message: claude would not take the message"
        all_failed = "every provider failed; send again to try them all once more"
        # Also a claude that prints its init line as it starts, before the message is written:
        # it has begun no turn, and dropping the message unread is found out as quickly.
        for mode, crash in (("closein", closed), ("closeonwrite", closed),
                            ("exit:1", "claude exited with 1"), ("init+closein", closed),
                            ("init+closeonwrite", closed)):
            with self.subTest(mode=mode):
                world = self.world(FAKE_CLAUDE_AT_START=mode)
                world.daemon()
                # Far inside the 90 s in which claude must show that it took a message.
                out = world.bp("send", "--providers", CLAUDE, "--provider", CLAUDE, "--model",
                               MODEL, "s", "hello", timeout=30)
                self.assertEqual(out.returncode, 1, out.stdout)
                # It ends by telling the user that the message failed, and why.
                self.assertIn(out.stderr.rstrip("\n").rpartition("\n")[2],
                              ["basalt-parley: " + said
                               for said in (crash, found_gone, refused, all_failed)],
                              out.stderr)
                logged = world.session_events("s")
                reported = {(e["kind"], e["error"]) for e in logged
                            if e["type"] == "error" and e.get("provider") == CLAUDE}
                self.assertIn(("crash", crash), reported)
                self.assertLessEqual({error for _, error in reported},
                                     {crash, found_gone, refused})
                self.assertEqual([e for e in logged if e["type"] == "start"], [])

    def test_a_claude_that_never_takes_the_message(self):
        world = self.world()
        world.login_env(FAKE_CLAUDE_MUTE_ONCE=os.path.join(world.dir, "muted"))
        client = self.session(world)
        self.assertTrue(client.request("send", session="s", text="mute now")["ok"])
        self.assertTrue(wait_for(lambda: world.fake_read("mute now"), 15))
        [first] = world.fake_pids()
        # No end comes: the session gives up on claude.
        events = events_until(client, "s", lambda e: e["type"] == "error", timeout=150)
        self.assertEqual(errors(events), [("crash", NOT_TAKEN)])
        self.assertTrue(wait_for(lambda: first not in world.fake_pids(), 30))

        # Nothing was lost: the message goes to a new claude, ahead of the next one.
        events = turn(client, "s", "hello again", timeout=60)
        if "echo: hello again" not in texts(events):
            events += events_until(client, "s", lambda e: e["type"] == "end", timeout=60)
        self.assertEqual(texts(events), ["echo: mute now", "echo: hello again"])

    def stalled_writer(self, world):
        """A session whose claude stopped reading in the middle of a large message that the
        session is still writing."""
        client = self.session(world)
        self.assertTrue(client.request("send", session="s", text="deaf from now on")["ok"])
        self.assertTrue(wait_for(lambda: world.fake_read("deaf from now on"), 15))
        # Far more than a pipe holds: the write waits for a reader that never comes.
        self.assertTrue(client.request("send", session="s", text="x" * (1 << 20))["ok"])
        return client

    def test_stop_while_a_write_waits_for_claude(self):
        world = self.world()
        client = self.stalled_writer(world)
        stopped = client.request("stop", session="s")
        self.assertEqual(stopped and stopped["result"], {"stopped": True})
        self.assertTrue(world.wait_until_no_process(15), world.processes())

    def test_daemon_stop_while_a_write_waits_for_claude(self):
        world = self.world()
        self.stalled_writer(world)
        out = world.bp("daemon", "stop", timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        world.daemons[-1].wait(30)
        self.assertTrue(world.wait_until_no_process(15), world.processes())

    def model_changed(self, control):
        """A session after one turn, set to the model claude-fake-2 (which a claude takes on
        at the next message), whose claude answers control requests as `control` says."""
        world = self.world(FAKE_CLAUDE_CONTROL=control)
        client = self.session(world)
        self.assertIn("echo: first", texts(turn(client, "s", "first", timeout=30)))
        model = {"how": "model", "provider": CLAUDE, "model": "claude-fake-2"}
        self.assertTrue(client.request("set", session="s", what="model", value=model)["ok"])
        return world, client

    def test_stop_while_a_model_change_waits_for_claude(self):
        # claude answers control requests only after 8 s.
        world, client = self.model_changed("late:8000")
        self.assertTrue(client.request("send", session="s", text="second")["ok"])
        self.assertTrue(wait_for(lambda: world.fake_read('"set_model"'), 15))
        stopped = client.request("stop", session="s")
        self.assertEqual(stopped and stopped["result"], {"stopped": True})
        # The stop did not wait for the answer: the model change never took place.
        logged = world.session_events("s")
        self.assertEqual(retunes(logged), [])
        self.assertEqual(logged[-1]["text"], "stop")
        self.assertTrue(world.wait_until_no_process(15), world.processes())

    def test_a_model_change_answered_behind_more_than_the_session_takes_in(self):
        # claude answers the change only after more events than the session takes in while
        # it waits for that answer.
        world, client = self.model_changed("behind:6000")
        # The turn is followed in the log: the daemon ends a connection that falls thousands
        # of frames behind, which a test's client reading these 6000 can on a busy machine.
        self.assertTrue(client.request("send", session="s", text="second")["ok"])
        self.assertTrue(wait_for(lambda: ended(world, "s", "second"), 60))
        logged = world.session_events("s")
        turn_of = {e.get("turn") for e in logged if e["type"] == "start" and e["text"] == "second"}
        self.assertEqual([(e["text"], e["model"]) for e in logged
                          if e["type"] == "text" and e.get("turn") in turn_of],
                         [("echo: second", "claude-fake-2")])
        # Changed in place: the same claude took the change, none was started for it.
        self.assertEqual(len(launches(logged)), 1)
        self.assertEqual([e["model"] for e in retunes(logged)], ["claude-fake-2"])
        self.assertEqual(len([e for e in logged if e["type"] == "tool.result"]), 6000)

    def limits(self, world):
        world.daemon()
        out = world.bp("request", "account", json.dumps({"provider": CLAUDE, "what": "limits"}))
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def test_usage_answered_under_another_request_id(self):
        usage = {"five_hour": {"utilization": 37, "resets_at": 1767225600},
                 "seven_day": {"utilization": 0.5}}
        world = self.world(FAKE_CLAUDE_CONTROL="other-id", FAKE_CLAUDE_USAGE=json.dumps(usage))
        self.assertEqual(self.limits(world),
                         {"5h": {"reset": "2026-01-01T00:00:00.000Z", "used": 0.37},
                          "7d": {"reset": None, "used": 0.005}})

    def test_usage_not_answered_in_time(self):
        world = self.world(FAKE_CLAUDE_CONTROL="never")
        self.assertEqual(self.limits(world), EMPTY)
        self.assertTrue(world.wait_until_no_process(15), world.processes())

    def test_a_session_id_that_cannot_be_used(self):
        refusal = ("claude gave a session id that parley cannot use (it holds a path "
                   "separator); it was not kept")
        world = self.world()
        client = self.session(world)
        self.assertIn("echo: badid now", texts(turn(client, "s", "badid now", timeout=30)))
        logged = world.session_events("s")
        self.assertEqual(errors(logged), [("parley", refusal)])
        self.assertNotIn("../escape", json.dumps(logged))
        self.assertEqual([e["text"] for e in logged if e["type"] == "start"], ["badid now"])

        # The message was answered: `bp send` says so by its status, and shows the report.
        out = world.bp("send", "--providers", CLAUDE, "--provider", CLAUDE, "--model", MODEL,
                       "t", "badid again", timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("echo: badid again", out.stdout)
        self.assertIn("[error/parley] " + refusal, out.stderr)

    def hand_over(self, client, world, session, text):
        """Moves `session` from the test provider to claude with `text`: its answer."""
        for what, value in (("providers", [CLAUDE]),
                            ("model", {"how": "model", "provider": CLAUDE, "model": MODEL})):
            reply = client.request("set", session=session, what=what, value=value)
            self.assertTrue(reply["ok"], reply)
        return texts(turn(client, session, text, timeout=30))

    def demo_session(self, world, session):
        client = world.daemon().client()
        self.assertTrue(client.request("test", providers=["demo"])["ok"])
        opened = client.request("open", session=session, providers=["demo"], cwd=world.work)
        self.assertTrue(opened["ok"], opened)
        self.assertIn("echo: earlier", texts(turn(client, session, "earlier", timeout=30)))
        return client

    def test_the_session_file_lies_where_claudes_own_environment_says(self):
        world = self.world()
        config = os.path.join(world.dir, "claude-config")
        world.login_env(CLAUDE_CONFIG_DIR=config)  # for claude, not for the daemon
        client = self.demo_session(world, "cfg")
        self.assertIn("echo: later", self.hand_over(client, world, "cfg", "later"))
        [native] = launches(world.session_events("cfg"))
        [start] = world.fake_starts()
        self.assertEqual(start["env"]["CLAUDE_CONFIG_DIR"], config)
        self.assertEqual(start["argv"][10:12], ["--resume", native])
        [seeded] = session_files(config, native)
        with open(seeded) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual([r["message"]["content"] for r in records][0], "earlier")
        self.assertEqual(session_files(world.user_home, native), [])

    def test_a_session_file_that_is_a_symbolic_link(self):
        world = self.world()
        client = self.demo_session(world, "ln")
        self.assertIn("echo: second", self.hand_over(client, world, "ln", "second"))
        [native] = launches(world.session_events("ln"))
        [seeded] = session_files(world.user_home, native)
        # The file becomes a link to a copy of itself elsewhere.
        elsewhere = os.path.join(world.dir, "elsewhere.jsonl")
        os.rename(seeded, elsewhere)
        os.symlink(elsewhere, seeded)
        with open(elsewhere) as f:
            before = f.read()
        # Back to the test provider and to claude again: its history since has to be seeded.
        for what, value in (("providers", ["demo"]),
                            ("model", {"how": "model", "provider": "demo", "model": "d"})):
            self.assertTrue(client.request("set", session="ln", what=what, value=value)["ok"])
        self.assertIn("echo: third", texts(turn(client, "ln", "third", timeout=30)))
        self.assertIn("echo: fourth", self.hand_over(client, world, "ln", "fourth"))

        logged = world.session_events("ln")
        self.assertEqual([e for e in logged if e["type"] == "error"], [])
        now = launches(logged)[-1]
        self.assertNotEqual(now, native)
        # A fresh claude session holds the whole history; the link and its target are as they were.
        [fresh] = session_files(world.user_home, now)
        with open(fresh) as f:
            history = [json.loads(line)["message"]["content"] for line in f]
        self.assertEqual(history[0], "earlier")
        self.assertIn("third", history)
        self.assertTrue(os.path.islink(seeded))
        with open(elsewhere) as f:
            self.assertEqual(f.read(), before)


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
