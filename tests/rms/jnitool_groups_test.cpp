// JniTool's group natives through the Java class, on real threads of this
// process with real nice values and scheduling policies. The host
// SetTaskProfiles records which profiles reached which thread.
//
// The VM's own threads are in /proc/self/task too: the tests judge their own
// threads by id and hold the count against the directory's entries.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "expected_groups.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
namespace host = zelk::host;

#ifndef SCHED_RESET_ON_FORK
// Verifies which threads of a process are moved to which group, depending on the flags, their nice
// values and their scheduling policies. Each case parks one thread per row, gives it its nice
// value and policy, calls the native on the whole process, and then looks up the recorded calls by
// thread id. The recorder is shared by the process, so it is cleared before a call whose records
// are examined. Two smaller tests cover a missing process and the single-thread native.
#define SCHED_RESET_ON_FORK 0x40000000
#endif

namespace {

constexpr const char* kClass = "com/zelk/services/rms/util/JniTool";

// Threads parked on a condition variable until the owner goes away.
class ParkedThreads {
 public:
  // The id slots exist before any thread starts, so a thread writes its own element and the vector
  // never moves. Construction returns once no slot is 0, which means that all the ids can be used.
  explicit ParkedThreads(size_t count) : tids_(count, 0) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The kernel's thread id is what the priority and scheduler calls take and what
        // /proc/self/task lists; a pthread handle would not do.
        tids_[i] = static_cast<pid_t>(syscall(SYS_gettid));
        cv_.notify_all();
        // Waiting gives up the mutex, which lets the other threads store their ids. The predicate
        // keeps a thread parked through the wakeups meant for the constructor.
        cv_.wait(lock, [this] { return released_; });
      });
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] {
      return std::none_of(tids_.begin(), tids_.end(), [](pid_t t) { return t == 0; });
    });
  }
  ~ParkedThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a thread cannot test the flag, miss the notification and then
      // sleep for good, which would hang the joins below.
      released_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // Needs no lock, because the ids are written before the constructor returns and do not change
  // afterwards.
  pid_t tid(size_t i) const { return tids_[i]; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<pid_t> tids_;
  std::vector<std::thread> threads_;
};

std::set<int> taskEntries() {
  std::set<int> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // Entries here are plain thread ids, and the iterator leaves out "." and "..", so the
    // conversion has digits to read.
    tids.insert(std::stoi(entry.path().filename().string()));
  }
  return tids;
}

std::vector<host::TaskProfileCall> callsFor(int tid) {
  std::vector<host::TaskProfileCall> out;
  for (const auto& call : host::taskProfileCalls()) {
    // Repeated calls for one thread are all kept, so a thread that was given profiles twice shows
    // up as a size of 2.
    if (call.tid == tid) out.push_back(call);
  }
  return out;
}

jint setProcessGroup(jint pid, jint group, jint flags) {
  return call<jint>(kClass, "setProcessGroup", "(III)I", pid, group, flags);
}

// One thread of a case: its nice value, its policy, and the group it must
// end up in (0: no profiles at all).
struct ThreadSpec {
  int nice;
  int policy;
  int expectedGroup;
};

struct GroupCase {
  const char* name;
  int flags;
  int group;
  std::vector<ThreadSpec> threads;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of GroupCase;
// failures then show the case name instead of raw bytes.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

constexpr int kOther = SCHED_OTHER;
constexpr int kFifo = SCHED_FIFO;
constexpr int kRr = SCHED_RR;
// The flag is added to the policy number, so a check for equality with SCHED_FIFO alone would not
// recognise such a thread as real-time.
constexpr int kFifoReset = SCHED_FIFO | SCHED_RESET_ON_FORK;

// Rows sit on both sides of a limit, such as nice 9 and 10 for flag 2. Flags combine: 10 is 8 + 2,
// so nice -2 is left alone, nice 10 goes to group 1 and nice 0 to the requested group 7. With 24,
// which is 16 + 8, a FIFO thread at -10 goes to group 6, while one at -9 misses that limit and is
// then left alone by flag 8.
const GroupCase kGroupCases[] = {
    {"Flags0AllToGroup", 0, 5, {{10, kOther, 5}, {0, kOther, 5}, {19, kOther, 5}}},
    {"Flags0Group8", 0, 8, {{10, kOther, 8}, {0, kOther, 8}}},
    {"Group0AppliesNothing", 0, 0, {{0, kOther, 0}, {10, kOther, 0}}},
    {"Group9AppliesNothing", 0, 9, {{0, kOther, 0}, {10, kOther, 0}}},
    {"Flags2Nice10ToGroup1", 2, 5, {{10, kOther, 1}, {9, kOther, 5}, {19, kOther, 1}}},
    {"Flags3Nice10ToGroup2", 3, 5, {{10, kOther, 2}, {9, kOther, 5}}},
    {"Flags1AloneNoEffect", 1, 5, {{10, kOther, 5}, {0, kOther, 5}}},
    {"Flags6Nice10LeftAlone", 6, 5, {{10, kOther, 0}, {9, kOther, 5}}},
    {"Flags4Nice10LeftAlone", 4, 3, {{10, kOther, 0}, {9, kOther, 3}}},
    {"Flags2WithGroup0StillMovesLowThreads", 2, 0, {{10, kOther, 1}, {9, kOther, 0}}},
    {"Flags8NiceMinus1ToGroup", 8, 5, {{-1, kOther, 5}, {0, kOther, 5}, {10, kOther, 5}}},
    {"Flags8NiceMinus2LeftAlone", 8, 5, {{-2, kOther, 0}, {-20, kOther, 0}}},
    {"Flags8With2", 10, 7, {{-2, kOther, 0}, {10, kOther, 1}, {0, kOther, 7}}},
    {"UnknownBitsOnlyGroup", 32, 4, {{10, kOther, 4}, {0, kOther, 4}}},
    {"Flags16OtherNiceToGroup", 16, 5, {{10, kOther, 5}, {0, kOther, 5}}},
    {"Flags16NeedsRealtime", 16, 5, {{-15, kOther, 5}}},
    {"Flags16NormalThreadFallsToFlag8", 24, 5, {{-15, kOther, 0}}},
    {"Flags16RealtimeNiceMinus10ToGroup6",
     16,
     5,
     {{-10, kFifo, 6}, {-9, kFifo, 5}, {-20, kRr, 6}, {-10, kFifoReset, 6}}},
    {"Flags16BeforeFlag8", 24, 5, {{-10, kFifo, 6}, {-9, kFifo, 0}, {-2, kRr, 0}}},
    {"Flags8AloneIgnoresRealtime", 8, 5, {{-10, kFifo, 0}, {-1, kFifo, 5}}},
};

class GroupCaseTest : public ::testing::TestWithParam<GroupCase> {
 protected:
  void SetUp() override {
    host::clearTaskProfileCalls();
    host::clearLog();
  }
};

TEST_P(GroupCaseTest, OwnThreadsLandInTheirGroupAndEveryEntryCounts) {
  const GroupCase& c = GetParam();
  // Declared first so that the early returns of the skips below still release and join the
  // threads.
  ParkedThreads threads(c.threads.size());
  for (size_t i = 0; i < c.threads.size(); ++i) {
    const ThreadSpec& wanted = c.threads[i];
    // Lowering a nice value (below the starting one) needs privilege.
    if (setpriority(PRIO_PROCESS, threads.tid(i), wanted.nice) != 0) {
      GTEST_SKIP() << "nice " << wanted.nice << " refused: " << strerror(errno);
    }
    ASSERT_EQ(getpriority(PRIO_PROCESS, threads.tid(i)), wanted.nice);
    // The nice value set above stays readable under a real-time policy, which the rows that pair
    // the two depend on.
    if (wanted.policy != kOther) {
      sched_param param{};
      // Real-time policies refuse priority 0; 1 is the lowest they accept on Linux.
      param.sched_priority = 1;
      if (sched_setscheduler(threads.tid(i), wanted.policy, &param) != 0) {
        GTEST_SKIP() << "real-time policy refused: " << strerror(errno);
      }
    }
  }

  // Listed right before and right after the call, to bound a count that other threads of the VM
  // can change.
  const std::set<int> before = taskEntries();
  const jint count = setProcessGroup(getpid(), c.group, c.flags);
  const std::set<int> after = taskEntries();

  for (size_t i = 0; i < c.threads.size(); ++i) {
    SCOPED_TRACE("thread of nice " + std::to_string(c.threads[i].nice));
    const auto calls = callsFor(threads.tid(i));
    const int expected = c.threads[i].expectedGroup;
    if (expected == 0) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].profiles, expectedProfiles(expected));
      EXPECT_TRUE(calls[0].useFdCache);
    }
  }

  // Every numeric entry counts, left alone or not; the VM may start or end a
  // thread meanwhile, so the count lies between the entries seen throughout
  // and the entries seen at all.
  std::set<int> both;
  // With {1, 2, 3} before and {1, 2, 4} after, the count may be anything from 2 to 4.
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(both, both.begin()));
  std::set<int> either(before);
  either.insert(after.begin(), after.end());
  EXPECT_GE(count, static_cast<jint>(both.size()));
  EXPECT_LE(count, static_cast<jint>(either.size()));

  const auto calls = host::taskProfileCalls();
  // Threads left alone add to the count but record no call, so there can be fewer calls than
  // counted entries.
  EXPECT_LE(calls.size(), static_cast<size_t>(count));
  for (const auto& call : calls) EXPECT_TRUE(either.count(call.tid)) << call.tid;
  if (c.flags == 0) {
    // Without flags every entry is applied the requested group, or none.
    EXPECT_EQ(calls.size(), c.group >= 1 && c.group <= 8 ? static_cast<size_t>(count) : 0u);
  }
  EXPECT_TRUE(host::logLines().empty());
}

INSTANTIATE_TEST_SUITE_P(Flags, GroupCaseTest, ::testing::ValuesIn(kGroupCases),
                         [](const ::testing::TestParamInfo<GroupCase>& info) {
                           // The name becomes part of the test's name, so it has to be unique in
                           // the table and made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(JniToolGroups, MissingProcessGivesMinusOne) {
  host::clearTaskProfileCalls();
  host::clearLog();
  // Flags 0 and 2 are both tried because the second judges threads by nice value; neither may
  // change the answer for a missing process.
  for (jint flags : {0, 2}) {
    EXPECT_EQ(setProcessGroup(-1, 5, flags), -1);
    EXPECT_EQ(setProcessGroup(0x7fffffff, 5, flags), -1);
  }
  EXPECT_TRUE(host::taskProfileCalls().empty());
  EXPECT_TRUE(host::logLines().empty());
}

TEST(JniToolGroups, SetThreadGroupAppliesOneGroupToOneThread) {
  ParkedThreads threads(1);
  const pid_t tid = threads.tid(0);
  // The same parked thread serves the first four rows. In the last, id 0 must be ignored and not
  // taken to mean the calling thread, as it is in several Linux scheduling calls.
  struct {
    jint tid;
    jint group;
    bool applied;
  } cases[] = {{tid, 8, true}, {tid, 4, true}, {tid, 0, false}, {tid, 9, false}, {0, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tid) + " group " + std::to_string(c.group));
    // Without this, the rows that expect no call would see the one recorded for the row before.
    host::clearTaskProfileCalls();
    call<void>(kClass, "setThreadGroup", "(II)V", c.tid, c.group);
    const auto calls = host::taskProfileCalls();
    if (!c.applied) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tid, c.tid);
    EXPECT_EQ(calls[0].profiles, expectedProfiles(c.group));
  }
  // The native returns nothing, so a pending Java exception would otherwise go unnoticed.
  EXPECT_EQ(takeException(), "");
}

}  // namespace
