#include "exact_mapping.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Copy {
  size_t mappedLength;  // what the caller asked for
};

std::vector<std::string>* gPaths = nullptr;
std::map<void*, Copy>* gCopies = nullptr;

bool isChosenFile(int fd) {
  if (gPaths == nullptr || fd < 0) return false;
  struct stat have;
  if (fstat(fd, &have) != 0) return false;
  for (const std::string& path : *gPaths) {
    struct stat want;
    if (stat(path.c_str(), &want) == 0 && want.st_dev == have.st_dev && want.st_ino == have.st_ino)
      return true;
  }
  return false;
}

}  // namespace

namespace zelk::fuzz {

void mapExactly(const std::string& path) {
  if (gPaths == nullptr) gPaths = new std::vector<std::string>;
  gPaths->push_back(path);
  if (gCopies == nullptr) gCopies = new std::map<void*, Copy>;
}

int liveExactMappings() { return gCopies == nullptr ? 0 : static_cast<int>(gCopies->size()); }

}  // namespace zelk::fuzz

// These take the place of the C library's (and the sanitizer's) mmap and
// munmap in the fuzzer binary; every other mapping goes straight to the
// kernel.
extern "C" void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (prot == PROT_READ && (flags & MAP_PRIVATE) && offset == 0 && isChosenFile(fd)) {
    if (length == 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    struct stat st;
    fstat(fd, &st);
    // Only the bytes the file holds are readable; a real mapping would fault
    // past them too (SIGBUS beyond the last page).
    size_t readable =
        static_cast<size_t>(st.st_size) < length ? static_cast<size_t>(st.st_size) : length;
    // Aligned as a mapping's first byte would be, as far as the reader's
    // aligned loads need.
    void* copy = nullptr;
    if (posix_memalign(&copy, 64, readable == 0 ? 1 : readable) != 0) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    size_t done = 0;
    while (done < readable) {
      ssize_t got =
          pread(fd, static_cast<char*>(copy) + done, readable - done, static_cast<off_t>(done));
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    (*gCopies)[copy] = Copy{length};
    return copy;
  }
  long r = syscall(SYS_mmap, addr, length, prot, flags, fd, offset);
  return reinterpret_cast<void*>(r);
}

extern "C" int munmap(void* addr, size_t length) {
  if (gCopies != nullptr) {
    auto it = gCopies->find(addr);
    if (it != gCopies->end()) {
      if (it->second.mappedLength != length) {
        fprintf(stderr, "munmap of %zu bytes for a mapping of %zu bytes\n", length,
                it->second.mappedLength);
        abort();
      }
      free(addr);
      gCopies->erase(it);
      return 0;
    }
  }
  return static_cast<int>(syscall(SYS_munmap, addr, length));
}
