#!/usr/bin/env python3
"""Request lines from a fuzzer against the built parleyd, for a bounded time: valid requests
and mutations of them, deep nesting, huge numbers, invalid UTF-8 and escapes, wrong types,
very long lines, over a few connections at once. A crash, a sanitizer report, a reply that
is not one JSON line of the right shape, or a daemon that stops answering fails the run.

PARLEY_FUZZ_SECONDS sets the time (10 by default; CI gives the sanitizer build a minute)
and PARLEY_FUZZ_SEED the seed (random by default, printed for a replay). The daemon runs in
a network namespace of its own, so that nothing it is asked reaches an outside service."""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from program_support import Daemon, enter_loopback_namespace, main

SECONDS = float(os.environ.get("PARLEY_FUZZ_SECONDS", "10"))
SEED = int(os.environ.get("PARLEY_FUZZ_SEED", str(random.randrange(1 << 32))))
CONNECTIONS = 4
LIMIT = 16 * 1024 * 1024
# How long the daemon may take to answer a ping behind a batch (a sanitizer build is slow).
ANSWER_WITHIN = 60
# Operations the fuzzer never asks for: the end of the daemon, and the ones that run the
# agents' programs or ask the registry.
EXCLUDED_OPS = {"shutdown", "account", "providers", "dial"}
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer",
                     "SUMMARY: UndefinedBehaviorSanitizer")

SESSIONS = ["fa", "fb", "fc", "fz.1", "", "..", "../x", ".a", "a" * 128, "a" * 129, "é"]
PROVIDERS = ["fz", "fy", "claude-code-cli", "nope", ""]
SETTINGS = ["providers", "model", "intelligence", "system_prompt", "append_system_prompt",
            "cwd", "subagents", "mcp", "autoremove", "context_recovery", "nothing"]
HUGE_NUMBERS = ["1e400", "-1e400", "123456789012345678901234567890", "-9223372036854775809",
                "9223372036854775808", "18446744073709551616", "1.7976931348623157e309",
                "4.9e-325", "-0", "-0.0", "1E+2", "0.1e-99999999999"]
BAD_BYTES = [b"\xff", b"\xc3", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82",
             b"\x00", b"\x1b[0m", b"\r", b"\xf0\x9f\x98"]
BAD_ESCAPES = ["\\ud800", "\\udfff", "\\ud800\\u0041", "\\u0000", "\\uZZZZ", "\\x41", "\\"]


def value(rng, depth=0):
    """A random JSON value (as text), sometimes a nasty one."""
    pick = rng.randrange(12 if depth < 3 else 7)
    if pick == 0:
        return rng.choice(HUGE_NUMBERS)
    if pick == 1:
        return str(rng.randrange(-1 << 70, 1 << 70))
    if pick == 2:
        return json.dumps("".join(chr(rng.randrange(32, 0x3000)) for _ in range(rng.randrange(20))))
    if pick == 3:
        return '"%s"' % rng.choice(BAD_ESCAPES)
    if pick == 4:
        return rng.choice(["true", "false", "null", "{}", "[]", '""'])
    if pick == 5:
        return json.dumps(rng.choice(SESSIONS + PROVIDERS + SETTINGS))
    if pick == 6:
        return str(rng.uniform(-1e9, 1e9))
    if pick == 7:
        return nested(rng, rng.choice([2, 50, 127, 128, 129, 1000, 100000]))
    if pick in (8, 9):
        return "[%s]" % ",".join(value(rng, depth + 1) for _ in range(rng.randrange(4)))
    return "{%s}" % ",".join("%s:%s" % (json.dumps(rng.choice(SETTINGS + ["how", "what", "value",
                                                                       "provider", "model",
                                                                       "kind", "error", "ends"])),
                                        value(rng, depth + 1))
                             for _ in range(rng.randrange(4)))


def nested(rng, depth):
    open_, close = rng.choice([("[", "]"), ('{"a":', "}")])
    return open_ * depth + rng.choice(["1", "[]", "{}", '"x"']) + close * depth


def valid_request(rng):
    """A well-formed request, as a dict."""
    session = rng.choice(SESSIONS[:4]) if rng.random() < 0.8 else rng.choice(SESSIONS)
    op = rng.choice(["ping", "sessions", "status", "open", "open", "send", "send", "set",
                     "detach", "stop", "events", "test", "test"])
    request = {"id": rng.randrange(1, 1 << 40), "op": op}
    if op in ("status", "open", "send", "set", "detach", "stop", "events"):
        request["session"] = session
    if op == "open":
        request["cwd"] = rng.choice(["/", "/tmp", "relative", "/nonexistent"])
        request["from"] = rng.choice([-1, 0, 3, 1 << 62])
        if rng.random() < 0.7:
            request["providers"] = rng.sample(PROVIDERS[:2], rng.randrange(1, 3))
    elif op == "send":
        request["text"] = rng.choice(["hello", "[recall]", "", "tool:bash now", "é" * 100])
    elif op == "set":
        request["what"] = rng.choice(SETTINGS)
        request["value"] = json.loads(rng.choice(
            ['["fz"]', '{"how":"model","provider":"fz","model":"m"}', '{"how":"key","key":"k"}',
             '5', '"text"', 'true', '{"limit_message":"x"}', '[]', 'null']))
    elif op == "events":
        request["from"] = rng.choice([-5, 0, 2, 1 << 62])
    elif op == "test":
        what = rng.choice([None, "installed", "state", "knobs", "reply", "fail", "prepare",
                           "bogus"])
        if what is None:
            request["providers"] = rng.sample(PROVIDERS[:2], 1)
        else:
            request["what"] = what
            request["provider"] = rng.choice(PROVIDERS[:2])
        if what == "knobs":
            request["value"] = {rng.choice(["autoreply", "defer", "startable", "tunable"]):
                                rng.random() < 0.5}
        elif what == "reply":
            request["text"] = "a reply"
        elif what == "fail":
            request["value"] = {"kind": rng.choice(["crash", "limit", "auth", "context_limit"]),
                                "error": "boom", "ends": rng.random() < 0.5}
    return request


def mutate(rng, line):
    """The bytes of a request line, damaged one to three ways."""
    data = bytearray(line)
    for _ in range(rng.randrange(1, 4)):
        how = rng.randrange(9)
        at = rng.randrange(len(data) + 1)
        if how == 0 and data:
            data[min(at, len(data) - 1)] = rng.randrange(256)
        elif how == 1:
            data[at:at] = rng.choice(BAD_BYTES)
        elif how == 2:
            end = min(len(data), at + rng.randrange(1, 10))
            del data[at:end]
        elif how == 3:
            end = min(len(data), at + rng.randrange(1, 20))
            data[at:at] = data[at:end] * rng.randrange(1, 5)
        elif how == 4:
            data[at:at] = value(rng).encode()
        elif how == 5:
            data[at:at] = rng.choice(BAD_ESCAPES).encode()
        elif how == 6:
            data[at:at] = rng.choice(HUGE_NUMBERS).encode()
        elif how == 7:
            data[at:at] = rng.choice([b",", b":", b"{", b"}", b"[", b"]", b'"', b" ", b"\t"])
        else:
            data = data[:at]
    return bytes(data).replace(b"\n", b" ")


def fuzz_line(rng):
    """One line to send, its "\\n" included."""
    pick = rng.random()
    if pick < 0.35:
        return json.dumps(valid_request(rng)).encode() + b"\n"
    if pick < 0.75:
        return mutate(rng, json.dumps(valid_request(rng)).encode()) + b"\n"
    if pick < 0.85:
        request = valid_request(rng)
        key = rng.choice(["id", "op", "session", "text", "providers", "cwd", "from", "what",
                          "provider", "value"])
        text = json.dumps(request)
        return (text[:-1] + (", " if len(request) else "") + '"%s": %s}' % (key, value(rng)))\
            .encode("utf-8", "surrogatepass") + b"\n"
    if pick < 0.97:
        return value(rng).encode("utf-8", "surrogatepass") + b"\n"
    # A very long line: a long text field, or deep nesting within the line limit.
    size = rng.choice([1 << 16, 1 << 20, 4 << 20])
    if rng.random() < 0.5:
        return b'{"id":7,"op":"send","session":"fa","text":"' + b"x" * size + b'"}\n'
    return b'{"id":8,"op":"ping","value":' + nested(rng, size // 6).encode() + b"}\n"


def asks_excluded(line):
    """Whether the line could ask for an operation the fuzzer never sends."""
    if any(('"%s"' % op).encode() in line for op in EXCLUDED_OPS - {"providers"}):
        return True
    try:
        parsed = json.loads(line)
    except (ValueError, RecursionError):
        return False
    return isinstance(parsed, dict) and isinstance(parsed.get("op"), str) and \
        parsed["op"] in EXCLUDED_OPS


class Fault(Exception):
    pass


def check_line(raw, sent):
    """A line from the daemon: one JSON object, a reply or a frame."""
    try:
        reply = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise Fault("not a JSON line (%s): %r\nafter: %r" % (e, raw[:300], sent[-3:]))
    if not isinstance(reply, dict):
        raise Fault("not a JSON object: %r" % raw[:300])
    if "stream" in reply:
        if reply["stream"] not in ("event", "gone") or not isinstance(reply.get("session"), str):
            raise Fault("a frame of no known shape: %r" % raw[:300])
        return reply
    if not isinstance(reply.get("id"), int) or not isinstance(reply.get("ok"), bool):
        raise Fault("a reply without its id or ok: %r" % raw[:300])
    if reply["ok"] and "result" not in reply:
        raise Fault("a success without a result: %r" % raw[:300])
    if not reply["ok"] and not isinstance(reply.get("error"), str):
        raise Fault("a failure without its error: %r" % raw[:300])
    return reply


class Fuzzer:
    """One connection's worth of fuzzing: batches of lines, each followed by a ping whose
    reply shows that the daemon still answers. A connection the daemon ends is made anew."""

    def __init__(self, socket_path, rng, deadline):
        self.socket_path = socket_path
        self.rng = rng
        self.deadline = deadline
        self.sent = []
        self.lines = 0
        self.sock = None

    def connect(self):
        if self.sock:
            self.sock.close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(ANSWER_WITHIN)
        self.sock.connect(self.socket_path)
        self.buffer = b""

    def run(self):
        self.connect()
        sentinel = 1 << 50
        while time.time() < self.deadline:
            batch = []
            size = self.rng.randrange(1, 12)
            while len(batch) < size:
                line = fuzz_line(self.rng)
                if not asks_excluded(line):
                    batch.append(line)
            sentinel += 1
            ping = b'{"id":%d,"op":"ping"}\n' % sentinel
            self.sent = (self.sent + [line[:300] for line in batch])[-20:]
            try:
                self.sock.sendall(b"".join(batch) + ping)
            except (BrokenPipeError, ConnectionResetError):
                self.connect()  # it ended the connection for an earlier line
                continue
            self.lines += len(batch)
            if not self.answered(sentinel):
                self.connect()

    def answered(self, sentinel):
        """Reads until the ping's reply: False when the daemon ended the connection first."""
        while True:
            while b"\n" not in self.buffer:
                try:
                    chunk = self.sock.recv(1 << 16)
                except socket.timeout:
                    raise Fault("no answer within %d s; last lines sent: %r"
                                % (ANSWER_WITHIN, self.sent[-5:]))
                except ConnectionResetError:
                    return False
                if not chunk:
                    return False
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\n", 1)
            reply = check_line(raw, self.sent)
            if reply.get("id") == sentinel:
                if not reply["ok"]:
                    raise Fault("ping failed: %r" % raw[:300])
                return True


class RequestFuzzTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pf", dir="/tmp")
        self.output = open(os.path.join(self.home, "daemon.out"), "w+b")
        self.daemon = Daemon(self.home, ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                             UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")

    def tearDown(self):
        self.daemon.stop()
        self.output.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def daemon_said(self):
        self.output.flush()
        with open(self.output.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def assertNoSanitizerReport(self):
        said = self.daemon_said()
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, said, said[-20000:])

    def test_fuzzed_request_lines(self):
        print("fuzzing for %g s with PARLEY_FUZZ_SEED=%d" % (SECONDS, SEED), flush=True)
        self.daemon.start(stdout=self.output, stderr=self.output)
        deadline = time.time() + SECONDS
        fuzzers = [Fuzzer(self.daemon.socket_path, random.Random(SEED + i), deadline)
                   for i in range(CONNECTIONS)]
        faults = []

        def run(fuzzer):
            try:
                fuzzer.run()
            except Fault as e:
                faults.append(str(e))
            except OSError as e:
                faults.append("the connection failed: %s; last lines sent: %r"
                              % (e, fuzzer.sent[-5:]))
            except Exception as e:  # the fuzzer's own fault: the run proves nothing
                faults.append("the fuzzer failed: %r" % e)
            finally:
                if fuzzer.sock:
                    fuzzer.sock.close()

        threads = [threading.Thread(target=run, args=(f,)) for f in fuzzers]
        for t in threads:
            t.start()
        # Exactly at the limit, and one byte over it, once per run.
        self.edge_of_the_limit()
        for t in threads:
            t.join()
        print("%d lines sent" % sum(f.lines for f in fuzzers), flush=True)
        self.assertIsNone(self.daemon.process.poll(), self.daemon_said()[-20000:])
        self.assertNoSanitizerReport()
        self.assertEqual(faults, [], "seed %d" % SEED)

        self.daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.daemon.wait(timeout=60), 0, self.daemon_said()[-20000:])
        self.assertNoSanitizerReport()

    def edge_of_the_limit(self):
        head, tail = b'{"id":9,"op":"ping","text":"', b'"}'
        at_limit = head + b"y" * (LIMIT - len(head) - len(tail)) + tail
        self.assertEqual(len(at_limit), LIMIT)
        for line, expected in [(at_limit + b"\n", {"id": 9}),
                               (b"z" * (LIMIT + 1), {"id": 0, "ok": False,
                                "error": "request exceeds the 16777216-byte limit"})]:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.settimeout(ANSWER_WITHIN)
            sock.connect(self.daemon.socket_path)
            sender = threading.Thread(target=lambda: self.send_ignoring(sock, line))
            sender.start()
            raw = b""
            while b"\n" not in raw:
                chunk = sock.recv(1 << 16)
                if not chunk:
                    break
                raw += chunk
            sender.join()
            sock.close()
            reply = check_line(raw.split(b"\n", 1)[0], [line[:100]])
            for key, wanted in expected.items():
                self.assertEqual(reply.get(key), wanted, reply)

    @staticmethod
    def send_ignoring(sock, data):
        try:
            sock.sendall(data)
        except OSError:
            pass


if __name__ == "__main__":
    enter_loopback_namespace()
    main()
