// Files the tools write and read, with the same rules in every tool.
//
// Writing OUT:
// - "-" writes to standard output.
// - Otherwise the bytes go to a temporary file in the directory of the file
//   that is replaced, which is then flushed to disk and renamed over it, so
//   that readers see the old content or the whole new one.
// - A symbolic link is followed (to any depth) and its target replaced; the
//   link itself stays.
// - Only a regular file is ever replaced: a directory, FIFO, socket or device
//   at the path is an error that names it, and it is left as it is.
// - A replaced file keeps its mode (and its owner and group where allowed);
//   a new one gets 0666 less the umask.
// - A directory that cannot take the temporary file is named in the error,
//   not the temporary file.
// - Whatever stops the write part-way (disk full, the file size limit, one of
//   the signals SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE) leaves no
//   temporary file behind and the old file untouched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::tool {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file of an output that was not committed.
  ~OutputFile();

  // Checks the path and creates the temporary file.
  bool Open(const std::string& path, std::string* error);
  bool Write(const void* data, size_t size, std::string* error);
  // Flushes the temporary file and renames it over the path.
  bool Commit(std::string* error);
  // Removes the temporary file; the path keeps what it held.
  void Abandon();

  // The temporary file while one exists (for tests), else empty.
  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string path_;       // as given
  std::string target_;     // the file replaced: path_ with links followed
  std::string directory_;  // target_'s directory
  std::string temporary_;
  int fd_ = -1;
  bool toStdout_ = false;
};

// Writes a whole file by the rules above.
bool WriteOutputFile(const std::string& path, const void* data, size_t size, std::string* error);

// Reads a whole file ("-": standard input). A directory is refused by name.
bool ReadInputFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Follows symbolic links from `path` to the file they end at (which need not
// exist). False with an error for a loop or an unreadable link.
bool FollowLinks(const std::string& path, std::string* target, std::string* error);

}  // namespace zelk::tool
