"""The exceptions of the zelkzone package, one class per kind of failure.

Every exception the library's reasons give is a ZelkzoneError carrying the
library's code (``code``, one of the ``ERROR_*`` constants) and reason
(``reason``, the library's own text), and also an instance of the builtin
exception a Python caller would expect: an open that finds no file is a
FileNotFoundError, a coordinate out of range a ValueError, and so on.
"""

import errno as _errno

# The library's error codes (zelkzone.h).
ERROR_INVALID_ARGUMENT = 1
ERROR_OUT_OF_RANGE = 2
ERROR_NOT_FOUND = 3
ERROR_CANNOT_OPEN = 4
ERROR_NOT_REGULAR_FILE = 5
ERROR_NOT_ZONE_DATABASE = 6
ERROR_TRUNCATED = 7
ERROR_BAD_PRECISION = 8
ERROR_BAD_NOTICE = 9
ERROR_BAD_REGION_SIZE = 10
ERROR_BAD_LENGTH = 11
ERROR_DIGEST_MISMATCH = 12
ERROR_DAMAGED = 13
ERROR_NO_MEMORY = 14
ERROR_WRITE_FAILED = 15
ERROR_NOT_INDEXABLE = 16
ERROR_DAMAGED_RECORD = 17


class ZelkzoneError(Exception):
    """A failure the zelkzone library reports.

    code: the library's error code; reason: its text. For a database that
    could not be opened, path names it; for a point, latitude and longitude
    give it and index its place in the arrays of a batch (None for one
    point)."""

    def __init__(self, code, reason, message, path=None, latitude=None, longitude=None,
                 index=None):
        self.code = code
        self.reason = reason
        self.path = path
        self.latitude = latitude
        self.longitude = longitude
        self.index = index
        super().__init__(message)

    def __str__(self):
        return self.args[0] if self.args else self.reason

    def __reduce__(self):
        # Raised on a Dask worker, the error reaches the client whole.
        return (_rebuild, (type(self), self.code, self.reason, str(self), self.path,
                           self.latitude, self.longitude, self.index))


def _rebuild(cls, *args):
    return cls(*args)


class DatabaseError(ZelkzoneError, OSError):
    """The database file cannot be opened or used: missing, unreadable, not a
    zone database, or damaged."""

    def __init__(self, code, reason, message, path=None, latitude=None, longitude=None,
                 index=None):
        ZelkzoneError.__init__(self, code, reason, message, path, latitude, longitude, index)
        self.errno = {ERROR_NOT_FOUND: _errno.ENOENT, ERROR_NOT_REGULAR_FILE: _errno.EISDIR
                      }.get(code)
        self.strerror = reason
        self.filename = path


class DatabaseNotFoundError(DatabaseError, FileNotFoundError):
    """Nothing at the database's path."""


class CoordinateError(ZelkzoneError, ValueError):
    """A latitude outside -90..90, a longitude outside -180..180, or NaN."""


class ZelkzoneMemoryError(ZelkzoneError, MemoryError):
    """The library ran out of memory."""


class ZelkzoneValueError(ZelkzoneError, ValueError):
    """The library refused an argument."""


_CLASSES = {
    ERROR_INVALID_ARGUMENT: ZelkzoneValueError,
    ERROR_OUT_OF_RANGE: CoordinateError,
    ERROR_NOT_FOUND: DatabaseNotFoundError,
    ERROR_NO_MEMORY: ZelkzoneMemoryError,
}


def from_code(code, reason, path=None, latitude=None, longitude=None, index=None):
    """The exception for the library's error code, its message naming what
    failed."""
    cls = _CLASSES.get(code, DatabaseError)
    if path is not None:
        message = f"{path}: {reason}"
    elif latitude is not None:
        where = f"point {index} " if index is not None else "point "
        message = f"{where}({latitude!r}, {longitude!r}): {reason}"
    else:
        message = reason
    return cls(code, reason, message, path=path, latitude=latitude, longitude=longitude,
               index=index)
