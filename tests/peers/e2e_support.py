"""A whole system on one machine for the end-to-end tests: tools/relay, the real server binary
with a settings file of its own, and phones from tools/phone. Nothing leaves 127.0.0.1: the
server runs with an empty STUN list and the phones offer only the loopback address."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import nacl.signing

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "phone"))

import phone  # noqa: E402

phone.allow_loopback()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seed_of(name):
    return name.encode().ljust(32, b".")[:32]


class System:
    """Relay, server and the identities of the paired phones."""

    def __init__(self, server_binary, music_dir, phone_names, extra_env=None, sleep=time.sleep,
                 launcher=(), stun_servers=()):
        """`launcher` is a command that runs the binary, such as tools/wine-exe.sh for the
        Windows program; `music_dir` is given in the server's own form."""
        # Phones on asyncio must keep their event loop running while a test waits, or their
        # connections stop answering ICE checks and the server rightly fails them.
        self.sleep = sleep
        self.tmp = tempfile.mkdtemp(prefix="lumaro-e2e-")
        self.relay_proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tools", "relay", "relay.py"),
             "--port", "0", "--hold", "10"],
            stdout=subprocess.PIPE, text=True)
        line = self.relay_proc.stdout.readline().strip()
        self.relay_url = line.split(" ", 1)[1]

        server_seed = os.urandom(32)
        self.server_key = base64.b64encode(
            bytes(nacl.signing.SigningKey(server_seed).verify_key)).decode()
        self.phones = {n: phone.Phone(self.relay_url, n, seed_of(n)) for n in phone_names}
        relay = phone.Relay(self.relay_url)
        for p in self.phones.values():
            relay.call("debug/pair", {"server_key": self.server_key, "app_key": p.app_key,
                                      "app_name": p.name})

        cfg_dir = os.path.join(self.tmp, "config")
        os.makedirs(cfg_dir, mode=0o700)
        self.config_path = os.path.join(cfg_dir, "config.json")
        with open(self.config_path, "w") as f:
            json.dump({
                "server_name": "Test Server",
                "music_dir": music_dir,
                "relay_url": self.relay_url,
                "private_key": base64.b64encode(server_seed).decode(),
                "paired_apps": [{"key": p.app_key, "name": p.name,
                                 "paired_at": "2026-01-01T00:00:00Z"}
                                for p in self.phones.values()],
                "stun_servers": list(stun_servers),
            }, f)
        self.port = free_port()
        self.log_path = os.path.join(self.tmp, "server.log")
        self.log_file = open(self.log_path, "w")
        # The server gathers its candidates on the loopback address only, which is also the only
        # address at which it accepts the phones' candidates.
        self.server = subprocess.Popen(
            [*launcher, server_binary, "-config", self.config_path, "-port", str(self.port), "-no-browser"],
            stdout=self.log_file, stderr=subprocess.STDOUT,
            env={**os.environ, "LUMARO_PEERS_BIND_ADDRESS": "127.0.0.1", **(extra_env or {})})

    def page_key(self):
        """The setup page's key, which the server keeps beside its settings, or None before it
        is written."""
        try:
            with open(os.path.join(os.path.dirname(self.config_path), "page-key")) as f:
                return f.read().strip()
        except OSError:
            return None

    def page_cookie(self):
        """The cookie that the address the server opens gives the browser. Where the system
        can't tell who connects (a Linux program talking to the Windows program under wine),
        the page's API serves only requests that carry it."""
        key = self.page_key()
        return None if key is None else f"lumaro_key_{self.port}={key}"

    def state(self):
        headers = {"Host": f"127.0.0.1:{self.port}", "X-Lumaro": "1"}
        if self.page_cookie() is not None:
            headers["Cookie"] = self.page_cookie()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/api/state", headers=headers)
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def wait_until(self, pred, limit=60):
        """Waits until `pred()` is true; the limit only turns a hang into a failure."""
        until = time.monotonic() + limit
        while time.monotonic() < until:
            try:
                if pred():
                    return True
            except (OSError, ValueError):
                pass
            self.sleep(0.1)
        return False

    def log_lines(self):
        with open(self.log_path, errors="replace") as f:
            return [line.rstrip("\n")[20:] for line in f]

    def logged(self, message):
        return message in self.log_lines()

    def wait_library(self, files):
        return self.wait_until(lambda: (lambda s: s["library"]["files"] == files and
                                        not s["library"]["scanning"])(self.state()))

    def stop(self):
        # The server's log, for whoever reads a failed run's output.
        sys.stderr.write("--- server log ---\n")
        with open(self.log_path, errors="replace") as f:
            sys.stderr.write(f.read())
        for proc in (self.server, self.relay_proc):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.log_file.close()
        self.relay_proc.stdout.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
