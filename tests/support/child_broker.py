#!/usr/bin/env python3
"""Starts Linux programs for a Windows test program that runs under wine.

    python3 child_broker.py [env NAME=VALUE...] PROGRAM ARGS...

Wine can start a Linux program from a Windows one, but gives it no usable standard streams, exit
code or wait. The Windows test build therefore runs each test program through this broker (its
emulator command): the broker listens on 127.0.0.1, tells the test program where in
LUMARO_CHILD_BROKER, runs it, and ends with its exit status. child_process_win.cpp is the other
side.

One connection is one child. The test program sends one JSON line:
    {"argv": [...], "env": {"NAME": "VALUE"}, "stdout": PATH, "stderr": PATH,
     "pipes": BOOL, "closeStderr": BOOL}
and the broker answers {"started": PID} or {"error": TEXT}. After that the test program sends
{"signal": N} or {"write": TEXT} lines; the broker sends {"line": TEXT} for each line of the
child's standard output (with "pipes"), then {"eof": true} when it ends, and {"exit": STATUS}
(128 + the signal's number for a child ended by a signal). When the connection closes, the child
is killed; when the test program ends, every child still running is killed.

Arguments, environment values and file names that are Windows paths on a wine drive
("Z:\\work\\x", "C:\\users\\...") are passed as the Unix paths they stand for.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading

DRIVE_PATH = re.compile(r"^([A-Za-z]):[\\/]")

children = set()
children_lock = threading.Lock()


def wine_prefix(environment):
    return environment.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")


def unix_path(text, prefix):
    """The Unix path for a Windows path on one of the prefix's drives, else the text itself."""
    match = DRIVE_PATH.match(text)
    if not match:
        return text
    root = os.path.realpath(os.path.join(prefix, "dosdevices", match.group(1).lower() + ":"))
    rest = text[3:].replace("\\", "/")
    return os.path.join(root, rest) if rest else root


def kill_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except OSError:
        pass


def send(connection, lock, message):
    data = (json.dumps(message) + "\n").encode()
    with lock:
        try:
            connection.sendall(data)
        except OSError:
            pass


def serve_child(connection, environment):
    prefix = wine_prefix(environment)
    reader = connection.makefile("rb")
    send_lock = threading.Lock()
    try:
        request = json.loads(reader.readline() or b"{}")
    except ValueError:
        request = {}
    argv = [unix_path(a, prefix) for a in request.get("argv", [])]
    child_env = dict(environment)
    child_env.pop("LUMARO_CHILD_BROKER", None)
    for name, value in request.get("env", {}).items():
        child_env[name] = unix_path(value, prefix)
    pipes = bool(request.get("pipes"))
    files = []
    try:
        if not argv:
            raise OSError("no program named")
        stdout = subprocess.PIPE if pipes else None
        stderr = None
        if request.get("stdout") and not pipes:
            stdout = open(unix_path(request["stdout"], prefix), "wb")
            files.append(stdout)
        if request.get("closeStderr"):
            stderr = subprocess.DEVNULL
        elif request.get("stderr"):
            stderr = open(unix_path(request["stderr"], prefix), "wb")
            files.append(stderr)
        process = subprocess.Popen(
            argv,
            env=child_env,
            stdin=subprocess.PIPE if pipes else subprocess.DEVNULL,
            stdout=stdout,
            stderr=stderr,
            start_new_session=True,
        )
    except OSError as error:
        send(connection, send_lock, {"error": str(error)})
        connection.close()
        return
    finally:
        for f in files:
            f.close()
    with children_lock:
        children.add(process)
    send(connection, send_lock, {"started": process.pid})

    def relay_output():
        if pipes:
            for raw in process.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                send(connection, send_lock, {"line": line})
        send(connection, send_lock, {"eof": True})
        status = process.wait()
        send(connection, send_lock, {"exit": 128 - status if status < 0 else status})

    relay = threading.Thread(target=relay_output, daemon=True)
    relay.start()
    try:
        for raw in reader:
            message = json.loads(raw)
            if "signal" in message and process.poll() is None:
                try:
                    os.kill(process.pid, int(message["signal"]))
                except OSError:
                    pass
            if "write" in message and pipes:
                try:
                    process.stdin.write((message["write"] + "\n").encode())
                    process.stdin.flush()
                except OSError:
                    pass
    except (OSError, ValueError):
        pass
    # The test program let go of the child: it ends with it.
    if process.poll() is None:
        kill_group(process)
    process.wait()
    relay.join(timeout=10)
    with children_lock:
        children.discard(process)
    connection.close()


def main():
    args = sys.argv[1:]
    environment = dict(os.environ)
    # An emulator command of the form "env NAME=VALUE... PROGRAM": the same environment here.
    if args and args[0] == "env":
        args = args[1:]
        while args and "=" in args[0] and not args[0].startswith("/"):
            name, _, value = args.pop(0).partition("=")
            environment[name] = value
    if not args:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    environment["LUMARO_CHILD_BROKER"] = "127.0.0.1:%d" % listener.getsockname()[1]

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve_child, args=(connection, environment),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    program = subprocess.Popen(args, env=environment)
    # ctest ends a test that runs out of time with SIGTERM: it reaches the test program too.
    signal.signal(signal.SIGTERM, lambda *_: program.terminate())
    status = program.wait()
    listener.close()
    with children_lock:
        for process in list(children):
            kill_group(process)
    return 128 - status if status < 0 else status


if __name__ == "__main__":
    sys.exit(main())
