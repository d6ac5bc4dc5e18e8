#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The library loaded by Python's ctypes, as a script user loads it.

    ctypes_test.py LIBRARY

Each case runs a child Python that loads LIBRARY, binds records and ends
its own way: the end of the script, sys.exit with a status, an uncaught
exception, a binding thread that ended, and os._exit (how multiprocessing
workers end), which runs no unload. The parent then reads the session
files as text: every ending but os._exit must leave exit status as the
script meant it and no session behind. Standard library only.
"""
import os
import subprocess
import sys
import tempfile

CHILD = r"""
import ctypes, os, sys, threading

class SmHandle(ctypes.Structure):
    _fields_ = [("session", ctypes.c_uint32),
                ("item_name", ctypes.c_char * 524),
                ("status", ctypes.c_uint32)]

class DataBuffer(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int32),
                ("bytes", ctypes.POINTER(ctypes.c_ubyte))]

lib = ctypes.CDLL(sys.argv[1])
host, how = sys.argv[2].encode(), sys.argv[3]
records = []

def bind_and_put(service, value):
    h = SmHandle()
    lib.ov_sm_tcp_create(ctypes.byref(h), host, service)
    h.item_name = b"item"
    data = (ctypes.c_ubyte * len(value)).from_buffer_copy(value)
    buf = DataBuffer(len(value), data)
    lib.ov_sm_tcp_putdata(ctypes.byref(h), ctypes.byref(buf))
    if h.status != 0:
        sys.exit(40 + h.status % 50)
    records.append(h)
    return h

h = bind_and_put(b"svc", b"abc")
out = DataBuffer()
lib.ov_sm_tcp_getdata(ctypes.byref(h), ctypes.byref(out))
if h.status != 0 or ctypes.string_at(out.bytes, out.length) != b"abc":
    sys.exit(30)
lib.ov_sm_MemFree(out.bytes)
if how == "thread":
    t = threading.Thread(target=bind_and_put, args=(b"svc", b"t"))
    t.start()
    t.join()
elif how == "exit":
    sys.exit(3)
elif how == "raise":
    raise RuntimeError("the script's own failure")
elif how == "_exit":
    os._exit(0)
"""


def server_entry(world, host, service):
    """The service's session id in the host's server file, or None."""
    path = os.path.join(world, "run", "vuvezored", "Temp", host + ".svr")
    try:
        with open(path, encoding="latin-1") as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and key == service:
                    return value
    except FileNotFoundError:
        return None
    return None


def session_files(world):
    temp = os.path.join(world, "run", "vuvezored", "Temp")
    return sorted(n for n in os.listdir(temp) if n.endswith(".svc"))


def main():
    library = sys.argv[1]
    # (how the script ends, the exit status it means, whether its links
    # are given back)
    cases = [
        ("end", 0, True),
        ("thread", 0, True),
        ("exit", 3, True),
        ("raise", 1, True),
        ("_exit", 0, False),
    ]
    passed = failed = 0
    for how, status, given_back in cases:
        with tempfile.TemporaryDirectory() as world:
            env = dict(os.environ)
            for name in ("run", "config", "state"):
                os.mkdir(os.path.join(world, name), 0o700)
            env["XDG_RUNTIME_DIR"] = os.path.join(world, "run")
            env["XDG_CONFIG_HOME"] = os.path.join(world, "config")
            env["XDG_STATE_HOME"] = os.path.join(world, "state")
            host = "py" + how.strip("_")
            child = subprocess.run(
                [sys.executable, "-c", CHILD, library, host, how],
                env=env, capture_output=True, text=True, timeout=120)
            problems = []
            if child.returncode != status:
                problems.append("exit status %d, not %d" %
                                (child.returncode, status))
            entry = server_entry(world, host, "svc")
            left = session_files(world)
            if given_back and (entry not in ("0", None) or left):
                problems.append("session left: entry %r, files %r" %
                                (entry, left))
            if not given_back and (entry in ("0", None) or not left):
                problems.append("an end without unload gave links back")
            if how == "raise" and "RuntimeError" not in child.stderr:
                problems.append("the script's own error was not shown")
            if problems:
                failed += 1
                print("FAILED %s: %s\n%s" % (how, "; ".join(problems),
                                              child.stderr))
            else:
                passed += 1
                print("ok %s" % how)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
