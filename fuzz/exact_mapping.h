// Replaces the page-granular mmap of one chosen file by a heap copy of
// exactly the file's bytes, so that the address sanitizer reports any read
// past the end of the file instead of it landing in the mapped page's slack.
#pragma once

#include <string>

namespace zelk::fuzz {

// Read-only private mappings of the file at `path` (of every path given, for
// calls with several) (matched by device and
// inode when mmap is called) become exact heap copies; munmap of such a copy
// must name the very address and length that were mapped.
void mapExactly(const std::string& path);

// Mappings made through mapExactly and not yet released.
int liveExactMappings();

}  // namespace zelk::fuzz
