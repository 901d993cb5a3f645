# SPDX-License-Identifier: MIT
"""File names the libraries can open, for paths and for file objects.

The module and the kit open files by name. A path is handed over as it is; a
file object is handed over as /proc/self/fd/N: a regular file read from its
start through a duplicate of its descriptor (nothing is copied), anything
else spooled into an anonymous memory file (os.memfd_create), or a temporary
file where there is none.
"""
import io
import os
import secrets
import stat
import tempfile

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
    """Where a save writes: for a path, a temporary file beside it that
    commit() renames into place (a failure leaves what was there); for a
    file object, an anonymous file whose bytes commit() writes to it."""

    def __init__(self, target):
        self._descriptor = None
        self._file_object = None
        if is_path(target):
            # The save creates the temporary file itself, so that it gets the
            # permissions of any new file; a replaced file keeps its own.
            final = path_name(target)
            folder, base = os.path.split(final)
            temporary = os.path.join(folder, b"." + base + b"." + secrets.token_hex(6).encode() + b".tmp")
            self.final, self.name = final, temporary
            return
        if not hasattr(target, "write"):
            raise TypeError("expected a path (str, bytes, os.PathLike) or a binary file object, not %s"
                            % type(target).__name__)
        self._file_object = target
        self.final = None
        descriptor, temporary = _anonymous_file()
        self._descriptor = descriptor
        self.name = os.fsencode(temporary) if temporary else os.fsencode("%s/%d" % (_PROC_FD, descriptor))

    def size(self):
        try:
            return os.stat(self.name).st_size
        except OSError:
            return -1

    def commit(self):
        if self._file_object is None:
            try:
                os.chmod(self.name, stat.S_IMODE(os.stat(self.final).st_mode))
            except OSError:
                pass  # no file there yet
            os.replace(self.name, self.final)
            self.name = None
            return
        with open(self.name, "rb") as written:
            while True:
                chunk = written.read(_SPOOL_CHUNK)
                if not chunk:
                    break
                self._file_object.write(chunk)
        self.discard()

    def discard(self):
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None
        if self.name is not None and not self.name.startswith(_PROC_FD.encode()):
            try:
                os.unlink(self.name)
            except OSError:
                pass
        self.name = None
