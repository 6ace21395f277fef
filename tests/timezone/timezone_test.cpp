// The time-zone natives through the Java class, and the manager directly,
// over small databases laid out in a temporary device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jvm_harness.h"
#include "platform/host/host_control.h"
#include "timezone/TimeZoneDB.h"
#include "tz_fixtures.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/zelk/services/timezone/TZManagerService";
constexpr const char* kTag = "_Z_TimeZoneDB";
constexpr const char* kNotOpen =
    "error:The timezone db file is not open,may timezone db is invalid!";

const std::vector<uint8_t>& parisDb() {
  static const auto db = zoneDatabase({{"Europe/Paris", 40, 0, 50, 10}});
  return db;
}
const std::vector<uint8_t>& backupDb() {
  static const auto db = zoneDatabase({{"Backup/Zone", 40, 0, 50, 10}});
  return db;
}
const std::vector<uint8_t>& updateDb() {
  static const auto db = zoneDatabase({{"Update/Zone", 40, 0, 50, 10}});
  return db;
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override { host::clearLog(); }

  jlong init() { return call<jlong>(kClass, "initNativeTimeZoneDB", "()J"); }
  std::string query(jlong handle, double lat, double lon) {
    LocalFrame frame;
    auto s = call<jstring>(kClass, "nativeLocationToTimeZone", "(JDD)Ljava/lang/String;", handle,
                           lat, lon);
    return stringOf(s).value_or("<null>");
  }
  jint update(jlong handle) { return call<jint>(kClass, "nativeUpdateTimeZoneDB", "(J)I", handle); }
  std::vector<std::string> logged() { return host::logMessages(kTag); }
  bool loggedLine(const std::string& line) {
    for (const auto& m : logged()) {
      if (m == line) return true;
    }
    return false;
  }

  DeviceRoot device;
};

std::string hex(const uint8_t* bytes) {
  std::string out;
  char two[4];
  for (int i = 0; i < 20; ++i) {
    snprintf(two, sizeof(two), "%02x ", bytes[i]);
    out += two;
  }
  return out;
}

TEST_F(TimeZoneTest, BothFilesInvalidAnswersTheNotOpenError) {
  writeBytes(device.installed(), {1, 2, 3});
  jlong handle = init();
  ASSERT_NE(handle, 0);
  EXPECT_TRUE(loggedLine("timezone db is invalid!"));
  EXPECT_EQ(query(handle, 45, 5), kNotOpen);
  EXPECT_TRUE(loggedLine("The timezone db file is not open,may timezone db is invalid!"));
  EXPECT_EQ(host::logMessages("_Z_TZService-JNI"),
            (std::vector<std::string>{"initTimeZoneDB", "locationToTimeZone"}));
}

TEST_F(TimeZoneTest, ValidInstalledDatabaseIsChosenOverTheBackup) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.backup(), backupDb());
  jlong handle = init();
  EXPECT_TRUE(loggedLine("use timezone db file:" + device.installed()));
  EXPECT_TRUE(loggedLine("OpenDB " + device.installed() + "\n"));
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  EXPECT_TRUE(loggedLine("tzid: Europe/Paris E\n"));
  EXPECT_TRUE(loggedLine("lookup results : Europe/Paris "));
}

TEST_F(TimeZoneTest, ShortInstalledFileFallsBackToTheBackup) {
  writeBytes(device.installed(), std::vector<uint8_t>(20, 0));
  writeBytes(device.backup(), backupDb());
  EXPECT_EQ(query(init(), 45, 5), "Backup/Zone");
  EXPECT_TRUE(loggedLine("use timezone db file:" + device.backup()));
}

TEST_F(TimeZoneTest, AlteredLastByteFailsTheDigestAndLogsBothDigests) {
  std::vector<uint8_t> altered = parisDb();
  altered.back() ^= 0x01;
  writeBytes(device.installed(), altered);
  writeBytes(device.backup(), backupDb());
  EXPECT_EQ(query(init(), 45, 5), "Backup/Zone");

  const uint8_t* stored = altered.data() + altered.size() - 20;
  const uint8_t* computed = parisDb().data() + parisDb().size() - 20;
  std::vector<std::string> lines = logged();
  auto at = std::find(lines.begin(), lines.end(), "value read from file : ");
  ASSERT_NE(at, lines.end());
  ASSERT_GE(lines.end() - at, 4);
  EXPECT_EQ(at[1], hex(stored));
  EXPECT_EQ(at[2], "value cal from file content : ");
  EXPECT_EQ(at[3], hex(computed));
}

TEST_F(TimeZoneTest, ValidUpdateIsInstalledAndAnswers) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();
  EXPECT_EQ(update(handle), 0);
  EXPECT_EQ(query(handle, 45, 5), "Update/Zone");
  EXPECT_EQ(readBytes(device.installed()), updateDb());
  EXPECT_EQ(readBytes(device.download()), updateDb());  // the download stays
  // Nothing but the installed file is left in its folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(device.installedDir())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"lastcombinedTimezone.bin"});
}

// The update replaces the installed file and keeps its access mode; a first
// install gets the mode a plain create would give.
TEST_F(TimeZoneTest, UpdateKeepsTheInstalledFilesAccessMode) {
  writeBytes(device.download(), updateDb());
  for (mode_t mode : {0644, 0600, 0640}) {
    writeBytes(device.installed(), parisDb());
    ASSERT_EQ(chmod(device.installed().c_str(), mode), 0);
    jlong handle = init();
    EXPECT_EQ(update(handle), 0);
    struct stat st;
    ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(readBytes(device.installed()), updateDb());
  }
  ASSERT_EQ(unlink(device.installed().c_str()), 0);
  const mode_t mask = umask(022);
  jlong handle = init();
  EXPECT_EQ(update(handle), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(device.installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(TimeZoneTest, InvalidUpdateIsIgnoredAndTheOldDatabaseKeepsAnswering) {
  writeBytes(device.installed(), parisDb());
  std::vector<uint8_t> broken = updateDb();
  broken[broken.size() / 2] ^= 0x40;
  writeBytes(device.download(), broken);
  jlong handle = init();
  EXPECT_EQ(update(handle), -1);
  EXPECT_TRUE(loggedLine("the net timezone db is invalid! ignore it!"));
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(device.installed()), parisDb());
}

TEST_F(TimeZoneTest, UpdateWhileNoDatabaseWasOpenMakesQueriesAnswer) {
  jlong handle = init();
  EXPECT_EQ(query(handle, 45, 5), kNotOpen);
  writeBytes(device.download(), updateDb());
  EXPECT_EQ(update(handle), 0);
  EXPECT_EQ(query(handle, 45, 5), "Update/Zone");
}

TEST_F(TimeZoneTest, UpdateThatCannotOpenTheInstalledFileUsesTheBackup) {
  writeBytes(device.backup(), backupDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();
  // The installed file's folder is gone: the copy cannot be made.
  std::filesystem::remove_all(device.installedDir());
  EXPECT_EQ(update(handle), 0);
  EXPECT_TRUE(loggedLine("the net timezone db file update failed! will use the backup db!"));
  EXPECT_EQ(query(handle, 45, 5), "Backup/Zone");
}

TEST_F(TimeZoneTest, CopyFailingHalfWayKeepsTheInstalledDatabase) {
  writeBytes(device.installed(), parisDb());
  writeBytes(device.backup(), backupDb());
  writeBytes(device.download(), updateDb());
  jlong handle = init();

  // A file-size limit below the download's size stops the copy part-way:
  // the write fails with EFBIG (the VM already ignores SIGXFSZ).
  struct sigaction current {};
  sigaction(SIGXFSZ, nullptr, &current);
  ASSERT_NE(current.sa_handler, SIG_DFL);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = updateDb().size() / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  jint result = update(handle);
  setrlimit(RLIMIT_FSIZE, &old);

  EXPECT_EQ(result, 0);
  bool copyFailed = false;
  for (const auto& line : logged()) {
    copyFailed |= line.rfind("read file " + device.installed(), 0) == 0 &&
                  line.find(" error File too large") != std::string::npos;
  }
  EXPECT_TRUE(copyFailed);
  EXPECT_EQ(query(handle, 45, 5), "Europe/Paris");
  EXPECT_EQ(readBytes(device.installed()), parisDb());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(device.installedDir())) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"lastcombinedTimezone.bin"});
}

TEST_F(TimeZoneTest, UpdateThroughOneHandleLeavesTheOtherAnswering) {
  writeBytes(device.installed(), parisDb());
  jlong first = init();
  jlong second = init();
  EXPECT_NE(first, second);
  EXPECT_EQ(query(first, 45, 5), "Europe/Paris");
  EXPECT_EQ(query(second, 45, 5), "Europe/Paris");
  writeBytes(device.download(), updateDb());
  EXPECT_EQ(update(first), 0);
  // The second handle still maps the file it opened, untouched by the install.
  EXPECT_EQ(query(second, 45, 5), "Europe/Paris");
  EXPECT_EQ(query(first, 45, 5), "Update/Zone");
}

TEST_F(TimeZoneTest, TwoZonesComeBackToBackInScanOrder) {
  writeBytes(device.installed(),
             zoneDatabase({{"Zone/B", 45, 5, 55, 15}, {"Zone/A", 40, 0, 50, 10}}));
  EXPECT_EQ(query(init(), 47, 7), "Zone/AZone/B");
}

TEST_F(TimeZoneTest, NoZoneGivesTheQuotedBandTextAndNoSafezone) {
  writeBytes(device.installed(), parisDb());
  jlong handle = init();
  host::clearLog();
  EXPECT_EQ(query(handle, 0, 7.5), "\"Etc/GMT-1\"");
  EXPECT_EQ(query(handle, 0, -179.9), "\"Etc/GMT+12\"");
  EXPECT_EQ(query(handle, 0, 0), "\"Etc/GMT\"");
  EXPECT_EQ(query(handle, 91, 0), "\"error:error input\"");
  EXPECT_TRUE(loggedLine("Try to get time zone from etc area!"));
  EXPECT_TRUE(loggedLine("Etc time zone : \"Etc/GMT-1\" "));
  for (const auto& line : logged()) EXPECT_EQ(line.rfind("Safezone", 0), std::string::npos) << line;
}

TEST_F(TimeZoneTest, AnswersOf98BytesPassAnd99BytesAreTooLong) {
  std::string fits = "Long/" + std::string(93, 'a');
  std::string over = "Long/" + std::string(94, 'b');
  ASSERT_EQ(fits.size(), 98u);
  writeBytes(device.installed(), zoneDatabase({{fits, 40, 0, 50, 10}, {over, -50, 0, -40, 10}}));
  jlong handle = init();
  EXPECT_EQ(query(handle, 45, 5), fits);
  EXPECT_EQ(query(handle, -45, 5), "error:the timezone buf is too small!");
}

// Buffer sizes other than the bridge's 100 are reached through the manager.
TEST_F(TimeZoneTest, ThirteenCharacterZoneFitsFifteenBytesNotFourteen) {
  writeBytes(device.installed(), zoneDatabase({{"America/Bahia", 40, 0, 50, 10}}));
  android::TimeZoneDB manager;
  char buffer[32];
  memset(buffer, 0, sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 15);
  EXPECT_STREQ(buffer, "America/Bahia");
  // Too small: the error text, cut to the 14 bytes the caller has.
  memset(buffer, 0, sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 14);
  EXPECT_STREQ(buffer, "error:the tim");
}

TEST_F(TimeZoneTest, ErrorTextsAreCutToASmallBuffer) {
  android::TimeZoneDB manager;  // no database
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  manager.locationToTimeZone(45, 5, buffer, 10);
  EXPECT_STREQ(buffer, "error:The");
  EXPECT_EQ(buffer[10], 'x');
}

TEST_F(TimeZoneTest, HandleZeroIsAnsweredAsNoDatabase) {
  EXPECT_EQ(query(0, 45, 5), kNotOpen);
  EXPECT_EQ(update(0), -1);
}

TEST_F(TimeZoneTest, ManagerHelpersReportVersionAndDigest) {
  writeBytes(device.installed(), parisDb());
  android::TimeZoneDB manager;
  EXPECT_EQ(manager.getDBVersion(), 7);
  uint8_t digest[20];
  const auto& db = parisDb();
  EXPECT_EQ(manager.sha1(db.data(), digest, static_cast<uint32_t>(db.size() - 20)), 0);
  EXPECT_EQ(0, memcmp(digest, db.data() + db.size() - 20, 20));
  manager.closeDB();
  EXPECT_EQ(manager.getDBVersion(), -1);
}

}  // namespace
