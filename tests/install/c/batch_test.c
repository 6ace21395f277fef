/* The installed zelkzone library's batch call, checked from C against the
 * one-point calls: answers, codes and the table of distinct answers on a
 * grid of points over two small databases, whatever the number of threads;
 * points without an answer (out of range, a zone whose id cannot be read);
 * a table shared by successive calls; the safezones beside the answers;
 * NULL arguments.
 *
 *   batch_test TINY_DB OVERLAP_DB WORK_DIR
 *
 * TINY_DB is the database of tests/zonedb/fixtures/tiny_zones.geojson,
 * OVERLAP_DB that of overlap_zones.geojson beside this file (three zones
 * that overlap); WORK_DIR an empty directory for the damaged copy this
 * program writes.
 * Prints each failed check on standard error and a count on standard
 * output. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zelkzone.h>

static int passed, failed;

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

/* Points: a grid over the fixture's zones and the sea around them (holes,
 * borders and vertices included), with a point out of range or NaN every
 * 997th. */
enum { kLatitudes = 181, kLongitudes = 307, kPoints = kLatitudes * kLongitudes };
static double lats[kPoints], lons[kPoints];
static int out_of_range;

static void make_points(void) {
  static const double bad[][2] = {{NAN, 5}, {5, NAN}, {90.5, 0}, {0, -180.5}, {INFINITY, 0}};
  for (int a = 0; a < kLatitudes; ++a) {
    for (int o = 0; o < kLongitudes; ++o) {
      const int i = a * kLongitudes + o;
      lats[i] = (a - 60) / 10.0;     /* -6 .. 12 */
      lons[i] = (o - 40) * 3 / 20.0; /* -6 .. 40 */
      if (i % 997 == 500) {
        lats[i] = bad[(i / 997) % 5][0];
        lons[i] = bad[(i / 997) % 5][1];
        ++out_of_range;
      }
    }
  }
  lats[1] = 90, lons[1] = 180; /* the corners of the range are in it */
  lats[2] = -90, lons[2] = -180;
  /* The vertices of the fixture's outlines, each as the point 3.5 units
   * east of it (the exact test runs 3 units west of the point). */
  static const double vertex_lats[] = {0, 4, 4.5, 5, 5.5, 6, 10};
  static const double vertex_lons[] = {0, 4, 4.5, 5.5, 6, 10, 20, 25, 30, 35};
  int i = 3;
  for (size_t a = 0; a < sizeof vertex_lats / sizeof vertex_lats[0]; ++a) {
    for (size_t o = 0; o < sizeof vertex_lons / sizeof vertex_lons[0]; ++o, ++i) {
      lats[i] = vertex_lats[a];
      lons[i] = vertex_lons[o] + 3.5 * 180.0 / 1048576.0;
    }
  }
}

/* What the one-point calls say of a point: its text and code as the batch
 * call documents them. */
static int32_t one_point(const zelkzone_db* db, double lat, double lon, char* text, size_t size) {
  text[0] = '\0';
  zelkzone_answer* answer = zelkzone_lookup(db, lat, lon, NULL);
  if (answer == NULL) return -zelkzone_last_error();
  const size_t count = zelkzone_answer_count(answer);
  int32_t code = count == 0 ? ZELKZONE_NOT_IN_ZONE : ZELKZONE_IN_ZONE;
  if (count == 0) snprintf(text, size, "%s", zelkzone_fallback_zone(db, lat, lon));
  for (size_t z = 0; z < count; ++z) {
    const char* zone = zelkzone_answer_zone(answer, z);
    if (zone == NULL) {
      code = -ZELKZONE_ERROR_DAMAGED_RECORD;
      text[0] = '\0';
      break;
    }
    const size_t used = strlen(text);
    snprintf(text + used, size - used, "%s%s", z > 0 ? "," : "", zone);
    if (code == ZELKZONE_IN_ZONE) code = zelkzone_answer_code(answer, z);
  }
  zelkzone_answer_free(answer);
  return code;
}

static int32_t answers[kPoints], codes[kPoints];

/* Counts of points by kind: kinds[K + code] for each code (errors negated),
 * kinds[Z + n] for each number n of zones in an answer. */
enum { K = 32, Z = 2 * K, KINDS = Z + 16 };
static int32_t first_answers[kPoints], first_codes[kPoints];

/* The batch's answers of every point equal the one-point calls'; counts
 * the points of each code in kinds[K + code]. */
static void check_against_one_point(const zelkzone_db* db, const zelkzone_answer_table* table,
                                    const char* what, int kinds[KINDS]) {
  int mismatches = 0;
  for (int i = 0; i < kPoints; ++i) {
    char expected[1024];
    const int32_t code = one_point(db, lats[i], lons[i], expected, sizeof expected);
    const char* text = zelkzone_answer_table_text(table, (size_t)answers[i]);
    const int same = codes[i] == code && (code < 0 ? answers[i] == ZELKZONE_NO_ANSWER
                                                   : text != NULL && strcmp(text, expected) == 0);
    if (!same && ++mismatches <= 5) {
      CHECK(0, "%s: (%.17g, %.17g): answer %d '%s' code %d, one by one '%s' code %d", what, lats[i],
            lons[i], (int)answers[i], text ? text : "NULL", (int)codes[i], expected, (int)code);
    }
    if (code > -K && code < K) ++kinds[code + K];
  }
  CHECK(mismatches == 0, "%s: %d points answered otherwise than one by one", what, mismatches);
}

/* Every text of the table is distinct and first met in table order. */
static void check_table_order(const zelkzone_answer_table* table, const char* what) {
  const size_t count = zelkzone_answer_table_count(table);
  size_t next = 0;
  int out_of_order = 0;
  for (int i = 0; i < kPoints; ++i) {
    if (answers[i] < 0) continue;
    if ((size_t)answers[i] > next) ++out_of_order;
    if ((size_t)answers[i] == next) ++next;
  }
  CHECK(out_of_order == 0 && next == count, "%s: %d answers out of order, %zu of %zu met", what,
        out_of_order, next, count);
  for (size_t a = 0; a < count; ++a) {
    for (size_t b = a + 1; b < count; ++b) {
      CHECK(strcmp(zelkzone_answer_table_text(table, a), zelkzone_answer_table_text(table, b)) != 0,
            "%s: answers %zu and %zu are both '%s'", what, a, b,
            zelkzone_answer_table_text(table, a));
    }
  }
}

/* The batch call on every thread count gives what the one-point calls give,
 * and the same each time; kinds receives the number of points of each code
 * (K + code) and of each number of zones in an answer (Z + zones). */
static void check_threads(const zelkzone_db* db, const char* name, int kinds[KINDS]) {
  static const unsigned threads[] = {1, 2, 3, 8, 0, 1000};
  zelkzone_answer_table* first = NULL;
  for (size_t t = 0; t < sizeof threads / sizeof threads[0]; ++t) {
    char what[64];
    snprintf(what, sizeof what, "%s, %u threads", name, threads[t]);
    zelkzone_answer_table* table = zelkzone_answer_table_new();
    memset(codes, 0x55, sizeof codes);
    const int result =
        zelkzone_lookup_many(db, lats, lons, kPoints, threads[t], table, answers, codes);
    CHECK(result == ZELKZONE_OK && zelkzone_last_error() == ZELKZONE_OK, "%s: result %d", what,
          result);
    CHECK(zelkzone_answer_table_count(table) > 0, "%s: an empty table", what);
    if (t == 0) {
      check_against_one_point(db, table, what, kinds);
      check_table_order(table, what);
      for (int i = 0; i < kPoints; ++i) {
        const char* text = answers[i] >= 0 ? zelkzone_answer_table_text(table, answers[i]) : "";
        int zones = codes[i] > ZELKZONE_NOT_IN_ZONE;
        while ((text = strchr(text, ',')) != NULL) ++text, ++zones;
        if (zones < 16) ++kinds[Z + zones];
      }
      memcpy(first_answers, answers, sizeof answers);
      memcpy(first_codes, codes, sizeof codes);
      first = table;
      continue;
    }
    CHECK(memcmp(answers, first_answers, sizeof answers) == 0 &&
              memcmp(codes, first_codes, sizeof codes) == 0,
          "%s: answers or codes differ from one thread's", what);
    int same_table = zelkzone_answer_table_count(table) == zelkzone_answer_table_count(first);
    for (size_t a = 0; same_table && a < zelkzone_answer_table_count(table); ++a) {
      same_table =
          strcmp(zelkzone_answer_table_text(table, a), zelkzone_answer_table_text(first, a)) == 0;
    }
    CHECK(same_table, "%s: the table differs from one thread's", what);
    zelkzone_answer_table_free(table);
  }
  zelkzone_answer_table_free(first);
}

static void test_threads_give_the_same(const char* tiny, const char* overlap) {
  zelkzone_db* db = zelkzone_open(tiny);
  CHECK(db != NULL, "cannot open %s", tiny);
  int kinds[KINDS] = {0};
  check_threads(db, "tiny", kinds);
  /* The grid holds every kind of point. */
  CHECK(kinds[K + ZELKZONE_IN_ZONE] > 1000, "%d points in a zone", kinds[K + 1]);
  CHECK(kinds[K + ZELKZONE_NOT_IN_ZONE] > 1000, "%d points at sea", kinds[K]);
  CHECK(kinds[K + ZELKZONE_ON_BORDER_VERTEX] + kinds[K + ZELKZONE_ON_BORDER_SEGMENT] > 10,
        "%d points on a border",
        kinds[K + ZELKZONE_ON_BORDER_VERTEX] + kinds[K + ZELKZONE_ON_BORDER_SEGMENT]);
  CHECK(kinds[K - ZELKZONE_ERROR_OUT_OF_RANGE] == out_of_range, "%d points out of range",
        kinds[K - ZELKZONE_ERROR_OUT_OF_RANGE]);

  zelkzone_db* overlapping = zelkzone_open(overlap);
  CHECK(overlapping != NULL, "cannot open %s", overlap);
  int overlap_kinds[KINDS] = {0};
  check_threads(overlapping, "overlap", overlap_kinds);
  CHECK(overlap_kinds[Z + 2] > 1000 && overlap_kinds[Z + 3] > 1000,
        "%d points in two zones, %d in three", overlap_kinds[Z + 2], overlap_kinds[Z + 3]);
  CHECK(overlap_kinds[K + ZELKZONE_ON_BORDER_VERTEX] > 5, "%d points on a vertex",
        overlap_kinds[K + ZELKZONE_ON_BORDER_VERTEX]);
  zelkzone_close(overlapping);

  /* A few answers of the fixture, so that the one-point oracle is checked
   * too: the square, its island, the sea band. */
  static const struct {
    double lat, lon;
    const char* text;
    int32_t code;
  } known[] = {
      {2, 5, "Test/Square", ZELKZONE_IN_ZONE},       {5, 5, "Test/Island", ZELKZONE_IN_ZONE},
      {2, 22, "Test/Multi", ZELKZONE_IN_ZONE},       {-5, -5, "Etc/GMT", ZELKZONE_NOT_IN_ZONE},
      {-5, 39.5, "Etc/GMT-3", ZELKZONE_NOT_IN_ZONE},
  };
  double klat[5], klon[5];
  int32_t kanswers[5], kcodes[5];
  for (int i = 0; i < 5; ++i) klat[i] = known[i].lat, klon[i] = known[i].lon;
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  CHECK(zelkzone_lookup_many(db, klat, klon, 5, 0, table, kanswers, kcodes) == ZELKZONE_OK,
        "known points");
  for (int i = 0; i < 5; ++i) {
    const char* text = zelkzone_answer_table_text(table, (size_t)kanswers[i]);
    CHECK(text != NULL && strcmp(text, known[i].text) == 0 && kcodes[i] == known[i].code,
          "(%g, %g): '%s' code %d, expected '%s' code %d", known[i].lat, known[i].lon,
          text ? text : "NULL", (int)kcodes[i], known[i].text, (int)known[i].code);
  }
  zelkzone_answer_table_free(table);
  zelkzone_close(db);
}

/* Calls over the two halves of the points, one table: the same indexes as
 * one call over all of them, and the table grows only by new answers. */
static void test_shared_table(const char* tiny) {
  zelkzone_db* db = zelkzone_open(tiny);
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  CHECK(zelkzone_lookup_many(db, lats, lons, kPoints, 4, table, first_answers, NULL) == ZELKZONE_OK,
        "all points");
  zelkzone_answer_table_free(table);
  table = zelkzone_answer_table_new();
  const size_t half = kPoints / 2;
  CHECK(zelkzone_lookup_many(db, lats, lons, half, 4, table, answers, NULL) == ZELKZONE_OK,
        "first half");
  const size_t after_first = zelkzone_answer_table_count(table);
  const char* kept = zelkzone_answer_table_text(table, 0);
  CHECK(zelkzone_lookup_many(db, lats + half, lons + half, kPoints - half, 4, table, answers + half,
                             codes + half) == ZELKZONE_OK,
        "second half");
  CHECK(memcmp(answers, first_answers, sizeof answers) == 0,
        "indexes of two calls on one table differ from one call's");
  CHECK(zelkzone_answer_table_count(table) >= after_first &&
            zelkzone_answer_table_text(table, 0) == kept,
        "the table's first text moved or the table shrank");
  /* The same points again add nothing. */
  const size_t whole = zelkzone_answer_table_count(table);
  CHECK(zelkzone_lookup_many(db, lats, lons, kPoints, 0, table, answers, codes) == ZELKZONE_OK &&
            zelkzone_answer_table_count(table) == whole &&
            memcmp(answers, first_answers, sizeof answers) == 0,
        "a second pass over the points changed the table or the indexes");
  zelkzone_answer_table_free(table);
  zelkzone_close(db);
}

/* zelkzone_lookup_many_safezones: the answers, codes and table of
 * zelkzone_lookup_many, and each point's safezone as zelkzone_lookup gives
 * it, NaN for a point without an answer, on any number of threads; with
 * safezones NULL, zelkzone_lookup_many itself. */
static void test_safezones(const char* path, const char* name) {
  static float safezones[kPoints];
  static int32_t many_answers[kPoints], many_codes[kPoints];
  zelkzone_db* db = zelkzone_open(path);
  zelkzone_answer_table* many = zelkzone_answer_table_new();
  CHECK(zelkzone_lookup_many(db, lats, lons, kPoints, 1, many, many_answers, many_codes) ==
            ZELKZONE_OK,
        "%s: lookup_many", name);
  static const unsigned threads[] = {1, 3, 0};
  for (size_t t = 0; t < sizeof threads / sizeof threads[0]; ++t) {
    zelkzone_answer_table* table = zelkzone_answer_table_new();
    memset(safezones, 0x55, sizeof safezones);
    const int result = zelkzone_lookup_many_safezones(db, lats, lons, kPoints, threads[t], table,
                                                      answers, codes, safezones);
    CHECK(result == ZELKZONE_OK && zelkzone_last_error() == ZELKZONE_OK,
          "%s, %u threads: result %d", name, threads[t], result);
    int same_table = zelkzone_answer_table_count(table) == zelkzone_answer_table_count(many);
    for (size_t a = 0; same_table && a < zelkzone_answer_table_count(table); ++a) {
      same_table =
          strcmp(zelkzone_answer_table_text(table, a), zelkzone_answer_table_text(many, a)) == 0;
    }
    CHECK(same_table && memcmp(answers, many_answers, sizeof answers) == 0 &&
              memcmp(codes, many_codes, sizeof codes) == 0,
          "%s, %u threads: answers, codes or table differ from zelkzone_lookup_many's", name,
          threads[t]);
    int wrong = 0, none = 0, on_border = 0, measured = 0, without = 0;
    for (int i = 0; i < kPoints; ++i) {
      float expected = 7;
      zelkzone_answer* answer = zelkzone_lookup(db, lats[i], lons[i], &expected);
      const int same = answer == NULL ? isnan(safezones[i]) : safezones[i] == expected;
      if (!same && ++wrong <= 5) {
        CHECK(0, "%s, %u threads: (%.17g, %.17g): safezone %.9g, one by one %.9g", name, threads[t],
              lats[i], lons[i], safezones[i], answer == NULL ? NAN : expected);
      }
      if (answer == NULL) {
        ++without;
      } else if (expected == ZELKZONE_SAFEZONE_NONE) {
        ++none;
      } else if (expected == 0) {
        ++on_border;
      } else {
        ++measured;
      }
      zelkzone_answer_free(answer);
    }
    CHECK(wrong == 0, "%s, %u threads: %d safezones otherwise than one by one", name, threads[t],
          wrong);
    CHECK(without > 0 && none > 100 && on_border > 10 && measured > 1000,
          "%s: %d points without an answer, %d with no edge measured, %d on a border, %d measured",
          name, without, none, on_border, measured);
    zelkzone_answer_table_free(table);
  }
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  CHECK(zelkzone_lookup_many_safezones(db, lats, lons, kPoints, 2, table, answers, codes, NULL) ==
                ZELKZONE_OK &&
            memcmp(answers, many_answers, sizeof answers) == 0 &&
            memcmp(codes, many_codes, sizeof codes) == 0,
        "%s: without safezones, not zelkzone_lookup_many's answers", name);
  int32_t one_answer = 7;
  float one_safezone = 7;
  const double lat = 2, lon = 5;
  CHECK(zelkzone_lookup_many_safezones(NULL, &lat, &lon, 1, 1, table, &one_answer, NULL,
                                       &one_safezone) == ZELKZONE_ERROR_INVALID_ARGUMENT &&
            zelkzone_last_error() == ZELKZONE_ERROR_INVALID_ARGUMENT && one_answer == 7 &&
            one_safezone == 7,
        "%s: a NULL database", name);
  zelkzone_answer_table_free(table);
  zelkzone_answer_table_free(many);
  zelkzone_close(db);
}

/* A variable-length number of the format at bytes[*at]. */
static unsigned long read_number(const unsigned char* bytes, size_t size, size_t* at) {
  unsigned long value = 0;
  for (int shift = 0; *at < size && shift < 35; shift += 7) {
    const unsigned char byte = bytes[(*at)++];
    value |= (unsigned long)(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

/* A copy of the tiny database whose first zone record's id cannot be read:
 * its inline string becomes a reference past the end of the file. */
static int write_damaged(const char* tiny, const char* path) {
  FILE* in = fopen(tiny, "rb");
  if (in == NULL) return 0;
  static unsigned char bytes[1 << 16];
  const size_t size = fread(bytes, 1, sizeof bytes, in);
  fclose(in);
  size_t at = 7;
  for (int s = 0; s < bytes[6] + 1; ++s) { /* the field names and the notice */
    const unsigned long v = read_number(bytes, size, &at);
    if (v < 256) at += v;
  }
  const unsigned long index_size = read_number(bytes, size, &at);
  read_number(bytes, size, &at);
  read_number(bytes, size, &at);
  const size_t metadata = at + index_size;
  if (metadata + 2 > size || bytes[metadata] >= 0x80) return 0;
  bytes[metadata] = 0xFF;
  bytes[metadata + 1] = 0x7F;
  FILE* out = fopen(path, "wb");
  if (out == NULL) return 0;
  const int written = fwrite(bytes, 1, size, out) == size;
  return fclose(out) == 0 && written;
}

static void test_damaged_record(const char* tiny, const char* work) {
  char path[4200];
  snprintf(path, sizeof path, "%s/damaged.bin", work);
  CHECK(write_damaged(tiny, path), "cannot write %s", path);
  zelkzone_db* db = zelkzone_open(path);
  CHECK(db != NULL, "the damaged copy does not open");
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  CHECK(zelkzone_lookup_many(db, lats, lons, kPoints, 0, table, answers, codes) == ZELKZONE_OK,
        "a batch with damaged records failed as a whole");
  int kinds[KINDS] = {0};
  check_against_one_point(db, table, "damaged", kinds);
  CHECK(kinds[K - ZELKZONE_ERROR_DAMAGED_RECORD] > 100, "%d points in a damaged zone",
        kinds[K - ZELKZONE_ERROR_DAMAGED_RECORD]);
  CHECK(kinds[K + ZELKZONE_IN_ZONE] > 100, "%d points in a readable zone",
        kinds[K + ZELKZONE_IN_ZONE]);
  zelkzone_answer_table_free(table);
  zelkzone_close(db);
}

static void test_arguments(const char* tiny) {
  zelkzone_db* db = zelkzone_open(tiny);
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  int32_t one_answer = 7, one_code = 7;
  const double lat = 2, lon = 5;
  static const struct {
    int db, lats, lons, table, answers;
    size_t count;
    int expected;
  } cases[] = {
      {0, 1, 1, 1, 1, 1, ZELKZONE_ERROR_INVALID_ARGUMENT},
      {1, 0, 1, 1, 1, 1, ZELKZONE_ERROR_INVALID_ARGUMENT},
      {1, 1, 0, 1, 1, 1, ZELKZONE_ERROR_INVALID_ARGUMENT},
      {1, 1, 1, 0, 1, 1, ZELKZONE_ERROR_INVALID_ARGUMENT},
      {1, 1, 1, 1, 0, 1, ZELKZONE_ERROR_INVALID_ARGUMENT},
      {1, 0, 0, 1, 1, 0, ZELKZONE_OK}, /* no points, no arrays needed */
  };
  for (size_t c = 0; c < sizeof cases / sizeof cases[0]; ++c) {
    const int result = zelkzone_lookup_many(cases[c].db ? db : NULL, cases[c].lats ? &lat : NULL,
                                            cases[c].lons ? &lon : NULL, cases[c].count, 0,
                                            cases[c].table ? table : NULL,
                                            cases[c].answers ? &one_answer : NULL, &one_code);
    CHECK(result == cases[c].expected && zelkzone_last_error() == result,
          "case %zu: result %d, last error %d", c, result, zelkzone_last_error());
  }
  CHECK(one_answer == 7 && one_code == 7 && zelkzone_answer_table_count(table) == 0,
        "a refused call wrote an answer or grew the table");
  CHECK(zelkzone_answer_table_count(NULL) == 0 && zelkzone_answer_table_text(NULL, 0) == NULL,
        "a NULL table");
  CHECK(zelkzone_lookup_many(db, &lat, &lon, 1, 1, table, &one_answer, NULL) == ZELKZONE_OK &&
            one_answer == 0 && zelkzone_answer_table_count(table) == 1 &&
            zelkzone_answer_table_text(table, 1) == NULL,
        "one point without codes: answer %d", (int)one_answer);
  zelkzone_answer_table_free(NULL);
  zelkzone_answer_table_free(table);
  zelkzone_close(db);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: batch_test TINY_DB OVERLAP_DB WORK_DIR\n");
    return 2;
  }
  make_points();
  test_threads_give_the_same(argv[1], argv[2]);
  test_shared_table(argv[1]);
  test_safezones(argv[1], "tiny");
  test_safezones(argv[2], "overlap");
  test_damaged_record(argv[1], argv[3]);
  test_arguments(argv[1]);
  printf("batch test: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
