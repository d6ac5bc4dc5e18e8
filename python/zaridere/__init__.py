# SPDX-License-Identifier: MIT
"""Zaridere for Python 3: the items of a security session, shared between
the processes of one user, over the shared library through ctypes.

    import zaridere

    with zaridere.Session("localhost", "default") as s:   # binds
        s["greeting"] = b"hello"     # any process bound alike may get it
        s["greeting"]                # b"hello"; KeyError when there is none
        s.get("missing")             # None
    # leaving the block (or s.close()) lets the session go; the last one
    # out removes its items

Names (host, service, item) are str or bytes. A str is encoded as the
system encodes file names: UTF-8 on Linux, the ANSI code page on Windows,
which is how the C calls take them. Letter case in names is ignored for
ASCII letters, by the library.

Items are bytes. A put takes any bytes-like object (bytes, bytearray,
memoryview, array...) and refuses a str with TypeError: encode the text
first, so that a get gives back exactly what was put. The library stores
no empty item: an empty put succeeds, and the item then reads as missing.

Every status other than SM_OK raises a StatusError that names it
(BadArgument: SM_BAD_ARGUMENT 3, NotConnected: SM_NOT_CONNECTED 6, NoData:
SM_NO_DATA 2507 of a put, which stored nothing). A get's SM_NO_DATA is a
missing item: ItemMissing, which is also a KeyError, from session[name],
and the default from session.get(name). A name the C calls cannot take (a
NUL byte in it, an item name longer than 523 bytes) is refused with
BadArgument before any call, as the library refuses a name it cannot read.

The library is loaded at the first Session: libzaridere.so.0 through the
system's search on Linux; on Windows Zaridere.dll from the bin folder of
the zip this package came in, else through the system's search. The
environment variable ZARIDERE_LIBRARY names another file. Zaridere.dll is
a 32-bit DLL: a 64-bit Python gets a LoadError that says so.

A Session may be used from several threads; its calls take turns.
`python3 -m zaridere [ARGS]` runs `zaridere inspect [ARGS]` of the
installed tool.
"""

import ctypes
import os
import sys
import threading

__all__ = [
    "Session", "Error", "LoadError", "StatusError", "BadArgument",
    "NotConnected", "NoData", "ItemMissing", "UnknownStatus", "SM_OK",
    "SM_BAD_ARGUMENT", "SM_NOT_CONNECTED", "SM_NO_DATA", "status_name",
]

SM_OK = 0
SM_BAD_ARGUMENT = 3
SM_NOT_CONNECTED = 6
SM_NO_DATA = 2507

# The item name field holds 524 bytes with its terminator.
MAX_NAME_LENGTH = 523

_STATUS_NAMES = {
    SM_OK: "SM_OK",
    SM_BAD_ARGUMENT: "SM_BAD_ARGUMENT",
    SM_NOT_CONNECTED: "SM_NOT_CONNECTED",
    SM_NO_DATA: "SM_NO_DATA",
}


def status_name(status):
    """"SM_OK", "SM_BAD_ARGUMENT", ... or "SM_UNKNOWN"."""
    return _STATUS_NAMES.get(status, "SM_UNKNOWN")


class Error(Exception):
    """What every error of this module derives from."""


class LoadError(Error):
    """The shared library could not be loaded."""


class StatusError(Error):
    """A call answered a status other than SM_OK.

    status is the code, name its name ("SM_NOT_CONNECTED"), call the C call
    that answered it."""

    status = None

    def __init__(self, call, status=None, detail=None):
        if status is None:
            status = type(self).status
        self.call = call
        self.status = status
        self.name = status_name(status)
        message = "%s: %s %d" % (call, self.name, status)
        if detail:
            message += " (%s)" % detail
        super().__init__(message)

    def __str__(self):
        return self.args[0]


class BadArgument(StatusError):
    """SM_BAD_ARGUMENT: the session is closed, or a name was refused."""

    status = SM_BAD_ARGUMENT


class NotConnected(StatusError):
    """SM_NOT_CONNECTED: the session could not be reached (its folder, its
    link count or its lock), or it was removed under this binding."""

    status = SM_NOT_CONNECTED


class NoData(StatusError):
    """SM_NO_DATA: a put could not store the item; nothing of it was
    stored."""

    status = SM_NO_DATA


class ItemMissing(NoData, KeyError):
    """SM_NO_DATA of a get: no item could be delivered (never stored,
    empty, or damaged). item is the name asked for."""

    def __init__(self, call, item):
        super().__init__(call, SM_NO_DATA, "no item %r" % (item,))
        self.item = item


class UnknownStatus(StatusError):
    """A status code this module does not know."""


_ERRORS = {
    SM_BAD_ARGUMENT: BadArgument,
    SM_NOT_CONNECTED: NotConnected,
    SM_NO_DATA: NoData,
}


def _error(call, status, detail=None):
    return _ERRORS.get(status, UnknownStatus)(call, status, detail)


class _SmHandle(ctypes.Structure):
    _fields_ = [("session", ctypes.c_uint32),
                ("item_name", ctypes.c_char * (MAX_NAME_LENGTH + 1)),
                ("status", ctypes.c_uint32)]


class _DataBuffer(ctypes.Structure):
    _fields_ = [("length", ctypes.c_int32),
                ("bytes", ctypes.POINTER(ctypes.c_ubyte))]


_here = os.path.dirname(os.path.abspath(__file__))
_library = None
_library_lock = threading.Lock()


def _library_path(platform=None, pointer_size=None):
    """The file to load, for this Python (or the one described)."""
    platform = sys.platform if platform is None else platform
    if pointer_size is None:
        pointer_size = ctypes.sizeof(ctypes.c_void_p)
    if platform == "win32" and pointer_size != 4:
        raise LoadError(
            "Zaridere.dll is a 32-bit DLL, which this %d-bit Python cannot "
            "load: use a 32-bit Python" % (8 * pointer_size))
    named = os.environ.get("ZARIDERE_LIBRARY")
    if named:
        return named
    if platform == "win32":
        # The zip: python/zaridere/ beside bin/Zaridere.dll.
        beside = os.path.join(os.path.dirname(os.path.dirname(_here)), "bin",
                              "Zaridere.dll")
        return beside if os.path.isfile(beside) else "Zaridere.dll"
    return "libzaridere.so.0"


def _load():
    global _library
    with _library_lock:
        if _library is None:
            path = _library_path()
            try:
                lib = ctypes.CDLL(path)
            except OSError as e:
                raise LoadError("cannot load %s: %s" % (path, e)) from e
            handle = ctypes.POINTER(_SmHandle)
            buffer = ctypes.POINTER(_DataBuffer)
            for name, argtypes in (
                    ("ov_sm_tcp_create",
                     [handle, ctypes.c_char_p, ctypes.c_char_p]),
                    ("ov_sm_tcp_delete", [handle]),
                    ("ov_sm_tcp_getdata", [handle, buffer]),
                    ("ov_sm_tcp_putdata", [handle, buffer]),
                    ("ov_sm_MemFree", [ctypes.c_void_p])):
                function = getattr(lib, name)
                function.argtypes = argtypes
                function.restype = None
            _library = lib
        return _library


def _encode(name, call):
    """A name as the C calls take it: bytes without a NUL."""
    if isinstance(name, str):
        if sys.platform == "win32":
            name = name.encode("mbcs")
        else:
            name = os.fsencode(name)
    elif isinstance(name, (bytes, bytearray)):
        name = bytes(name)
    else:
        raise TypeError("a name is str or bytes, not %s" % type(name).__name__)
    if b"\0" in name:
        raise BadArgument(call, detail="a name holding a NUL byte")
    return name


class Session:
    """One binding to the session of a host and a service (None or empty:
    "localhost" and "default"). Binding makes no item and may not connect
    yet: every get and put tries to connect again."""

    def __init__(self, host=None, service=None):
        call = "ov_sm_tcp_create"
        host_bytes = None if host is None else _encode(host, call)
        service_bytes = None if service is None else _encode(service, call)
        self._lib = _load()
        self._lock = threading.Lock()
        self._handle = _SmHandle()
        self._names = (host, service)
        self._lib.ov_sm_tcp_create(ctypes.byref(self._handle), host_bytes,
                                   service_bytes)
        if self._handle.status != SM_OK:
            raise _error(call, self._handle.status)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None and handle.session != 0:
            self._lib.ov_sm_tcp_delete(ctypes.byref(handle))

    def __repr__(self):
        return "<zaridere.Session host=%r service=%r%s>" % (
            self._names[0], self._names[1],
            "" if self.bound else " closed")

    @property
    def bound(self):
        """True until close()."""
        return self._handle.session != 0

    @property
    def status(self):
        """The status the last call left, as the C record holds it."""
        return self._handle.status

    def close(self):
        """Lets the session go; the last binding to let go, in any
        process, removes its items. Closing again does nothing."""
        with self._lock:
            self._lib.ov_sm_tcp_delete(ctypes.byref(self._handle))

    def _set_item_name(self, name, call):
        name = _encode(name, call)
        if len(name) > MAX_NAME_LENGTH:
            raise BadArgument(call, detail="an item name longer than %d bytes"
                              % MAX_NAME_LENGTH)
        self._handle.item_name = name

    def _fetch(self, name):
        """The item's bytes, or None when the library delivers none."""
        call = "ov_sm_tcp_getdata"
        with self._lock:
            self._set_item_name(name, call)
            out = _DataBuffer()
            self._lib.ov_sm_tcp_getdata(ctypes.byref(self._handle),
                                        ctypes.byref(out))
            status = self._handle.status
            if not out.bytes:
                data = None
            else:
                try:
                    data = ctypes.string_at(out.bytes, out.length)
                finally:
                    self._lib.ov_sm_MemFree(out.bytes)
        if status == SM_OK:
            return data if data is not None else b""
        if status == SM_NO_DATA:
            return None
        raise _error(call, status)

    def __getitem__(self, name):
        data = self._fetch(name)
        if data is None:
            raise ItemMissing("ov_sm_tcp_getdata", name)
        return data

    def get(self, name, default=None):
        """The item's bytes, or default when there is no such item."""
        data = self._fetch(name)
        return default if data is None else data

    def __setitem__(self, name, data):
        call = "ov_sm_tcp_putdata"
        if isinstance(data, str):
            raise TypeError("an item is bytes: encode the text first "
                            "(for example text.encode())")
        payload = memoryview(data).tobytes()
        if len(payload) > 0x7FFFFFFF:
            raise BadArgument(call, detail="an item of 2 GiB or more")
        raw = ctypes.create_string_buffer(payload, len(payload))
        buffer = _DataBuffer(len(payload),
                             ctypes.cast(raw, ctypes.POINTER(ctypes.c_ubyte)))
        with self._lock:
            self._set_item_name(name, call)
            self._lib.ov_sm_tcp_putdata(ctypes.byref(self._handle),
                                        ctypes.byref(buffer))
            status = self._handle.status
        if status != SM_OK:
            raise _error(call, status)
