/*
 * Repeats a lookup until an index build is over, and judges the build from traces outside the
 * manager: its log lines, and what Linux lists under /proc/self as mapped or open. lookUpUntil
 * holds the loop and the check that answers stay equal; lookUpUntilIndexed gives it an end made of
 * the log and the open files.
 */
#include "tz_index_build.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/host/host_control.h"

namespace zelk::test {

namespace {

constexpr const char* kTag = "_Z_TimeZoneDB";

size_t buildLines() {
  const std::vector<std::string> lines = zelk::host::logMessages(kTag);
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("timezone index ", 0) == 0;
  }));
}

}  // namespace

// The first lookup comes before `ended` is asked, since a build that has not started can look like
// one that is over. A differing answer fails the test but does not stop the loop.
std::string lookUpUntil(const std::function<std::string()>& lookup,
                        const std::function<bool()>& ended, const std::string& what) {
  const std::string answer = lookup();
  int lookups = 1;
  for (; lookups < kMostBuildLookups && !ended(); ++lookups) {
    EXPECT_EQ(lookup(), answer) << "lookup " << lookups + 1 << ", during the build";
  }
  EXPECT_TRUE(ended()) << "no " << what << " in " << lookups << " lookups";
  return answer;
}

bool isMapped(const std::string& name) {
  // The kernel lists paths in plain form, so "/tmp//a.bin" must become "/tmp/a.bin" to match the
  // end of a line. Pass an absolute path: a bare file name would match in any folder.
  const std::string path = std::filesystem::path(name).lexically_normal().string();
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
}

bool holdsIndexFiles(const std::string& directory) {
  // The added slash keeps "/tmp/ab/x" from counting as inside "/tmp/a". `directory` must come
  // without one of its own, or the prefix ends in two and matches nothing.
  const std::string prefix = std::filesystem::path(directory).lexically_normal().string() + "/";
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    // The entries "." and ".." are not links, so readlink fails on them.
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    if (path.rfind(prefix, 0) != 0) continue;
    holds = holds || path.find(".idx.lock") != std::string::npos ||
            path.find(".idx.tmp-") != std::string::npos;
  }
  closedir(fds);
  return holds;
}

std::string lookUpUntilIndexed(const std::function<std::string()>& lookup,
                               const std::string& directory) {
  // Counted before the first lookup, because that lookup may already finish the build; lines of
  // earlier builds are thus left out.
  const size_t before = buildLines();
  return lookUpUntil(
      lookup, [&] { return buildLines() > before || !holdsIndexFiles(directory); },
      "end of the build");
}

}  // namespace zelk::test
