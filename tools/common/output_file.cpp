/*
 * Replaces a file in one step by filling a temporary file beside it and renaming that over the
 * target, and reads whole files into memory. An OutputFile goes through Open, any number of Write
 * calls, then Commit; a failed Write or Commit, or destruction before Commit, ends in Abandon,
 * which deletes the temporary file. While that file exists, process-wide state at the top holds
 * its name and the displaced signal actions, so a fatal signal can delete it too. For "-" the
 * bytes go straight to standard output and none of this is armed.
 */
#include "common/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tool_cli.h"

namespace zelk::tool {

namespace {

// The temporary file that a fatal signal must remove. One output is open at
// a time per process; the handler only reads this buffer.
char gPendingTemporary[PATH_MAX + 1];
// Set only once the name above is completely copied, so the handler does not unlink a half-written
// path.
volatile sig_atomic_t gPending = 0;

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
// Displaced actions, in the order of kCleanupSignals; valid from ArmCleanup to DisarmCleanup.
struct sigaction gSaved[sizeof(kCleanupSignals) / sizeof(kCleanupSignals[0])];
struct sigaction gSavedXfsz;

// Runs as a signal handler, so it keeps to async-signal-safe calls: no allocation, no std::string.
void RemovePendingAndDie(int signal) {
  if (gPending) unlink(gPendingTemporary);
  gPending = 0;
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its handler runs, so this one stays pending and kills the process
  // on return. The parent thus sees death by that signal, not a normal exit.
  raise(signal);
}

// Needs a name of at most PATH_MAX bytes, which Open checks, and blocked signals, which Open
// arranges.
void ArmCleanup(const std::string& temporary) {
  memcpy(gPendingTemporary, temporary.c_str(), temporary.size() + 1);
  gPending = 1;
  struct sigaction action {};
  action.sa_handler = RemovePendingAndDie;
  // With every signal masked, a second one cannot interrupt the handler between unlink and raise.
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < sizeof(kCleanupSignals) / sizeof(kCleanupSignals[0]); ++i)
    sigaction(kCleanupSignals[i], &action, &gSaved[i]);
  // Past the file size limit, write fails with EFBIG instead of the process
  // being killed, and the temporary file is removed like after any failure.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &gSavedXfsz);
}

// Call once the temporary name is gone, by rename or unlink: from here on a signal no longer
// removes it.
void DisarmCleanup() {
  for (size_t i = 0; i < sizeof(kCleanupSignals) / sizeof(kCleanupSignals[0]); ++i)
    sigaction(kCleanupSignals[i], &gSaved[i], nullptr);
  sigaction(SIGXFSZ, &gSavedXfsz, nullptr);
  gPending = 0;
}

// Gives a directory usable as a prefix: "out" gives ".", "/out" gives "/", "d/out" gives "d".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool Fail(std::string* error, const std::string& message) {
  *error = message;
  return false;
}

// write may take fewer bytes than asked, so the loop advances by what was taken; with 10 bytes and
// a first write of 4, the second starts at byte 4 with 6 left. On false, errno is still that of
// write.
bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// The path as the user gave it, and where its links led when that differs.
std::string Named(const std::string& path, const std::string& target) {
  return target == path ? path : path + " (link to " + target + ")";
}

}  // namespace

bool FollowLinks(const std::string& path, std::string* target, std::string* error) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    // A name that does not exist ends the walk successfully too, so a dangling link yields the
    // file to create.
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = current;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t length = readlink(current.c_str(), link, sizeof(link) - 1);
    if (length < 0) return Fail(error, "cannot read the link " + current + ": " + ErrnoText());
    link[length] = '\0';
    // A relative link counts from the directory of the link itself: "d/a" holding "b" leads to
    // "d/b".
    current = link[0] == '/' ? std::string(link) : DirectoryOf(current) + "/" + link;
  }
  return Fail(error, path + ": " + ErrnoText(ELOOP));
}

OutputFile::~OutputFile() { Abandon(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  // Drops an output still open from an earlier call, since the signal state has room for one.
  Abandon();
  path_ = path;
  toStdout_ = path == "-";
  if (toStdout_) return true;
  if (path.empty()) return Fail(error, "the output path is empty");
  if (!FollowLinks(path, &target_, error)) return false;

  mode_t mode;
  struct stat st;
  const bool exists = lstat(target_.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(error, "cannot write " + Named(path, target_) + ": it " +
                             DescribeFileType(st.st_mode) + "; only a regular file is replaced");
    }
    mode = st.st_mode & 07777;
  } else {
    if (errno != ENOENT) return Fail(error, "cannot write " + path + ": " + ErrnoText());
    // umask can be read only by setting it, so it is put back at once. A mask of 022 gives a new
    // file 0644.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }

  directory_ = DirectoryOf(target_);
  const size_t slash = target_.rfind('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  // The same directory means the same file system, which rename requires. For "d/out" the pattern
  // is "d/.out.tmp-XXXXXX".
  std::string temporary = directory_ + "/." + base + ".tmp-XXXXXX";
  if (temporary.size() > PATH_MAX) return Fail(error, "cannot write " + path + ": path too long");

  // Blocked while the name is recorded, so that no signal finds the file
  // created but not yet known to the handler.
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &previous);
  fd_ = mkostemp(temporary.data(), O_CLOEXEC);
  // Kept because the calls before the error message may change errno.
  const int savedErrno = errno;
  if (fd_ >= 0) {
    temporary_ = temporary;
    ArmCleanup(temporary_);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) {
    return Fail(error, "cannot write " + Named(path, target_) +
                           ": cannot create a file in the directory " + directory_ + ": " +
                           ErrnoText(savedErrno));
  }
  // mkostemp creates the file with 0600. fchmod does not apply the umask, hence its subtraction
  // above.
  if (fchmod(fd_, mode) != 0) {
    const std::string text = ErrnoText();
    Abandon();
    return Fail(error, "cannot set the mode of a new " + Named(path, target_) + ": " + text);
  }
  // Keeping the owner and group needs the right to; without it the file
  // becomes the writer's, as any rewrite by this user would.
  if (exists && fchown(fd_, st.st_uid, st.st_gid) != 0) {
  }
  return true;
}

bool OutputFile::Write(const void* data, size_t size, std::string* error) {
  const int fd = toStdout_ ? STDOUT_FILENO : fd_;
  if (fd < 0) return Fail(error, "no output is open");
  if (!WriteAll(fd, static_cast<const uint8_t*>(data), size)) {
    // Taken before Abandon, whose close and unlink may overwrite errno.
    const std::string text = ErrnoText();
    const std::string name = toStdout_ ? "standard output" : Named(path_, target_);
    Abandon();
    return Fail(error, "cannot write " + name + ": " + text);
  }
  return true;
}

bool OutputFile::Commit(std::string* error) {
  if (toStdout_) {
    toStdout_ = false;
    return true;
  }
  if (fd_ < 0) return Fail(error, "no output is open");
  const std::string name = Named(path_, target_);
  // Data must be on disk before the rename; otherwise a crash could leave the target's name on
  // incomplete content.
  if (fsync(fd_) != 0) {
    const std::string text = ErrnoText();
    Abandon();
    return Fail(error, "cannot write " + name + ": " + text);
  }
  const int fd = fd_;
  // Cleared before close, so that Abandon does not close the same descriptor again if close fails.
  fd_ = -1;
  if (close(fd) != 0) {
    const std::string text = ErrnoText();
    Abandon();
    return Fail(error, "cannot write " + name + ": " + text);
  }
  // Whatever took the path meanwhile is not replaced unless it is a file.
  struct stat st;
  if (lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const std::string type = DescribeFileType(st.st_mode);
    Abandon();
    return Fail(error,
                "cannot write " + name + ": it " + type + "; only a regular file is replaced");
  }
  if (rename(temporary_.c_str(), target_.c_str()) != 0) {
    const std::string text = ErrnoText();
    Abandon();
    return Fail(error, "cannot write " + name + ": " + text);
  }
  // The temporary name no longer exists; emptying it keeps a later Abandon from unlinking or
  // disarming again.
  temporary_.clear();
  DisarmCleanup();
  // The rename itself reaches the disk with the directory.
  const int dir = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure here is not reported.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Can be called in any state, also repeatedly: each step is skipped when there is nothing to undo.
void OutputFile::Abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
    DisarmCleanup();
  }
  toStdout_ = false;
}

// Stops at the first failure, whose message stays in error; the destructor then clears up.
bool WriteOutputFile(const std::string& path, const void* data, size_t size, std::string* error) {
  OutputFile out;
  return out.Open(path, error) && out.Write(data, size, error) && out.Commit(error);
}

bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "standard input" : path;
  int fd = STDIN_FILENO;
  if (!standardInput) {
    do {
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(error, "cannot open " + path + ": " + ErrnoText());
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!standardInput) close(fd);
    return Fail(error, "cannot read " + name + ": it is a directory");
  }
  // Earlier content survives a failed open or a directory, but a read error part-way leaves the
  // bytes read so far.
  bytes->clear();
  uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string text = ErrnoText();
      if (!standardInput) close(fd);
      return Fail(error, "cannot read " + name + ": " + text);
    }
    if (got == 0) break;
    bytes->insert(bytes->end(), buffer, buffer + got);
  }
  if (!standardInput) close(fd);
  return true;
}

}  // namespace zelk::tool
