// Process-group library: task profiles.
#pragma once

#ifdef __ANDROID__
#include <processgroup/processgroup.h>
#else
#include <sys/types.h>

#include <string>
#include <vector>

// Applies the named task profiles, in order, to thread `tid`.
bool SetTaskProfiles(int tid, const std::vector<std::string>& profiles, bool use_fd_cache = false);
#endif
