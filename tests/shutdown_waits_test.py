#!/usr/bin/env python3
"""`bp daemon stop` while an account check, a probe or a login waits on an agent that never
answers, under the built daemon and against the fake agents (tests/fakes): the stop returns
within seconds, not after the agent's wait; the daemon and every fake it started are gone; the
request that was waiting is answered, and a request queued behind it in the same lane is
answered with the shutting-down error instead of being run. Inside a loopback-only network
namespace; nothing here reaches an outside service."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from codex_support import Case, app_server_groups
from program_support import (BUILD, Client, enter_loopback_namespace, kill_all, main, running,
                             wait_for)

FAKES = os.path.join(BUILD, "fakes")
AGY = "antigravity-cli"
CLAUDE = "claude-code-cli"
CODEX = "codex-app-server"
# Every hanging fake waits 600 s. Without the stop cutting them short, the agents' own waits
# (20 s to 300 s), one after another in a lane, hold the stop up for 40 s at the least; cut
# short, it takes a login's stop grace (3 s) and the shared Codex app-server's stop.
STOP_WITHIN = 30
SHUTTING_DOWN = "the parley daemon is shutting down"
STOPPED_LOGIN = "parley stopped this login during shutdown"
EMPTY_LIMITS = {"5h": {"reset": None, "used": None}, "7d": {"reset": None, "used": None}}


def account(provider, what, text=None):
    request = {"op": "account", "provider": provider, "what": what}
    if text is not None:
        request["text"] = text
    return request


# name: the fakes' switches; the requests answered first; the request that hangs, and the
# answer it gets once the stop cuts its wait short (None: a list); what shows, in the fakes'
# logs, that it waits. The warm-up's probe asks for the login status too, and waits as long.
# A request with a provider has the same request queued behind it, in its lane.
CASES = [
    ("agy status check", {"FAKE_AGY_SCENARIO": "models-hang"}, [], account(AGY, "auth_status"),
     "unauthenticated", lambda w: len(w.agy_runs("models")) >= 2),
    ("agy usage query", {"FAKE_AGY_SCENARIO": "usage-hang"}, [], account(AGY, "limits"),
     EMPTY_LIMITS, lambda w: w.agy_runs("/usage")),
    ("agy login waiting for its URL", {"FAKE_AGY_SCENARIO": "usage-hang"}, [],
     account(AGY, "start_auth"), STOPPED_LOGIN, lambda w: w.agy_runs("/usage")),
    ("agy login waiting for its end", {"FAKE_AGY_SCENARIO": "logged-out,code-hang"},
     [account(AGY, "start_auth")], account(AGY, "finish_auth", "good-code"), "unauthenticated",
     lambda w: w.agy_logged("code")),
    ("claude status check", {"FAKE_CLAUDE_AUTH": "hang"}, [], account(CLAUDE, "auth_status"),
     "unauthenticated", lambda w: w.claude_logged("auth", "status") >= 2),
    ("claude login waiting for its URL", {"FAKE_CLAUDE_LOGIN": "silent"}, [],
     account(CLAUDE, "start_auth"), STOPPED_LOGIN, lambda w: w.claude_logged("auth", "login")),
    ("claude login waiting for its end", {"FAKE_CLAUDE_LOGIN": "stuck"},
     [account(CLAUDE, "start_auth")], account(CLAUDE, "finish_auth", "the-code"),
     "unauthenticated", lambda w: w.claude_logged("code")),
    ("codex login start", {"FAKE_CODEX_SCENARIO": "login",
                           "FAKE_CODEX_DELAY": "account/login/start=600000"}, [],
     account(CODEX, "start_auth"), "codex could not start a login",
     lambda w: w.codex_received("account/login/start")),
    ("probe", {"FAKE_AGY_SCENARIO": "models-hang", "FAKE_CLAUDE_AUTH": "hang"}, [],
     {"op": "providers"}, None,
     lambda w: len(w.agy_runs("models")) >= 2 and w.claude_logged("auth", "status") >= 2),
]


class World:
    """One user whose PATH starts with every fake agent, its daemon started by bp, and the logs
    the fakes keep of what they were asked."""

    def __init__(self, fake_env):
        self.root = tempfile.mkdtemp(prefix="sw", dir="/tmp")
        self.agy_dir = os.path.join(self.root, "agy")
        os.mkdir(self.agy_dir)
        self.claude_log = os.path.join(self.root, "claude.log")
        self.codex_log = os.path.join(self.root, "codex.log")
        env = dict(FAKE_AGY_DIR=self.agy_dir, FAKE_CLAUDE_LOG=self.claude_log,
                   FAKE_CODEX_LOG=self.codex_log, PARLEY_REGISTRY="http://127.0.0.1:9/")
        env.update(fake_env)
        self.case = Case(self.root, FAKES, credentials=True, extra_env=env)
        self.daemon_pid = json.loads(self.case.ok("ping"))["pid"]

    def close(self):
        self.case.stop_daemon()
        kill_all(self.fake_pids())
        shutil.rmtree(self.root, ignore_errors=True)

    def client(self):
        return Client(os.path.join(self.case.state, "parleyd.sock"), timeout=STOP_WITHIN)

    def _lines(self, path):
        try:
            with open(path) as f:
                return [line for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def agy_log(self):
        return [json.loads(line) for line in self._lines(os.path.join(self.agy_dir, "agy.log"))]

    def agy_runs(self, word):
        return [r["pid"] for r in self.agy_log() if word in r.get("argv", [])]

    def agy_logged(self, key):
        return any(key in r for r in self.agy_log())

    def claude_log_entries(self):
        return [json.loads(line) for line in self._lines(self.claude_log)]

    def claude_logged(self, key, value=None):
        """How many of the fake claude's log entries hold `key` (with `value`, if given)."""
        return sum(1 for e in self.claude_log_entries()
                   if key in e and (value is None or e[key] == value))

    def codex_received(self, method):
        return any(line.startswith("< {") and json.loads(line[2:]).get("method") == method
                   for line in self._lines(self.codex_log))

    def fake_pids(self):
        return [r["pid"] for r in self.agy_log() if "pid" in r] + \
            [e["pid"] for e in self.claude_log_entries() if "pid" in e]


class ShutdownWaitsTest(unittest.TestCase):
    def test_a_stop_cuts_short_what_waits_on_an_agent(self):
        for name, fake_env, first, hanging, answer, waits in CASES:
            with self.subTest(name):
                world = World(fake_env)
                self.addCleanup(world.close)
                client = world.client()
                self.addCleanup(client.close)
                for request in first:
                    reply = client.request(**request)
                    self.assertTrue(reply["ok"], reply)
                hang_id = client.next_id
                queued_id = hang_id + 1
                queued = "provider" in hanging
                lines = [dict(hanging, id=hang_id)]
                if queued:
                    # The same lane: it may begin only once the hanging request has ended.
                    lines.append(dict(hanging, id=queued_id))
                client.send_raw(b"".join(json.dumps(line).encode() + b"\n" for line in lines))
                self.assertTrue(wait_for(lambda: waits(world), STOP_WITHIN), "the agent was asked")

                began = time.monotonic()
                try:
                    stop = world.case.run("daemon", "stop", timeout=STOP_WITHIN)
                except subprocess.TimeoutExpired:
                    self.fail("bp daemon stop did not return within %d s" % STOP_WITHIN)
                took = time.monotonic() - began
                self.assertEqual((stop.returncode, stop.stdout), (0, b"stopped\n"), stop.stderr)
                self.assertLess(took, STOP_WITHIN)
                self.assertTrue(wait_for(lambda: not running(world.daemon_pid), STOP_WITHIN))
                # What the daemon still started as it stopped (the warm-up's Codex app-server) is
                # ended by its watchdog once the daemon is gone, a moment later.
                self.assertTrue(wait_for(
                    lambda: not [p for p in world.fake_pids() if running(p)], 10),
                    [p for p in world.fake_pids() if running(p)])
                self.assertTrue(wait_for(lambda: not app_server_groups(world.case), 10),
                                app_server_groups(world.case))

                reply = client.reply_for(hang_id)
                self.assertIsNotNone(reply, "the waiting request was answered")
                self.assertTrue(reply["ok"], reply)
                if answer is None:
                    self.assertIsInstance(reply["result"], list)
                    self.assertNotIn(AGY, reply["result"])
                    self.assertNotIn(CLAUDE, reply["result"])
                else:
                    self.assertEqual(reply["result"], answer)
                if queued:
                    self.assertEqual(client.reply_for(queued_id),
                                     {"id": queued_id, "ok": False, "error": SHUTTING_DOWN})


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
