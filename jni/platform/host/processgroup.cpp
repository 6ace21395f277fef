// Host task profiles: nothing is applied; each call is recorded for tests.
#include "platform/processgroup.h"

#include <mutex>

#include "platform/host/host_control.h"

namespace {
struct ProfileLog {
  std::mutex lock;
  std::vector<zelk::host::TaskProfileCall> calls;
};
ProfileLog& profileLog() {
  // Kept for the life of the process, so calls made during exit still find a valid lock.
  static ProfileLog* log = new ProfileLog();
  return *log;
}
}  // namespace

// Reports success whatever the tid or profile names, so a caller's path for a failed profile is
// not reached on the host.
bool SetTaskProfiles(int tid, const std::vector<std::string>& profiles, bool use_fd_cache) {
  ProfileLog& log = profileLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.calls.push_back({tid, profiles, use_fd_cache});
  return true;
}

namespace zelk::host {

std::vector<TaskProfileCall> taskProfileCalls() {
  ProfileLog& log = profileLog();
  std::lock_guard<std::mutex> guard(log.lock);
  // The copy is made under the lock; callers can walk it while other threads keep recording.
  return log.calls;
}

void clearTaskProfileCalls() {
  ProfileLog& log = profileLog();
  std::lock_guard<std::mutex> guard(log.lock);
  log.calls.clear();
}

}  // namespace zelk::host
