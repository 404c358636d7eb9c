"""A throwaway PostgreSQL cluster for the relay's end-to-end tests (Linux only).

It is made with Debian's initdb and pg_ctl (postgresql-15) in a temporary folder, listens on
127.0.0.1 on a free port and on a unix socket in that folder, and is stopped and removed by
`stop`. No system PostgreSQL service is used or touched. PostgreSQL refuses to run as root, so
when the tests run as root (CI does) its programs run as the `postgres` system user, which then
owns the folder.
"""

import os
import pwd
import shutil
import socket
import subprocess
import tempfile

BIN = "/usr/lib/postgresql/15/bin"
USER = "relaytest"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresCluster:
    def __init__(self, database="relay"):
        self.dir = tempfile.mkdtemp(prefix="lumaro-pg-")
        self.data = os.path.join(self.dir, "data")
        self.port = _free_port()
        self.database = database
        self._as = []
        if os.geteuid() == 0:
            account = pwd.getpwnam("postgres")
            os.chown(self.dir, account.pw_uid, account.pw_gid)
            self._as = ["runuser", "-u", "postgres", "--"]
        try:
            self._run([os.path.join(BIN, "initdb"), "--pgdata=" + self.data, "--username=" + USER,
                       "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-sync",
                       "--no-instructions"])
            self.start()
            self._run([os.path.join(BIN, "createdb"), "-h", "127.0.0.1", "-p", str(self.port),
                       "-U", USER, database])
        except BaseException:
            self.stop()
            raise

    def _run(self, command):
        done = subprocess.run(self._as + command, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        if done.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(command), done.stdout))

    def conninfo(self):
        return "host=127.0.0.1 port=%d user=%s dbname=%s" % (self.port, USER, self.database)

    def start(self):
        options = "-c listen_addresses=127.0.0.1 -c port=%d -c unix_socket_directories=%s " \
                  "-c fsync=off -c full_page_writes=off" % (self.port, self.dir)
        self._run([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-o", options, "-w", "-t", "60",
                   "-l", os.path.join(self.dir, "server.log"), "start"])

    def stop_server(self, mode="fast"):
        self._run([os.path.join(BIN, "pg_ctl"), "-D", self.data, "-m", mode, "-w", "-t", "60",
                   "stop"])

    def restart(self):
        self.stop_server()
        self.start()

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            try:
                self.stop_server("immediate")
            except (RuntimeError, subprocess.TimeoutExpired):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
