#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The zaridere Python module against a built library.

    module_test.py [unittest arguments]

The module is imported from PYTHONPATH and loads the library that
ZARIDERE_LIBRARY names; `python3 -m zaridere` finds the tool on PATH. Every
case runs in a world of its own (XDG folders in a fresh temporary folder),
so no session of the user is touched. Standard library only.
"""
import os
import subprocess
import sys
import tempfile
import unittest

import zaridere

_world = None


def setUpModule():
    global _world
    _world = tempfile.TemporaryDirectory(prefix="zaridere-python-")
    for name in ("run", "cache", "config", "state"):
        os.mkdir(os.path.join(_world.name, name), 0o700)
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(_world.name, "run")
    os.environ["XDG_CACHE_HOME"] = os.path.join(_world.name, "cache")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(_world.name, "config")
    os.environ["XDG_STATE_HOME"] = os.path.join(_world.name, "state")


def tearDownModule():
    _world.cleanup()


def run_python(code, *args, env=None):
    """Runs code in a child Python with this one's module and world."""
    return subprocess.run([sys.executable, "-B", "-c", code] + list(args),
                          capture_output=True, text=True, timeout=120,
                          env=env)


class Items(unittest.TestCase):

    def test_other_processes_see_the_items(self):
        child = r"""
import sys, zaridere
with zaridere.Session(sys.argv[1], "svc") as s:
    sys.stdout.write(s["greeting"].decode())
    s["reply"] = b"hello back"
"""
        with zaridere.Session("py-share", "svc") as s:
            s["Greeting"] = b"hello"
            got = run_python(child, "PY-SHARE")
            self.assertEqual(got.returncode, 0, got.stderr)
            # Names ignore ASCII case, hosts included.
            self.assertEqual(got.stdout, "hello")
            self.assertEqual(s["reply"], b"hello back")
            self.assertEqual(s[b"reply"], b"hello back")

    def test_what_a_put_takes(self):
        import array
        cases = [
            (b"plain", b"plain"),
            (bytearray(b"\x00\xff\x00"), b"\x00\xff\x00"),
            (memoryview(b"0123456789")[2:5], b"234"),
            (array.array("B", [1, 2, 3]), b"\x01\x02\x03"),
            (bytes(range(256)) * 400, bytes(range(256)) * 400),
        ]
        with zaridere.Session("py-kinds") as s:
            for value, stored in cases:
                with self.subTest(value=type(value).__name__):
                    s["item"] = value
                    self.assertEqual(s["item"], stored)
            for value in ("text", 42, None):
                with self.subTest(refused=value):
                    with self.assertRaises(TypeError):
                        s["item"] = value
            # A refused put changed nothing.
            self.assertEqual(s["item"], cases[-1][1])

    def test_a_missing_item(self):
        with zaridere.Session("py-missing") as s:
            with self.assertRaises(KeyError) as caught:
                s["nothing"]
            self.assertIsInstance(caught.exception, zaridere.ItemMissing)
            self.assertIsInstance(caught.exception, zaridere.Error)
            self.assertEqual(caught.exception.status, zaridere.SM_NO_DATA)
            self.assertIn("SM_NO_DATA 2507", str(caught.exception))
            self.assertIsNone(s.get("nothing"))
            self.assertEqual(s.get("nothing", b"default"), b"default")
            # The library keeps no empty item.
            s["empty"] = b""
            self.assertIsNone(s.get("empty"))


class Failures(unittest.TestCase):

    def test_names_the_calls_cannot_take(self):
        with zaridere.Session("py-names") as s:
            for name in ("a\0b", "x" * 524, b"\0"):
                with self.subTest(name=name[:8]):
                    for attempt in (lambda: s[name],
                                    lambda: s.__setitem__(name, b"v")):
                        with self.assertRaises(zaridere.BadArgument) as caught:
                            attempt()
                        self.assertEqual(caught.exception.status, 3)
                        self.assertIn("SM_BAD_ARGUMENT 3", str(caught.exception))
            # The longest name the record holds is taken.
            s["y" * 523] = b"long"
            self.assertEqual(s["y" * 523], b"long")
        with self.assertRaises(zaridere.BadArgument):
            zaridere.Session("host\0")
        with self.assertRaises(TypeError):
            zaridere.Session(42)

    def test_a_closed_session_is_let_go(self):
        with zaridere.Session("py-close") as s:
            s["kept"] = b"while bound"
        self.assertFalse(s.bound)
        s.close()  # again: nothing happens
        with self.assertRaises(zaridere.BadArgument):
            s["kept"]
        with self.assertRaises(zaridere.BadArgument):
            s["kept"] = b"again"
        # The last binding let go, so its items went with it.
        with zaridere.Session("py-close") as fresh:
            self.assertIsNone(fresh.get("kept"))

    def test_a_session_folder_that_cannot_be_made(self):
        child = r"""
import sys, zaridere
s = zaridere.Session("py-unreachable")
try:
    s["item"] = b"x"
except zaridere.NotConnected as e:
    print(e.status, e.name, e.call)
"""
        # A regular file where the folders would be.
        blocker = os.path.join(_world.name, "not-a-folder")
        with open(blocker, "w"):
            pass
        env = dict(os.environ, XDG_RUNTIME_DIR=blocker, XDG_CACHE_HOME=blocker)
        got = run_python(child, env=env)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(got.stdout, "6 SM_NOT_CONNECTED ov_sm_tcp_putdata\n")

    def test_a_64_bit_python_on_windows_is_told_the_dll_is_32_bit(self):
        with self.assertRaises(zaridere.LoadError) as caught:
            zaridere._library_path("win32", 8)
        self.assertIn("32-bit DLL", str(caught.exception))
        self.assertIn("64-bit Python", str(caught.exception))
        saved = os.environ.pop("ZARIDERE_LIBRARY", None)
        try:
            self.assertTrue(zaridere._library_path("win32", 4)
                            .endswith("Zaridere.dll"))
            self.assertEqual(zaridere._library_path("linux", 8),
                             "libzaridere.so.0")
        finally:
            if saved is not None:
                os.environ["ZARIDERE_LIBRARY"] = saved


class RunsTheTool(unittest.TestCase):
    """python3 -m zaridere is the tool's inspect command."""

    def run_module(self, args, env=None):
        return subprocess.run([sys.executable, "-B", "-m", "zaridere"] + args,
                              capture_output=True, text=True, env=env)

    def test_arguments_pass_through(self):
        for args in (["--help"], ["--no-such-option"], ["--host", "nosuch"]):
            with self.subTest(args=args):
                module = self.run_module(args)
                tool = subprocess.run(["zaridere", "inspect"] + args,
                                      capture_output=True, text=True)
                self.assertEqual(
                    (module.returncode, module.stdout, module.stderr),
                    (tool.returncode, tool.stdout, tool.stderr))
        self.assertIn("Usage: zaridere inspect", self.run_module(["--help"]).stdout)

    def test_without_the_tool(self):
        env = dict(os.environ, PATH=os.path.join(_world.name, "empty"))
        got = self.run_module([], env=env)
        self.assertEqual(got.returncode, 1)
        self.assertIn("no zaridere tool", got.stderr)


if __name__ == "__main__":
    unittest.main()
