/* A program that calls only functions of the library's first release, the
 * ZELKZONE_1.0 node: it runs on any 1.x library. */
#include <stdio.h>
#include <zelkzone.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zelkzone_db* db = zelkzone_open(argv[1]);
  printf("%s %s\n", zelkzone_version(), db != NULL ? "opened" : "not opened");
  zelkzone_close(db);
  return 0;
}
