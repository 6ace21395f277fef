// Group table and the thread walk behind JniTool's group natives.
#define LOG_TAG "JNITool"

#include "rms/cgroup_policy.h"

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/processgroup.h"

#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace android {

namespace {

constexpr int kMaxProfiles = 5;

struct GroupProfiles {
  int count;
  const char* names[kMaxProfiles];
};

// Index = group number - 1. Group 4 pairs a background cpuset with the
// foreground CPU control; group 8 leaves scheduler tuning and CPU control as
// they are.
const GroupProfiles kGroups[] = {
    {5,
     {"SchedTuneBackground", "CpuSetLBackground", "CpuCtlBackground", "LowIoPriority",
      "TimerSlackBackground"}},
    {5,
     {"SchedTuneBackground", "CpuSetBackground", "CpuCtlBackground", "LowIoPriority",
      "TimerSlackBackground"}},
    {5,
     {"SchedTuneBackground", "CpuSetSystemBackground", "CpuCtlBackground", "NormalIoPriority",
      "TimerSlackHBackground"}},
    {5,
     {"SchedTuneBackground", "CpuSetHBackground", "CpuCtlForeground", "NormalIoPriority",
      "TimerSlackHBackground"}},
    {5,
     {"SchedTuneForeground", "CpuSetLForeground", "CpuCtlForeground", "NormalIoPriority",
      "TimerSlackForeground"}},
    {5,
     {"SchedTuneForeground", "CpuSetForeground", "CpuCtlForeground", "HighIoPriority",
      "TimerSlackForeground"}},
    {5, {"SchedTuneTopApp", "CpuSetTopApp", "CpuCtlTopApp", "MaxIoPriority", "TimerSlackTopApp"}},
    {3, {"CpuSetRestricted", "NormalIoPriority", "TimerSlackForeground"}},
};
constexpr int kGroupCount = sizeof(kGroups) / sizeof(kGroups[0]);

constexpr int kRealtimeGroup = 6;
constexpr int kLowGroup = 1;
constexpr int kLowGroupAlt = 2;

bool isRealtime(int tid) {
  int policy = sched_getscheduler(tid);
  if (policy < 0) return false;
  policy &= ~SCHED_RESET_ON_FORK;
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Marks a thread the flags leave alone. Group 0 names no group, so a
// requested group 0 is a no-op in setCgrpPolicy either way.
constexpr int kLeftAlone = 0;

// The group one thread goes to under `flags`, or kLeftAlone. The checks run
// in this order, so flag 16 wins over 8, 8 over 4 and 4 over 2.
int groupForThread(int tid, int group, int flags) {
  // A failed lookup answers -1, which is judged like any other nice value.
  const int nice = getpriority(PRIO_PROCESS, tid);
  if ((flags & kGroupFlagRealtimeToGroup6) && nice <= -10 && isRealtime(tid)) {
    return kRealtimeGroup;
  }
  if ((flags & kGroupFlagKeepHigh) && nice <= -2) return kLeftAlone;
  if ((flags & kGroupFlagKeepLow) && nice >= 10) return kLeftAlone;
  if ((flags & kGroupFlagLowToBackground) && nice >= 10) {
    return (flags & kGroupFlagLowToGroup2) ? kLowGroupAlt : kLowGroup;
  }
  return group;
}

}  // namespace

void setCgrpPolicy(int tid, int group) {
  if (tid == 0 || group < 1 || group > kGroupCount) return;
  const GroupProfiles& entry = kGroups[group - 1];
  std::vector<std::string> profiles(entry.names, entry.names + entry.count);
  SetTaskProfiles(tid, profiles, true);
}

int setTaskDirGroup(const char* taskDir, int group, int flags) {
  DIR* dir = opendir(taskDir);
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int tid = atoi(entry->d_name);
    if (tid == 0) {
      ALOGE("Error getting pid for '%s'\n", entry->d_name);
      continue;
    }
    if (flags != 0) {
      const int target = groupForThread(tid, group, flags);
      if (target != kLeftAlone) setCgrpPolicy(tid, target);
    } else {
      setCgrpPolicy(tid, group);
    }
    ++count;
  }
  closedir(dir);
  return count;
}

int setProcessGroup(int pid, int group, int flags) {
  char path[255];
  snprintf(path, sizeof(path), "/proc/%d/task", pid);
  return setTaskDirGroup(path, group, flags);
}

}  // namespace android
