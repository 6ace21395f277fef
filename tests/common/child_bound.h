// Bounded waits for the child processes that tests start.
//
// A child that hangs (or leaves a grandchild behind holding the test's
// output) must not hang the suite: every wait here gives up after a bound,
// kills what is left and fails the test. Children that lead a process group
// of their own are killed with the whole group, so that a shell's background
// jobs go too; children whose parent dies are killed by the kernel
// (DieWithParent), so that a test that ends early leaves nothing running.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace childbound {

// Seconds a child may take: ZELK_TEST_CHILD_SECONDS, else 300 (long enough for
// a Java VM under an emulator, short against a stuck CI run).
inline int BoundSeconds() {
  const char* text = getenv("ZELK_TEST_CHILD_SECONDS");
  if (text != nullptr) {
    const int value = atoi(text);
    if (value > 0) return value;
  }
  return 300;
}

// Called in a child right after fork(): the kernel kills it when the test
// process dies, whatever happens to the test.
inline void DieWithParent() { prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Waits for `pid` at most `seconds`. On time-out kills it (its process group
// when `group` is set: the child must then lead one), reaps it, and fails the
// current test naming `what`. The status is that of waitpid(); false when the
// child was killed here or could not be waited for.
inline bool Wait(pid_t pid, int* status, const std::string& what, bool group = false,
                 int seconds = BoundSeconds()) {
  int ignored = 0;
  if (status == nullptr) status = &ignored;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (true) {
    const pid_t got = waitpid(pid, status, WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) {
      ADD_FAILURE() << "cannot wait for " << what << ": " << strerror(errno);
      return false;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= seconds) break;
    const timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (group) kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  ADD_FAILURE() << what << " still ran after " << seconds << " s and was killed";
  return false;
}

}  // namespace childbound
