/*
 * Escapes text for logging in one pass over its bytes.
 */
#include "timezone/log_text.h"

#include <cstdio>

namespace android {

std::string printableName(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so 0xC3 formats as c3, not sign-extended to ffffffc3.
    const auto byte = static_cast<unsigned char>(c);
    // Doubling keeps a literal \n distinct from an escaped newline.
    if (c == '\\') {
      shown += "\\\\";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Holds four characters, such as \x1b, plus the terminator.
      char escaped[5];
      snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace android
