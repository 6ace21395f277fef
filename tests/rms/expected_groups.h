// The task profiles each scheduling group must hand over, in order, written
// out independently of the library's own table.
#pragma once

#include <string>
#include <vector>

namespace zelk::test {

// Gives the ordered list of profile names that tests compare with the recorded calls for a group
// number. Groups 1 to 8 have a list and other numbers give an empty one. Callers compare whole
// vectors, so a swapped, missing or extra name fails the comparison.
inline std::vector<std::string> expectedProfiles(int group) {
  switch (group) {
    case 1:
      return {"SchedTuneBackground", "CpuSetLBackground", "CpuCtlBackground", "LowIoPriority",
              "TimerSlackBackground"};
    case 2:
      return {"SchedTuneBackground", "CpuSetBackground", "CpuCtlBackground", "LowIoPriority",
              "TimerSlackBackground"};
    case 3:
      return {"SchedTuneBackground", "CpuSetSystemBackground", "CpuCtlBackground",
              "NormalIoPriority", "TimerSlackHBackground"};
    case 4:
      return {"SchedTuneBackground", "CpuSetHBackground", "CpuCtlForeground", "NormalIoPriority",
              "TimerSlackHBackground"};
    case 5:
      return {"SchedTuneForeground", "CpuSetLForeground", "CpuCtlForeground", "NormalIoPriority",
              "TimerSlackForeground"};
    case 6:
      return {"SchedTuneForeground", "CpuSetForeground", "CpuCtlForeground", "HighIoPriority",
              "TimerSlackForeground"};
    case 7:
      return {"SchedTuneTopApp", "CpuSetTopApp", "CpuCtlTopApp", "MaxIoPriority",
              "TimerSlackTopApp"};
    // Shorter than the five-name groups: no SchedTune or CpuCtl profile is expected here, and a
    // recorded call that carried one would not match.
    case 8:
      return {"CpuSetRestricted", "NormalIoPriority", "TimerSlackForeground"};
    default:
      return {};
  }
}

}  // namespace zelk::test
