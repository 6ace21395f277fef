// File names as the manager writes them into its log lines.
#pragma once

#include <string>

namespace android {

// `text` with every byte that is not printable ASCII shown escaped: \n, \r
// and \t by those names, a backslash doubled, any other control byte,
// DEL and every byte from 0x80 up as \xHH. A name so shown holds no line
// break and cannot pass for more than one name or one line.
std::string printableName(const std::string& text);

}  // namespace android
