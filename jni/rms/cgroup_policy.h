// Scheduling groups of the resource manager: a group is a fixed list of the
// platform's task profiles, applied to one thread or to every thread of a
// process (with per-thread exceptions chosen by flags).
#pragma once

namespace android {

// Flags of setProcessGroup; bits not named here mean nothing.
enum : int {
  kGroupFlagLowToGroup2 = 1,        // with kGroupFlagLowToBackground: group 2 instead of 1
  kGroupFlagLowToBackground = 2,    // nice >= 10 goes to group 1 (or 2)
  kGroupFlagKeepLow = 4,            // nice >= 10 is left alone
  kGroupFlagKeepHigh = 8,           // nice <= -2 is left alone
  kGroupFlagRealtimeToGroup6 = 16,  // real-time with nice <= -10 goes to group 6
};

// Applies group 1..8 to thread `tid`; thread 0 and other group numbers are
// ignored. Nothing is reported.
void setCgrpPolicy(int tid, int group);

// Puts every thread listed in `taskDir` (a /proc/<pid>/task directory) into
// `group`, except as `flags` choose. Returns the number of threads handled,
// left-alone ones included, or -1 when the directory cannot be opened.
int setTaskDirGroup(const char* taskDir, int group, int flags);

// setTaskDirGroup over "/proc/<pid>/task".
int setProcessGroup(int pid, int group, int flags);

}  // namespace android
