"""Offline time-zone lookup over a memory-mapped zone database.

    import zelkzone
    db = zelkzone.open("world.bin")
    db.lookup(48.8566, 2.3522)                 # ['Europe/Paris']
    codes, names = db.lookup_many(lats, lons)  # numpy arrays, all threads
    zelkzone.add_zone_column(df, db)           # a categorical column "zone"

The answers are those of the zelkzone C library and of ``zdtool lookup``:
the ids of the zones holding a point, or, at sea, the id of its 15-degree
longitude band (``Etc/GMT+2``).
"""

import os as _os
import threading as _threading

import numpy as _np

from . import _zelkzone
from ._errors import (CoordinateError, DatabaseError, DatabaseNotFoundError, ZelkzoneError,
                      ZelkzoneMemoryError, ZelkzoneValueError)
from ._errors import from_code as _error

__all__ = ["open", "open_shared", "Database", "add_zone_column", "ZelkzoneError",
           "DatabaseError", "DatabaseNotFoundError", "CoordinateError", "ZelkzoneMemoryError",
           "ZelkzoneValueError", "library_version"]

__version__ = _zelkzone.library_version()

# How a point lies (the kinds that lookup_many(..., kinds=True) gives).
IN_ZONE = _zelkzone.IN_ZONE
ON_BORDER_VERTEX = _zelkzone.ON_BORDER_VERTEX
ON_BORDER_SEGMENT = _zelkzone.ON_BORDER_SEGMENT
NOT_IN_ZONE = _zelkzone.NOT_IN_ZONE


def library_version():
    """The version of the zelkzone C library this package was built with."""
    return _zelkzone.library_version()


class Database:
    """An open zone database, mapped read-only. Lookups may run from any
    number of threads at once. close() (or leaving a ``with`` block) waits
    for batch lookups running on other threads, then releases the mapping;
    lookups after it raise ValueError."""

    def __init__(self, path, *, verify_digest=False, use_index_file=True):
        self._path = _os.fspath(path)
        self._flags = (bool(verify_digest), bool(use_index_file))
        self._db = _zelkzone.Database(self._path, *self._flags)

    @property
    def path(self):
        """The path the database was opened with."""
        return self._path

    @property
    def notice(self):
        """The database's notice (its data's source and licence)."""
        return self._db.notice

    @property
    def precision(self):
        """Bits per coordinate of the database's units."""
        return self._db.precision

    @property
    def index_origin(self):
        """Where lookups find their index: "file" (PATH.idx, mapped),
        "memory" (built at open) or "none" (lookups scan)."""
        return self._db.index_origin

    @property
    def closed(self):
        return self._db.closed

    def close(self):
        self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<zelkzone.Database {self._path!r} {state}>"

    def __reduce__(self):
        # Sent to another process (a Dask worker), a database is opened there
        # once per process, from the same path.
        return (_open_shared_with, (self._path,) + self._flags)

    def lookup(self, latitude, longitude):
        """The ids of the zones holding the point (degrees), in the library's
        order; at sea, a list of one: the band's id ("Etc/GMT+2").

        Raises CoordinateError (a ValueError) for a coordinate out of range
        or NaN, DatabaseError for a zone whose record cannot be read (a
        damaged database)."""
        return self._db.lookup(float(latitude), float(longitude))

    def lookup_many(self, latitudes, longitudes, threads=None, errors="raise", kinds=False):
        """Looks up many points at once, without the GIL, on several threads.

        latitudes, longitudes: numpy arrays (any shape, the same for both) or
        anything numpy takes as an array of numbers (a buffer of doubles, a
        list, a pandas Series); other number types are converted to float64.

        Returns (codes, names): names, a list of the distinct answers in the
        order of their first point, each as ``zdtool lookup`` writes it (the
        zone ids comma-separated, or the band's id at sea); codes, an int32
        numpy array of the inputs' shape, the index of each point's answer in
        names. With kinds=True, also an int32 array of how each point lies:
        IN_ZONE, ON_BORDER_VERTEX, ON_BORDER_SEGMENT, NOT_IN_ZONE (at sea), or
        minus the library's error code for a point without an answer.

        threads: None (or 0) for one per processor this process may use, 1
        for the calling thread alone, or a number; a few thousand points or
        fewer run on the calling thread.

        errors: "raise" raises the error of the first point without an
        answer (a coordinate out of range or NaN: CoordinateError, with the
        point's index); "coerce" gives such points the code -1, as pandas
        gives a missing value, and raises nothing."""
        if errors not in ("raise", "coerce"):
            raise ValueError(f"errors must be 'raise' or 'coerce', not {errors!r}")
        if threads is None:
            threads = 0
        threads = _threads(threads)
        codes, names, point_kinds = self._db.lookup_many(latitudes, longitudes, threads)
        if errors == "raise":
            missing = _np.flatnonzero(codes.reshape(-1) < 0)
            if missing.size:
                first = int(missing[0])
                lats = _np.asarray(latitudes, dtype=_np.float64).reshape(-1)
                lons = _np.asarray(longitudes, dtype=_np.float64).reshape(-1)
                code = -int(point_kinds.reshape(-1)[first])
                raise _error(code, _zelkzone.error_text(code), latitude=float(lats[first]),
                             longitude=float(lons[first]), index=first)
        return (codes, names, point_kinds) if kinds else (codes, names)


def _threads(threads):
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be None or an int, not {type(threads).__name__}")
    if threads < 0:
        raise ValueError(f"threads must be 0 or more, not {threads}")
    return min(threads, 2**32 - 1)


def open(path, *, verify_digest=False, use_index_file=True):  # noqa: A001 (zelkzone.open)
    """Opens the zone database at path (a str or os.PathLike).

    verify_digest: prove the file whole by its SHA-1 digest first (reads all
    of it). use_index_file: map PATH.idx when it is this database's index
    (else the index is built in memory; the answers are the same).

    Raises DatabaseNotFoundError (a FileNotFoundError) when nothing is at the
    path, DatabaseError (an OSError) when the file cannot be used, each with
    the library's code and reason."""
    return Database(path, verify_digest=verify_digest, use_index_file=use_index_file)


_shared = {}
_shared_lock = _threading.Lock()
_shared_opens = 0  # how many databases open_shared has opened in this process


def _open_shared_with(path, verify_digest, use_index_file):
    global _shared_opens
    key = (_os.path.realpath(_os.fspath(path)), bool(verify_digest), bool(use_index_file),
           _os.getpid())
    with _shared_lock:
        db = _shared.get(key)
        if db is None or db.closed:
            db = Database(path, verify_digest=verify_digest, use_index_file=use_index_file)
            _shared[key] = db
            _shared_opens += 1
        return db


def open_shared(path, *, verify_digest=False, use_index_file=True):
    """The database at path, opened once per process and kept open: every
    call with the same file gets the same Database. Meant for workers (Dask,
    multiprocessing) that run many tasks: each process maps the file once,
    and all of them share its pages through the page cache."""
    return _open_shared_with(path, verify_digest, use_index_file)


def add_zone_column(df, db, lat="lat", lon="lon", column="zone", threads=None, errors="raise"):
    """Adds to the pandas DataFrame df a categorical column (default "zone")
    holding each row's answer, from its latitude and longitude columns, and
    returns df. db is a Database or the path of one (opened with
    open_shared). The categories are the distinct answers, as
    Database.lookup_many names them; with errors="coerce" a row without an
    answer (a NaN coordinate) gets a missing value."""
    import pandas as pd

    if not isinstance(db, Database):
        db = open_shared(db)
    codes, names = db.lookup_many(df[lat].to_numpy(dtype=_np.float64),
                                  df[lon].to_numpy(dtype=_np.float64), threads=threads,
                                  errors=errors)
    df[column] = pd.Categorical.from_codes(codes, categories=names)
    return df
