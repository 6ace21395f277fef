// Whole loads of the library in child Java processes: the VM runs JNI_OnLoad
// against real classes, so missing classes and methods fail as they would in
// the system server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/child_bound.h"
#include "../common/emulator.h"

extern char** environ;

namespace {

// A child that never started keeps both defaults, -1 and 0, which matches neither a clean exit nor
// a signal.
struct Outcome {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one Java child to its end and collects its status and output. Standard output and error go
// to files rather than pipes, so a talkative child cannot block while this process waits. The file
// names carry this process's pid, which keeps parallel test processes apart; calls within one
// process reuse the same names, so they must not overlap.
Outcome runJava(const std::string& classPath, const std::string& mainClass) {
  std::string base = ::testing::TempDir() + "/load_probe_" + std::to_string(getpid());
  std::string outPath = base + ".out", errPath = base + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args =
      emulator::Command({ZELK_JAVA, "-Xcheck:jni", "-XX:-CreateCoredumpOnCrash", "-cp", classPath,
                         mainClass, ZELK_LIBRARY_PATH});
  std::vector<char*> argv = emulator::Argv(args);
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << ZELK_JAVA;
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!childbound::Wait(pid, &status, "java " + mainClass)) return outcome;
  // Only one of the two applies: a child that calls exit(0) gives exitCode 0 and signal 0, while
  // one that aborts gives exitCode -1 and signal SIGABRT.
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  outcome.out = readFile(outPath);
  outcome.err = readFile(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return outcome;
}

// Whether `err` holds a line liblog's host stderr logger wrote for `tag` at
// priority letter `prio` ("tag P MM-DD hh:mm:ss pid tid text") whose text
// starts with `text`.
bool hasLogLine(const std::string& err, const std::string& tag, char prio,
                const std::string& text) {
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string lineTag, lineprio, date, time, pid, tid;
    // Lines with fewer than six fields, such as short lines the VM prints itself, are not log
    // lines and are passed over.
    if (!(fields >> lineTag >> lineprio >> date >> time >> pid >> tid)) continue;
    if (lineTag != tag || lineprio != std::string(1, prio)) continue;
    std::string rest;
    std::getline(fields, rest);
    // The extraction of tid stops before the space that follows it, so rest still begins with that
    // space and the comparison includes it. A rest shorter than the text compares unequal.
    if (rest.compare(0, 1 + text.size(), " " + text) == 0) return true;
  }
  return false;
}

// Names looked for in the probe's output, each followed by " bound" or " unbound". The vibrator
// class has two entries because its methods are registered in two tables.
const char* kProbeLines[] = {
    "TouchScreenService",
    "CapacityKeyService",
    "ZelkSarPowerStateService",
    "TZManagerService",
    "PivotJniHandler",
    "ZelkVibratorServiceImpl.pro",
    "ZelkVibratorServiceImpl.ext",
    "JniTool",
    "IconPolicy",
};

TEST(LoadProcessTest, EveryRegistrationBindsItsClass) {
  Outcome o = runJava(ZELK_TEST_JAR, "zelk.test.LoadProbe");
  ASSERT_EQ(o.exitCode, 0) << o.err;
  for (const char* name : kProbeLines) {
    // The space before "bound" matters: "JniTool unbound" does not contain "JniTool bound", so a
    // failed binding cannot pass for a good one.
    EXPECT_NE(o.out.find(std::string(name) + " bound\n"), std::string::npos) << name << "\n"
                                                                             << o.out;
  }
  EXPECT_EQ(o.err.find("JNIHelp"), std::string::npos) << o.err;
}

TEST(LoadProcessTest, AMissingMethodFailsOnlyItsOwnRegistration) {
  // Java searches the class path from left to right, so a class in the first jar hides its
  // namesake in the full jar, which supplies the rest.
  Outcome o =
      runJava(std::string(ZELK_TEST_JAR_TZ_MISSING) + ":" + ZELK_TEST_JAR, "zelk.test.LoadProbe");
  // Exit code 0 shows that the failed registration, though logged as fatal, did not end the
  // process.
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_NE(o.out.find("TZManagerService unbound\n"), std::string::npos) << o.out;
  for (const char* later : {"PivotJniHandler", "ZelkVibratorServiceImpl.pro",
                            "ZelkVibratorServiceImpl.ext", "JniTool", "IconPolicy"}) {
    EXPECT_NE(o.out.find(std::string(later) + " bound\n"), std::string::npos) << later << "\n"
                                                                              << o.out;
  }
  // The pending exception is summarised, then the failure itself, both fatal.
  EXPECT_TRUE(hasLogLine(o.err, "JNIHelp", 'F', "java.lang.NoSuchMethodError: ")) << o.err;
  EXPECT_TRUE(
      hasLogLine(o.err, "JNIHelp", 'F',
                 "RegisterNatives failed for 'com/zelk/services/timezone/TZManagerService'; "
                 "aborting..."))
      << o.err;
  // Once the two checks above hold, both texts are present, so this compares real positions and
  // not npos.
  EXPECT_LT(o.err.find("java.lang.NoSuchMethodError: "), o.err.find("RegisterNatives failed"))
      << o.err;
}

// Unlike a missing method, a missing class must kill the child. The signal is checked rather than
// the exit code, and "loaded" must be absent from the output.
TEST(LoadProcessTest, AMissingClassAbortsTheProcess) {
  Outcome o = runJava(ZELK_TEST_JAR_NO_PIVOT, "zelk.test.Loader");
  EXPECT_EQ(o.signal, SIGABRT) << "exit " << o.exitCode << "\n" << o.err;
  EXPECT_EQ(o.out.find("loaded"), std::string::npos);
  EXPECT_TRUE(hasLogLine(o.err, "JNIHelp", 'F',
                         "Native registration unable to find class "
                         "'com/android/server/zpivot/PivotJniHandler'; aborting..."))
      << o.err;
}

}  // namespace
