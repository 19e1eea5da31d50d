#!/usr/bin/env python3
"""A scripted stand-in for parleyd, for the cases the real daemon cannot play: showing how the
client started it, and daemons that misbehave on purpose.

On start it prints one line describing how it was started (process, session, standard input,
environment), which lands in the daemon log the client opened for it. It answers "ping" and
"shutdown" as the daemon does and refuses everything else.

Knobs (environment): FAKE_PARLEYD_MODE = "never_listen" (start but never listen),
"silent" (listen but never answer); FAKE_PARLEYD_PROTOCOL = the protocol number to report.
"""

import datetime
import json
import os
import socket
import sys
import threading
import time

home = os.environ.get("PARLEY_HOME") or os.path.join(os.environ.get("HOME", ""), ".parley")
sock_path = os.path.join(home, "parleyd.sock")
started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
listening = None


def line(value):
    return (json.dumps(value, separators=(",", ":"), sort_keys=True) + "\n").encode()


def answer(req):
    op = req.get("op")
    if op == "ping":
        return {"home": home, "pid": os.getpid(), "protocol": int(os.environ.get("FAKE_PARLEYD_PROTOCOL", "1")),
                "started": started, "version": "0.9.1"}
    if op == "shutdown":
        return {"stopping": True}
    raise ValueError("the stand-in daemon does not serve %s" % op)


def serve(conn):
    buffer = b""
    silent = os.environ.get("FAKE_PARLEYD_MODE") == "silent"
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            buffer += chunk
            while b"\n" in buffer:
                raw, buffer = buffer.split(b"\n", 1)
                if not raw.strip() or silent:
                    continue
                req = json.loads(raw)
                try:
                    conn.sendall(line({"id": req.get("id", 0), "ok": True, "result": answer(req)}))
                except ValueError as error:
                    conn.sendall(line({"id": req.get("id", 0), "ok": False, "error": str(error)}))
                if req.get("op") == "shutdown":
                    listening.close()
                    os.unlink(sock_path)
                    os._exit(0)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    global listening
    try:
        stdin = os.readlink("/proc/self/fd/0")
    except OSError:
        stdin = "?"
    print("fake parleyd pid=%d sid=%d stdin=%s logged=%s home=%s" % (
        os.getpid(), os.getsid(0), stdin, os.environ.get("PARLEY_STDIO_LOGGED"), home), flush=True)
    if os.environ.get("FAKE_PARLEYD_MODE") == "never_listen":
        time.sleep(30)
        return
    listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        os.unlink(sock_path)
    except FileNotFoundError:
        pass
    listening.bind(sock_path)
    listening.listen(16)
    while True:
        try:
            conn, _ = listening.accept()
        except OSError:
            return
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
