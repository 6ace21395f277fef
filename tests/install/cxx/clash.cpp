// A C++ program that defines functions of its own under names the zone
// module uses inside the library. Linked to the static library it must
// build (no duplicate definitions), and each side must keep its own.
#include <zelkzone.h>

#include <cstdint>
#include <cstring>
#include <iostream>

float ZDScale(uint8_t) { return -1.0f; }
const char* ZDLookupResultToString(int32_t) { return "the program's own"; }

int main() {
  const bool own =
      std::strcmp(ZDLookupResultToString(1), "the program's own") == 0 && ZDScale(21) == -1.0f;
  const bool library = std::strcmp(zelkzone_code_name(ZELKZONE_IN_ZONE), "In zone") == 0;
  std::cout << (own ? "own" : "hijacked") << " " << (library ? "library" : "hijacked") << "\n";
  return own && library ? 0 : 1;
}
