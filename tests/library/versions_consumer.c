/* A program of the library's newest release: it calls functions of each
 * version node (zelkzone_open of 1.0, zelkzone_open_with and
 * zelkzone_version_number of 1.1) and prints what the library says of its
 * version and of the header's. */
#include <stdio.h>
#include <zelkzone.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int error = -1;
  zelkzone_db* db = zelkzone_open_with(argv[1], 0, &error);
  zelkzone_db* again = zelkzone_open(argv[1]);
  printf("%s %d %d %s %s\n", zelkzone_version(), zelkzone_version_number(), ZELKZONE_VERSION_NUMBER,
         db != NULL ? "opened" : zelkzone_error_text(error),
         again != NULL ? "opened" : "not opened");
  zelkzone_close(again);
  zelkzone_close(db);
  return 0;
}
