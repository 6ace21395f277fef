// A C++ program using the installed zelkzone library through its CMake
// package.
#include <zelkzone.h>

#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zelkzone_set_diagnostic_stream(stderr);
  // Both handles free themselves on every return path, the early ones included. The answer is
  // declared after the database, so it is destroyed first and zelkzone_answer_free runs before
  // zelkzone_close. Keep that order.
  std::unique_ptr<zelkzone_db, decltype(&zelkzone_close)> db(zelkzone_open(argv[1]),
                                                             zelkzone_close);
  if (!db) return 1;
  std::unique_ptr<zelkzone_answer, decltype(&zelkzone_answer_free)> answer(
      zelkzone_lookup(db.get(), 5, 5, nullptr), zelkzone_answer_free);
  // The null test comes first, so no count is asked of a missing answer.
  if (!answer || zelkzone_answer_count(answer.get()) != 1) return 1;
  std::cout << zelkzone_version() << " " << zelkzone_answer_zone(answer.get(), 0) << " "
            << zelkzone_code_name(zelkzone_answer_code(answer.get(), 0)) << "\n";
  std::cout << zelkzone_fallback_zone(db.get(), 0, -30) << "\n";
  return 0;
}
