/*
 * Holds the small functions command-line tools share for ending a run: they print the version,
 * write an error to standard error and return the matching exit status, close standard output, and
 * put errno values and file types into words.
 */
#include "common/tool_cli.h"

#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/zelk_version.h"

namespace zelk::tool {

const char* Version() { return ZELK_PROJECT_VERSION; }

int PrintVersion(const char* tool) {
  printf("%s (zelk_servers) %s\n", tool, Version());
  return kExitOk;
}

int UsageError(const std::string& tool, const std::string& message,
               const std::string& helpCommand) {
  fprintf(stderr, "%s: %s (try '%s --help')\n", tool.c_str(), message.c_str(),
          (helpCommand.empty() ? tool : helpCommand).c_str());
  return kExitUsage;
}

int Failure(const std::string& tool, const std::string& message) {
  fprintf(stderr, "%s: %s\n", tool.c_str(), message.c_str());
  return kExitFailure;
}

// Meant as the last use of stdout, which is closed afterwards. Pending bytes and earlier errors
// are looked up first, since the stream cannot be asked once fclose has run.
int CloseStandardOutput(const std::string& tool, int status) {
  const bool pending = __fpending(stdout) > 0;
  const bool failedBefore = ferror(stdout) != 0;
  errno = 0;
  const bool closeFailed = fclose(stdout) != 0;
  const int error = errno;
  if (!failedBefore && !closeFailed) return status;
  if (!failedBefore && !pending && error == EBADF) return status;  // nothing was written
  // A status that already tells of a failure is kept, and no second message is printed.
  if (status != kExitOk) return status;
  if (closeFailed && error != 0) {
    return Failure(tool, "cannot write standard output: " + ErrnoText(error));
  }
  // An earlier write failed but its errno is gone, so no cause is named.
  return Failure(tool, "cannot write standard output");
}

std::string ErrnoText() { return ErrnoText(errno); }

std::string ErrnoText(int error) { return strerror(error); }

std::string DescribeFileType(unsigned mode) {
  // The type is a value within the S_IFMT bits, not a flag of its own, so the masked bits are
  // compared whole.
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return "is a directory";
    case S_IFIFO:
      return "is a FIFO";
    case S_IFSOCK:
      return "is a socket";
    case S_IFCHR:
      return "is a character device";
    case S_IFBLK:
      return "is a block device";
    case S_IFLNK:
      return "is a symbolic link";
    case S_IFREG:
      return "is a regular file";
    default:
      return "is not a regular file";
  }
}

}  // namespace zelk::tool
