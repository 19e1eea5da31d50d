#!/usr/bin/env python3
"""No process of an agent outlives what ends it, one table over the drivers: for each of them
a session at work, ended by its stop, by `daemon stop`, or by a SIGKILL of the daemon (its
children's watchdogs end them then). The real claude (whose turn runs a tool command in a
session of its own) and the real codex run inside a loopback-only network namespace against
the fakes of their model APIs; the fake agy starts a child of its own, which is asked to end
with SIGTERM first. A codex app-server is shared by the sessions with the same flags: a
session's stop only detaches, and the app-server ends with the daemon; a new daemon resumes."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_support import enter_loopback_namespace, main  # noqa: E402

enter_loopback_namespace(private_mounts=True)

from agy_support import AgyHome, gone, open_agy, send  # noqa: E402
from claude_support import ClaudeWorld, cmdline, open_claude  # noqa: E402
from claude_support import wait_for as holds_within  # noqa: E402
from codex_support import CodexWorld, app_server_groups, kill_daemon  # noqa: E402

ENDS = ("stop", "daemon stop", "sigkill")
# How long what ended may take to go.
GONE_WITHIN = 15


class Claude:
    """A claude whose turn runs a command until something ends it."""
    LONG_COMMAND = "RUN: python3 -c 'import time; time.sleep(600)'"
    shares = False

    def __init__(self, test):
        self.world = ClaudeWorld()
        self.daemon = self.world.daemon()
        self.client = self.daemon.client()
        open_claude(self.client, "s", self.world.work)
        test.assertTrue(self.client.request("send", session="s", text=self.LONG_COMMAND)["ok"])
        running = lambda: any("time.sleep(600)" in cmdline(p) for p in self.world.processes())
        test.assertTrue(holds_within(running, 60), "the tool command never ran")

    def end(self, test, how):
        if how == "stop":
            test.assertEqual(self.client.request("stop", session="s")["result"], {"stopped": True})
        elif how == "daemon stop":
            out = self.world.bp("daemon", "stop")
            test.assertEqual(out.returncode, 0, out.stderr)
            self.daemon.wait(30)
        else:
            self.daemon.process.send_signal(signal.SIGKILL)
            self.daemon.wait(10)

    def left(self):
        return [cmdline(p) for p in self.world.processes()]

    def close(self):
        self.world.close()


class Codex:
    """A codex session answered through its shared app-server."""
    shares = True
    world = None  # the namespace-wide part, made once

    def __init__(self, test):
        if Codex.world is None:
            Codex.world = CodexWorld()
        self.case = Codex.world.case()
        test.assertEqual(self.case.send("s", "one"), "echo: one\n")
        test.assertEqual(len(app_server_groups(self.case)), 1)

    def end(self, test, how):
        if how == "stop":
            test.assertEqual(self.case.ok("stop", "s"), "stopped\n")
        elif how == "daemon stop":
            test.assertEqual(self.case.ok("daemon", "stop"), "stopped\n")
        else:
            kill_daemon(self.case)

    def left(self):
        return list(app_server_groups(self.case).values())

    def close(self):
        self.case.stop_daemon()
        holds_within(lambda: not self.left(), 30)


class Agy:
    """An agy that has started a child of its own."""
    shares = False

    def __init__(self, test):
        self.home = AgyHome()
        self.daemon = self.home.daemon("sleeping-child")
        self.client = self.daemon.client()
        open_agy(self.client, "s")
        send(self.client, "s", "hi")
        self.pids = self.home.conversation_pids()
        test.assertEqual(len(self.pids), 2 * len(self.home.starts()))

    def end(self, test, how):
        if how == "stop":
            test.assertEqual(self.client.request("stop", session="s")["result"], {"stopped": True})
        elif how == "daemon stop":
            test.assertTrue(self.client.request("shutdown")["ok"])
            self.daemon.wait()
        else:
            self.daemon.process.send_signal(signal.SIGKILL)
            self.daemon.wait()

    def left(self):
        return [cmdline(p) or str(p) for p in self.pids if not gone(p)]

    def close(self):
        # Whichever way agy's group ended, its child was asked with SIGTERM first.
        sigterms = len(self.home.logged("child_sigterm"))
        self.home.close()
        return sigterms


DRIVERS = {"claude": Claude, "codex": Codex, "agy": Agy}


class AgentProcessesTest(unittest.TestCase):
    def test_nothing_outlives_what_ends_it(self):
        for name, driver in DRIVERS.items():
            for how in ENDS:
                with self.subTest(driver=name, end=how):
                    agent = driver(self)
                    try:
                        running = agent.left()
                        self.assertTrue(running, "nothing of the agent ran")
                        agent.end(self, how)
                        if how == "stop" and agent.shares:
                            self.assertEqual(agent.left(), running, "a stop only detaches")
                            agent.end(self, "daemon stop")
                        self.assertTrue(holds_within(lambda: not agent.left(), GONE_WITHIN),
                                        agent.left())
                    finally:
                        sigterms = agent.close()
                    if name == "agy":
                        self.assertEqual(sigterms, 1, "the child had its SIGTERM first")

    def test_codex_sessions_share_app_servers_by_their_flags(self):
        agent = Codex(self)
        c = agent.case
        try:
            self.assertEqual(c.send("b", "two"), "echo: two\n")
            groups = app_server_groups(c)
            self.assertEqual(len(groups), 1, groups)
            self.assertEqual(c.send("f", "fast one", "--fast"), "echo: fast one\n")
            groups = app_server_groups(c)
            self.assertEqual(len(groups), 2, groups)
            self.assertEqual(len([g for g in groups.values() if 'service_tier="fast"' in g]), 1,
                             groups)
            self.assertEqual(c.ok("daemon", "stop"), "stopped\n")
            self.assertEqual(app_server_groups(c), {}, "daemon stop ends every app-server")
            self.assertEqual(c.send("b", "three"), "echo: three\n")  # a new daemon resumes
            self.assertEqual(len(app_server_groups(c)), 1)
        finally:
            agent.close()


if __name__ == "__main__":
    main()
