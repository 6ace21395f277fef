// The manager's lookups build a missing index a slice each, lookup by lookup:
// helpers for the tests that look at what the build leaves.
#pragma once

#include <functional>
#include <string>

namespace zelk::test {

// More lookups than any build of the tests' databases takes, the world
// database's included.
constexpr int kMostBuildLookups = 1000;

// Whether this process maps the file at `path` (its current name).
bool isMapped(const std::string& path);

// Whether this process holds a descriptor of an index's lock file or of an
// index's temporary in `directory`: a build of the manager's that writes
// there holds both from its first slice to the one that renames the file.
bool holdsIndexFiles(const std::string& directory);

// Calls `lookup` until the build of the index of the database in service
// has ended (the log gains the line that says how it ended, or no build
// holds a file in `directory`), at most
// kMostBuildLookups times: its first answer, which every later one must
// equal. Not for a build that cannot have its lock file (it holds nothing
// there from the start): lookUpUntil with an end of its own.
std::string lookUpUntilIndexed(const std::function<std::string()>& lookup,
                               const std::string& directory);

// Calls `lookup` until `ended()`, at most kMostBuildLookups times: its first
// answer, which every later one must equal. `what` names the end awaited.
std::string lookUpUntil(const std::function<std::string()>& lookup,
                        const std::function<bool()>& ended, const std::string& what);

}  // namespace zelk::test
