# SPDX-License-Identifier: MIT
"""File names the libraries can open, for paths and for file objects, and
the kit's safe output for saves.

The module and the kit open files by name. A path is handed over as it is; a
file object is handed over as /proc/self/fd/N: a regular file read from its
start through a duplicate of its descriptor (nothing is copied), anything
else spooled into an anonymous memory file (os.memfd_create), or a temporary
file where there is none.
"""
import ctypes
import io
import os
import stat
import tempfile

from . import _native as native

_PROC_FD = "/proc/self/fd"
_SPOOL_CHUNK = 1 << 20


def path_name(path):
    """The bytes name of a str, bytes or os.PathLike path."""
    name = os.fsencode(os.fspath(path))
    if b"\0" in name:
        raise ValueError("embedded null byte in file name")
    return name


def is_path(source):
    return isinstance(source, (str, bytes)) or hasattr(source, "__fspath__")


def _have_proc_fd():
    return os.path.isdir(_PROC_FD)


def _anonymous_file():
    """A descriptor of an empty file that vanishes with its last descriptor."""
    if hasattr(os, "memfd_create") and _have_proc_fd():
        try:
            return os.memfd_create("tgafilter", os.MFD_CLOEXEC), None
        except OSError:
            pass
    handle, name = tempfile.mkstemp(prefix="tgafilter-", suffix=".tga")
    return handle, name


class Source:
    """A readable name for a path or a file object; close() releases what it
    made. A file object is read from its current position."""

    def __init__(self, source):
        self._descriptor = None
        self._temporary = None
        if is_path(source):
            self.name = path_name(source)
            return
        if not hasattr(source, "read"):
            raise TypeError("expected a path (str, bytes, os.PathLike) or a binary file object, not %s"
                            % type(source).__name__)
        descriptor = self._duplicate_regular_file(source)
        if descriptor is not None:
            self._descriptor = descriptor
            self.name = os.fsencode("%s/%d" % (_PROC_FD, descriptor))
            return
        self._spool(source)

    @staticmethod
    def _duplicate_regular_file(source):
        """A duplicate descriptor of a regular file read from its start, else None."""
        if not _have_proc_fd():
            return None
        try:
            descriptor = source.fileno()
            if not stat.S_ISREG(os.fstat(descriptor).st_mode) or source.tell() != 0:
                return None
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return None
        return os.dup(descriptor)

    def _spool(self, source):
        descriptor, temporary = _anonymous_file()
        self._descriptor, self._temporary = descriptor, temporary
        try:
            while True:
                chunk = source.read(_SPOOL_CHUNK)
                if not chunk:
                    break
                if isinstance(chunk, str):
                    raise TypeError("the file object must be opened in binary mode")
                view = memoryview(chunk)
                while view:
                    view = view[os.write(descriptor, view):]
        except BaseException:
            self.close()
            raise
        if temporary is not None:
            self.name = os.fsencode(temporary)
        else:
            self.name = os.fsencode("%s/%d" % (_PROC_FD, descriptor))

    def close(self):
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except OSError:
                pass
            self._temporary = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class Target:
    """Where a save writes, through the kit's safe output: for a path, a
    temporary file beside it that commit() renames into place (a failure
    leaves what was there); for a file object, an anonymous file written in
    place, whose bytes commit() writes to it."""

    def __init__(self, target):
        self.output = native.TgaKitOutput()
        self._descriptor = None
        self._temporary = None
        self._file_object = None
        if is_path(target):
            self._name, self._flags = path_name(target), 0
            return
        if not hasattr(target, "write"):
            raise TypeError("expected a path (str, bytes, os.PathLike) or a binary file object, not %s"
                            % type(target).__name__)
        self._file_object = target
        self._descriptor, self._temporary = _anonymous_file()
        self._name = os.fsencode(self._temporary) if self._temporary else \
            os.fsencode("%s/%d" % (_PROC_FD, self._descriptor))
        self._flags = native.TGAKIT_OUTPUT_IN_PLACE

    def _failure(self):
        return self.output.message.decode(errors="replace")

    def begin(self, kit):
        """(code, message) of the kit's begin."""
        code = kit.tgaKitOutputBegin(self._name, self._flags, ctypes.byref(self.output))
        return code, self._failure()

    def commit(self, kit):
        """(code, message): the file in place, or handed to the file object."""
        code = kit.tgaKitOutputCommit(ctypes.byref(self.output))
        if code != native.TGAKIT_OK or self._file_object is None:
            return code, self._failure()
        os.lseek(self._descriptor, 0, os.SEEK_SET)
        while True:
            chunk = os.read(self._descriptor, _SPOOL_CHUNK)
            if not chunk:
                break
            self._file_object.write(chunk)
        return code, ""

    def discard(self, kit):
        """Abandons an output not committed; releases the anonymous file."""
        kit.tgaKitOutputAbandon(ctypes.byref(self.output))
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None
        if self._temporary is not None:
            try:
                os.unlink(self._temporary)
            except OSError:
                pass
            self._temporary = None
