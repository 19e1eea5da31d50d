"""What the tests of the real claude share: a world of their own for one daemon (a fresh HOME,
a short state directory, the fake Messages API on 127.0.0.1, and a profile read by the login
shell that gives claude its environment), ways to drive a session through the daemon and through bp, and a
look at the processes that still run with that HOME.

Run the tests only inside the loopback-only namespace (program_support's
enter_loopback_namespace): nothing they start may reach an outside service.
"""

import json
import os
import shutil
import subprocess
import tempfile
import time

from fake_messages_api import FakeMessagesApi, is_reminder
from program_support import (BP, BUILD, PARLEYD, SOURCE, Daemon, agent_bin_dir, claim,
                             kill_all, shell_quote, stop_daemons, wait_for)

CLAUDE = "claude-code-cli"
MODEL = "claude-fake-1"
# The model ask of every session: claude, on a model the fake serves.
MODEL_SETTING = {"what": "model",
                 "value": {"how": "model", "provider": CLAUDE, "model": MODEL}}

# claude's own switches for everything it would otherwise send elsewhere.
QUIET = {
    "DISABLE_AUTOUPDATER": "1",
    "DISABLE_TELEMETRY": "1",
    "DISABLE_ERROR_REPORTING": "1",
    "DISABLE_NON_ESSENTIAL_MODEL_CALLS": "1",
    "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1",
}


def as_root_env():
    """What claude needs to run as root with its permission checks off (tests/agents/
    claude-as-root.env), which the driver never sets: only a test's environment holds it."""
    env = {}
    with open(os.path.join(SOURCE, "tests", "agents", "claude-as-root.env")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, value = line.split("=", 1)
                env[name] = value
    return env


AS_ROOT = as_root_env()


class ClaudeWorld:
    """Everything one daemon and its claude children see: the user's profile in the fresh
    HOME sets claude's environment. `logged_in` gives claude a dummy
    API key; `sandbox` sets AS_ROOT, without which claude refuses to run as root with its
    permission checks off."""

    def __init__(self, logged_in=True, sandbox=True):
        self.dir = claim(tempfile.mkdtemp(prefix="cw", dir="/tmp"))
        self.state = os.path.join(self.dir, "s")  # short: socket paths have a small limit
        self.user_home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        for d in (self.user_home, self.work):
            os.makedirs(d)
        self.api = FakeMessagesApi().start()
        env = dict(QUIET, ANTHROPIC_BASE_URL=self.api.url)
        if logged_in:
            env["ANTHROPIC_API_KEY"] = "sk-ant-test-dummy"
        if sandbox:
            env.update(AS_ROOT)
        # Only claude: no other agent the daemon would find starts in this world.
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(agent_bin_dir("claude"), "claude"), os.path.join(bin_dir, "claude"))
        env["PATH"] = bin_dir + ":$PATH"
        # The daemon captures its children's environment from a login shell, which reads
        # /etc/profile (where Debian sets PATH afresh) and then the user's own profile.
        with open(os.path.join(self.user_home, ".profile"), "w") as f:
            for name, value in env.items():
                quoted = value if name == "PATH" else shell_quote(value)
                f.write("%s=%s; export %s\n" % (name, quoted, name))
        self.shell = "/bin/sh"
        self.daemons = []

    def environment(self):
        """The environment of the daemon and of bp: the test's own, without anything that
        would point claude elsewhere, with the fresh HOME and a plain login shell."""
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ANTHROPIC_", "CLAUDE_", "PARLEY_")) and k not in AS_ROOT}
        env.update(HOME=self.user_home, SHELL=self.shell, PARLEY_HOME=self.state)
        return env

    def daemon(self):
        daemon = Daemon(self.state)
        daemon.env = self.environment()
        self.daemons.append(daemon)
        return daemon.start()

    def bp(self, *args, timeout=120):
        # Run from the work directory, which a session takes for its own: a session in the
        # source tree would have claude put the repository's status and commit messages into
        # every request, which a test that looks for a text there can then find by chance.
        return subprocess.run([BP] + list(args), env=self.environment(), capture_output=True,
                              text=True, timeout=timeout, cwd=self.work)

    def close(self):
        for daemon in self.daemons:
            daemon.stop()
        stop_daemons([self.dir])  # those bp started, and any that came after a kill
        self.api.shutdown()
        self.api.server_close()
        kill_all(self.processes())
        shutil.rmtree(self.dir, ignore_errors=True)

    def processes(self):
        """The processes that run with this world's HOME, but the daemon and bp: claude and
        what it started."""
        marker = ("HOME=" + self.user_home).encode()
        ours = {os.path.realpath(PARLEYD), os.path.realpath(BP)}
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    environ = f.read().split(b"\0")
                with open("/proc/%s/stat" % name) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            try:
                program = os.path.realpath("/proc/%s/exe" % name)
            except OSError:
                program = ""
            if marker in environ and state not in ("Z", "X") and program not in ours:
                found.append(int(name))
        return found

    def wait_until_no_process(self, timeout=30):
        return wait_for(lambda: not self.processes(), timeout)

    def session_events(self, session):
        path = os.path.join(self.state, "sessions", session + ".jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def meta(self, session):
        """The session's metadata document."""
        with open(os.path.join(self.state, "sessions", session + ".meta.json")) as f:
            return json.load(f)

    def requests_with(self, text):
        """The streamed model requests whose messages mention `text`, leaving out the
        reminders claude adds of its own (the working directory's git log among them)."""
        return [r for r in self.api.model_requests() if text in json.dumps(_spoken(r["messages"]))]

    def login_env(self, **env):
        """Sets variables in the profile that the daemon's login shell reads: they reach the
        daemon's children, not the daemon itself. Before the daemon starts."""
        with open(os.path.join(self.user_home, ".profile"), "a") as f:
            for name, value in env.items():
                f.write("%s=%s; export %s\n" % (name, shell_quote(value), name))


def _spoken(messages):
    """`messages` without the text blocks that are claude's own reminders."""
    out = []
    for message in messages or []:
        content = message.get("content")
        if isinstance(content, list):
            content = [b for b in content if not (isinstance(b, dict) and is_reminder(b))]
        out.append(dict(message, content=content))
    return out


def open_claude(client, session, cwd, providers=(CLAUDE,)):
    reply = client.request("open", session=session, providers=list(providers), cwd=cwd,
                           value=[MODEL_SETTING])
    assert reply and reply["ok"], reply
    return reply


def events_until(client, session, stop, timeout=90):
    """The events of `session` pushed to `client` until one satisfies `stop`."""
    events = []
    deadline = time.time() + timeout
    while time.time() < deadline:
        frame = client.line()
        if frame is None:
            if time.time() >= deadline:
                break
            continue
        if frame.get("stream") == "event" and frame.get("session") == session:
            events.append(frame["event"])
            if stop(frame["event"]):
                return events
    raise AssertionError("no such event within %ss; saw %s" % (
        timeout, [(e["type"], e.get("text"), e.get("error")) for e in events]))


def turn(client, session, text, timeout=90):
    """Sends `text` and gives the session's events up to the end of the turn that took it: a
    turn that was still running when it was sent (a context recovery's, say) ends before."""
    kept = len(client.frames)
    sent = client.request("send", session=session, text=text)
    assert sent and sent["ok"], sent
    # Frames that came in before the reply are the first of the turn's.
    early = [f["event"] for f in client.frames[kept:]
             if f.get("stream") == "event" and f.get("session") == session]
    taken_in = []  # the turns that took the message

    def own_end(event):
        if event["type"] in ("start", "injected") and event.get("text") == text:
            taken_in.append(event.get("turn"))
        return event["type"] == "end" and bool(taken_in) and event.get("turn") in taken_in

    for i, event in enumerate(early):
        if own_end(event):
            return early[:i + 1]
    return early + events_until(client, session, own_end, timeout)


def ended(world, session, text):
    """Whether the session's log holds the end of the turn that took the message `text`."""
    logged = world.session_events(session)
    taken_in = [e.get("turn") for e in logged
                if e["type"] in ("start", "injected") and e.get("text") == text]
    return any(e["type"] == "end" and e.get("turn") in taken_in for e in logged)


def recovery_over(world, session):
    """Whether a context recovery has been under way and is over: a claude was started for it
    after the limit was logged (its record is in the metadata from before that start until
    the recovery ends), and the record is gone. The log is read first."""
    logged = world.session_events(session)
    limits = [e["seq"] for e in logged if e.get("kind") == "context_limit"]
    if not limits or not any(e["seq"] > limits[0] and e["type"] == "config"
                             and e.get("text") == "launch" for e in logged):
        return False
    return world.meta(session).get("context_recovery_state") is None


def settled(world, session):
    """Whether the session's turn has settled: waiting, no turn, nothing queued. A session
    is so for a moment between two turns too: wait for the event itself first."""
    out = world.bp("request", "status", json.dumps({"session": session}))
    if out.returncode != 0:
        return False
    snapshot = json.loads(out.stdout)["snapshot"]
    return (snapshot["status"], snapshot["in_turn"], snapshot["queued"]) == ("waiting", False, 0)


def cmdline(pid):
    """The command line of a process, its words joined by spaces; empty once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def texts(events, kind="text"):
    return [e.get("text") for e in events if e["type"] == kind]


class FakeClaudeWorld(ClaudeWorld):
    """A ClaudeWorld whose claude is the fake one (tests/fakes/fake_claude.cpp), for what the
    real claude cannot be made to do. `fake_env` (the fake's FAKE_CLAUDE_* switches) reaches
    only the daemon's children, through the login shell's profile; the fake logs how it was
    started and what it read to `self.log`."""

    def __init__(self, **fake_env):
        super().__init__()
        self.log = os.path.join(self.dir, "fake-claude.log")
        self.fake = os.path.join(BUILD, "fakes", "claude")
        if not os.access(self.fake, os.X_OK):
            raise SystemExit("the fake claude is not built at %s" % self.fake)
        link = os.path.join(self.dir, "bin", "claude")
        os.remove(link)
        os.symlink(self.fake, link)
        self.login_env(FAKE_CLAUDE_LOG=self.log, **fake_env)

    def fake_log(self):
        """What the fake logged, one dict a line: {"argv", "cwd", "env"} at each start and
        {"stdin": line} for each line it read."""
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def fake_starts(self):
        return [entry for entry in self.fake_log() if "argv" in entry]

    def fake_read(self, text):
        """Whether the fake has read a line that holds `text`."""
        return any(text in entry.get("stdin", "") for entry in self.fake_log())

    def fake_pids(self):
        """The fake claude processes that run in this world."""
        fake = os.path.realpath(self.fake)
        running = []
        for pid in self.processes():
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == fake:
                    running.append(pid)
            except OSError:
                pass
        return running
