#!/usr/bin/env python3
"""A scripted stand-in for parleyd that speaks the daemon's socket protocol.

The client's tests start it through PARLEY_DAEMON. It keeps sessions in memory and answers
every operation the client uses, with a test provider that echoes each message back as
"echo: <message>". It writes the same records, in the same key orders, as the daemon.

Knobs (environment): FAKE_PARLEYD_MODE = "never_listen" (start but never listen),
"silent" (listen but never answer); FAKE_PARLEYD_PROTOCOL = the protocol number to report.
On start it prints one line describing how it was started (session, stdin, environment),
which lands in the daemon log the client opened for it.
"""

import datetime
import json
import os
import socket
import sys
import threading
import time

OPS = "ping, open, send, set, stop, detach, status, events, sessions, providers, dial, account, test, shutdown"
BUILTIN = ["claude-code-cli", "codex-app-server", "antigravity-cli"]
EVENT_ORDER = ["v", "type", "session", "provider", "model", "text", "tool", "id", "args", "result",
               "ok", "kind", "error", "at", "seq", "turn", "native", "extra"]

home = os.environ.get("PARLEY_HOME") or os.path.join(os.environ.get("HOME", ""), ".parley")
sock_path = os.path.join(home, "parleyd.sock")
started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.000Z")
lock = threading.RLock()
sessions = {}  # id -> dict
registered = []
listening = None


def line(value, sort=False):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort) + "\n"


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


class Link:
    def __init__(self, conn):
        self.conn = conn
        self.write_lock = threading.Lock()

    def send(self, text):
        with self.write_lock:
            try:
                self.conn.sendall(text.encode())
            except OSError:
                pass


def snapshot(s, frame=False):
    ask = s["ask"]
    if frame:  # "how" first, then the variant's fields
        ask = dict([("how", ask["how"])] + [(k, v) for k, v in ask.items() if k != "how"])
    return {"session": s["id"], "status": s["status"], "ask": ask, "providers": list(s["providers"]),
            "provider": s["provider"], "model": s["model"], "effort": "", "cwd": s["cwd"],
            "seq": len(s["events"]) - 1, "in_turn": s["in_turn"], "queued": s["queued"]}


def event_frame(s, event):
    ordered = {k: event[k] for k in EVENT_ORDER if k in event}
    return line({"stream": "event", "session": s["id"], "event": ordered, "snapshot": snapshot(s, True)})


def record(s, **fields):
    event = {"v": 1, "at": now(), "session": s["id"], "seq": len(s["events"])}
    event.update({k: v for k, v in fields.items() if v not in ("", None)})
    s["events"].append(event)
    for link in list(s["listeners"]):
        link.send(event_frame(s, event))


def run_turn(s, text):
    time.sleep(0.05)
    with lock:
        s["status"], s["in_turn"], s["queued"] = "busy", True, 0
        s["turn"] += 1
        provider = s["provider"]
        record(s, type="start", text=text, turn=s["turn"], provider=provider)
        record(s, type="thinking", text="hmm", turn=s["turn"], provider=provider)
        if "[fail]" in text:
            record(s, type="error", ok=False, kind="crash", error="crash from " + provider, turn=s["turn"])
        else:
            if "[stderr]" in text:
                record(s, type="error", ok=False, kind="stderr", error="noise", turn=s["turn"])
            record(s, type="text", text="echo: " + text, turn=s["turn"], provider=provider)
        s["status"], s["in_turn"] = "waiting", False
        record(s, type="end", turn=s["turn"], extra={"stop": "complete"})


def check_id(sid):
    if sid is None:
        return None
    if sid == "":
        return "invalid session id: it cannot be empty"
    if "/" in sid or "\\" in sid:
        return "invalid session id: paths and separators are not allowed"
    return None


def apply_setting(s, what, value):
    if what == "model":
        s["ask"] = value if isinstance(value, dict) else {"how": "intelligence", "value": value}
    elif what == "providers":
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            raise ValueError("that takes a list of names")
        s["providers"] = value
    elif what in ("subagents", "mcp", "autoremove"):
        if not isinstance(value, bool):
            raise ValueError("that takes true or false")
    elif what in ("system_prompt", "append_system_prompt", "cwd"):
        if not isinstance(value, str):
            raise ValueError("that takes text, not " + json.dumps(value, separators=(",", ":")))
    else:
        raise ValueError("nothing called %s can be set" % what)


def dispatch(req, link):
    op, sid = req.get("op"), req.get("session")
    bad = check_id(sid)
    if bad:
        raise ValueError(bad)
    if op == "ping":
        return {"home": home, "pid": os.getpid(), "protocol": int(os.environ.get("FAKE_PARLEYD_PROTOCOL", "1")),
                "started": started, "version": "0.9.1"}
    if op in ("open", "send", "set", "stop", "detach", "status", "events") and not sid:
        raise ValueError(op + " needs a session")
    if op == "test":
        if req.get("what", "install") == "install":
            names = req.get("providers") or ["test"]
            registered.extend(n for n in names if n not in registered)
            return names
        if req.get("what") == "installed":
            return sorted(registered)
        raise ValueError("nothing called %s to do to a test provider" % req.get("what"))
    if op == "open":
        s = sessions.get(sid)
        if s is None:
            providers = req.get("providers") or list(registered)
            s = {"id": sid, "status": "waiting", "ask": {"how": "intelligence", "value": 5},
                 "providers": providers, "provider": providers[0] if providers else "",
                 "model": (providers[0] + "-model-5") if providers else "", "cwd": req.get("cwd") or "/",
                 "in_turn": False, "queued": 0, "events": [], "listeners": [], "turn": -1}
            sessions[sid] = s
        for item in req.get("value") or []:
            apply_setting(s, item.get("what"), item.get("value"))
        if link not in s["listeners"]:
            s["listeners"].append(link)
        start = req.get("from", 0)
        replay = [e for e in s["events"] if start >= 0 and e["seq"] >= start]
        for event in replay:
            link.send(event_frame(s, event))
        return {"listeners": len(s["listeners"]), "replayed": len(replay), "session": sid, "snapshot": snapshot(s)}
    if op in ("send", "set", "status"):
        if op == "send" and "text" not in req:
            raise ValueError("send needs text")
        if op == "set":
            if "what" not in req:
                raise ValueError("set needs a `what`")
        s = sessions.get(sid)
        if op == "set":
            probe = dict(s) if s else {"ask": None, "providers": []}
            apply_setting(probe, req["what"], req.get("value"))
        if s is None:
            raise ValueError("session %s is not open; open it first" % sid)
        if op == "status":
            return {"listeners": len(s["listeners"]), "snapshot": snapshot(s)}
        if op == "set":
            apply_setting(s, req["what"], req.get("value"))
            return {"accepted": True}
        s["queued"] += 1
        threading.Thread(target=run_turn, args=(s, req["text"]), daemon=True).start()
        return {"accepted": True}
    if op == "stop":
        s = sessions.pop(sid, None)
        if s is None:
            return {"stopped": False}
        s["status"], s["in_turn"] = "stopped", False
        gone = line({"stream": "gone", "session": sid, "snapshot": snapshot(s, True)})
        for listener in s["listeners"]:
            listener.send(gone)
        return {"stopped": True}
    if op == "detach":
        s = sessions.get(sid)
        if s and link in s["listeners"]:
            s["listeners"].remove(link)
        return {"detached": sid}
    if op == "events":
        s = sessions.get(sid)
        start = req.get("from", 0)
        return {"events": [e for e in (s["events"] if s else []) if e["seq"] >= start]}
    if op == "sessions":
        return {"sessions": [{"listeners": len(s["listeners"]), "snapshot": snapshot(s)}
                             for _, s in sorted(sessions.items())]}
    if op == "providers":
        names = req.get("providers")
        return list(registered) if names is None else [n for n in names if n in registered]
    if op == "dial":
        names = req.get("providers") or registered
        if not names:
            raise ValueError("no providers are available")
        return {str(k): {"effort": "", "fast": False, "model": "%s-model-%d" % (names[0], 10 - k),
                         "provider": names[0]} for k in range(11)}
    if op == "account":
        provider = req.get("provider")
        if provider is None:
            raise ValueError("account needs a provider")
        if provider not in BUILTIN and provider not in registered:
            raise ValueError("no provider " + provider)
        answers = {"auth_status": "authenticated", "installed": True, "forget": True,
                   "limits": {"5h": {"reset": None, "used": 0.25}, "7d": {"reset": None, "used": None}},
                   "start_auth": "open http://127.0.0.1/login to log in",
                   "finish_auth": "authenticated"}
        what = req.get("what", "auth_status")
        if what not in answers:
            raise ValueError("nothing called %s to ask an account" % what)
        return answers[what]
    if op == "shutdown":
        return {"stopping": True}
    raise ValueError("unknown op %s; parley speaks: %s" % (op, OPS))


def serve(conn):
    link = Link(conn)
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
                try:
                    req = json.loads(raw)
                    if not isinstance(req, dict) or "op" not in req:
                        raise TypeError("missing field `op`")
                except Exception as error:  # noqa: BLE001 - the daemon answers every bad line
                    link.send(line({"id": 0, "ok": False, "error": "that was not a request: %s" % error}))
                    continue
                with lock:
                    try:
                        result = dispatch(req, link)
                        reply = {"id": req.get("id", 0), "ok": True}
                        if result is not None:
                            reply["result"] = result
                        link.send(line(reply, sort=True))  # id, ok, result sort as written
                    except ValueError as error:
                        link.send(line({"id": req.get("id", 0), "ok": False, "error": str(error)}))
                if req.get("op") == "shutdown":
                    listening.close()
                    os.unlink(sock_path)
                    os._exit(0)
    finally:
        with lock:
            for s in sessions.values():
                if link in s["listeners"]:
                    s["listeners"].remove(link)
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
