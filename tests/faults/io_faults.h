// Faults that this machine cannot make on demand (an I/O error, an open
// interrupted by a signal, the system's file table full), injected into the
// calls of the test binary that links io_faults.cpp: it defines open, pread
// and rename (and their 64-bit names), which take the place of the C
// library's for the whole process and pass every call through, unless it is
// on the one file armed here. Arm and disarm from one thread, while no other
// thread works on that file.
#pragma once

#include <functional>
#include <string>

namespace iofaults {

// Every open of `path` (the very string given) fails with `error`.
void failOpens(const std::string& path, int error);
// Every pread of a descriptor open on the file `path` names now fails with
// `error`.
void failReads(const std::string& path, int error);
// Runs `hook` once, before the first pread of a descriptor open on the file
// `path` names now.
void beforeFirstRead(const std::string& path, std::function<void()> hook);
// Runs `hook` once, right after a pread at `offset` of a descriptor open on
// the file `path` names now.
void afterReadAt(const std::string& path, long long offset, std::function<void()> hook);
// Runs `hook` once, right after a rename onto `path` succeeded.
void afterRenameOnto(const std::string& path, std::function<void()> hook);
// Back to passing every call through; the counts stay.
void disarm();

// Opens of the armed path, and preads of descriptors open on the armed file,
// since the last arming.
int opens();
int reads();

}  // namespace iofaults
