// Pivot natives through the Java class, against a real datagram socket bound
// to the daemon's abstract name by the test. The name carries a prefix of
// this process's own (the host's socket-name mapping), so that suites running
// side by side, or a process holding the device's name, do not meet here.
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"
#include "platform/sockets.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/android/server/zpivot/PivotJniHandler";
constexpr const char* kTag = "ZPivotJNI";
constexpr int kDebug = 3;
constexpr char kName[] = "zdtf_pivot";

// The prefix this process maps socket names with.
std::string ownPrefix() { return "zelk-test-" + std::to_string(getpid()) + "-"; }

// Stands in for the pivot daemon: binds the abstract name (by default the
// daemon's, as the library maps it now) and hands back datagrams sent by this
// process (credentials tell them apart from any other process that happens to
// probe the name).
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& name = android::socketName(kName)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(addr.sun_path)) {
      bindError_ = ENAMETOOLONG;
      close(fd_);
      fd_ = -1;
      return;
    }
    memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      bindError_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~FakeDaemon() { stop(); }
  // Closes the socket: a sender waiting for room in its queue wakes up.
  void stop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool bound() const { return fd_ >= 0; }
  std::string bindError() const { return strerror(bindError_); }

  // The next queued datagram from this process, or nullopt when none waits.
  // A datagram is queued by the time the sender's write returns.
  std::optional<std::vector<char>> take() {
    for (;;) {
      std::vector<char> data(1 << 21);
      iovec iov{data.data(), data.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) return std::nullopt;
      const cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c == nullptr || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      if (cred.pid != getpid()) continue;
      data.resize(static_cast<size_t>(n));
      return data;
    }
  }

 private:
  int fd_ = -1;
  int bindError_ = 0;
};

int socketDescriptors() { return descriptorsWithTargetPrefix("socket:"); }

class PivotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELK_SOCKET_PREFIX", ownPrefix().c_str(), 1);
    host::clearLog();
  }
  jint send(jstring event) {
    return call<jint>(kClass, "sendEvent", "(Ljava/lang/String;)I", event);
  }
  jint send(const std::string& event) {
    LocalFrame frame;
    return send(newString(event.c_str()));
  }
};

TEST_F(PivotTest, EachCallSendsTheStringAndItsNulAsItsOwnDatagram) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.bound()) << daemon.bindError();
  const int socketsBefore = socketDescriptors();
  const std::vector<std::string> events = {"abc", "", "screen_on:1", "abc"};
  for (const std::string& event : events) EXPECT_EQ(send(event), 0) << event;
  for (const std::string& event : events) {
    auto datagram = daemon.take();
    ASSERT_TRUE(datagram.has_value()) << event;
    std::vector<char> expected(event.begin(), event.end());
    expected.push_back('\0');
    EXPECT_EQ(*datagram, expected);
  }
  EXPECT_FALSE(daemon.take().has_value());
  // One socket per call, closed before the call returns.
  EXPECT_EQ(socketDescriptors(), socketsBefore);
  EXPECT_TRUE(host::logMessages(kTag).empty());
}

// The VM's modified UTF-8: U+0000 travels as C0 80, so the message has no
// inner NUL; other characters as plain UTF-8.
TEST_F(PivotTest, MessageIsTheModifiedUtf8Form) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.bound()) << daemon.bindError();
  LocalFrame frame;
  const jchar chars[] = {'a', 0, 0xE9};
  EXPECT_EQ(send(env()->NewString(chars, 3)), 0);
  auto datagram = daemon.take();
  ASSERT_TRUE(datagram.has_value());
  const std::vector<char> expected = {'a', '\xC0', '\x80', '\xC3', '\xA9', '\0'};
  EXPECT_EQ(*datagram, expected);
}

TEST_F(PivotTest, WithoutDaemonTheCallFailsAndLogsTheConnectError) {
  // Binding and closing first makes sure no one else holds the name.
  { ASSERT_TRUE(FakeDaemon().bound()); }
  const int socketsBefore = socketDescriptors();
  EXPECT_EQ(send("abc"), -1);
  const std::vector<host::LogLine> lines = host::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].tag, kTag);
  EXPECT_EQ(lines[0].priority, kDebug);
  EXPECT_EQ(lines[0].message, "socket local client error: Connection refused");
  EXPECT_EQ(socketDescriptors(), socketsBefore);
}

// A datagram larger than any socket send buffer cannot be written at all.
TEST_F(PivotTest, FailedWriteClosesTheSocketAndLogs) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.bound()) << daemon.bindError();
  const int socketsBefore = socketDescriptors();
  EXPECT_EQ(send(std::string(1 << 20, 'e')), -1);
  EXPECT_EQ(host::logMessages(kTag),
            std::vector<std::string>{"socket local write error: Message too long"});
  EXPECT_EQ(socketDescriptors(), socketsBefore);
  EXPECT_FALSE(daemon.take().has_value());
}

void ignoreSignal(int) {}

// A daemon that is bound but never reads: once its queue is full a write can
// only wait, and the wait ends after about a second with -1. A signal that
// reaches the caller while it waits does not end the wait early. The calls run
// on an attached thread watched from here; should one of them block for good,
// the daemon's socket is closed to wake it, and the test fails.
TEST_F(PivotTest, ADaemonThatNeverReadsGetsMinusOneAfterAboutASecondOnceItsQueueIsFull) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.bound()) << daemon.bindError();
  const int socketsBefore = socketDescriptors();
  JavaVM* vm = nullptr;
  ASSERT_EQ(env()->GetJavaVM(&vm), JNI_OK);
  jobject handler = instanceOf(kClass);
  jmethodID sendEvent = env()->GetMethodID(findClass(kClass), "sendEvent", "(Ljava/lang/String;)I");
  ASSERT_NE(sendEvent, nullptr);
  struct sigaction onSignal = {}, saved;
  onSignal.sa_handler = ignoreSignal;
  onSignal.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGURG, &onSignal, &saved), 0);

  using Clock = std::chrono::steady_clock;
  // The queue holds about ten datagrams by default; the limit is generous.
  constexpr int kMaxEvents = 4096;
  struct Outcome {
    int sent = 0;  // calls that returned 0 before the first other answer
    jint failure = 0;
    Clock::duration failedAfter{};
    jint interrupted = 0;  // the next call, which a signal reaches as it waits
    Clock::duration interruptedAfter{};
  };
  std::promise<pthread_t> waiting;
  std::promise<Outcome> done;
  std::future<pthread_t> waitingSender = waiting.get_future();
  std::future<Outcome> outcomeOf = done.get_future();
  std::thread sender([&] {
    Outcome outcome;
    JNIEnv* e = nullptr;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&e), nullptr) == JNI_OK) {
      jstring event = e->NewStringUTF("screen_on:1");
      auto timedCall = [&](Clock::duration* took) {
        const auto start = Clock::now();
        jint r = e->CallIntMethod(handler, sendEvent, event);
        e->ExceptionCheck();
        *took = Clock::now() - start;
        return r;
      };
      Clock::duration took;
      for (int i = 0; i < kMaxEvents; ++i) {
        jint r = timedCall(&took);
        if (r != 0) {
          outcome.failure = r;
          outcome.failedAfter = took;
          break;
        }
        ++outcome.sent;
      }
      waiting.set_value(pthread_self());
      outcome.interrupted = timedCall(&outcome.interruptedAfter);
      e->DeleteLocalRef(event);
      vm->DetachCurrentThread();
    } else {
      waiting.set_value(pthread_self());
    }
    done.set_value(outcome);
  });
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  if (waitingSender.wait_until(deadline) == std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(waitingSender.get(), SIGURG);
  }
  const bool ended = outcomeOf.wait_until(deadline) == std::future_status::ready;
  if (!ended) daemon.stop();
  sender.join();
  sigaction(SIGURG, &saved, nullptr);
  ASSERT_TRUE(ended) << "sendEvent still waiting after 30 s";
  const Outcome outcome = outcomeOf.get();

  EXPECT_GT(outcome.sent, 0);
  EXPECT_LT(outcome.sent, kMaxEvents);
  EXPECT_EQ(outcome.failure, -1);
  EXPECT_EQ(outcome.interrupted, -1);
  // It waited for room rather than failing at once, and not for long; the
  // signal (after 0.3 s) did not cut the wait short.
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  EXPECT_GE(ms(outcome.failedAfter), 900);
  EXPECT_LE(ms(outcome.failedAfter), 5000);
  EXPECT_GE(ms(outcome.interruptedAfter), 900);
  EXPECT_LE(ms(outcome.interruptedAfter), 5000);
  EXPECT_EQ(
      host::logMessages(kTag),
      std::vector<std::string>(2, "socket local write error: Resource temporarily unavailable"));
  EXPECT_EQ(socketDescriptors(), socketsBefore);
  // Every event that was answered 0 is in the queue.
  int queued = 0;
  while (daemon.take().has_value()) ++queued;
  EXPECT_EQ(queued, outcome.sent);
}

// The host maps the daemon's name through ZELK_SOCKET_PREFIX and through
// nothing else; the device's own name when there is no prefix.
TEST(PivotSocketName, TheHostPrefixIsPutBeforeTheName) {
  struct Case {
    const char* prefix;  // null: unset
    std::string name;
  };
  const Case cases[] = {
      {nullptr, "zdtf_pivot"},
      {"", "zdtf_pivot"},
      {"suite-7-", "suite-7-zdtf_pivot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix == nullptr ? "unset" : c.prefix);
    if (c.prefix == nullptr) {
      unsetenv("ZELK_SOCKET_PREFIX");
    } else {
      setenv("ZELK_SOCKET_PREFIX", c.prefix, 1);
    }
    EXPECT_EQ(android::socketName(kName), c.name);
  }
  unsetenv("ZELK_SOCKET_PREFIX");
}

// Two suites side by side, each with a daemon under its own prefix: an event
// reaches the daemon of the prefix in force when it is sent, and only that
// one; the prefix is read at each send.
TEST_F(PivotTest, EachEventGoesToTheDaemonOfThePrefixInForce) {
  const std::string other = ownPrefix() + "beside-";
  FakeDaemon ours;
  FakeDaemon beside(other + kName);
  ASSERT_TRUE(ours.bound()) << ours.bindError();
  ASSERT_TRUE(beside.bound()) << beside.bindError();
  EXPECT_EQ(send("ours"), 0);
  setenv("ZELK_SOCKET_PREFIX", other.c_str(), 1);
  EXPECT_EQ(send("beside"), 0);
  EXPECT_EQ(ours.take(), std::make_optional(std::vector<char>{'o', 'u', 'r', 's', '\0'}));
  EXPECT_EQ(beside.take(),
            std::make_optional(std::vector<char>{'b', 'e', 's', 'i', 'd', 'e', '\0'}));
  EXPECT_FALSE(ours.take().has_value());
  EXPECT_FALSE(beside.take().has_value());
}

TEST_F(PivotTest, NullEventFailsWithoutTouchingTheSocket) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.bound()) << daemon.bindError();
  EXPECT_EQ(send(static_cast<jstring>(nullptr)), -1);
  EXPECT_EQ(takeException(), "");
  EXPECT_FALSE(daemon.take().has_value());
  EXPECT_TRUE(host::logMessages(kTag).empty());
}

}  // namespace
