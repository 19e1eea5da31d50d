#!/usr/bin/env python3
"""A stand-in for the model service that the real claude talks to, on 127.0.0.1: it answers
POST /v1/messages as the Messages API does, streamed as server-sent events when the request
asks for a stream, and keeps every request's messages for the test to look at.

The answer is picked by a keyword in the text of the request's last user message:
  "RUN: <command>"  a Bash tool call running <command>; once its result comes back, the text
                    "ran it";
  "SLOW"            a text answer whose pieces come one every 0.2 s for about 60 s;
  "TOOLONG"         the service's "prompt is too long" refusal (HTTP 400);
  anything else     the text "echo: " followed by the message's text.
A request whose last user message holds a tool result is answered with "ran it".

Run as a program it prints its port on the first line of its output and serves until it is
killed; `--log PATH` appends one JSON line per request there, and `--delay-ms N` makes every
answer wait N milliseconds first, as a real model takes its time.
"""

import argparse
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SLOW_PIECES = 300
SLOW_PAUSE = 0.2


def is_reminder(block):
    # claude adds reminders of its own as text blocks of their own.
    return block.get("type") == "text" and block.get("text", "").startswith("<system-reminder>")


def user_blocks(message):
    """The blocks of a user message that are not claude's reminders."""
    content = message.get("content")
    if isinstance(content, str):
        return [{"type": "text", "text": content}]
    return [b for b in content or [] if isinstance(b, dict) and not is_reminder(b)]


def last_user_message(body):
    for message in reversed(body.get("messages") or []):
        if message.get("role") == "user":
            return message
    return {}


def plan_answer(body):
    """("text", text), ("tool", command), ("slow", None) or ("too_long", None), from the
    blocks after the last tool result of the last user message (claude merges a new message
    into the one that carries the results of an interrupted tool call)."""
    blocks = user_blocks(last_user_message(body))
    if blocks and blocks[-1].get("type") == "tool_result":
        return ("text", "ran it")
    while any(b.get("type") == "tool_result" for b in blocks):
        blocks.pop(0)
    text = "\n".join(b.get("text", "") for b in blocks if b.get("type") == "text")
    if "TOOLONG" in text:
        return ("too_long", None)
    if "SLOW" in text:
        return ("slow", None)
    marker = text.find("RUN: ")
    if marker >= 0:
        return ("tool", text[marker + 5:].splitlines()[0])
    return ("text", "echo: " + text.strip())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Every event goes out at once, as a model service sends it: without this, a small
        # write waiting for the client's delayed acknowledgement costs 40 ms now and then.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.reply_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                          "message": "nothing here"}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        path = self.path.split("?")[0]
        self.server.record({"path": path, "model": body.get("model"),
                            "stream": bool(body.get("stream")),
                            "messages": body.get("messages")})
        if path == "/v1/messages/count_tokens":
            self.reply_json(200, {"input_tokens": 10})
            return
        if path != "/v1/messages":
            self.reply_json(404, {"type": "error", "error": {"type": "not_found_error",
                                                              "message": "nothing here"}})
            return
        if self.server.delay:
            time.sleep(self.server.delay)
        kind, value = plan_answer(body)
        if kind == "too_long":
            self.reply_json(400, {"type": "error", "error": {
                "type": "invalid_request_error",
                "message": "prompt is too long: 250000 tokens > 200000 maximum"}})
            return
        model = body.get("model") or "claude-fake"
        if not body.get("stream"):
            self.reply_json(200, self.whole_message(model, kind, value))
            return
        self.stream(model, kind, value)

    def reply_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("request-id", "req_fake")
        self.end_headers()
        self.wfile.write(data)

    def whole_message(self, model, kind, value):
        text = value if kind == "text" else "slow answer"
        return {"id": self.server.next_id("msg"), "type": "message", "role": "assistant",
                "model": model, "content": [{"type": "text", "text": text}],
                "stop_reason": "end_turn", "stop_sequence": None,
                "usage": {"input_tokens": 10, "output_tokens": 5}}

    def event(self, name, data):
        chunk = ("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.flush()

    def stream(self, model, kind, value):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("request-id", "req_fake")
        self.end_headers()
        try:
            self.event("message_start", {"type": "message_start", "message": {
                "id": self.server.next_id("msg"), "type": "message", "role": "assistant",
                "model": model, "content": [], "stop_reason": None, "stop_sequence": None,
                "usage": {"input_tokens": 10, "output_tokens": 1}}})
            stop_reason = "end_turn"
            if kind == "tool":
                self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {
                                                       "type": "tool_use",
                                                       "id": self.server.next_id("toolu"),
                                                       "name": "Bash", "input": {}}})
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "input_json_delta",
                                                             "partial_json": json.dumps({
                                                                 "command": value,
                                                                 "description": "run it"})}})
                stop_reason = "tool_use"
            else:
                self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                                   "content_block": {"type": "text",
                                                                     "text": ""}})
                pieces = [value] if kind == "text" else ["slow "] * SLOW_PIECES
                for piece in pieces:
                    self.event("content_block_delta", {"type": "content_block_delta",
                                                       "index": 0,
                                                       "delta": {"type": "text_delta",
                                                                 "text": piece}})
                    if kind == "slow":
                        time.sleep(SLOW_PAUSE)
            self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
            self.event("message_delta", {"type": "message_delta",
                                         "delta": {"stop_reason": stop_reason,
                                                   "stop_sequence": None},
                                         "usage": {"output_tokens": 5}})
            self.event("message_stop", {"type": "message_stop"})
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass


class FakeMessagesApi(ThreadingHTTPServer):
    """The server; `requests` holds every request's record, in arrival order."""

    daemon_threads = True

    def __init__(self, log_path=None, delay=0.0):
        super().__init__(("127.0.0.1", 0), Handler)
        self.delay = delay
        self.lock = threading.Lock()
        self.requests = []
        self.counter = 0
        self.log_path = log_path

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return "%s_fake%06d" % (prefix, self.counter)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")

    def model_requests(self):
        """The records of the streamed /v1/messages requests: the conversation's turns."""
        with self.lock:
            return [r for r in self.requests if r["path"] == "/v1/messages" and r["stream"]]

    def start(self):
        thread = threading.Thread(target=self.serve_forever, daemon=True)
        thread.start()
        return self


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log")
    parser.add_argument("--delay-ms", type=int, default=0)
    args = parser.parse_args()
    server = FakeMessagesApi(args.log, args.delay_ms / 1000)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
