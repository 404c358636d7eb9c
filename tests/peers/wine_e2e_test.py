"""End-to-end under wine: the Windows program run by wine64 on 127.0.0.1 with the development
relay (tools/relay), a phone from tools/phone paired by its code, a library of non-ASCII names
read byte-exact, the setup page's guard and its start-at-log-on switch (the Run value read back
with wine's reg), and the setup page in headless Chromium (tests/web/page_wine_server.test.js).

Usage: /usr/bin/python3 wine_e2e_test.py LumaroServer.exe [unittest options]

Every run has a wine prefix of its own in a temporary folder: its wineserver is started here and
ended here, and no other. The test runs on Linux (ctest starts it directly, not through the
emulator); only the server is a Windows program, started through tools/wine-exe.sh.
"""

import asyncio
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import e2e_support
from e2e_support import phone

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = os.path.join(e2e_support.SOURCE_DIR, "tools", "wine-exe.sh")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
SERVER = None
PREFIX = None

# A pairing code as the phone shows it (16 characters of the code alphabet).
PAIRING_CODE = "7K3M-9P2Q-4R6S-8T1V"


def windows_path(path):
    """A Linux path as the Windows program sees it: on wine's Z: drive."""
    return "Z:" + path.replace("/", "\\")


class WinePrefix:
    """A fresh wine prefix with a persistent wineserver, ended by close()."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="lumaro-wine-")
        self.env = {**os.environ, "WINEPREFIX": self.path, "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml="}
        # A persistent server saves every wine process its start-up; wineboot creates the prefix
        # and starts wine's own background services with no output (inheriting a pipe of
        # ctest's, they would keep it waiting).
        subprocess.run([WINESERVER, "-p"], env=self.env, check=True, timeout=60)
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, check=True, timeout=300,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def reg_query_run_value(self):
        """`reg query` of the Run value: (exit code, output)."""
        done = subprocess.run([WINE, "reg", "query", RUN_KEY, "/v", "LumaroServer"],
                              env=self.env, capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def close(self):
        # Ends this prefix's wineserver and with it every wine process of this prefix.
        subprocess.run([WINESERVER, "-k"], env=self.env, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=60)
        shutil.rmtree(self.path, ignore_errors=True)


def make_music(root):
    """Songs in folders named with accents, CJK and emoji; a tagged one made by ffmpeg, an
    untagged one, and one of random bytes to be read back exactly. Returns the expected
    (folder, title) of each song and the bytes of the random one."""
    tagged_dir = os.path.join(root, "Émilie Simon", "Végétal")
    os.makedirs(tagged_dir)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=22050:cl=mono", "-t", "1", "-q:a", "9",
                    "-metadata", "artist=Émilie Simon", "-metadata", "title=Désert",
                    "-metadata", "album=Végétal",
                    os.path.join(tagged_dir, "01 Désert.mp3")], check=True, timeout=120)
    untagged_dir = os.path.join(root, "坂本龍一")
    os.makedirs(untagged_dir)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "anullsrc=r=22050:cl=mono", "-t", "1", "-q:a", "9",
                    "-map_metadata", "-1", "-fflags", "+bitexact",
                    os.path.join(untagged_dir, "戦場のメリークリスマス.mp3")],
                   check=True, timeout=120)
    random_dir = os.path.join(root, "Emoji 🎧")
    os.makedirs(random_dir)
    content = os.urandom(3 << 20)
    with open(os.path.join(random_dir, "🎸 Riff – ½.mp3"), "wb") as f:
        f.write(content)
    expected = {("Émilie Simon/Végétal", "Désert"), ("坂本龍一", "戦場のメリークリスマス"),
                ("Emoji 🎧", "🎸 Riff – ½")}
    return expected, content


def run(coro):
    return asyncio.get_event_loop().run_until_complete(coro)


def setUpModule():
    global PREFIX
    PREFIX = WinePrefix()


def tearDownModule():
    PREFIX.close()


class WindowsServerUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        asyncio.set_event_loop(asyncio.new_event_loop())
        cls.tmp = tempfile.mkdtemp(prefix="lumaro-wine-e2e-")
        cls.music = os.path.join(cls.tmp, "Music")
        cls.expected, cls.content = make_music(cls.music)
        # A folder for the setup page's folder browser, named so its sorting shows too.
        cls.browse = os.path.join(cls.tmp, "Browse")
        for name in ("jazz", "Rock", "Ärzte", "東京", "🎹 Keys"):
            os.makedirs(os.path.join(cls.browse, name))
        with open(os.path.join(cls.browse, "notes.txt"), "w") as f:
            f.write("not a folder")
        cls.sys = e2e_support.System(SERVER, windows_path(cls.music), [],
                                     sleep=lambda seconds: run(asyncio.sleep(seconds)),
                                     extra_env=PREFIX.env, launcher=[LAUNCHER])
        cls.base = f"http://127.0.0.1:{cls.sys.port}"
        # The first start of a program in a fresh prefix is slow under wine.
        if not cls.sys.wait_until(lambda: cls.sys.state() is not None, limit=120):
            cls.sys.stop()
            raise AssertionError("the Windows program never answered on its port")

    @classmethod
    def tearDownClass(cls):
        cls.sys.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, path, body=None, headers=None):
        """The setup page's API as the page calls it: (status, body)."""
        hdrs = {"Host": f"127.0.0.1:{self.sys.port}", "X-Lumaro": "1",
                "Cookie": self.sys.page_cookie(),
                "Content-Type": "application/json", **(headers or {})}
        hdrs = {k: v for k, v in hdrs.items() if v is not None}
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, headers=hdrs)
        try:
            with urllib.request.urlopen(req, timeout=60) as resp:
                return resp.status, resp.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def test_01_guard_refuses_foreign_hosts_and_plain_requests(self):
        cases = [  # path, body, headers -> status
            ("/", None, {}, 200),
            ("/", None, {"Host": f"localhost:{self.sys.port}"}, 200),
            ("/", None, {"Host": f"evil.example:{self.sys.port}"}, 403),
            ("/", None, {"Host": "127.0.0.1:1"}, 403),
            ("/api/state", None, {"Host": f"attacker.test:{self.sys.port}"}, 403),
            ("/api/state", None, {"X-Lumaro": None}, 403),
            # Wine names no owner of a Linux program's socket: the page key decides.
            ("/api/state", None, {"Cookie": None}, 403),
            ("/api/state", None, {"Cookie": f"lumaro_key_{self.sys.port}=wrong"}, 403),
            ("/api/settings", {"server_name": "Hijacked"}, {"X-Lumaro": None}, 403),
            ("/api/settings", {"server_name": "Hijacked"},
             {"Host": f"evil.example:{self.sys.port}", "Origin": "http://evil.example"}, 403),
        ]
        for path, body, headers, want in cases:
            status, _ = self.call(path, body, headers)
            self.assertEqual(status, want, (path, headers))
        self.assertEqual(self.sys.state()["server_name"], "Test Server")

    def test_02_start_at_log_on_writes_and_removes_the_run_value(self):
        state = self.sys.state()["autostart"]
        self.assertEqual(state, {"supported": True, "enabled": False})
        self.assertNotEqual(PREFIX.reg_query_run_value()[0], 0)

        status, body = self.call("/api/autostart", {"enabled": True})
        self.assertEqual((status, json.loads(body)), (200, {"ok": True}))
        code, out = PREFIX.reg_query_run_value()
        self.assertEqual(code, 0, out)
        exe = windows_path(os.path.abspath(SERVER))
        line = [l.strip() for l in out.splitlines() if "LumaroServer" in l and "REG_SZ" in l]
        self.assertEqual(len(line), 1, out)
        name, kind, data = line[0].split(None, 2)
        self.assertEqual((name, kind), ("LumaroServer", "REG_SZ"))
        self.assertEqual(data.lower(), f'"{exe}" -no-browser'.lower())
        self.assertTrue(self.sys.state()["autostart"]["enabled"])

        # Switched on twice is still one value; switched off removes it, twice is no error.
        for enabled in (True, False, False):
            status, body = self.call("/api/autostart", {"enabled": enabled})
            self.assertEqual((status, json.loads(body)), (200, {"ok": True}), enabled)
        self.assertNotEqual(PREFIX.reg_query_run_value()[0], 0)
        self.assertFalse(self.sys.state()["autostart"]["enabled"])

    def test_03_a_phone_pairs_by_its_code(self):
        zoe = phone.Phone(self.sys.relay_url, "Zoë’s phone 📱", e2e_support.seed_of("Zoe"))
        self.assertTrue(zoe.register(PAIRING_CODE.replace("-", ""))["ok"])
        status, body = self.call("/api/pair", {"code": PAIRING_CODE.lower()})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"app_name": "Zoë’s phone 📱", "ok": True})
        paired = self.sys.state()["paired"]
        self.assertEqual([(p["key"], p["name"]) for p in paired],
                         [(zoe.app_key, "Zoë’s phone 📱")])
        type(self).zoe = zoe

    def test_04_the_paired_phone_lists_the_library(self):
        self.assertTrue(self.sys.wait_library(len(self.expected)), self.sys.state()["library"])
        conn = run(self.zoe.connect(timeout=60))
        try:
            hello = run(conn.hello())
            self.assertEqual(hello["server_name"], "Test Server")
            self.assertEqual(hello["songs"], len(self.expected))
            page = run(conn.library())
            self.assertEqual({(t["f"], t["t"]) for t in page["tracks"]}, self.expected)
            tagged = [t for t in page["tracks"] if t["t"] == "Désert"][0]
            self.assertEqual((tagged["ar"], tagged["al"]), ("Émilie Simon", "Végétal"))
            type(self).tracks = page["tracks"]
        finally:
            run(conn.close())

    def test_05_a_song_is_read_byte_exact(self):
        song = [t for t in self.tracks if t["f"] == "Emoji 🎧"][0]
        self.assertEqual(song["sz"], len(self.content))
        conn = run(self.zoe.connect(timeout=60))
        try:
            whole = run(conn.read(song["id"]))
            self.assertEqual(hashlib.sha256(whole).hexdigest(),
                             hashlib.sha256(self.content).hexdigest())
            self.assertEqual(run(conn.read(song["id"], 1000, 70000)), self.content[1000:71000])
            self.assertEqual(run(conn.read(song["id"], len(self.content) - 10, 100)),
                             self.content[-10:])
            tagged = [t for t in self.tracks if t["t"] == "Désert"][0]
            path = os.path.join(self.music, "Émilie Simon", "Végétal", "01 Désert.mp3")
            with open(path, "rb") as f:
                self.assertEqual(run(conn.read(tagged["id"])), f.read())
        finally:
            run(conn.close())

    def test_06_setup_page_in_chromium(self):
        # Guard, settings form, folder browser and the start check box, in one browser run.
        env = {**os.environ, **PREFIX.env,
               "LUMARO_SERVER_URL": self.base + "/",
               "LUMARO_PAGE_KEY": self.sys.page_key(),
               "LUMARO_BROWSE_DIR": windows_path(self.browse),
               "LUMARO_SERVER_EXE": windows_path(os.path.abspath(SERVER))}
        done = subprocess.run(
            ["bash", os.path.join(e2e_support.SOURCE_DIR, "tests", "web", "run_browser_tests.sh"),
             "page_wine_server.test.js"], env=env, capture_output=True, text=True, timeout=420)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_07_the_server_still_runs(self):
        self.assertIsNone(self.sys.server.poll())


class WhatWineCannotShow(unittest.TestCase):
    """What only a real Windows machine shows, named here so a run lists it."""

    @unittest.skip("wine has no user log-on: the Run value is written and removed, but that "
                   "Windows starts the program from it at log-on is not shown")
    def test_started_at_log_on(self):
        pass

    @unittest.skip("wine sends no WM_QUERYENDSESSION / WM_ENDSESSION to a headless program: the "
                   "shutdown at log-off and system shutdown is not shown")
    def test_stops_at_log_off(self):
        pass

    @unittest.skip("wine refuses a second SO_REUSEADDR listener where Windows lets it bind: "
                   "that SO_EXCLUSIVEADDRUSE keeps a second instance off the port is not shown")
    def test_second_instance_cannot_steal_the_port(self):
        pass

    @unittest.skip("wine runs headless: that reg and rundll32 (hidden window) and the program "
                   "started at log-on (GUI subsystem) open no window is not shown")
    def test_no_window_appears(self):
        pass

    @unittest.skip("wine has no Windows browser: the setup page opened through rundll32 in the "
                   "default browser at start is not shown (the run starts with -no-browser)")
    def test_setup_page_opens_in_the_default_browser(self):
        pass

    @unittest.skip("wine's Z: drive is the Linux file system: NTFS reparse points, short names, "
                   "and share modes against other Windows programs are not shown")
    def test_ntfs_behaviour(self):
        pass


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main()
