// Starting the programs of this build from a test. On the host they run as
// they are. In a cross build the kernel cannot run them (and nothing here
// relies on a binfmt handler): they start through the emulator the build was
// configured with, which the tests themselves run under too.
#pragma once

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator_words.h"

namespace emulator {

// The emulator's words (its path first), or none.
inline std::vector<std::string> Words() { return {ZELK_TEST_EMULATOR_WORDS}; }

// The ELF machine of `path`, or EM_NONE when it is no ELF file (a script, a
// name left to the shell's PATH search, a missing file).
inline int MachineOf(const char* path) {
  unsigned char header[EI_NIDENT + 4] = {};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EM_NONE;
  const ssize_t got = read(fd, header, sizeof(header));
  close(fd);
  if (got != static_cast<ssize_t>(sizeof(header)) || memcmp(header, ELFMAG, SELFMAG) != 0)
    return EM_NONE;
  // e_machine follows e_type, both 16-bit, in the file's byte order.
  const unsigned char* m = header + EI_NIDENT + 2;
  return header[EI_DATA] == ELFDATA2MSB ? (m[0] << 8 | m[1]) : (m[1] << 8 | m[0]);
}

// Whether `program` has to start through the emulator: there is one, and the
// program is built for the machine this test is (the emulator reports the
// test's own binary as /proc/self/exe). Scripts and the host's programs run
// as they are.
inline bool NeedsEmulator(const std::string& program) {
  if (Words().empty()) return false;
  const int machine = MachineOf(program.c_str());
  return machine != EM_NONE && machine == MachineOf("/proc/self/exe");
}

// `args` (args[0] the program) as the command that starts it. A shell given
// a script and then the program as its $0 ({"/bin/sh", "-c", "exec \"$0\"
// \"$@\" >/dev/full", PROGRAM, ARGS...}) starts the program through the
// emulator too.
inline std::vector<std::string> Command(const std::vector<std::string>& args) {
  size_t program = 0;
  if (args.size() > 3 && args[1] == "-c" && !NeedsEmulator(args[0])) program = 3;
  if (args.size() <= program || !NeedsEmulator(args[program])) return args;
  std::vector<std::string> command(args.begin(), args.begin() + program);
  for (const std::string& word : Words()) command.push_back(word);
  command.insert(command.end(), args.begin() + program, args.end());
  return command;
}

// Makes `at` start `program` for a script that runs it by that name: a link
// to it, or, when it needs the emulator, a shell script that starts it
// through the emulator. 0 when made, else the errno of the failure.
inline int PlaceProgram(const std::string& program, const std::string& at) {
  if (!NeedsEmulator(program)) return symlink(program.c_str(), at.c_str()) == 0 ? 0 : errno;
  std::string script = "#!/bin/sh\nexec";
  for (const std::string& word : Command({program})) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += " " + quoted + "'";
  }
  script += " \"$@\"\n";
  const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return errno;
  const bool written =
      write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  const int error = written ? 0 : (errno != 0 ? errno : EIO);
  close(fd);
  return error;
}

// Pointers into `command` for execv and posix_spawn, null-terminated.
inline std::vector<char*> Argv(std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace emulator
