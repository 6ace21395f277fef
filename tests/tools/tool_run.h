// Runs a built tool or script as a user would, from a shell, and captures
// what it wrote where.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/child_bound.h"
#include "../common/emulator.h"

namespace tooltest {

struct Run {
  int status = -1;  // exit status; -1 when killed
  int signal = 0;   // the signal that ended it, if one did
  std::string out, err;
};

inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch directory removed with everything in it.
class Scratch {
 public:
  Scratch() {
    std::string pattern = "/tmp/tooltest-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    if (!path_.empty())
      system(("chmod -R u+rwx " + Quote(path_) + "; rm -rf " + Quote(path_)).c_str());
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  // Names in the directory, sorted, without the runner's own files.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
};

// Runs `args` (args[0] the program; a program of this build through the
// emulator of a cross build) through /bin/sh with `input` on standard input.
// `prefix` is shell text put before the command (an environment assignment,
// "ulimit -f 4;", ...). The shell leads a process group of its own: a run
// that outlasts the bound is killed with everything it started and fails the
// test, and what a run leaves in the background (a writer blocked on a FIFO,
// say) is killed when it ends, so nothing holds the test's output.
inline Run RunTool(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& prefix = "") {
  static int counter = 0;
  const std::string base =
      "/tmp/tooltest-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  Spit(base + ".in", input);
  std::string command;
  for (const std::string& arg : emulator::Command(args))
    command += (command.empty() ? "" : " ") + Quote(arg);
  const std::string line = prefix + " " + command + " <" + Quote(base + ".in") + " >" +
                           Quote(base + ".out") + " 2>" + Quote(base + ".err");
  Run run;
  const pid_t child = fork();
  if (child < 0) {
    ADD_FAILURE() << "cannot start " << command << ": " << strerror(errno);
    return run;
  }
  if (child == 0) {
    setpgid(0, 0);
    childbound::DieWithParent();
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);  // also here: the kill below must not wait on the child's turn
  int status = 0;
  const bool ended = childbound::Wait(child, &status, command, /*group=*/true);
  kill(-child, SIGKILL);  // whatever the run left behind
  if (ended && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
    // The shell reports a child killed by signal N as 128 + N.
    if (run.status > 128 && run.status < 128 + 65) run.signal = run.status - 128;
  } else if (ended && WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  run.out = Slurp(base + ".out");
  run.err = Slurp(base + ".err");
  unlink((base + ".in").c_str());
  unlink((base + ".out").c_str());
  unlink((base + ".err").c_str());
  return run;
}

inline size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace tooltest

#include <dirent.h>

#include <algorithm>

inline std::vector<std::string> tooltest::Scratch::Names() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
