"""A stand-in for the model API that the real codex talks to: POST /v1/responses with
"stream": true, answered with server-sent events. It listens on 127.0.0.1 only, keeps every
request body it receives, and decides each answer from the request itself, so that sessions
running at once never disturb each other:

- the latest user text holds "RUN: <command>" and no command output followed it yet: a call
  of the command tool the request lists (exec_command {"cmd": ...}, or shell {"command": ...});
- it holds "OVERFLOW" and no compaction summary is in the input: response.failed with the code
  context_length_exceeded;
- it is codex's request for a compaction summary: a message that begins "COMPACTED";
- it holds "SLOW": the answer's text comes in small pieces, one every `slow_step` seconds,
  for about `slow_seconds`;
- otherwise one assistant message: "echo: " and the latest user text, or "ran: " and the
  command's output when a command result is the latest input.

Standard library only; used by the whole-program tests and by the benchmark's driver.
"""

import http.server
import json
import re
import socketserver
import threading
import time

OVERFLOW = "OVERFLOW"
SLOW = "SLOW"
COMPACTED = "COMPACTED"
COMPACTION_PROMPT = "checkpoint compaction"  # how codex asks for a summary of the thread
RUN = re.compile(r"RUN: (.+)")


def _content_text(content):
    if isinstance(content, str):
        return content
    parts = []
    for piece in content or []:
        if isinstance(piece, dict) and isinstance(piece.get("text"), str):
            parts.append(piece["text"])
    return "".join(parts)


def user_texts(body):
    """Every user message text of a request's input, in order."""
    out = []
    for item in body.get("input") or []:
        if isinstance(item, dict) and item.get("type") == "message" and item.get("role") == "user":
            out.append(_content_text(item.get("content")))
    return out


def input_items(body):
    return [item for item in body.get("input") or [] if isinstance(item, dict)]


def _tool_names(body):
    names = []
    for tool in body.get("tools") or []:
        if isinstance(tool, dict):
            names.append(tool.get("name") or (tool.get("function") or {}).get("name"))
    return [n for n in names if n]


class FakeResponses:
    def __init__(self, slow_seconds=6.0, slow_step=0.25):
        self.slow_seconds = slow_seconds
        self.slow_step = slow_step
        self.requests = []  # every POST /v1/responses body, in arrival order
        self.other = []  # (method, path) of every other request
        self.lock = threading.Lock()
        self.counter = 0
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                fake._note_other("GET", self.path)
                self._empty(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b""
                if not self.path.rstrip("/").endswith("/responses"):
                    fake._note_other("POST", self.path)
                    self._empty(404)
                    return
                try:
                    body = json.loads(raw or b"{}")
                except ValueError:
                    self._empty(400)
                    return
                body["_authorization"] = self.headers.get("Authorization", "")
                with fake.lock:
                    fake.requests.append(body)
                    fake.counter += 1
                    number = fake.counter
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Cache-Control", "no-cache")
                self.send_header("Connection", "close")
                self.end_headers()
                try:
                    for name, data in fake.answer(body, number):
                        if name is None:
                            time.sleep(data)
                            continue
                        data["type"] = name
                        chunk = "event: %s\ndata: %s\n\n" % (name, json.dumps(data))
                        self.wfile.write(chunk.encode())
                        self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.close_connection = True

            def _empty(self, code):
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/v1" % self.port

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def _note_other(self, method, path):
        with self.lock:
            self.other.append((method, path))

    def bodies(self):
        with self.lock:
            return list(self.requests)

    def bodies_with(self, text):
        """The request bodies whose user messages mention `text`."""
        return [b for b in self.bodies() if any(text in t for t in user_texts(b))]

    # ---- the answers ---------------------------------------------------------------------

    def answer(self, body, number):
        rid = "resp_%d" % number
        items = input_items(body)
        texts = user_texts(body)
        latest = texts[-1] if texts else ""
        last = items[-1] if items else {}
        yield "response.created", {"response": {"id": rid}}

        if last.get("type") in ("function_call_output", "custom_tool_call_output"):
            output = last.get("output")
            if isinstance(output, list):
                output = _content_text(output)
            yield from self._message(rid, "ran: %s" % output, number)
            return

        if COMPACTION_PROMPT in latest.lower():
            yield from self._message(rid, COMPACTED + ": the conversation so far", number)
            return
        compacted = any(COMPACTED in t for t in texts)
        if OVERFLOW in latest and not compacted:
            yield "response.failed", {"response": {"id": rid, "status": "failed", "error": {
                "code": "context_length_exceeded",
                "message": "Your input exceeds the context window of this model."}}}
            return

        run = RUN.search(latest)
        if run:
            names = _tool_names(body)
            command = run.group(1).strip()
            if "exec_command" in names:
                name, args = "exec_command", {"cmd": command}
            else:
                name, args = "shell", {"command": ["bash", "-lc", command]}
            call = {"type": "function_call", "id": "fc_%d" % number, "call_id": "call_%d" % number,
                    "name": name, "arguments": json.dumps(args), "status": "completed"}
            yield "response.output_item.added", {"output_index": 0, "item": dict(call, status="in_progress")}
            yield "response.output_item.done", {"output_index": 0, "item": call}
            yield "response.completed", {"response": self._completed(rid)}
            return

        if SLOW in latest:
            yield from self._message(rid, "slow: " + latest, number, slow=True)
            return
        yield from self._message(rid, "echo: " + latest, number)

    def _message(self, rid, text, number, slow=False):
        mid = "msg_%d" % number
        yield "response.output_item.added", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "in_progress", "content": []}}
        pieces = [text]
        if slow:
            count = max(1, int(self.slow_seconds / self.slow_step))
            size = max(1, len(text) // count + 1)
            pieces = [text[i:i + size] for i in range(0, len(text), size)]
        for i, piece in enumerate(pieces):
            if slow and i:
                yield None, self.slow_step
            yield "response.output_text.delta", {"item_id": mid, "output_index": 0,
                                                 "content_index": 0, "delta": piece}
        yield "response.output_item.done", {"output_index": 0, "item": {
            "type": "message", "id": mid, "role": "assistant", "status": "completed",
            "content": [{"type": "output_text", "text": text, "annotations": []}]}}
        yield "response.completed", {"response": self._completed(rid)}

    @staticmethod
    def _completed(rid):
        return {"id": rid, "status": "completed", "usage": {
            "input_tokens": 100, "input_tokens_details": {"cached_tokens": 0},
            "output_tokens": 10, "output_tokens_details": {"reasoning_tokens": 0},
            "total_tokens": 110}}


if __name__ == "__main__":
    import sys
    fake = FakeResponses()
    print(fake.base_url, flush=True)
    try:
        for line in sys.stdin:
            pass
    finally:
        fake.close()
