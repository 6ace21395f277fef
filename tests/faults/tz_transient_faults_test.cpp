// The time-zone manager under faults that pass: the process out of
// descriptors, its address space short of a database, a read error, an open
// interrupted by a signal, the system's file table full. A file that cannot
// be checked or opened now is not invalid: nothing is removed, the backup
// answers meanwhile, and a later lookup (at most one per retry delay) puts
// the installed database in service, with one log line each way. And the
// file whose digest was proven is the one mapped, even when another takes
// its name in between.
//
// Each case runs in a child process, the manager used directly: the limits
// and the injected faults (io_faults.h) stay there, and so does the
// process-wide index the zone module keeps per database file.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../common/child_bound.h"
#include "../jvm/descriptors.h"
#include "io_faults.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "tz_fixtures.h"

using namespace zelk::test;
namespace host = zelk::host;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "_Z_TimeZoneDB";
constexpr const char* kNotOpen =
    "error:The timezone db file is not open,may timezone db is invalid!";
// The fixed clock of the children (elapsedRealtime, in ms), and the first
// retry delay after a fault.
constexpr int64_t kStart = 1000000;
constexpr int64_t kFirstRetry = 1000;

// Larger than the address space the children leave free (30 MiB).
constexpr size_t kBigPadding = size_t{48} << 20;
const std::vector<uint8_t>& bigParisDb() {
  static const auto db = paddedZoneDatabase({{"Europe/Paris", 40, 0, 50, 10}}, kBigPadding);
  return db;
}
const std::vector<uint8_t>& bigUpdateDb() {
  static const auto db = paddedZoneDatabase({{"Update/Zone", 40, 0, 50, 10}}, kBigPadding);
  return db;
}
// Whole as a database, but its digest is wrong: what the open alone accepts.
std::vector<uint8_t> forgedDb() {
  std::vector<uint8_t> db = zoneDatabase({{"Forged/Zone", 40, 0, 50, 10}});
  db.back() ^= 0x01;
  return db;
}

std::string backupIndexPath(const DeviceRoot& device) {
  return device.installedDir() + "/lastcombinedTimezonebackup.bin.idx";
}

std::string rootOf(const DeviceRoot& device) {
  return fs::path(device.installedDir()).lexically_normal().parent_path().parent_path().string();
}

// What a child saw: answers, counts it took, the manager's log lines (new
// lines shown as \n), descriptors left open on the device root, and the
// reason when it could not make its fault.
struct Seen {
  std::vector<std::string> answers;
  std::vector<int> counts;
  std::vector<std::string> lines;
  int descriptors = 0;
  std::string skipped;
};

std::string ask(android::TimeZoneDB& manager) {
  char answer[100] = {};
  manager.locationToTimeZone(45, 5, answer, sizeof(answer));
  return answer;
}

// Runs `body` in a child process, bounded, and brings back what it saw.
std::optional<Seen> inChild(const DeviceRoot& device, const std::function<void(Seen*)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    childbound::DieWithParent();
    close(fds[0]);
    host::clearLog();
    host::setElapsedRealtime(kStart);
    Seen seen;
    body(&seen);
    seen.descriptors = descriptorsWithTargetPrefix(rootOf(device));
    std::ostringstream out;
    out << seen.skipped << "\n" << seen.descriptors << "\n" << seen.answers.size() << "\n";
    for (const auto& answer : seen.answers) out << answer << "\n";
    out << seen.counts.size() << "\n";
    for (int count : seen.counts) out << count << "\n";
    for (const auto& line : host::logLines()) {
      if (line.tag != kTag) continue;
      std::string message = line.message;
      for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at)) {
        message.replace(at, 1, "\\n");
      }
      out << message << "\n";
    }
    const std::string text = out.str();
    size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = write(fds[1], text.data() + written, text.size() - written);
      if (n <= 0) _exit(1);
      written += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fds[0], chunk, sizeof(chunk))) > 0)
    text.append(chunk, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  if (!childbound::Wait(pid, &status, "the manager's child process") || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  std::istringstream in(text);
  Seen seen;
  std::string line;
  std::getline(in, seen.skipped);
  std::getline(in, line);
  seen.descriptors = std::stoi(line);
  std::getline(in, line);
  for (int n = std::stoi(line); n > 0 && std::getline(in, line); --n) seen.answers.push_back(line);
  std::getline(in, line);
  for (int n = std::stoi(line); n > 0 && std::getline(in, line); --n) {
    seen.counts.push_back(std::stoi(line));
  }
  while (std::getline(in, line)) seen.lines.push_back(line);
  return seen;
}

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}
size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&part](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

std::string givingUp(const std::string& path, const std::string& reason,
                     const std::string& answeringFrom) {
  return "timezone db file " + path + " cannot be used now (" + reason + "), " +
         (answeringFrom.empty() ? "no database open" : "answering from " + answeringFrom) +
         "; a later lookup tries it again";
}
std::string retried(const std::string& path) {
  return "timezone db file " + path + " can be used again, answering from it";
}

// ---- Making and clearing the faults (in the child) -----------------------------

// The next descriptor would be past the process's limit: every open fails
// with EMFILE until the limit is restored.
struct DescriptorTableFull {
  rlimit old{};
  bool make(std::string* skipped) {
    const int lowest = dup(0);
    if (lowest < 0 || getrlimit(RLIMIT_NOFILE, &old) != 0) {
      *skipped = std::string("cannot read the descriptor limit: ") + strerror(errno);
      return false;
    }
    close(lowest);
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &none) != 0 || dup(0) >= 0 || errno != EMFILE) {
      *skipped = "the descriptor limit does not hold here";
      return false;
    }
    return true;
  }
  void clear() { setrlimit(RLIMIT_NOFILE, &old); }
};

// The address space the process has plus 30 MiB: a big database cannot be
// mapped, a small one and the digest check's buffer still fit.
struct AddressSpaceShort {
  rlimit old{};
  bool make(std::string* skipped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    *skipped = "the sanitizer's allocator aborts rather than fail under an address-space limit";
    return false;
#else
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    const bool read = statm != nullptr && fscanf(statm, "%lu", &pages) == 1;
    if (statm != nullptr) fclose(statm);
    if (!read || getrlimit(RLIMIT_AS, &old) != 0) {
      *skipped = "cannot read the address space in use";
      return false;
    }
    rlimit limited = old;
    limited.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                       (rlim_t{30} << 20);
    if (setrlimit(RLIMIT_AS, &limited) != 0) {
      *skipped = std::string("cannot limit the address space: ") + strerror(errno);
      return false;
    }
    // An emulator (qemu-user) takes the limit and keeps none of it.
    void* probe = mmap(nullptr, kBigPadding, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
      munmap(probe, kBigPadding);
      clear();
      *skipped = "the address-space limit does not hold here";
      return false;
    }
    return true;
#endif
  }
  void clear() { setrlimit(RLIMIT_AS, &old); }
};

// Each fault is made before the manager is, and cleared after a few lookups.
struct Fault {
  const char* name;
  bool bigInstalled;   // the installed database is larger than the room left
  bool backupAnswers;  // the backup can be used during the fault
  std::string reason;  // as the log line gives it
  std::function<bool(const DeviceRoot&, std::string* skipped)> make;
  std::function<void()> clear;
};

std::vector<Fault> faults() {
  static DescriptorTableFull descriptors;
  static AddressSpaceShort space;
  return {
      {"no free descriptor (EMFILE)", false, false, strerror(EMFILE),
       [](const DeviceRoot&, std::string* skipped) { return descriptors.make(skipped); },
       [] { descriptors.clear(); }},
      {"address space short of the installed database (ENOMEM)", true, true, strerror(ENOMEM),
       [](const DeviceRoot&, std::string* skipped) { return space.make(skipped); },
       [] { space.clear(); }},
      {"read error (EIO, injected)", false, true, strerror(EIO),
       [](const DeviceRoot& device, std::string*) {
         iofaults::failReads(device.installed(), EIO);
         return true;
       },
       [] { iofaults::disarm(); }},
      {"open interrupted (EINTR, injected)", false, true, strerror(EINTR),
       [](const DeviceRoot& device, std::string*) {
         iofaults::failOpens(device.installed(), EINTR);
         return true;
       },
       [] { iofaults::disarm(); }},
      {"system file table full (ENFILE, injected)", false, true, strerror(ENFILE),
       [](const DeviceRoot& device, std::string*) {
         iofaults::failOpens(device.installed(), ENFILE);
         return true;
       },
       [] { iofaults::disarm(); }},
  };
}

// Lays out both databases with their valid index files, as a manager made
// earlier left them.
void layOut(const DeviceRoot& device, const std::vector<uint8_t>& installed) {
  writeBytes(device.installed(), installed);
  writeBytes(device.backup(), backupDb());
  writeBytes(device.installed() + ".idx", indexOf(installed));
  writeBytes(backupIndexPath(device), indexOf(backupDb()));
}

// ---- The faults at construction ------------------------------------------------

TEST(TimeZoneTransientFaults, ManagerMadeDuringAFaultKeepsEveryFileAndTakesTheInstalledOneLater) {
  for (const Fault& fault : faults()) {
    SCOPED_TRACE(fault.name);
    DeviceRoot device;
    const std::vector<uint8_t>& installed = fault.bigInstalled ? bigParisDb() : parisDb();
    layOut(device, installed);
    const auto before = namesIn(device.installedDir());
    const std::vector<uint8_t> installedIndex = readBytes(device.installed() + ".idx");
    const std::vector<uint8_t> backupIndex = readBytes(backupIndexPath(device));
    ASSERT_FALSE(installedIndex.empty());
    ASSERT_FALSE(backupIndex.empty());

    const auto seen = inChild(device, [&](Seen* seen) {
      if (!fault.make(device, &seen->skipped)) return;
      android::TimeZoneDB manager;
      for (int i = 0; i < 20; ++i) seen->answers.push_back(ask(manager));  // 0..19
      fault.clear();
      seen->answers.push_back(ask(manager));  // 20: the fault is over, no retry is due
      host::setElapsedRealtime(kStart + kFirstRetry - 1);
      seen->answers.push_back(ask(manager));  // 21
      host::setElapsedRealtime(kStart + kFirstRetry);
      seen->answers.push_back(ask(manager));  // 22: the retry
      seen->answers.push_back(ask(manager));  // 23
    });
    ASSERT_TRUE(seen.has_value());
    if (!seen->skipped.empty()) {
      std::cerr << "skipped \"" << fault.name << "\": " << seen->skipped << "\n";
      continue;
    }
    ASSERT_EQ(seen->answers.size(), 24u);
    const std::string meanwhile = fault.backupAnswers ? "Backup/Zone" : kNotOpen;
    for (size_t i = 0; i < 22; ++i) EXPECT_EQ(seen->answers[i], meanwhile) << "lookup " << i;
    EXPECT_EQ(seen->answers[22], "Europe/Paris");
    EXPECT_EQ(seen->answers[23], "Europe/Paris");

    const auto& lines = seen->lines;
    EXPECT_EQ(count(lines, givingUp(device.installed(), fault.reason,
                                    fault.backupAnswers ? device.backup() : "")),
              1u);
    EXPECT_EQ(countContaining(lines, "cannot be used now"), 1u);
    EXPECT_EQ(count(lines, retried(device.installed())), 1u);
    EXPECT_EQ(countContaining(lines, "can be used again"), 1u);
    EXPECT_EQ(count(lines, "timezone db is invalid!"), 0u);
    EXPECT_EQ(countContaining(lines, "removed "), 0u);
    if (fault.backupAnswers) {
      EXPECT_EQ(count(lines, "use timezone db file:" + device.backup()), 1u);
    }

    // Nothing removed, nothing left behind; both files stay as they were.
    EXPECT_EQ(namesIn(device.installedDir()), before);
    EXPECT_EQ(readBytes(device.installed() + ".idx"), installedIndex);
    EXPECT_EQ(readBytes(backupIndexPath(device)), backupIndex);
    EXPECT_EQ(readBytes(device.installed()), installed);
    // The databases the manager holds: the installed one, and the backup that
    // answered before it (kept: a lookup may have been reading it).
    EXPECT_EQ(seen->descriptors, fault.backupAnswers ? 2 : 1);
  }
}

// While the file still cannot be checked, a retry runs at most once per
// delay, and the delay doubles; the retries that fail again say nothing.
TEST(TimeZoneTransientFaults, RetriesAreSpacedOutAndQuietWhileTheFaultLasts) {
  DeviceRoot device;
  layOut(device, parisDb());
  const auto seen = inChild(device, [&](Seen* seen) {
    iofaults::failReads(device.installed(), EIO);
    android::TimeZoneDB manager;
    auto lookups = [&](int64_t at, int times) {
      host::setElapsedRealtime(kStart + at);
      for (int i = 0; i < times; ++i) seen->answers.push_back(ask(manager));
      seen->counts.push_back(iofaults::reads());
    };
    lookups(0, 50);     // counts[0]: the construction's check
    lookups(999, 50);   // [1]
    lookups(1000, 50);  // [2]: first retry, fails; the next is 2 s later
    lookups(2999, 50);  // [3]
    lookups(3000, 1);   // [4]: second retry, fails; the next is 4 s later
    lookups(6999, 50);  // [5]
    iofaults::disarm();
    lookups(6999, 1);  // [6]
    lookups(7000, 1);  // [7]: the third retry succeeds
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->answers.size(), 253u);
  for (size_t i = 0; i < 252; ++i) ASSERT_EQ(seen->answers[i], "Backup/Zone") << "lookup " << i;
  EXPECT_EQ(seen->answers[252], "Europe/Paris");
  ASSERT_EQ(seen->counts.size(), 8u);
  EXPECT_EQ(seen->counts[0], 1);
  EXPECT_EQ(seen->counts[1], 1) << "no retry before the first delay";
  EXPECT_EQ(seen->counts[2], 2) << "one retry for 50 lookups";
  EXPECT_EQ(seen->counts[3], 2) << "the delay doubled";
  EXPECT_EQ(seen->counts[4], 3);
  EXPECT_EQ(seen->counts[5], 3);
  EXPECT_EQ(seen->counts[6], 3);

  // The construction's lines, the one line giving up, the lookups' own lines
  // and the one line of the retry that succeeded: nothing else.
  const auto& lines = seen->lines;
  const std::string gaveUp = givingUp(device.installed(), strerror(EIO), device.backup());
  const auto from = std::find(lines.begin(), lines.end(), gaveUp);
  ASSERT_NE(from, lines.end());
  EXPECT_EQ(count(lines, gaveUp), 1u);
  EXPECT_EQ(count(lines, retried(device.installed())), 1u);
  EXPECT_EQ(count(lines, "read file " + device.installed() + " error " + strerror(EIO)), 1u)
      << "the construction's check, and no retry's, says why";
  const auto lookupLine = [](const std::string& line) {
    return line == "tzid: Backup/Zone B\\n" || line == "lookup results : Backup/Zone " ||
           line.rfind("Safezone: ", 0) == 0;
  };
  for (auto at = from + 1; at != lines.end() && *at != retried(device.installed()); ++at) {
    EXPECT_TRUE(lookupLine(*at)) << *at;
  }
}

// ---- The file proven is the file mapped ------------------------------------------

// Another file takes the installed database's name while its digest is
// checked: the manager answers from the file it proved, not from the one now
// at the path (whose digest is wrong).
TEST(TimeZoneTransientFaults, FileRenamedOverTheDatabaseWhileItIsCheckedIsNotTheOneMapped) {
  DeviceRoot device;
  layOut(device, parisDb());
  const std::string forged = device.installedDir() + "/forged";
  writeBytes(forged, forgedDb());
  const auto seen = inChild(device, [&](Seen* seen) {
    iofaults::beforeFirstRead(device.installed(), [&] {
      if (rename(forged.c_str(), device.installed().c_str()) != 0) seen->skipped = "no rename";
    });
    android::TimeZoneDB manager;
    seen->counts.push_back(iofaults::reads());
    seen->answers.push_back(ask(manager));
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->skipped, "");
  ASSERT_EQ(seen->counts, std::vector<int>{1}) << "the check read the installed file";
  EXPECT_EQ(readBytes(device.installed()), forgedDb()) << "the forged file took the name";
  EXPECT_EQ(seen->answers, std::vector<std::string>{"Europe/Paris"});
  EXPECT_EQ(count(seen->lines, "use timezone db file:" + device.installed()), 1u);
}

// The file is written over in place (the same file, another database, its
// digest wrong) after its digest was proven and before it is mapped: the
// open sees another size, so it is not the file proven; the backup answers,
// and the retry finds the file not valid and stops trying it.
TEST(TimeZoneTransientFaults, FileWrittenOverBetweenItsCheckAndItsOpenIsNotPutInService) {
  DeviceRoot device;
  layOut(device, parisDb());
  std::vector<uint8_t> other = paddedZoneDatabase({{"Forged/Zone", 40, 0, 50, 10}}, 4096);
  other.back() ^= 0x01;
  const auto seen = inChild(device, [&](Seen* seen) {
    bool written = false;
    // Right after the check has read the stored digest, its last read.
    iofaults::afterReadAt(device.installed(), static_cast<long long>(parisDb().size() - 20), [&] {
      writeBytes(device.installed(), other);
      written = true;
    });
    android::TimeZoneDB manager;
    iofaults::disarm();
    if (!written) seen->skipped = "the digest's read was not seen";
    seen->answers.push_back(ask(manager));
    host::setElapsedRealtime(kStart + kFirstRetry);
    seen->answers.push_back(ask(manager));
    host::setElapsedRealtime(kStart + 10 * kFirstRetry);
    seen->answers.push_back(ask(manager));
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->skipped, "");
  EXPECT_EQ(seen->answers, (std::vector<std::string>{"Backup/Zone", "Backup/Zone", "Backup/Zone"}));
  const auto& lines = seen->lines;
  EXPECT_EQ(count(lines,
                  givingUp(device.installed(), "it changed while it was checked", device.backup())),
            1u);
  EXPECT_EQ(
      count(lines, "timezone db file " + device.installed() + " is not valid, not trying it again"),
      1u);
  // Its index was of the database it no longer is.
  EXPECT_EQ(count(lines, "removed " + device.installed() +
                             ".idx, the index of a database that is gone or was replaced"),
            1u);
  EXPECT_EQ(seen->descriptors, 1) << "the backup only";
}

// The same after an update: the file put in service is the copy the install
// proved, even when another file is renamed over it right after the install.
TEST(TimeZoneTransientFaults, FileRenamedOverTheInstalledCopyIsNotTheOneMapped) {
  DeviceRoot device;
  layOut(device, parisDb());
  writeBytes(device.download(), updateDb());
  const std::string forged = device.installedDir() + "/forged";
  writeBytes(forged, forgedDb());
  const auto seen = inChild(device, [&](Seen* seen) {
    android::TimeZoneDB manager;
    seen->answers.push_back(ask(manager));
    bool swapped = false;
    iofaults::afterRenameOnto(device.installed(), [&] {
      swapped = rename(forged.c_str(), device.installed().c_str()) == 0;
    });
    seen->counts.push_back(manager.updateTimeZoneDB());
    iofaults::disarm();
    if (!swapped) seen->skipped = "the install's rename was not seen";
    seen->answers.push_back(ask(manager));
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->skipped, "");
  EXPECT_EQ(readBytes(device.installed()), forgedDb());
  EXPECT_EQ(seen->counts, std::vector<int>{0});
  EXPECT_EQ(seen->answers, (std::vector<std::string>{"Europe/Paris", "Update/Zone"}));
}

// ---- Faults during an update ---------------------------------------------------

// The installed copy of a valid download does not fit the address space left:
// the backup answers, and a later lookup puts the new database in service.
TEST(TimeZoneTransientFaults, UpdateWhoseCopyCannotBeMappedNowAnswersFromTheBackupThenFromTheCopy) {
  DeviceRoot device;
  layOut(device, parisDb());
  writeBytes(device.download(), bigUpdateDb());
  const auto seen = inChild(device, [&](Seen* seen) {
    android::TimeZoneDB manager;
    seen->answers.push_back(ask(manager));
    AddressSpaceShort space;
    if (!space.make(&seen->skipped)) return;
    seen->counts.push_back(manager.updateTimeZoneDB());
    seen->answers.push_back(ask(manager));
    space.clear();
    seen->answers.push_back(ask(manager));
    host::setElapsedRealtime(kStart + kFirstRetry);
    seen->answers.push_back(ask(manager));
    // The lookups then build the new database's index, a slice each; an
    // answer among them that is not the new database's is kept.
    for (int i = 0; i < 1000 && manager.indexOrigin() == ZDIndexOrigin::None; ++i) {
      const std::string answer = ask(manager);
      if (answer != "Update/Zone") seen->answers.push_back(answer);
    }
  });
  ASSERT_TRUE(seen.has_value());
  if (!seen->skipped.empty()) GTEST_SKIP() << seen->skipped;
  EXPECT_EQ(seen->counts, std::vector<int>{0});
  EXPECT_EQ(seen->answers, (std::vector<std::string>{"Europe/Paris", "Backup/Zone", "Backup/Zone",
                                                     "Update/Zone"}));
  const auto& lines = seen->lines;
  EXPECT_EQ(count(lines, "the net timezone db file update failed! will use the backup db!"), 1u);
  EXPECT_EQ(count(lines, givingUp(device.installed(), strerror(ENOMEM), device.backup())), 1u);
  EXPECT_EQ(count(lines, retried(device.installed())), 1u);
  EXPECT_EQ(readBytes(device.installed()), bigUpdateDb());
  EXPECT_EQ(namesWithoutIndexFilesIn(device.installedDir()),
            std::vector<std::string>{"lastcombinedTimezone.bin"});
  EXPECT_EQ(readBytes(backupIndexPath(device)), indexOf(backupDb()));
}

// A download that cannot be checked now is ignored like an invalid one (the
// database in use answers on), with a line that says so.
TEST(TimeZoneTransientFaults, DownloadThatCannotBeCheckedNowIsIgnoredForNow) {
  DeviceRoot device;
  layOut(device, parisDb());
  writeBytes(device.download(), updateDb());
  const auto seen = inChild(device, [&](Seen* seen) {
    android::TimeZoneDB manager;
    iofaults::failOpens(device.download(), EMFILE);
    seen->counts.push_back(manager.updateTimeZoneDB());
    iofaults::disarm();
    seen->answers.push_back(ask(manager));
  });
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->counts, std::vector<int>{-1});
  EXPECT_EQ(seen->answers, std::vector<std::string>{"Europe/Paris"});
  EXPECT_EQ(count(seen->lines, std::string("the net timezone db cannot be checked now (") +
                                   strerror(EMFILE) + ")! ignore it!"),
            1u);
  EXPECT_EQ(count(seen->lines, "the net timezone db is invalid! ignore it!"), 0u);
  EXPECT_EQ(readBytes(device.installed()), parisDb());
  EXPECT_EQ(readBytes(device.installed() + ".idx"), indexOf(parisDb()));
}

}  // namespace
