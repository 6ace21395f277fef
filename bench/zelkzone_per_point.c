/* The C library's cost per point, for bench/python_per_point.py to set the
 * Python batch call beside: PASSES passes over the points of FILE (one
 * "LAT LON" a line), each timed as a whole, of
 *   one     zelkzone_lookup, every zone id read, zelkzone_answer_free, and
 *           zelkzone_fallback_zone when no zone holds the point: what a C
 *           caller does for one point;
 *   batch   zelkzone_lookup_many on the calling thread (threads 1).
 * Prints one line per pass: "one NS batch NS", nanoseconds per point.
 *
 *   zelkzone_per_point DB FILE PASSES */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zelkzone.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: zelkzone_per_point DB FILE PASSES\n");
    return 2;
  }
  int error = 0;
  zelkzone_db* db = zelkzone_open_with(argv[1], 0, &error);
  if (db == NULL) {
    fprintf(stderr, "zelkzone_per_point: %s: %s\n", argv[1], zelkzone_error_text(error));
    return 1;
  }
  FILE* in = fopen(argv[2], "r");
  if (in == NULL) {
    perror(argv[2]);
    return 1;
  }
  size_t count = 0, room = 1 << 20;
  double* lats = malloc(room * sizeof *lats);
  double* lons = malloc(room * sizeof *lons);
  while (lats != NULL && lons != NULL && fscanf(in, "%lf %lf", &lats[count], &lons[count]) == 2) {
    if (++count == room) {
      room *= 2;
      lats = realloc(lats, room * sizeof *lats);
      lons = realloc(lons, room * sizeof *lons);
    }
  }
  fclose(in);
  int32_t* answers = malloc((count + 1) * sizeof *answers);
  int32_t* codes = malloc((count + 1) * sizeof *codes);
  zelkzone_answer_table* table = zelkzone_answer_table_new();
  if (lats == NULL || lons == NULL || answers == NULL || codes == NULL || table == NULL) {
    fprintf(stderr, "zelkzone_per_point: out of memory\n");
    return 1;
  }
  const int passes = atoi(argv[3]);
  unsigned long sink = 0; /* keeps the reads of the ids */
  for (int pass = 0; pass < passes; ++pass) {
    double start = now();
    for (size_t i = 0; i < count; ++i) {
      zelkzone_answer* answer = zelkzone_lookup(db, lats[i], lons[i], NULL);
      const size_t zones = zelkzone_answer_count(answer);
      for (size_t z = 0; z < zones; ++z) sink += (unsigned char)zelkzone_answer_zone(answer, z)[0];
      if (zones == 0) sink += (unsigned char)zelkzone_fallback_zone(db, lats[i], lons[i])[0];
      zelkzone_answer_free(answer);
    }
    const double one = (now() - start) / (double)count;
    start = now();
    if (zelkzone_lookup_many(db, lats, lons, count, 1, table, answers, codes) != ZELKZONE_OK) {
      fprintf(stderr, "zelkzone_per_point: the batch call failed\n");
      return 1;
    }
    const double batch = (now() - start) / (double)count;
    sink += (unsigned long)answers[count / 2];
    printf("one %.1f batch %.1f\n", one, batch);
  }
  fprintf(stderr, "zelkzone_per_point: %zu points, checksum %lu\n", count, sink);
  zelkzone_answer_table_free(table);
  zelkzone_close(db);
  free(lats);
  free(lons);
  free(answers);
  free(codes);
  return 0;
}
