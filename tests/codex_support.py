"""What the tests of the real codex share. Each test script runs itself inside a loopback-only
network namespace with a private mount namespace (program_support.enter_loopback_namespace),
and there `CodexWorld` sets up, visible only to that script:

- a tmpfs on a short path outside the system temporary directory (codex refuses its helper
  binaries under it, and socket paths must stay short) holding every file of the test;
- the fake model API (fake_responses.py) on 127.0.0.1, named by a system-wide codex
  config.toml that an overlay puts on the system configuration directory, with codex's
  update check, analytics and feedback switched off;
- per case a home (with or without an API-key auth.json holding a dummy key), a state
  directory, a login shell that puts the real codex first on the PATH, and the built client.
"""

import json
import os
import signal
import subprocess
import time

from fake_responses import FakeResponses
from program_support import BP, PARLEYD, agent_bin_dir, claim, stop_daemons, write_login_shell

MODEL = "gpt-test"
DUMMY_KEY = "sk-parley-test-dummy"
PROVIDER = "codex-app-server"


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def _short_root():
    for place in ("/mnt", "/srv", "/media"):
        if os.path.isdir(place):
            return place
    raise SystemExit("no directory to mount the test's files on (/mnt, /srv or /media)")


class CodexWorld:
    """The namespace-wide part: the tmpfs, the fake and the system config. One per script."""

    def __init__(self, slow_seconds=6.0):
        self.codex_bin = agent_bin_dir("codex")
        place = _short_root()
        _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", place)
        # Paths differ from those of the other scripts' namespaces: the tests tell their
        # processes apart by them.
        self.root = os.path.join(place, str(os.getpid()))
        self.fake = FakeResponses(slow_seconds=slow_seconds)
        upper = os.path.join(self.root, "etc-upper")
        work = os.path.join(self.root, "etc-work")
        os.makedirs(os.path.join(upper, "codex"))
        os.makedirs(work)
        with open(os.path.join(upper, "codex", "config.toml"), "w") as f:
            f.write(
                'model_provider = "fake"\n'
                'model = "%s"\n'
                "check_for_update_on_startup = false\n"
                "\n"
                "[model_providers.fake]\n"
                'name = "fake"\n'
                'base_url = "%s"\n'
                'wire_api = "responses"\n'
                "requires_openai_auth = true\n"
                "supports_websockets = false\n"
                "\n"
                "[analytics]\nenabled = false\n\n"
                "[feedback]\nenabled = false\n\n"
                '[otel]\nexporter = "none"\n' % (MODEL, self.fake.base_url))
        _mount("-t", "overlay", "overlay", "-o",
               "lowerdir=/etc,upperdir=%s,workdir=%s" % (upper, work), "/etc")
        self.cases = 0

    def case(self, credentials=True, **env):
        self.cases += 1
        return Case(os.path.join(self.root, "c%d" % self.cases), self.codex_bin, credentials, env)


class Case:
    """One user: a home, a state directory, a login shell that puts `codex_bin` first on the
    PATH, and the client that reaches the user's daemon."""

    def __init__(self, root, codex_bin, credentials=True, extra_env=None):
        self.root = claim(root)
        self.home = os.path.join(root, "home")
        self.state = os.path.join(root, "s")
        os.makedirs(os.path.join(self.home, ".codex"))
        if credentials:
            with open(os.path.join(self.home, ".codex", "auth.json"), "w") as f:
                json.dump({"OPENAI_API_KEY": DUMMY_KEY}, f)
        shell = write_login_shell(os.path.join(root, "login-shell"), env={"HOME": self.home},
                                  path_first=[codex_bin])
        # A login shell reads the system profile, which sets PATH afresh, and then the home's.
        with open(os.path.join(self.home, ".profile"), "w") as f:
            f.write("PATH='%s':$PATH; export PATH\n" % codex_bin)
        self.env = dict(os.environ)
        for name in list(self.env):
            if name.startswith("PARLEY_") or name.startswith("CODEX_"):
                del self.env[name]
        self.env.update(PARLEY_HOME=self.state, PARLEY_DAEMON=PARLEYD, HOME=self.home, SHELL=shell,
                        NO_PROXY="*", no_proxy="*")
        self.env.update(extra_env or {})

    def run(self, *args, timeout=120):
        return subprocess.run([BP, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def ok(self, *args, timeout=120):
        done = self.run(*args, timeout=timeout)
        if done.returncode != 0:
            raise AssertionError("bp %s failed (%d): %s%s" % (
                " ".join(args), done.returncode, done.stdout.decode(), done.stderr.decode()))
        return done.stdout.decode()

    def popen(self, *args):
        return subprocess.Popen([BP, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def send(self, session, text, *options):
        """`bp send` to codex: the answer's text."""
        return self.ok("send", "--providers", PROVIDER, "--model", MODEL, "--provider", PROVIDER,
                       *options, session, text)

    def events(self, session):
        return [json.loads(line) for line in self.ok("history", "--json", session).splitlines()]

    def daemon_pid(self):
        return json.loads(self.ok("ping"))["pid"]

    def stop_daemon(self):
        if os.path.exists(os.path.join(self.state, "parleyd.sock")):
            self.run("daemon", "stop", timeout=120)
        stop_daemons([self.root])  # one that did not stop, or came after a kill


def app_server_groups(case):
    """The process groups of the case's running codex app-servers (those whose CODEX_HOME is the
    jail in its state directory): {pgid: command line}."""
    jail = ("CODEX_HOME=" + os.path.join(case.state, "jails", "codex")).encode()
    groups = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if jail not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] in ("Z", "X") or "app-server" not in command:
            continue
        groups.setdefault(int(fields[2]), command)
    return groups


def wait_for(check, seconds=30, what="the condition"):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def kill_daemon(case):
    os.kill(case.daemon_pid(), signal.SIGKILL)
