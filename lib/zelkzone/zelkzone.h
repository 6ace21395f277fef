/*
 * zelkzone: the offline time-zone lookup of libzelk_servers as a library.
 *
 * Opens a zone database file (memory-mapped, read-only) and answers which
 * zones hold a point, or the fixed-offset Etc/GMT zone of the point's
 * longitude band when none does. Plain C types and C linkage, for C, C++ and
 * the foreign-function interfaces of other languages.
 *
 * Ownership. Every object returned is released by its own release function:
 * a database by zelkzone_close, an answer by zelkzone_answer_free, a table
 * of answers by zelkzone_answer_table_free. The texts of zelkzone_version,
 * zelkzone_code_name, zelkzone_error_text and zelkzone_fallback_zone are
 * static: never released, valid for the life of the process. A database's
 * notice, an answer's zone ids and a table's texts belong to their
 * database, answer or table and live as long as it does.
 *
 * NULL. Every function accepts NULL for each pointer argument and gives the
 * result its comment names; none of them crashes on it.
 *
 * Errors. A function that can fail returns NULL (or an error code) and sets
 * the calling thread's last error, read with zelkzone_last_error; it is a
 * per-thread value, so threads never see one another's errors. The codes are
 * ZELKZONE_ERROR_* below; zelkzone_error_text names them.
 *
 * Threads. One open database may be looked up from any number of threads at
 * once (zelkzone_lookup, zelkzone_fallback_zone and the getters only read
 * it). zelkzone_close must not overlap any other call on the same database,
 * and every answer made from a database must be released before it is
 * closed. An answer may be read from any thread but released once. Opens of
 * the same or of different files may run at the same time.
 *
 * Output. The library prints nothing unless the caller sets a diagnostic
 * stream (zelkzone_set_diagnostic_stream); then each open writes one note
 * line there.
 *
 * Borders: the west shift. As the device's lookup does, the polygon test
 * runs on the point 3 longitude units of the database west of the point
 * given (at precision 21 a unit is 180 / 2^20 degrees, so 3 units are about
 * 0.0005 degrees, some 57 metres at the equator), and counts a polygon edge
 * at the test point's own latitude as lying north of it. So a point on a
 * zone's west edge, or less than 3 units east of it, belongs to the
 * neighbour west of that edge, and a point on a zone's south edge to the
 * neighbour south of it (or to no zone, and so to its longitude band, where
 * there is none); a point on a north or east edge, or less than 3 units past
 * an east edge, belongs to the zone. A border between two zones thus gives
 * one of them, not both. Two places move the test point otherwise, where
 * the rule would put a point outside every ring: a point on -180 or within
 * 3 units east of it is tested on the +180 side (so -180 answers as +180),
 * and the south pole 1 unit north of it. The safezone is measured from the
 * test point.
 *
 * Mapped files. An open database maps its file, and its index file when it
 * uses one (PATH.idx, or the file zelkzone_open_index names), for as long
 * as it is open. Cutting such a file short in
 * place (truncating it, or rewriting it shorter) makes the next lookup that
 * reads a page past the new end raise SIGBUS, which ends the process: the
 * library installs no handler. Rewriting it in place at the same length
 * changes the answers under the caller; a rewritten index file still never
 * makes a lookup read outside it, test more polygons than the database has
 * entries or walk more vertices than its polygon data holds (past either
 * bound the lookup answers by the plain scan of the database, whatever the
 * index file says). Replace a database or index file by
 * writing the new one beside it and renaming it over the old (as
 * zelkzone_write_index and the zdtool commands do): an open database keeps
 * reading the file it opened until it is closed, and later opens get the
 * new one.
 *
 * Unloading. The shared library may be unloaded (dlclose) once every
 * database is closed, every answer released and the diagnostic stream taken
 * back: it leaves no stream, memory or thread destructor behind. A thread
 * that has looked a point up keeps the library mapped until the thread ends
 * (the main thread: until the process exits), so that what the library
 * keeps for the thread is released by the library's own code.
 */
#ifndef ZELKZONE_H
#define ZELKZONE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The version this header declares. MAJOR moves when a function is removed
 * or changes (the library's soname is libzelkzone.so.MAJOR); MINOR when
 * functions are added; PATCH for fixes that change no declaration. Every
 * function carries the symbol version of the release that added it
 * (ZELKZONE_1.0, ZELKZONE_1.1, ...), so a program that calls a function of
 * 1.1 is refused at load, by that version's name, by a 1.0 library.
 * ZELKZONE_VERSION_NUMBER is MAJOR * 10000 + MINOR * 100 + PATCH (10100 for
 * 1.1.0), for #if; zelkzone_version_number() is the loaded library's. */
#define ZELKZONE_VERSION_MAJOR 1
#define ZELKZONE_VERSION_MINOR 1
#define ZELKZONE_VERSION_PATCH 0
#define ZELKZONE_VERSION_NUMBER \
  (ZELKZONE_VERSION_MAJOR * 10000 + ZELKZONE_VERSION_MINOR * 100 + ZELKZONE_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* An open database. */
typedef struct zelkzone_db zelkzone_db;
/* The zones found for one point. */
typedef struct zelkzone_answer zelkzone_answer;

/* How a zone holds the point. Code 2 ("In excluded zone": the point lies in
 * a hole of the zone) exists in the database's terms but is never returned:
 * a zone whose hole holds the point gives no record at all, so an answer
 * holds only the three codes below. */
enum {
  ZELKZONE_IN_ZONE = 1,
  ZELKZONE_IN_EXCLUDED_ZONE = 2, /* never returned, see above */
  ZELKZONE_ON_BORDER_VERTEX = 3,
  ZELKZONE_ON_BORDER_SEGMENT = 4
};

/* Error codes (zelkzone_last_error, zelkzone_open_with, zelkzone_write_index). */
enum {
  ZELKZONE_OK = 0,
  /* A NULL path or database, or an unknown open flag. */
  ZELKZONE_ERROR_INVALID_ARGUMENT = 1,
  /* A latitude outside -90..90, a longitude outside -180..180, or NaN. */
  ZELKZONE_ERROR_OUT_OF_RANGE = 2,
  /* Nothing at the path (or a path component is not a directory). */
  ZELKZONE_ERROR_NOT_FOUND = 3,
  /* The file exists but cannot be opened, read or mapped (no permission,
   * an I/O error): errno as the system left it tells more. */
  ZELKZONE_ERROR_CANNOT_OPEN = 4,
  /* A directory, device, FIFO or socket: only a regular file is read. */
  ZELKZONE_ERROR_NOT_REGULAR_FILE = 5,
  /* The file does not begin with the database format's magic bytes ("PLB");
   * an empty file too. */
  ZELKZONE_ERROR_NOT_ZONE_DATABASE = 6,
  /* Damaged, each code naming the check that failed: */
  ZELKZONE_ERROR_TRUNCATED = 7,        /* shorter than its fixed header and digest */
  ZELKZONE_ERROR_BAD_PRECISION = 8,    /* precision byte outside 1..31 */
  ZELKZONE_ERROR_BAD_NOTICE = 9,       /* the notice string cannot be read */
  ZELKZONE_ERROR_BAD_REGION_SIZE = 10, /* a region size cannot be read */
  ZELKZONE_ERROR_BAD_LENGTH = 11,      /* header and regions do not add up to
                                          the file's size less its digest */
  ZELKZONE_ERROR_DIGEST_MISMATCH = 12, /* the trailing SHA-1 digest is not
                                          that of the bytes before it */
  ZELKZONE_ERROR_DAMAGED = 13,         /* another structure check failed */
  ZELKZONE_ERROR_NO_MEMORY = 14,
  /* zelkzone_write_index: the index file could not be written (errno tells
   * more), the path or its lock file's path exists and is not a regular
   * file, or another process held the lock file for 10 s (errno
   * EWOULDBLOCK). */
  ZELKZONE_ERROR_WRITE_FAILED = 15,
  /* zelkzone_write_index: this database suits no index (its lookups scan). */
  ZELKZONE_ERROR_NOT_INDEXABLE = 16,
  /* zelkzone_lookup: a zone holding the point has a record whose id cannot
   * be read (the database's zone records are damaged; the open does not
   * read them, zdtool verify does). The lookup then returns NULL. */
  ZELKZONE_ERROR_DAMAGED_RECORD = 17
};

/* The library's version, "MAJOR.MINOR.PATCH". Static text. */
const char* zelkzone_version(void);
/* The loaded library's version as ZELKZONE_VERSION_NUMBER counts it: a
 * program built with this header may compare the two (any 1.x library of at
 * least the header's MINOR has every function the header declares). Since
 * 1.1. */
int zelkzone_version_number(void);

/* The error code of the last call on this thread that sets one: each call
 * of zelkzone_open, zelkzone_open_with, zelkzone_open_index, zelkzone_lookup,
 * zelkzone_fallback_zone, zelkzone_write_index, zelkzone_lookup_many and
 * zelkzone_lookup_many_safezones sets it, to ZELKZONE_OK when it succeeds.
 * Per thread: no other thread's call changes it. */
int zelkzone_last_error(void);
/* The text of an error code ("not found", ...); "unknown error" for other
 * values. Static text. */
const char* zelkzone_error_text(int error);

/* Open flags for zelkzone_open_with and zelkzone_open_index. */
enum {
  /* Before the database is used, prove it whole: the SHA-1 digest of every
   * byte before its last 20 must equal those 20 bytes
   * (ZELKZONE_ERROR_DIGEST_MISMATCH otherwise). This reads the whole file
   * once. The index is then proven against it too (see "Which index files
   * are trusted" below). */
  ZELKZONE_OPEN_VERIFY_DIGEST = 1u,
  /* Do not look for PATH.idx (nor for the file zelkzone_open_index names):
   * build the index in memory (or share the one that another open of the
   * same file in this process has). */
  ZELKZONE_OPEN_NO_INDEX_FILE = 2u
};

/* Opens the database file at path, maps it read-only and checks its
 * structure; NULL when it cannot be used, with the reason in *error (when
 * error is not NULL) and in zelkzone_last_error. *error is ZELKZONE_OK on
 * success.
 *
 * What the open checks: the path names a regular file; the file begins with
 * the magic bytes and is long enough for the fixed header and the 20-byte
 * digest; the precision byte is 1..31; the notice and the three region sizes
 * can be read; header and regions add up exactly to the file's size less its
 * digest. What it does not check without ZELKZONE_OPEN_VERIFY_DIGEST: the
 * digest, nor the contents of the regions (bounding boxes, zone records,
 * polygons). Lookups never read outside the file. Damaged bounding boxes or
 * polygons give shorter or empty answers rather than an error; a damaged
 * zone record of a zone that holds the point makes the lookup fail
 * (ZELKZONE_ERROR_DAMAGED_RECORD).
 *
 * The index. Lookups go through an index of the database's bounding boxes.
 * The open maps the index file PATH.idx (PATH with ".idx" appended, or the
 * file zelkzone_open_index names) when it is there and is this database's:
 * its header binds it to the database's digest, length and precision.
 * That costs a read of its header and builds nothing; what the file says
 * of the database is checked where lookups first rely on it, a row of the
 * index's cells at a time (for the world database some 3 milliseconds in a
 * process's first lookup, tens to hundreds of microseconds in the first of
 * each further row), and a row that fails is answered by the plain scan of
 * the database's bounding boxes. Otherwise (no such file,
 * another database's, damaged, not trusted, or ZELKZONE_OPEN_NO_INDEX_FILE)
 * the open builds the index in memory, which costs time and memory in
 * proportion to the database: for the world database, of the order of a
 * tenth of a second and tens of megabytes. Either way the answers are the
 * same. A process holds one index per database file: an open of a file
 * that is open already shares its index and builds nothing (but see
 * ZELKZONE_OPEN_VERIFY_DIGEST). zelkzone_write_index writes the file (as
 * zdtool index does) once, where opens should be fast;
 * zelkzone_index_origin tells which index an open database uses, and the
 * note line (zelkzone_set_diagnostic_stream) why an index file was not
 * used.
 *
 * Which index files are trusted. A file made to lie, its CRC made anew, is
 * found out where a lookup first meets the lie. Beside that an index file
 * is used only when it is a regular file owned by the calling
 * process's user or by root that neither its group nor others may write
 * (the rule the device's time-zone service keeps for its own index files,
 * which trusts its own user's alone); any other is passed over and the
 * index built in memory. An index file shared by the users of a database
 * is so one that root wrote. With ZELKZONE_OPEN_VERIFY_DIGEST, where the
 * caller proves the database, the index is proven at the open too: a file
 * (trusted as above) is used only once its CRC-32C and every claim it makes
 * hold for the database (its entries are the database's, each cell lists
 * exactly the entries over it, as the index's builder writes them, and its
 * rectangles and zones are the database's; a polygon's chain records are
 * checked on its first lookup, and not used if they are not its own),
 * which adds some 30 milliseconds for the world database where a build
 * would cost a tenth of a second; and the index another open of the file holds is shared only
 * when it was built in this process or checked so, else this open gets one
 * of its own.
 *
 * flags: 0 or ZELKZONE_OPEN_* values or'ed together; others give
 * ZELKZONE_ERROR_INVALID_ARGUMENT. */
zelkzone_db* zelkzone_open_with(const char* path, unsigned flags, int* error);
/* zelkzone_open_with with the index file looked for at index_path instead
 * of PATH.idx, for a database whose own directory is not the place for its
 * index (read-only, or shared): index_path names the index file itself,
 * or a directory (one that exists, or any path ending in '/'), which means
 * the file DIR/NAME.idx, NAME being the database's file name (the last
 * component of path). That file is used under exactly the checks that
 * PATH.idx is; NULL is PATH.idx (zelkzone_open_with itself); "" is
 * ZELKZONE_ERROR_INVALID_ARGUMENT. zelkzone_write_index(db, NULL) writes
 * the index where the open looked for it. Since 1.1. */
zelkzone_db* zelkzone_open_index(const char* path, const char* index_path, unsigned flags,
                                 int* error);
/* zelkzone_open_with(path, 0, NULL). */
zelkzone_db* zelkzone_open(const char* path);
/* Releases the database; NULL is ignored. */
void zelkzone_close(zelkzone_db* db);

/* Where the note line of each open goes: one line naming the path and
 * whether the open succeeded (and which index it uses) or why it failed.
 * NULL, the default, prints nothing. The library never writes to standard
 * output or standard error on its own.
 *
 * Thread safety: may be called from any thread at any time; an open running
 * at the same time writes to either the old or the new stream. The caller
 * keeps the stream open while it is set and until every open that may have
 * seen it has returned; lines of concurrent opens do not interleave within
 * a line (the stream's own lock). */
void zelkzone_set_diagnostic_stream(FILE* stream);

/* Index origins (zelkzone_index_origin). */
enum { ZELKZONE_INDEX_NONE = 0, ZELKZONE_INDEX_FILE = 1, ZELKZONE_INDEX_MEMORY = 2 };
/* Where the database's lookups find their index: ZELKZONE_INDEX_FILE (the
 * mapped PATH.idx, trusted, its claims checked where lookups first rely
 * on them or, with ZELKZONE_OPEN_VERIFY_DIGEST, at the open),
 * ZELKZONE_INDEX_MEMORY (built at open) or
 * ZELKZONE_INDEX_NONE (the database suits no index, or memory ran out:
 * lookups scan, with the same answers). ZELKZONE_INDEX_NONE for NULL. */
int zelkzone_index_origin(const zelkzone_db* db);
/* Writes the database's index file to path, or, when path is NULL, where
 * the open looked for it (PATH.idx, or the file zelkzone_open_index's
 * index_path named), so that later opens map it. Readers see the old file
 * or the whole new one (written beside it, then renamed over it); a path
 * that exists and is not a regular file is left alone. The write holds the
 * lock file path.lock (made beside the index and left there), which every
 * writer of the index holds, zdtool index and the device's time-zone
 * service too; it waits up to 10 s for another holder. The file and its
 * lock file are created as any new file of the process is (0666 less the
 * umask), so that other users of a shared database may read them (and map
 * them when root wrote them: see "Which index files are trusted"). The open
 * database keeps the index it has. Returns ZELKZONE_OK or an error code
 * (ZELKZONE_ERROR_INVALID_ARGUMENT for a NULL db). */
int zelkzone_write_index(const zelkzone_db* db, const char* path);

/* Header values of an open database; 0 (NULL for the notice) when db is
 * NULL. */
uint8_t zelkzone_db_version(const zelkzone_db* db);
uint8_t zelkzone_db_precision(const zelkzone_db* db);
const char* zelkzone_db_notice(const zelkzone_db* db); /* owned by db */

/* The zones holding (latitude, longitude), in degrees, in the order the
 * lookup met them; an answer with count 0 when no zone holds the point.
 *
 * Precision: the lookup works in single precision, as the database's
 * reader does on the device. Both coordinates are narrowed to float, then
 * turned into the database's units (at precision 21 about 0.000086 degrees
 * of latitude and 0.00017 of longitude, some 10 to 20 metres). Narrowing
 * moves a coordinate by at most half a float step (under 0.0000077 degrees),
 * so a point closer than that to a unit boundary may be answered as its
 * neighbouring unit: it matters only for points within a unit of a border.
 *
 * safezone, when not NULL, receives the distance in degrees from the point
 * to the nearest edge of the polygons whose bounding boxes held it, 0 when
 * the point lies on a border, and -1 (ZELKZONE_SAFEZONE_NONE) when no
 * polygon's box held it, so that no edge was measured: at sea, far from
 * every zone. It is left alone when the lookup fails.
 *
 * NULL, with the reason in zelkzone_last_error, when db is NULL
 * (ZELKZONE_ERROR_INVALID_ARGUMENT), a coordinate is NaN or out of range
 * (ZELKZONE_ERROR_OUT_OF_RANGE: latitude outside -90..90, longitude outside
 * -180..180), a zone holding the point has a zone record that cannot be
 * read (ZELKZONE_ERROR_DAMAGED_RECORD: a damaged database; no partial answer
 * is given, and the point has no answer from this database) or memory runs
 * out (ZELKZONE_ERROR_NO_MEMORY). An answer that is returned names every
 * zone it holds. */
zelkzone_answer* zelkzone_lookup(const zelkzone_db* db, double latitude, double longitude,
                                 float* safezone);
#define ZELKZONE_SAFEZONE_NONE (-1.0f)
/* Releases an answer; NULL is ignored. */
void zelkzone_answer_free(zelkzone_answer* answer);
/* The number of zones in the answer; 0 when no zone holds the point or
 * answer is NULL. */
size_t zelkzone_answer_count(const zelkzone_answer* answer);
/* Zone i's id (its record's first value; owned by the answer; never NULL
 * for i below the count; NULL when i is out of range or answer is NULL) and
 * code
 * (ZELKZONE_IN_ZONE, ZELKZONE_ON_BORDER_VERTEX or ZELKZONE_ON_BORDER_SEGMENT;
 * 0 when i is out of range or answer is NULL). */
const char* zelkzone_answer_zone(const zelkzone_answer* answer, size_t i);
int32_t zelkzone_answer_code(const zelkzone_answer* answer, size_t i);

/* The Etc/GMT zone of the longitude's 15-degree band, without quote
 * characters ("Etc/GMT+2"): the answer to give when no zone holds a point.
 * Band n holds the longitudes from 15n - 7.5 to 15n + 7.5 degrees east
 * (Etc/GMT-n) or west (Etc/GMT+n); a longitude on the boundary of two bands
 * (an odd multiple of 7.5 degrees) falls in the band farther from Greenwich,
 * and 180 and -180 in Etc/GMT-12 and Etc/GMT+12. The band is chosen from the
 * double given, exactly, without narrowing: 7.4999999 is in Etc/GMT, 7.5 in
 * Etc/GMT-1. (The device's time-zone service works in the database's units
 * and puts the last unit before each boundary, some 0.00017 degrees, in the
 * farther band.)
 *
 * NULL, with the reason in zelkzone_last_error, when db is NULL or a
 * coordinate is NaN or out of range (as for zelkzone_lookup). A static
 * text. */
const char* zelkzone_fallback_zone(const zelkzone_db* db, double latitude, double longitude);

/* The text of a code ("In zone", ...); "Unknown" for other values. A static
 * text. */
const char* zelkzone_code_name(int32_t code);

/* Many points in one call.
 *
 * zelkzone_lookup_many answers an array of points, on several threads when
 * asked, and gives each point two numbers: the index of its answer in a
 * table of the distinct answers met, and a code. An answer is one text: the
 * ids of the zones holding the point, comma-separated, in the order
 * zelkzone_lookup gives them ("Europe/Paris" or "Asia/Shanghai,Asia/Urumqi"),
 * or, when no zone holds it, its band zone as zelkzone_fallback_zone names
 * it ("Etc/GMT+2"). These are the texts zdtool lookup writes. */

/* The distinct answers of one or more zelkzone_lookup_many calls, in the
 * order of the first point that gave each. A table only grows: an answer
 * keeps its index for the table's life, so calls over the parts of one long
 * input can share a table and their indexes. It holds copies of the texts
 * and does not depend on any database. */
typedef struct zelkzone_answer_table zelkzone_answer_table;

/* A new, empty table; NULL when memory runs out. */
zelkzone_answer_table* zelkzone_answer_table_new(void);
/* Releases the table and its texts; NULL is ignored. */
void zelkzone_answer_table_free(zelkzone_answer_table* table);
/* The number of answers in the table; 0 for NULL. */
size_t zelkzone_answer_table_count(const zelkzone_answer_table* table);
/* Answer i's text (owned by the table, valid while it lives); NULL when i
 * is out of range or table is NULL. */
const char* zelkzone_answer_table_text(const zelkzone_answer_table* table, size_t i);

/* The code of a point that no zone holds: its answer is its band zone
 * (zelkzone_code_name gives "Not in zone"). */
#define ZELKZONE_NOT_IN_ZONE 0
/* The answer index of a point that has no answer. */
#define ZELKZONE_NO_ANSWER (-1)

/* Looks up the count points (latitudes[i], longitudes[i]), in degrees, as
 * zelkzone_lookup and zelkzone_fallback_zone would one by one, and adds the
 * answers new to table to its end. For each point i:
 *
 *   answers[i]  the index of its answer in table, or ZELKZONE_NO_ANSWER;
 *   codes[i]    (when codes is not NULL) how the point lies:
 *                 ZELKZONE_IN_ZONE            inside each zone of its answer;
 *                 ZELKZONE_ON_BORDER_VERTEX,
 *                 ZELKZONE_ON_BORDER_SEGMENT  on a border: the code of the
 *                                             first of its zones that has a
 *                                             border code;
 *                 ZELKZONE_NOT_IN_ZONE        in no zone: the answer is the
 *                                             band;
 *                 minus an error code         no answer (answers[i] is
 *                                             ZELKZONE_NO_ANSWER):
 *                   -ZELKZONE_ERROR_OUT_OF_RANGE    a coordinate out of
 *                                                   range or NaN;
 *                   -ZELKZONE_ERROR_DAMAGED_RECORD  a zone holds the point
 *                                                   and its zone record
 *                                                   cannot be read;
 *                   -ZELKZONE_ERROR_NO_MEMORY       the lookup ran out of
 *                                                   memory.
 * A point without an answer changes nothing for the others.
 *
 * threads: 1 looks up on the calling thread alone; n > 1 on up to n threads
 * (the calling thread one of them), each a contiguous share of the points;
 * 0 one thread per processor this process may run on. At most 64 threads,
 * and none for fewer than 4096 points: a small call runs on the calling
 * thread. When fewer threads can be started than wanted, those that could
 * share the points. The answers, their indexes and the table's order do not
 * depend on the number of threads.
 *
 * Returns ZELKZONE_OK when every point got its answer index and code (a
 * point's own error is in its code), else the error that kept the call from
 * running, with table as it was before the call and answers and codes
 * unspecified:
 *   ZELKZONE_ERROR_INVALID_ARGUMENT  db, table or answers NULL, or latitudes
 *                                    or longitudes NULL while count is not 0;
 *   ZELKZONE_ERROR_NO_MEMORY         the table could not grow, or would
 *                                    pass INT32_MAX answers.
 * Sets zelkzone_last_error to the value returned.
 *
 * Threads: calls on one database may run at once from different threads,
 * each with its own table; one table must not be used by two calls at
 * once, nor read while a call adds to it. */
int zelkzone_lookup_many(const zelkzone_db* db, const double* latitudes, const double* longitudes,
                         size_t count, unsigned threads, zelkzone_answer_table* table,
                         int32_t* answers, int32_t* codes);
/* zelkzone_lookup_many that also gives each point's safezone: safezones[i]
 * (when safezones is not NULL) receives what zelkzone_lookup stores in
 * *safezone for the point (the distance in degrees to the nearest polygon
 * edge measured, 0 on a border, ZELKZONE_SAFEZONE_NONE where no polygon's
 * box held it), and NaN for a point without an answer. The answers, codes
 * and table are those of zelkzone_lookup_many, which this is when safezones
 * is NULL. Measuring the distances makes each lookup slower. Since 1.1. */
int zelkzone_lookup_many_safezones(const zelkzone_db* db, const double* latitudes,
                                   const double* longitudes, size_t count, unsigned threads,
                                   zelkzone_answer_table* table, int32_t* answers, int32_t* codes,
                                   float* safezones);

#ifdef __cplusplus
}
#endif

#endif /* ZELKZONE_H */
