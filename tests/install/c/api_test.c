/* The installed zelkzone library's promises, checked from C: its version,
 * silence by default, NULL arguments, the cause of a failed open, the index
 * file, coordinates and bands, the digest option, damaged zone records,
 * per-thread errors.
 *
 *   api_test TINY_DB WORK_DIR
 *
 * TINY_DB is the database of tests/zonedb/fixtures/tiny_zones.geojson;
 * WORK_DIR an empty directory for the fixtures this program writes. Prints
 * each failed check on standard error and a count on standard output. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zelkzone.h>

/* Reads one valid database, writes damaged or renamed copies of it into the work directory, drives
   the public calls on them and compares each result with the expected one. main stores the two
   paths, then runs the tests one after another; a failed check is counted and printed, and the run
   goes on. Tests build file names with at(), make fixtures with read_file and write_file, and turn
   lookups into text with answers() so that two opens can be compared as strings. The counters have
   no lock, so threads started by a test report through variables of their own and the main thread
   does the checking. */
static int passed, failed;

/* The do/while (0) makes the macro one statement, so it can stand unbraced after an if, as several
   callers use it. The condition is evaluated once; the message arguments are evaluated only when
   it fails, so they must have no effect a test relies on. CHECK(0, ...) records a setup step that
   went wrong. */
#define CHECK(condition, ...)                                 \
  do {                                                        \
    if (condition) {                                          \
      ++passed;                                               \
    } else {                                                  \
      ++failed;                                               \
      fprintf(stderr, "%s:%d: failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                           \
      fputc('\n', stderr);                                    \
    }                                                         \
  } while (0)

static const char* tiny;
/* Set once in main before the first test. It is also opened as it stands, as the example of a
   directory given in place of a database. */
static char work[4096];

/* Results come from a ring of eight static buffers: up to eight stay valid together, and the ninth
   call overwrites the first. Copy a name that must last longer, as test_index_in_a_cache_directory
   does. The ring has no lock; open_missing may call it from its thread because the main thread is
   then waiting at the barrier. */
static const char* at(const char* name) {
  static char paths[8][4200];
  static int next;
  char* path = paths[next++ % 8];
  snprintf(path, sizeof paths[0], "%s/%s", work, name);
  return path;
}

/* Returns a buffer the caller frees, holding at most the first 1 MiB (1048576 bytes) of the file;
   a longer file is cut there without notice. NULL means the open or the allocation failed, and
   after a failed open *size keeps its old value. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  unsigned char* bytes = malloc(1 << 20);
  *size = bytes != NULL ? fread(bytes, 1, 1 << 20, file) : 0;
  fclose(file);
  return bytes;
}

/* A fixture that cannot be written ends the whole program with status 1, since the checks built on
   it would mean nothing. The fclose result counts too, because buffered bytes may only reach the
   disk there. Size 0 is allowed and leaves an empty file. */
static void write_file(const char* path, const unsigned char* bytes, size_t size) {
  FILE* file = fopen(path, "wb");
  if (file == NULL || fwrite(bytes, 1, size, file) != size || fclose(file) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
}

/* True for a directory or other kind of file as well, and false for any failure of stat, not just
   a missing name. */
static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

/* Everything the library writes on standard output and standard error while
 * fn runs is caught in a file; returns its size. */
static long caught_output(void (*fn)(void)) {
  /* Text already buffered must go to the real streams first; otherwise it would be flushed into
     the sink later and be counted as the library's. */
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int sink = open(at("caught"), O_RDWR | O_CREAT | O_TRUNC, 0600);
  dup2(sink, 1);
  dup2(sink, 2);
  fn();
  /* Flushed again while descriptors 1 and 2 still point at the sink. Text that fn left in the
     stdio buffers would otherwise come out after the restore and be missing from the size. */
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  const long size = (long)lseek(sink, 0, SEEK_END);
  close(sink);
  return size;
}

/* Four opens: one good, one of a missing file, one of a directory, one good again. The failed ones
   hand NULL to zelkzone_close. The two lookups, one of them out of range because of the NaN, must
   add no note line, since the caller expects exactly four. */
static void open_some(void) {
  zelkzone_close(zelkzone_open(tiny));
  zelkzone_close(zelkzone_open(at("missing.bin")));
  zelkzone_close(zelkzone_open(work));
  zelkzone_db* db = zelkzone_open(tiny);
  zelkzone_answer_free(zelkzone_lookup(db, 2, 5, NULL));
  zelkzone_answer_free(zelkzone_lookup(db, NAN, 5, NULL));
  zelkzone_close(db);
}

static void test_silent_by_default(void) {
  CHECK(caught_output(open_some) == 0, "the library printed without a stream set");

  FILE* notes = tmpfile();
  zelkzone_set_diagnostic_stream(notes);
  open_some();
  zelkzone_set_diagnostic_stream(NULL);
  open_some(); /* nothing more once the stream is taken back */
  rewind(notes);
  /* Room for eight lines although four are expected: if the run after the stream is taken back
     also wrote its four, the count would come out as 8 and fail the check. */
  char line[8][512];
  int lines = 0;
  while (lines < 8 && fgets(line[lines], sizeof line[0], notes) != NULL) ++lines;
  fclose(notes);
  CHECK(lines == 4, "%d note lines for four opens, one set stream", lines);
  char expect[4200];
  snprintf(expect, sizeof expect, "zelkzone: open %s: index built in memory\n", tiny);
  CHECK(lines > 0 && strcmp(line[0], expect) == 0, "note of a good open: %s", line[0]);
  snprintf(expect, sizeof expect, "zelkzone: open %s: failed: not found\n", at("missing.bin"));
  CHECK(lines > 1 && strcmp(line[1], expect) == 0, "note of a missing file: %s", line[1]);
  snprintf(expect, sizeof expect, "zelkzone: open %s: failed: not a regular file\n", work);
  CHECK(lines > 2 && strcmp(line[2], expect) == 0, "note of a directory: %s", line[2]);
}

static void test_null_arguments(void) {
  /* Starts at -1, which is no error code, so a call that leaves the out-parameter unwritten is
     noticed. */
  int error = -1;
  CHECK(zelkzone_open(NULL) == NULL, "open(NULL)");
  CHECK(zelkzone_last_error() == ZELKZONE_ERROR_INVALID_ARGUMENT, "open(NULL) error %d",
        zelkzone_last_error());
  CHECK(zelkzone_open_with(NULL, 0, &error) == NULL && error == ZELKZONE_ERROR_INVALID_ARGUMENT,
        "open_with(NULL) error %d", error);
  /* The path is a good one, so the flag alone can cause this failure. */
  CHECK(zelkzone_open_with(tiny, 0x80u, &error) == NULL && error == ZELKZONE_ERROR_INVALID_ARGUMENT,
        "an unknown flag: error %d", error);
  zelkzone_close(NULL);
  zelkzone_answer_free(NULL);
  CHECK(zelkzone_db_version(NULL) == 0, "version of NULL");
  CHECK(zelkzone_db_precision(NULL) == 0, "precision of NULL");
  CHECK(zelkzone_db_notice(NULL) == NULL, "notice of NULL");
  CHECK(zelkzone_index_origin(NULL) == ZELKZONE_INDEX_NONE, "index origin of NULL");
  CHECK(zelkzone_write_index(NULL, at("x.idx")) == ZELKZONE_ERROR_INVALID_ARGUMENT,
        "write_index(NULL)");
  CHECK(!file_exists(at("x.idx")), "write_index(NULL) wrote a file");
  /* The 7 is a marker: a failed lookup must leave the caller's variable as it was. Other tests use
     the same marker. */
  float safezone = 7;
  CHECK(zelkzone_lookup(NULL, 2, 5, &safezone) == NULL && safezone == 7, "lookup(NULL)");
  CHECK(zelkzone_last_error() == ZELKZONE_ERROR_INVALID_ARGUMENT, "lookup(NULL) error %d",
        zelkzone_last_error());
  CHECK(zelkzone_fallback_zone(NULL, 0, 0) == NULL, "fallback_zone(NULL)");
  CHECK(zelkzone_answer_count(NULL) == 0, "count of NULL");
  CHECK(zelkzone_answer_zone(NULL, 0) == NULL, "zone of NULL");
  CHECK(zelkzone_answer_code(NULL, 0) == 0, "code of NULL");

  zelkzone_db* db = zelkzone_open(tiny);
  zelkzone_answer* answer = zelkzone_lookup(db, 2, 5, NULL);
  CHECK(zelkzone_answer_count(answer) == 1, "one zone at 2, 5");
  /* Index 1 is one past the end of an answer with a single zone; the accessors must give NULL and
     0 there instead of reading on. */
  CHECK(zelkzone_answer_zone(answer, 1) == NULL && zelkzone_answer_code(answer, 1) == 0,
        "zone 1 of a one-zone answer");
  zelkzone_answer_free(answer);
  zelkzone_close(db);
}

/* A database of a fixed header with field count 0, then `rest`, then a
 * 20-byte digest (zeros: the open does not read it). */
static void write_synthetic(const char* name, unsigned char precision, const unsigned char* rest,
                            size_t rest_size) {
  /* The initialiser zeroes the whole array, which supplies the digest. The 7 header bytes, rest
     and 20 digest bytes must fit in 256, so rest may be at most 229 bytes long. */
  unsigned char bytes[256] = {'P', 'L', 'B', 0, 1, 0, 0};
  bytes[5] = precision;
  /* Skipped for size 0, because the caller then passes NULL and memcpy may not be given a null
     pointer even for no bytes. */
  if (rest_size > 0) memcpy(bytes + 7, rest, rest_size);
  write_file(at(name), bytes, 7 + rest_size + 20);
}

static void test_failed_open_causes(void) {
  size_t size = 0;
  unsigned char* db = read_file(tiny, &size);
  /* The minimum size keeps the offsets below, such as size - 20 and the 26-byte prefix, inside the
     buffer. */
  if (db == NULL || size < 100) {
    CHECK(0, "cannot read %s", tiny);
    return;
  }
  /* longer.bin needs size + 1 bytes here, so the fixture database must stay below 65536 bytes. */
  unsigned char copy[1 << 16];
  memcpy(copy, db, size);
  copy[0] = 'Q';
  write_file(at("magic.bin"), copy, size);
  /* Starts again from the good bytes, so each file carries one fault and the error it gives has
     one possible cause. */
  memcpy(copy, db, size);
  copy[5] = 0;
  write_file(at("precision0.bin"), copy, size);
  copy[5] = 32;
  write_file(at("precision32.bin"), copy, size);
  /* One byte more between the regions and the digest. */
  memcpy(copy, db, size - 20);
  /* With a size of 1000, the data keeps bytes 0 to 979, the extra zero is byte 980 and the digest
     moves to 981 to 1000. The header still states the old region sizes, so the length no longer
     adds up. */
  copy[size - 20] = 0;
  memcpy(copy + size - 19, db + size - 20, 20);
  write_file(at("longer.bin"), copy, size + 1);
  write_file(at("shorter.bin"), db, size - 1);
  write_file(at("empty.bin"), db, 0);
  write_file(at("two.bin"), db, 2);
  /* One byte short of the smallest length, 7 header bytes plus 20 digest bytes, so it must be
     reported as truncated. nonotice.bin below has exactly those 27 bytes and must get past that
     check and fail on the notice. */
  write_file(at("header26.bin"), db, 26);
  /* The high bit of a byte says that the number goes on. With it set in all eight bytes, the
     notice length never ends. */
  const unsigned char endless_notice[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  write_synthetic("notice.bin", 21, endless_notice, sizeof endless_notice);
  write_synthetic("nonotice.bin", 21, NULL, 0); /* 27 bytes: the notice lies past the data */
  /* The leading 0 is an empty notice, so reading gets as far as the first region size, and that is
     the number that never ends. */
  const unsigned char endless_size[] = {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  write_synthetic("regionsize.bin", 21, endless_size, sizeof endless_size);
  /* An empty notice, then three region sizes of 1, but only two bytes of data. The exact array
     below has the third byte and must open, which shows that the missing byte is what makes this
     one fail. */
  const unsigned char too_few[] = {0x00, 0x01, 0x01, 0x01, 0xAA, 0xAA};
  write_synthetic("regions.bin", 21, too_few, sizeof too_few);
  const unsigned char exact[] = {0x00, 0x01, 0x01, 0x01, 0xAA, 0xAA, 0xAA};
  write_synthetic("minimal.bin", 21, exact, sizeof exact);
  /* A plain blocking open of a FIFO waits for a writer, and none ever comes here. The library must
     therefore recognise the file type without such an open, or the test would hang. mkfifo fails
     on an existing name, one reason the work directory must start empty. */
  if (mkfifo(at("fifo.bin"), 0600) != 0) CHECK(0, "mkfifo: %s", strerror(errno));
  free(db);

  /* Two rows are easy to misread. magic.bin/below treats a regular file as a directory, which the
     system reports differently from a missing name, yet the library must give the same cause for
     both. minimal.bin is the one row that must succeed, so a library that refused all files would
     not pass. */
  static const struct {
    const char* name; /* in the work directory; NULL: the path itself */
    const char* path;
    int error;
  } cases[] = {
      {"missing.bin", NULL, ZELKZONE_ERROR_NOT_FOUND},
      {"magic.bin/below", NULL, ZELKZONE_ERROR_NOT_FOUND},
      {NULL, "/dev/null", ZELKZONE_ERROR_NOT_REGULAR_FILE},
      {".", NULL, ZELKZONE_ERROR_NOT_REGULAR_FILE},
      {"fifo.bin", NULL, ZELKZONE_ERROR_NOT_REGULAR_FILE},
      {"empty.bin", NULL, ZELKZONE_ERROR_NOT_ZONE_DATABASE},
      {"two.bin", NULL, ZELKZONE_ERROR_NOT_ZONE_DATABASE},
      {"magic.bin", NULL, ZELKZONE_ERROR_NOT_ZONE_DATABASE},
      {"header26.bin", NULL, ZELKZONE_ERROR_TRUNCATED},
      {"precision0.bin", NULL, ZELKZONE_ERROR_BAD_PRECISION},
      {"precision32.bin", NULL, ZELKZONE_ERROR_BAD_PRECISION},
      {"notice.bin", NULL, ZELKZONE_ERROR_BAD_NOTICE},
      {"nonotice.bin", NULL, ZELKZONE_ERROR_BAD_NOTICE},
      {"regionsize.bin", NULL, ZELKZONE_ERROR_BAD_REGION_SIZE},
      {"regions.bin", NULL, ZELKZONE_ERROR_BAD_LENGTH},
      {"longer.bin", NULL, ZELKZONE_ERROR_BAD_LENGTH},
      {"shorter.bin", NULL, ZELKZONE_ERROR_BAD_LENGTH},
      {"minimal.bin", NULL, ZELKZONE_OK},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* path = cases[i].path != NULL ? cases[i].path : at(cases[i].name);
    int error = -1;
    zelkzone_db* opened = zelkzone_open_with(path, 0, &error);
    CHECK((opened != NULL) == (cases[i].error == ZELKZONE_OK), "%s: opened %d", path,
          opened != NULL);
    CHECK(error == cases[i].error, "%s: error %d (%s), expected %d (%s)", path, error,
          zelkzone_error_text(error), cases[i].error, zelkzone_error_text(cases[i].error));
    /* The same cause must be reported both ways, through the out-parameter and through the
       thread's last error. The comparison comes before the close, so no other database call lies
       between. */
    CHECK(zelkzone_last_error() == error, "%s: last error %d, out-parameter %d", path,
          zelkzone_last_error(), error);
    zelkzone_close(opened);
  }
  /* Each cause has a text of its own. */
  for (int a = ZELKZONE_OK; a <= ZELKZONE_ERROR_DAMAGED_RECORD; ++a) {
    /* The loops assume that the codes run without gaps from ZELKZONE_OK to
       ZELKZONE_ERROR_DAMAGED_RECORD. A code added after that one is not covered until both bounds
       are moved. */
    CHECK(strcmp(zelkzone_error_text(a), "unknown error") != 0, "code %d has no text", a);
    for (int b = a + 1; b <= ZELKZONE_ERROR_DAMAGED_RECORD; ++b) {
      CHECK(strcmp(zelkzone_error_text(a), zelkzone_error_text(b)) != 0,
            "codes %d and %d share a text", a, b);
    }
  }
  CHECK(strcmp(zelkzone_error_text(-1), "unknown error") == 0, "text of -1");
}

static void test_digest_option(void) {
  size_t size = 0;
  unsigned char* db = read_file(tiny, &size);
  if (db == NULL) return;
  /* Flips one bit in the last byte. Flipping it again after the write restores the digest, so that
     data.bin differs from the original in its data alone. */
  db[size - 1] ^= 1; /* the digest */
  write_file(at("digest.bin"), db, size);
  db[size - 1] ^= 1;
  /* The digest fills the last 20 bytes, so size - 21 is the last byte before it: with a size of
     1000, the digest is 980 to 999 and this is byte 979. */
  db[size - 21] ^= 1; /* the last byte of the polygons */
  write_file(at("data.bin"), db, size);
  free(db);

  static const struct {
    const char* name;
    int plain, verified;
  } cases[] = {
      {"digest.bin", ZELKZONE_OK, ZELKZONE_ERROR_DIGEST_MISMATCH},
      {"data.bin", ZELKZONE_OK, ZELKZONE_ERROR_DIGEST_MISMATCH},
      {NULL, ZELKZONE_OK, ZELKZONE_OK},
  };
  /* Each file is opened twice. Without the flag a wrong digest goes unnoticed and the open
     succeeds; with it the same file must be refused. The unchanged database must pass both ways,
     so the flag cannot simply refuse everything. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const char* path = cases[i].name != NULL ? at(cases[i].name) : tiny;
    int error = -1;
    zelkzone_db* opened = zelkzone_open_with(path, 0, &error);
    CHECK(error == cases[i].plain && (opened != NULL) == (error == ZELKZONE_OK),
          "%s: plain open error %d", path, error);
    zelkzone_close(opened);
    opened = zelkzone_open_with(path, ZELKZONE_OPEN_VERIFY_DIGEST, &error);
    CHECK(error == cases[i].verified && (opened != NULL) == (error == ZELKZONE_OK),
          "%s: verified open error %d (%s)", path, error, zelkzone_error_text(error));
    zelkzone_close(opened);
  }
}

/* The zones of a few points as one text, for comparing two opens. */
static void answers(const zelkzone_db* db, char* out, size_t size) {
  static const double points[][2] = {{2, 5},      {5, 5}, {5, 4.2}, {2, 22},   {2, 32},
                                     {-40, -100}, {0, 0}, {10, 10}, {4.5, 4.5}};
  /* Each append finds its place with strlen, so the text must start out empty. */
  out[0] = '\0';
  for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
    /* Reset for each point, so a lookup that fails and leaves it alone still gives the same text
       each time. */
    float safezone = 0;
    zelkzone_answer* answer = zelkzone_lookup(db, points[i][0], points[i][1], &safezone);
    /* Each point becomes its safezone, a colon, the zone/code pairs and a semicolon. If out fills
       up, used is size - 1, and snprintf has room for the terminator only: the text is cut, not
       overrun. */
    size_t used = strlen(out);
    snprintf(out + used, size - used, "%g:", safezone);
    for (size_t z = 0; z < zelkzone_answer_count(answer); ++z) {
      used = strlen(out);
      snprintf(out + used, size - used, "%s/%d,", zelkzone_answer_zone(answer, z),
               (int)zelkzone_answer_code(answer, z));
    }
    used = strlen(out);
    snprintf(out + used, size - used, ";");
    zelkzone_answer_free(answer);
  }
}

static void test_index_file(void) {
  size_t size = 0;
  unsigned char* db = read_file(tiny, &size);
  if (db == NULL) return;
  /* The test works on a copy because write_index with NULL puts its file beside the database, and
     that has to happen in the work directory. */
  write_file(at("indexed.bin"), db, size);
  db[size - 1] ^= 1; /* another database's digest: indexed.bin.idx is not its index */
  write_file(at("other.bin"), db, size);
  free(db);

  char memory_answers[2048], file_answers[2048];
  /* No index file exists yet, so this open must build its index in memory. Its answers are the
     reference for the opens below. */
  zelkzone_db* opened = zelkzone_open(at("indexed.bin"));
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY, "origin without a file: %d",
        zelkzone_index_origin(opened));
  answers(opened, memory_answers, sizeof memory_answers);
  CHECK(zelkzone_write_index(opened, NULL) == ZELKZONE_OK, "write_index: %d",
        zelkzone_last_error());
  CHECK(file_exists(at("indexed.bin.idx")), "no indexed.bin.idx written");
  /* An existing directory cannot be replaced by a file, which gives a write failure that does not
     depend on the user's permissions. */
  CHECK(zelkzone_write_index(opened, work) == ZELKZONE_ERROR_WRITE_FAILED,
        "write_index onto a directory");
  CHECK(zelkzone_last_error() == ZELKZONE_ERROR_WRITE_FAILED, "last error %d",
        zelkzone_last_error());
  CHECK(zelkzone_write_index(opened, at("copy.idx")) == ZELKZONE_OK, "write_index to a path");
  /* Must be closed before the next open: an open made while this one lasts would share its memory
     index, and the file just written would not be looked at. */
  zelkzone_close(opened);

  FILE* notes = tmpfile();
  /* Set only now, so the notes cover the four opens that follow and not the first one. The fifth
     slot in line below is there to catch a note too many. */
  zelkzone_set_diagnostic_stream(notes);
  opened = zelkzone_open(at("indexed.bin"));
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_FILE, "origin with its file: %d",
        zelkzone_index_origin(opened));
  answers(opened, file_answers, sizeof file_answers);
  CHECK(strcmp(memory_answers, file_answers) == 0, "answers differ:\n %s\n %s", memory_answers,
        file_answers);
  /* A second open of the file while it is open shares its index, whatever
   * its flags; once both are closed, the flag holds. */
  zelkzone_db* second = zelkzone_open_with(at("indexed.bin"), ZELKZONE_OPEN_NO_INDEX_FILE, NULL);
  CHECK(zelkzone_index_origin(second) == ZELKZONE_INDEX_FILE, "origin of a second open: %d",
        zelkzone_index_origin(second));
  zelkzone_close(second);
  zelkzone_close(opened);

  opened = zelkzone_open_with(at("indexed.bin"), ZELKZONE_OPEN_NO_INDEX_FILE, NULL);
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY, "origin when told not to: %d",
        zelkzone_index_origin(opened));
  zelkzone_close(opened);

  /* The index of another database is not used. */
  rename(at("copy.idx"), at("other.bin.idx"));
  opened = zelkzone_open(at("other.bin"));
  /* other.bin differs from indexed.bin in one digest bit, so its zones are the same. The foreign
     index must be turned down, while the answers must still equal the reference. */
  CHECK(opened != NULL && zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY,
        "origin with another database's index: %d", zelkzone_index_origin(opened));
  answers(opened, file_answers, sizeof file_answers);
  CHECK(strcmp(memory_answers, file_answers) == 0, "answers differ:\n %s\n %s", memory_answers,
        file_answers);
  zelkzone_close(opened);
  zelkzone_set_diagnostic_stream(NULL);

  rewind(notes);
  char line[5][4400];
  int lines = 0;
  while (lines < 5 && fgets(line[lines], sizeof line[0], notes) != NULL) ++lines;
  fclose(notes);
  char expect[4400];
  snprintf(expect, sizeof expect, "zelkzone: open %s: index file\n", at("indexed.bin"));
  CHECK(lines == 4 && strcmp(line[0], expect) == 0, "note: %s", line[0]);
  snprintf(expect, sizeof expect,
           "zelkzone: open %s: index file: shared with another open of the file\n",
           at("indexed.bin"));
  CHECK(lines == 4 && strcmp(line[1], expect) == 0, "note: %s", line[1]);
  snprintf(expect, sizeof expect,
           "zelkzone: open %s: index built in memory: %s.idx not used: ", at("other.bin"),
           at("other.bin"));
  /* Compared only up to the length of expect, since the reason for not using the file follows it.
     The third note, line[2], is counted but not compared. */
  CHECK(lines == 4 && strncmp(line[3], expect, strlen(expect)) == 0, "note: %s", line[3]);
}

/* The note line of one open of path with index_path, on a stream of its
 * own; the database's index origin after it, or -1 when it did not open. */
static int open_noted(const char* path, const char* index_path, char* note, size_t size) {
  FILE* notes = tmpfile();
  zelkzone_set_diagnostic_stream(notes);
  /* Only needed as an out-parameter; the result is reported through the origin and the note. */
  int error = -1;
  zelkzone_db* db = zelkzone_open_index(path, index_path, 0, &error);
  /* Taken back at once, before the file is read and closed, so the library keeps no pointer to a
     closed stream. */
  zelkzone_set_diagnostic_stream(NULL);
  const int origin = db != NULL ? zelkzone_index_origin(db) : -1;
  zelkzone_close(db);
  /* The caller gets an empty string when there is no note or no temporary file, so it can compare
     the buffer without a further check. */
  note[0] = '\0';
  if (notes != NULL) {
    rewind(notes);
    if (fgets(note, (int)size, notes) == NULL) note[0] = '\0';
    fclose(notes);
  }
  return origin;
}

/* A database in a directory this user may not write, its index in a cache
 * directory: zelkzone_open_index finds it there (a directory means
 * DIR/NAME.idx), under the checks PATH.idx has, and zelkzone_write_index
 * writes it there, 0666 less the umask, with the same answers every way. */
static void test_index_in_a_cache_directory(void) {
  size_t size = 0;
  unsigned char* bytes = read_file(tiny, &size);
  if (bytes == NULL) return;
  /* Kept in local arrays, because these names are used to the end of the test and at() would
     overwrite them after eight more calls. The buffers for names below a directory are larger than
     the 4200 bytes of the directory names. */
  char ro[4200], cache[4200], db[4400], other[4400], index[4400], slashed[4400];
  snprintf(ro, sizeof ro, "%s", at("readonly"));
  snprintf(cache, sizeof cache, "%s", at("cache"));
  snprintf(db, sizeof db, "%s/cached.bin", ro);
  snprintf(other, sizeof other, "%s/other.bin", ro);
  snprintf(index, sizeof index, "%s/cached.bin.idx", cache);
  snprintf(slashed, sizeof slashed, "%s/", cache);
  if (mkdir(ro, 0755) != 0 || mkdir(cache, 0755) != 0) {
    CHECK(0, "mkdir: %s", strerror(errno));
    free(bytes);
    return;
  }
  write_file(db, bytes, size);
  bytes[size - 1] ^= 1; /* another database's digest */
  write_file(other, bytes, size);
  free(bytes);
  /* The modes change only after both databases are written, since no file can be created in a
     directory of mode 0555 by an ordinary user. */
  chmod(db, 0444);
  chmod(ro, 0555);
  /* Fixes the umask so that the modes below can be predicted: 0666 without the bits of 022 is
     0644. The old mask is put back at the end. */
  const mode_t mask = umask(022);

  char expected[2048], got[2048], note[9000], expect[9000];
  zelkzone_db* plain = zelkzone_open(db);
  answers(plain, expected, sizeof expected);
  /* Permission bits do not stop root, so for root the write would succeed; the check is skipped
     with a message. */
  if (geteuid() != 0) {
    CHECK(zelkzone_write_index(plain, NULL) == ZELKZONE_ERROR_WRITE_FAILED,
          "write_index beside a database in a read-only directory: %d", zelkzone_last_error());
  } else {
    printf("api test: skipped the write beside a read-only database: root may write there\n");
  }
  zelkzone_close(plain);

  /* Nothing in the cache yet: built in memory, and written there. */
  int error = -1;
  /* Relies on the plain open being closed already, since an open file would share its index with
     this one. */
  zelkzone_db* opened = zelkzone_open_index(db, cache, 0, &error);
  CHECK(opened != NULL && error == ZELKZONE_OK, "open_index with a cache directory: %d", error);
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY, "origin before the write: %d",
        zelkzone_index_origin(opened));
  /* NULL means the place the open settled on. Here that is cached.bin.idx in the cache directory,
     not the name beside the database. */
  CHECK(zelkzone_write_index(opened, NULL) == ZELKZONE_OK, "write_index into the cache: %d",
        zelkzone_last_error());
  zelkzone_close(opened);
  struct stat st;
  CHECK(stat(index, &st) == 0 && (st.st_mode & 07777) == 0644, "%s: mode %o under umask 022", index,
        (unsigned)(st.st_mode & 07777));
  snprintf(expect, sizeof expect, "%s.lock", index);
  CHECK(stat(expect, &st) == 0 && (st.st_mode & 07777) == 0644, "%s: mode %o under umask 022",
        expect, (unsigned)(st.st_mode & 07777));
  /* Holds for root too, since the one write that could have created this file was skipped for
     root. */
  snprintf(expect, sizeof expect, "%s.idx", db);
  CHECK(!file_exists(expect), "an index written beside the read-only database");

  /* The cache directory, with or without its slash, and the file itself. */
  const char* ways[] = {cache, slashed, index};
  for (size_t i = 0; i < sizeof ways / sizeof ways[0]; ++i) {
    /* Closed again at the end of each pass, so each of the three spellings has to find and read
       the file by itself instead of sharing an index already open. */
    opened = zelkzone_open_index(db, ways[i], 0, &error);
    CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_FILE, "origin through %s: %d", ways[i],
          zelkzone_index_origin(opened));
    answers(opened, got, sizeof got);
    CHECK(strcmp(expected, got) == 0, "answers through %s differ:\n %s\n %s", ways[i], expected,
          got);
    zelkzone_close(opened);
  }
  CHECK(open_noted(db, cache, note, sizeof note) == ZELKZONE_INDEX_FILE, "origin noted");
  snprintf(expect, sizeof expect, "zelkzone: open %s: index file\n", db);
  CHECK(strcmp(note, expect) == 0, "note: %s", note);
  /* Without index_path the cache is not looked at; nor with the flag. */
  opened = zelkzone_open_index(db, NULL, 0, &error);
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY, "origin without index_path: %d",
        zelkzone_index_origin(opened));
  zelkzone_close(opened);
  opened = zelkzone_open_index(db, cache, ZELKZONE_OPEN_NO_INDEX_FILE, &error);
  CHECK(zelkzone_index_origin(opened) == ZELKZONE_INDEX_MEMORY, "origin with NO_INDEX_FILE: %d",
        zelkzone_index_origin(opened));
  zelkzone_close(opened);
  CHECK(zelkzone_open_index(db, "", 0, &error) == NULL && error == ZELKZONE_ERROR_INVALID_ARGUMENT,
        "an empty index_path: %d", error);

  /* The checks of PATH.idx: another database's file, a link, a FIFO. */
  char stale[4400], link[4400], fifo[4400];
  snprintf(stale, sizeof stale, "%s/other.bin.idx", cache);
  snprintf(link, sizeof link, "%s/link.idx", cache);
  snprintf(fifo, sizeof fifo, "%s/fifo.idx", cache);
  size_t index_size = 0;
  unsigned char* index_bytes = read_file(index, &index_size);
  /* The index of cached.bin under the name that belongs to other.bin. The name fits and only the
     digest differs, so the refusal must come from the contents. */
  if (index_bytes != NULL) write_file(stale, index_bytes, index_size);
  free(index_bytes);
  CHECK(open_noted(other, cache, note, sizeof note) == ZELKZONE_INDEX_MEMORY,
        "origin with another database's index in the cache");
  snprintf(expect, sizeof expect, "zelkzone: open %s: index built in memory: %s not used: stale",
           other, stale);
  CHECK(strncmp(note, expect, strlen(expect)) == 0, "note: %s", note);
  /* The link leads to an index that was accepted under its own name above, so being a link is the
     only reason left to refuse it. */
  CHECK(symlink(index, link) == 0, "symlink: %s", strerror(errno));
  CHECK(open_noted(db, link, note, sizeof note) == ZELKZONE_INDEX_MEMORY,
        "origin through a link to the index: %s", note);
  /* As with a FIFO given as the database, a blocking open would wait without end; the library must
     fall back to an index in memory. */
  CHECK(mkfifo(fifo, 0600) == 0, "mkfifo: %s", strerror(errno));
  CHECK(open_noted(db, fifo, note, sizeof note) == ZELKZONE_INDEX_MEMORY,
        "origin through a FIFO: %s", note);

  /* write_index(NULL) after an open that named the file writes that file. */
  char named[4400];
  snprintf(named, sizeof named, "%s/named.idx", cache);
  /* named.idx does not exist yet, so this open builds in memory but remembers the path, and the
     write with NULL then goes there. */
  opened = zelkzone_open_index(db, named, 0, &error);
  CHECK(zelkzone_write_index(opened, NULL) == ZELKZONE_OK && file_exists(named),
        "write_index to the file open_index named: %d", zelkzone_last_error());
  zelkzone_close(opened);

  umask(mask);
  /* Makes the directory writable again; otherwise an ordinary user could not delete the files in
     it when the work directory is cleared. */
  chmod(ro, 0755);
}

static void test_coordinates(void) {
  zelkzone_db* db = zelkzone_open(tiny);
  /* East has the minus sign, as in the Etc zone names: 7.5 gives Etc/GMT-1. A boundary belongs to
     the band farther from zero, so -157.5 is in band 11 and the next double towards zero in band
     10. Values such as 7.4999999 would round to 7.5 as a float and land one band too far, so they
     show that the double is used in full. The table is not static because nextafter is a call, not
     a constant. */
  const struct {
    double latitude, longitude;
    const char* zone; /* NULL: out of range */
  } bands[] = {
      {0, 0, "Etc/GMT"},
      {0, 7.4999999, "Etc/GMT"}, /* 7.5 as a float */
      {0, -7.4999999, "Etc/GMT"},
      {0, nextafter(7.5, 0), "Etc/GMT"},
      {0, nextafter(-157.5, 0), "Etc/GMT+10"},
      {0, -157.5, "Etc/GMT+11"},
      {0, 7.5, "Etc/GMT-1"},
      {0, -7.5, "Etc/GMT+1"},
      {0, 22.4999999, "Etc/GMT-1"},
      {0, 22.5, "Etc/GMT-2"},
      {-40, -100, "Etc/GMT+7"},
      {0, -30, "Etc/GMT+2"},
      {0, 172.4999999, "Etc/GMT-11"},
      {0, 172.5, "Etc/GMT-12"},
      {0, -172.5, "Etc/GMT+12"},
      {90, 180, "Etc/GMT-12"},
      {-90, -180, "Etc/GMT+12"},
      {90.0001, 0, NULL},
      {-91, 0, NULL},
      {0, 180.001, NULL},
      {0, -180.001, NULL},
      {NAN, 0, NULL},
      {0, NAN, NULL},
      {INFINITY, 0, NULL},
      {0, -INFINITY, NULL},
      {1e300, 0, NULL},
  };
  for (size_t i = 0; i < sizeof bands / sizeof bands[0]; ++i) {
    const double latitude = bands[i].latitude, longitude = bands[i].longitude;
    const char* zone = zelkzone_fallback_zone(db, latitude, longitude);
    const int expected_error = bands[i].zone != NULL ? ZELKZONE_OK : ZELKZONE_ERROR_OUT_OF_RANGE;
    CHECK(bands[i].zone != NULL ? zone != NULL && strcmp(zone, bands[i].zone) == 0 : zone == NULL,
          "fallback_zone(%.17g, %.17g) = %s, expected %s", latitude, longitude,
          zone ? zone : "NULL", bands[i].zone ? bands[i].zone : "NULL");
    /* Checked before the lookup below, which sets the last error anew. A success must reset it to
       ZELKZONE_OK, because the rows before may have failed. */
    CHECK(zelkzone_last_error() == expected_error, "fallback_zone(%.9g, %.9g): error %d", latitude,
          longitude, zelkzone_last_error());
    float safezone = 7;
    zelkzone_answer* answer = zelkzone_lookup(db, latitude, longitude, &safezone);
    /* Lookup and fallback must agree on what is in range. In range, an answer comes back even when
       no zone holds the point; NULL is kept for failures. */
    CHECK((answer != NULL) == (bands[i].zone != NULL), "lookup(%.9g, %.9g) answered %d", latitude,
          longitude, answer != NULL);
    CHECK(zelkzone_last_error() == expected_error, "lookup(%.9g, %.9g): error %d", latitude,
          longitude, zelkzone_last_error());
    CHECK(answer != NULL || safezone == 7, "lookup(%.9g, %.9g) wrote a safezone", latitude,
          longitude);
    zelkzone_answer_free(answer);
  }
  zelkzone_close(db);
}

/* Every band boundary (15n - 7.5 degrees, either sign), on it and one
 * double either side of it, and the middle of every band: the band the
 * documented rule gives, the largest n <= 12 with |longitude| >= 15n - 7.5,
 * east or west by the sign. */
static void test_every_band_boundary(void) {
  zelkzone_db* db = zelkzone_open(tiny);
  int wrong = 0, tried = 0;
  for (int n = 0; n <= 12; ++n) {
    for (int sign = -1; sign <= 1; sign += 2) {
      const double boundary = sign * (15.0 * n - 7.5);
      const double middle = sign * 15.0 * n;
      /* The target 200 with the band's sign lies beyond the largest longitude, so nextafter steps
         away from zero; the target 0 steps towards it. For n = 0 the boundary is 7.5 on the
         opposite side, which n = 1 visits again with the other sign. */
      const double longitudes[] = {
          boundary, nextafter(boundary, 0), nextafter(boundary, sign * 200.0),
          middle,   nextafter(middle, 0),   nextafter(middle, sign * 200.0)};
      for (size_t i = 0; i < sizeof longitudes / sizeof longitudes[0]; ++i) {
        const double longitude = longitudes[i];
        if (fabs(longitude) > 180) continue;
        /* Climbs while the longitude reaches the next boundary. For 157.5, band 10 tests 15 * 11 -
           7.5 = 157.5 and moves on to 11, then 172.5 stops it. The limit of 12 keeps 180 from
           going further. The products here are exact in a double, so the comparison is too. */
        int band = 0;
        while (band < 12 && fabs(longitude) >= 15.0 * (band + 1) - 7.5) ++band;
        char expected[16];
        if (band == 0) {
          snprintf(expected, sizeof expected, "Etc/GMT");
        } else {
          snprintf(expected, sizeof expected, "Etc/GMT%c%d", longitude < 0 ? '+' : '-', band);
        }
        const char* zone = zelkzone_fallback_zone(db, -40, longitude);
        ++tried;
        if (zone == NULL || strcmp(zone, expected) != 0) {
          /* CHECK runs here for wrong values only, so a good run adds a single pass, at the end,
             and not one per longitude. */
          ++wrong;
          CHECK(0, "fallback_zone(-40, %.17g) = %s, expected %s", longitude, zone ? zone : "NULL",
                expected);
        }
      }
    }
  }
  /* The lower limit on tried guards against a loop that skips nearly everything and finds nothing
     wrong. In full it is 13 bands * 2 signs * 6 values = 156, less the two values just beyond 180,
     so 154. */
  CHECK(wrong == 0 && tried > 140, "%d of %d band longitudes answered otherwise", wrong, tried);
  zelkzone_close(db);
}

static void test_answers(void) {
  zelkzone_db* db = zelkzone_open(tiny);
  CHECK(db != NULL, "cannot open %s", tiny);
  static const struct {
    double latitude, longitude;
    const char* zones; /* ids, each followed by a blank */
    int safezone;      /* -1: none measured; 0: on a border; 1: above 0 */
  } cases[] = {
      {2, 5, "Test/Square ", 1}, {5, 5, "Test/Island ", 1},
      {5, 4.2, "", 1}, /* in the square's hole: no record, and never code 2 */
      {2, 22, "Test/Multi ", 1}, {2, 32, "Test/Multi ", 1},
      {-40, -100, "", -1}, /* no box holds it: no edge measured */
      {60, 100, "", -1},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    float safezone = 7;
    zelkzone_answer* answer = zelkzone_lookup(db, cases[i].latitude, cases[i].longitude, &safezone);
    char zones[256] = "";
    for (size_t z = 0; z < zelkzone_answer_count(answer); ++z) {
      /* Zones that hold the point or have it on their border may be listed. A point in a hole must
         give no record, so the excluded code must not turn up here. */
      const int32_t code = zelkzone_answer_code(answer, z);
      CHECK(code == ZELKZONE_IN_ZONE || code == ZELKZONE_ON_BORDER_VERTEX ||
                code == ZELKZONE_ON_BORDER_SEGMENT,
            "(%g, %g): code %d", cases[i].latitude, cases[i].longitude, (int)code);
      /* The 2 leaves room for the blank added next and for the terminator: with 12 characters
         used, at most 242 more are copied, which ends at 254 of 256. */
      strncat(zones, zelkzone_answer_zone(answer, z), sizeof zones - strlen(zones) - 2);
      strcat(zones, " ");
    }
    CHECK(answer != NULL && strcmp(zones, cases[i].zones) == 0, "(%g, %g): zones '%s'",
          cases[i].latitude, cases[i].longitude, zones);
    /* The value for no measurement is tested first, so that it is not taken for a distance. */
    const int kind = safezone == ZELKZONE_SAFEZONE_NONE ? -1 : safezone == 0 ? 0 : 1;
    CHECK(kind == cases[i].safezone && (kind != 1 || safezone < 360), "(%g, %g): safezone %g",
          cases[i].latitude, cases[i].longitude, safezone);
    zelkzone_answer_free(answer);
  }
  CHECK(strcmp(zelkzone_code_name(ZELKZONE_IN_EXCLUDED_ZONE), "In excluded zone") == 0,
        "name of code 2");
  CHECK(strcmp(zelkzone_code_name(5), "Unknown") == 0, "name of code 5");
  /* Compares the two pointers, not the characters: both calls must return the same text in memory. */
  CHECK(zelkzone_version() == zelkzone_version(), "the version is not one static text");
  zelkzone_close(db);
}

/* Reads the unsigned variable-length number at *at (at most five bytes
 * before end); 0 when it does not end there. */
static int read_number(const unsigned char* bytes, size_t end, size_t* at, uint32_t* value) {
  *value = 0;
  /* Seven bits per byte, lowest group first: the bytes 0x80 0x01 give 0 + (1 << 7) = 128. Five
     bytes are enough for 32 bits. *at moves past the bytes read even when the number does not end,
     so a caller must stop on 0. */
  for (int i = 0; i < 5 && *at < end; ++i) {
    const unsigned char byte = bytes[(*at)++];
    *value |= (uint32_t)(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return 1;
  }
  return 0;
}

/* A database whose zone-record region is overwritten opens (the open does
 * not read the records) but never answers with a zone it cannot name: a
 * lookup that finds such a zone fails with ZELKZONE_ERROR_DAMAGED_RECORD and
 * leaves the safezone alone, with the index built in memory and through the
 * index file alike; a point that no zone holds is still answered. */
static void test_damaged_records(void) {
  size_t size = 0;
  unsigned char* db = read_file(tiny, &size);
  if (db == NULL) return;
  /* The header: field names and the notice (inline strings), then the
   * three region sizes. */
  size_t pos = 7;
  uint32_t number = 0, sizes[3] = {0, 0, 0};
  int read = 1;
  /* The <= gives one round more than there are field names, and that last round reads the notice.
     The limit of 256 stops the walk at a length that is not plausible for a short inline string,
     before it is added to pos. */
  for (unsigned i = 0; read && i <= db[6]; ++i) {
    read = read_number(db, size, &pos, &number) && number < 256;
    pos += number;
  }
  for (int i = 0; read && i < 3; ++i) read = read_number(db, size, &pos, &sizes[i]);
  /* The position, the three sizes and the 20-byte digest must add up to the file length exactly.
     This shows that the header was read correctly, so that the overwriting below hits the records
     alone. */
  CHECK(read && pos + sizes[0] + sizes[1] + sizes[2] + 20 == size, "the header of %s", tiny);
  if (!read) {
    free(db);
    return;
  }
  /* Skips the first region and fills the second. A byte of 0xFF has its high bit set, so no
     variable-length number in there can end. The digest no longer matches, but an open without the
     verify flag does not look at it. */
  memset(db + pos + sizes[0], 0xFF, sizes[1]);
  write_file(at("records.bin"), db, size);
  free(db);

  static const struct {
    double latitude, longitude;
    int found; /* a zone holds the point */
  } points[] = {{2, 5, 1}, {5, 5, 1}, {2, 22, 1}, {-40, -100, 0}, {5, 4.2, 0}};
  /* The first pass finds no index file, builds in memory and writes the file at its end; the
     second pass then opens through that file. The order matters, and so does the close between
     them. */
  for (int with_file = 0; with_file < 2; ++with_file) {
    int error = -1;
    zelkzone_db* opened = zelkzone_open_with(at("records.bin"), 0, &error);
    CHECK(opened != NULL && error == ZELKZONE_OK, "records.bin does not open: %d", error);
    CHECK(
        zelkzone_index_origin(opened) == (with_file ? ZELKZONE_INDEX_FILE : ZELKZONE_INDEX_MEMORY),
        "records.bin: index origin %d", zelkzone_index_origin(opened));
    for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
      float safezone = 7;
      zelkzone_answer* answer =
          zelkzone_lookup(opened, points[i].latitude, points[i].longitude, &safezone);
      const int expected = points[i].found ? ZELKZONE_ERROR_DAMAGED_RECORD : ZELKZONE_OK;
      /* Points that no zone holds must still give an empty answer without an error, since no
         record has to be read for them. */
      CHECK((answer == NULL) == points[i].found && zelkzone_last_error() == expected,
            "records.bin (%g, %g), index %s: answer %s, error %d (%s)", points[i].latitude,
            points[i].longitude, with_file ? "file" : "memory", answer ? "given" : "NULL",
            zelkzone_last_error(), zelkzone_error_text(zelkzone_last_error()));
      CHECK(answer != NULL || safezone == 7, "a failed lookup wrote a safezone");
      CHECK(answer == NULL || zelkzone_answer_count(answer) == 0, "records.bin: %zu zones",
            zelkzone_answer_count(answer));
      zelkzone_answer_free(answer);
    }
    /* The band depends on the coordinates alone, so damaged records must not keep the fallback
       from working. */
    const char* band = zelkzone_fallback_zone(opened, 2, 5);
    CHECK(band != NULL && strcmp(band, "Etc/GMT") == 0, "records.bin: fallback %s",
          band ? band : "NULL");
    if (!with_file) {
      CHECK(zelkzone_write_index(opened, NULL) == ZELKZONE_OK, "records.bin: write_index %d",
            zelkzone_last_error());
    }
    zelkzone_close(opened);
  }
  CHECK(strcmp(zelkzone_error_text(ZELKZONE_ERROR_DAMAGED_RECORD),
               "damaged: a zone record cannot be read") == 0,
        "text of ZELKZONE_ERROR_DAMAGED_RECORD: %s",
        zelkzone_error_text(ZELKZONE_ERROR_DAMAGED_RECORD));
}

/* An open that cannot map its file for want of address space says so. The
 * database is valid and 8 MiB long; a child process limits its address
 * space to what it has, plus less than that, and reports the open's error
 * as its exit status. (The address sanitizer's allocator aborts rather than
 * fail an allocation: not under it.) */
static void test_no_memory(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;
#else
  const size_t data = (size_t)8 << 20;
  unsigned char* bytes = calloc(1, data + 64);
  if (bytes == NULL) return;
  /* Header, an empty notice, then region sizes 0, 0 and 8 MiB - 15. */
  const unsigned char header[] = {'P', 'L', 'B', 0, 1, 21, 0, 0, 0, 0};
  memcpy(bytes, header, sizeof header);
  /* Chosen so that the ten header bytes, the four bytes of this size and the polygons together
     make up data; the digest follows as the last 20 bytes of the file. */
  const size_t polygons = data - sizeof header - 4;
  /* The size in groups of seven bits, lowest first, with the high bit set on all but the last:
     here the bytes are F2 FF FF 03. Four bytes hold values below 1 << 28, and the header length
     counts on there being exactly four. */
  bytes[10] = (unsigned char)(0x80 | (polygons & 0x7F));
  bytes[11] = (unsigned char)(0x80 | ((polygons >> 7) & 0x7F));
  bytes[12] = (unsigned char)(0x80 | ((polygons >> 14) & 0x7F));
  bytes[13] = (unsigned char)((polygons >> 21) & 0x7F);
  write_file(at("big.bin"), bytes, data + 20);
  free(bytes);
  int error = -1;
  /* Shows that the file opens while memory is plentiful, so that a failure in the child can only
     come from the limit. */
  zelkzone_db* db = zelkzone_open_with(at("big.bin"), ZELKZONE_OPEN_NO_INDEX_FILE, &error);
  CHECK(db != NULL, "big.bin does not open: %s", zelkzone_error_text(error));
  /* Closed before the fork, so that the child's open has nothing to share and must map the file
     itself. */
  zelkzone_close(db);

  fflush(NULL);
  /* The child leaves through _exit on each path, so it neither flushes stdio buffers copied from
     the parent nor runs the parent's exit handlers. */
  const pid_t child = fork();
  if (child == 0) {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == NULL || fscanf(statm, "%lu", &pages) != 1) _exit(100);
    fclose(statm);
    /* The first field of statm is the program's total size in pages. With 1000 pages of 4096 bytes
       the limit is 4096000 + 1048576 = 5144576 bytes: 1 MiB to spare for small allocations, far
       too little for the 8 MiB file. */
    const rlim_t limit = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + (rlim_t)(1 << 20);
    const struct rlimit space = {limit, limit};
    if (setrlimit(RLIMIT_AS, &space) != 0) _exit(101);
    /* An emulator (qemu-user) takes the limit and keeps none of it: a
     * mapping larger than the room left shows whether it holds. */
    const int zero = open("/dev/zero", O_RDONLY);
    /* A mapping of 16 MiB cannot fit into the 1 MiB left. If it succeeds, the limit is not
       enforced, and status 102 tells the parent to skip the check. */
    if (zero >= 0 && mmap(NULL, (size_t)16 << 20, PROT_READ, MAP_PRIVATE, zero, 0) != MAP_FAILED)
      _exit(102);
    zelkzone_db* limited = zelkzone_open_with(at("big.bin"), ZELKZONE_OPEN_NO_INDEX_FILE, &error);
    /* Status 0 stands for an open that succeeded in spite of the limit. It fails the parent's
       check, as do 100 and 101 for a setup step that failed. */
    _exit(limited == NULL ? error : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 102) {
    printf("api test: skipped the open with no address space left: the limit does not hold here\n");
    return;
  }
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == ZELKZONE_ERROR_NO_MEMORY,
        "open with no address space left: status %d, error %d", status,
        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
#endif
}

/* Eight threads open the database, look up the same points and close it,
 * all at once; each gets the answers of one thread alone. */
static char expected_answers[2048];
/* Changed under mismatch_lock while the threads run, and read without it once all of them are
   joined. */
static int thread_mismatches;
static pthread_mutex_t mismatch_lock = PTHREAD_MUTEX_INITIALIZER;

/* Runs 20 rounds, so eight threads make 160 opens that overlap in changing ways. Some join a
   database another thread has open, others come just as the last user closes it. Mismatches are
   counted under the lock, because CHECK changes its counters without one. */
static void* open_and_look_up(void* unused) {
  (void)unused;
  for (int round = 0; round < 20; ++round) {
    char got[2048];
    zelkzone_db* db = zelkzone_open(tiny);
    answers(db, got, sizeof got);
    zelkzone_close(db);
    if (strcmp(got, expected_answers) != 0) {
      pthread_mutex_lock(&mismatch_lock);
      ++thread_mismatches;
      pthread_mutex_unlock(&mismatch_lock);
    }
  }
  return NULL;
}

static void test_threads(void) {
  /* The reference is made by one thread before the others start. After that expected_answers is
     only read, so it needs no lock. */
  zelkzone_db* db = zelkzone_open(tiny);
  answers(db, expected_answers, sizeof expected_answers);
  zelkzone_close(db);
  pthread_t threads[8];
  for (int i = 0; i < 8; ++i) pthread_create(&threads[i], NULL, open_and_look_up, NULL);
  for (int i = 0; i < 8; ++i) pthread_join(threads[i], NULL);
  CHECK(thread_mismatches == 0, "%d answers from threads differ from one thread's",
        thread_mismatches);
}

/* Each thread keeps its own last error. */
static pthread_barrier_t barrier;
static int thread_error;

/* Fails an open, waits while the main thread succeeds with one, then reads its own last error.
   With one error shared by the process, it would see ZELKZONE_OK here. */
static void* open_missing(void* unused) {
  (void)unused;
  zelkzone_open(at("missing.bin"));
  pthread_barrier_wait(&barrier); /* the other thread opens now */
  pthread_barrier_wait(&barrier);
  thread_error = zelkzone_last_error();
  return NULL;
}

static void test_errors_per_thread(void) {
  pthread_t thread;
  pthread_barrier_init(&barrier, NULL, 2);
  pthread_create(&thread, NULL, open_missing, NULL);
  pthread_barrier_wait(&barrier);
  /* Made between the two barriers, after the other thread has failed and before it reads its
     error. The check below covers the opposite direction: that failure must not show up in this
     thread. */
  zelkzone_db* db = zelkzone_open(tiny);
  CHECK(zelkzone_last_error() == ZELKZONE_OK, "last error after a good open: %d",
        zelkzone_last_error());
  pthread_barrier_wait(&barrier);
  pthread_join(thread, NULL);
  pthread_barrier_destroy(&barrier);
  /* Read after the join, so the value the thread wrote is complete and visible here. */
  CHECK(thread_error == ZELKZONE_ERROR_NOT_FOUND, "the other thread's error became %d",
        thread_error);
  zelkzone_close(db);
}

/* The west shift the header describes, at the edges of Test/Square (0..10
 * degrees both ways; a longitude unit of the fixture's precision 21 is
 * 0.000172 degrees): the test point lies 3 units west, and an edge at its
 * latitude counts as north of it. */
static void test_borders(void) {
  /* Worked through for the west edge: 0.0004 degrees is about 2.3 units, less the shift of 3 still
     west of the edge, so outside; 0.00075 is about 4.4 units, less 3 just inside. At the east edge
     the same shift keeps 10.0004 inside and leaves 10.0012, about 7 units past, outside. */
  static const struct {
    double latitude, longitude;
    int inside;
    const char* where;
  } cases[] = {
      {5, 0, 0, "on the west edge"},
      {5, 0.0004, 0, "2 units east of the west edge"},
      {5, 0.00075, 1, "4 units east of the west edge"},
      {0, 5, 0, "on the south edge"},
      {0.0001, 5, 1, "1 unit north of the south edge"},
      {10, 5, 1, "on the north edge"},
      {10.0001, 5, 0, "1 unit north of the north edge"},
      {5, 10, 1, "on the east edge"},
      {5, 10.0004, 1, "2 units past the east edge"},
      {5, 10.0012, 0, "7 units past the east edge"},
  };
  zelkzone_db* db = zelkzone_open(tiny);
  CHECK(db != NULL, "open %s", tiny);
  for (size_t i = 0; db != NULL && i < sizeof cases / sizeof cases[0]; ++i) {
    zelkzone_answer* answer = zelkzone_lookup(db, cases[i].latitude, cases[i].longitude, NULL);
    /* The count is tested first, because zone 0 of an empty answer is NULL and strcmp must not get
       that. */
    const int inside = zelkzone_answer_count(answer) == 1 &&
                       strcmp(zelkzone_answer_zone(answer, 0), "Test/Square") == 0;
    CHECK(answer != NULL && inside == cases[i].inside, "%s (%g, %g): %s Test/Square",
          cases[i].where, cases[i].latitude, cases[i].longitude, inside ? "in" : "not in");
    zelkzone_answer_free(answer);
  }
  zelkzone_close(db);
}

/* The installed header and library are of one version, said three ways. */
static void test_version(void) {
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d", ZELKZONE_VERSION_MAJOR, ZELKZONE_VERSION_MINOR,
           ZELKZONE_VERSION_PATCH);
  CHECK(strcmp(zelkzone_version(), text) == 0, "the library is %s, the header %s",
        zelkzone_version(), text);
  CHECK(zelkzone_version_number() == ZELKZONE_VERSION_NUMBER, "version number %d, the header's %d",
        zelkzone_version_number(), ZELKZONE_VERSION_NUMBER);
  /* Two decimal digits each for minor and patch: version 1.2.3 would be 10203. */
  CHECK(ZELKZONE_VERSION_NUMBER ==
            ZELKZONE_VERSION_MAJOR * 10000 + ZELKZONE_VERSION_MINOR * 100 + ZELKZONE_VERSION_PATCH,
        "ZELKZONE_VERSION_NUMBER is %d", ZELKZONE_VERSION_NUMBER);
#if ZELKZONE_VERSION_NUMBER < 10100
  /* In #if, a name that is not a macro counts as 0, so a version number built from enum constants
     would end up here. The bound 10100 stands for version 1.1.0, so an older header fails as well. */
  CHECK(0, "ZELKZONE_VERSION_NUMBER does not work in #if");
#endif
}

/* Exit status 0 means that all checks passed, 1 that a check failed or a fixture could not be
   written, and 2 that the arguments were wrong. */
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: api_test TINY_DB WORK_DIR\n");
    return 2;
  }
  tiny = argv[1];
  /* A copy in a fixed buffer: a path longer than 4095 characters would be cut. The size also keeps
     the names at() builds, directory, slash and a short name, within its 4200 bytes. */
  snprintf(work, sizeof work, "%s", argv[2]);
  test_version();
  test_silent_by_default();
  test_null_arguments();
  test_failed_open_causes();
  test_digest_option();
  test_index_file();
  test_index_in_a_cache_directory();
  test_coordinates();
  test_every_band_boundary();
  test_answers();
  test_borders();
  test_damaged_records();
  test_no_memory();
  test_threads();
  test_errors_per_thread();
  printf("api test: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
