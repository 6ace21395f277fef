/* A C program using the installed zelkzone library: the zone of a point, and
 * the fallback zone at sea. */
#include <stdio.h>
#include <string.h>
#include <zelkzone.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zelkzone_set_diagnostic_stream(stderr);
  zelkzone_db* db = zelkzone_open(argv[1]);
  if (db == NULL) return 1;
  float safezone = -1;
  zelkzone_answer* answer = zelkzone_lookup(db, 2, 5, &safezone);
  if (answer == NULL || zelkzone_answer_count(answer) != 1) return 1;
  printf("%s %s %s\n", zelkzone_version(), zelkzone_answer_zone(answer, 0),
         zelkzone_code_name(zelkzone_answer_code(answer, 0)));
  zelkzone_answer_free(answer);
  answer = zelkzone_lookup(db, -40, -100, NULL);
  if (answer == NULL || zelkzone_answer_count(answer) != 0) return 1;
  printf("%s\n", zelkzone_fallback_zone(db, -40, -100));
  zelkzone_answer_free(answer);
  zelkzone_close(db);
  return safezone > 0 ? 0 : 1;
}
