// Icon policy natives through the Java class: the caller check, the file and
// byte-array paths, and icons packed by iconpack coming back byte for byte.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "descriptors.h"
#include "icon_cases.h"
#include "icon_fixtures.h"
#include "jvm_harness.h"
#include "platform/host/host_control.h"

using namespace zelk::test;
using icontest::Bytes;
using icontest::E;
using icontest::LogLines;
namespace host = zelk::host;

namespace {

constexpr const char* kClass = "com/android/server/biometrics/sensors/fingerprint/hidl/IconPolicy";
constexpr const char* kTag = "_Z_NativeIconPolicy";
constexpr const char* kPermission = "android.permission.MANAGE_FINGERPRINT";
constexpr pid_t kCallerPid = 4321;

LogLines tagLines() {
  LogLines lines;
  for (const host::LogLine& line : host::logLines()) {
    if (line.tag == kTag) lines.emplace_back(line.priority, line.message);
  }
  return lines;
}

class IconPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::setCallingIdentity(kCallerPid, 1000);
    host::setPermissionsDenied(false);
    host::clearPermissionChecks();
    host::clearLog();
  }
  void TearDown() override {
    host::clearCallingIdentity();
    host::setPermissionsDenied(false);
  }

  std::optional<Bytes> decodeData(jbyteArray array) {
    LocalFrame frame;
    auto result = call<jbyteArray>(kClass, "nDecodeData", "([B)[B", array);
    EXPECT_EQ(takeException(), "");
    return bytesOf(result);
  }
  std::optional<Bytes> decodeData(const Bytes& bytes) {
    LocalFrame frame;
    return decodeData(newBytes(bytes));
  }
  std::optional<Bytes> decodeFile(const char* path) {
    LocalFrame frame;
    auto result =
        call<jbyteArray>(kClass, "nDecodeFile", "(Ljava/lang/String;)[B", newString(path));
    EXPECT_EQ(takeException(), "");
    return bytesOf(result);
  }
  std::optional<Bytes> decodeFile(const std::string& path) { return decodeFile(path.c_str()); }

  // The PNG packed by the built tool.
  Bytes packWithTool(const Bytes& image, const std::string& iconPath) {
    icontest::writeFile(dir.file("plain"), image);
    icontest::ToolRun r =
        icontest::runIconpack({"pack", dir.file("plain"), iconPath}, dir.file("stderr"));
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    return icontest::readFile(iconPath).value_or(Bytes());
  }

  icontest::ScratchDir dir;
};

class IconPolicyCaseTest : public IconPolicyTest,
                           public ::testing::WithParamInterface<icontest::IconCase> {};
class IconPolicyArrayCaseTest : public IconPolicyCaseTest {};

// An empty array stops before decoding (see EmptyOrNullArraysAreNotEnough).
std::vector<icontest::IconCase> nonEmptyCases() {
  std::vector<icontest::IconCase> cases = icontest::iconCases();
  cases.erase(std::remove_if(cases.begin(), cases.end(),
                             [](const icontest::IconCase& c) { return c.input.empty(); }),
              cases.end());
  return cases;
}

TEST_P(IconPolicyArrayCaseTest, ByteArrayAnswersAndLeavesTheArrayAlone) {
  const icontest::IconCase& c = GetParam();
  LocalFrame frame;
  jbyteArray array = newBytes(c.input);
  EXPECT_EQ(decodeData(array), c.image);
  EXPECT_EQ(tagLines(), c.log);
  EXPECT_EQ(bytesOf(array), c.input);
}

TEST_P(IconPolicyCaseTest, FileAnswersTheSame) {
  const icontest::IconCase& c = GetParam();
  icontest::writeFile(dir.file("icon"), c.input);
  EXPECT_EQ(decodeFile(dir.file("icon")), c.image);
  EXPECT_EQ(tagLines(), c.log);
}

auto caseName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Cases, IconPolicyArrayCaseTest, ::testing::ValuesIn(nonEmptyCases()),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Cases, IconPolicyCaseTest, ::testing::ValuesIn(icontest::iconCases()),
                         caseName);

TEST_F(IconPolicyTest, EachDecodeChecksThePermissionForTheCallerAsSystem) {
  EXPECT_EQ(decodeData(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  icontest::writeFile(dir.file("plain"), {4, 5});
  EXPECT_EQ(decodeFile(dir.file("plain")), (Bytes{4, 5}));
  std::vector<host::PermissionCheck> checks = host::permissionChecks();
  ASSERT_EQ(checks.size(), 2u);
  for (const host::PermissionCheck& check : checks) {
    EXPECT_EQ(check.permission, kPermission);
    EXPECT_EQ(check.pid, kCallerPid);
    EXPECT_EQ(check.uid, 1000u);
  }
}

// Refusals come before any look at the input and are silent.
TEST_F(IconPolicyTest, OtherUidsAndDeniedCallersGetNullAndNothingIsLogged) {
  const Bytes icon = packWithTool(icontest::makePng(2), dir.file("icon"));
  icontest::writeFile(dir.file("one"), {0x13});
  const Bytes inputs[] = {{0x89, 'P', 'N', 'G'}, {0x13}, icon};
  for (bool otherUid : {true, false}) {
    SCOPED_TRACE(otherUid ? "uid 1001" : "permission denied");
    host::setCallingIdentity(kCallerPid, otherUid ? 1001 : 1000);
    host::setPermissionsDenied(!otherUid);
    host::clearPermissionChecks();
    host::clearLog();
    for (const Bytes& input : inputs) EXPECT_EQ(decodeData(input), std::nullopt);
    EXPECT_EQ(decodeFile(dir.file("icon")), std::nullopt);
    EXPECT_EQ(decodeFile(dir.file("one")), std::nullopt);
    EXPECT_EQ(tagLines(), LogLines());
    std::vector<host::PermissionCheck> checks = host::permissionChecks();
    if (otherUid) {
      EXPECT_TRUE(checks.empty());
    } else {
      ASSERT_EQ(checks.size(), 5u);
      EXPECT_EQ(checks[0].permission, kPermission);
      EXPECT_EQ(checks[0].pid, kCallerPid);
      EXPECT_EQ(checks[0].uid, 1000u);
    }
  }
}

TEST_F(IconPolicyTest, PackedPngComesBackWholeForTheSystemCallerOnly) {
  const Bytes png = icontest::makePng(8);
  const Bytes icon = packWithTool(png, dir.file("icon.bin"));
  ASSERT_NE(icon, png);
  EXPECT_EQ(decodeFile(dir.file("icon.bin")), png);
  EXPECT_EQ(decodeData(icon), png);

  host::setCallingIdentity(kCallerPid, 1001);
  EXPECT_EQ(decodeFile(dir.file("icon.bin")), std::nullopt);
  EXPECT_EQ(decodeData(icon), std::nullopt);
}

TEST_F(IconPolicyTest, EmptyOrNullArraysAreNotEnough) {
  EXPECT_EQ(decodeData(Bytes{}), std::nullopt);
  EXPECT_EQ(decodeData(static_cast<jbyteArray>(nullptr)), std::nullopt);
  EXPECT_EQ(tagLines(), (LogLines{E("Data is not enough"), E("Data is not enough")}));
  EXPECT_TRUE(host::permissionChecks().empty());
}

TEST_F(IconPolicyTest, FilesThatCannotBeReadWholeAreRefusedBeforeDecoding) {
  const Bytes icon = packWithTool(icontest::makePng(2), dir.file("icon"));
  ASSERT_EQ(symlink(dir.file("icon").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  host::clearLog();
  const int descriptors = openDescriptors();
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      // A link is refused even when it names a valid icon.
      {dir.file("link"), "open(" + dir.file("link") + ") failed"},
      {dir.file("missing"), "open(" + dir.file("missing") + ") failed"},
      // Size 0 in its status, yet it reads bytes.
      {"/proc/self/status", "data broken"},
      // Reading fails.
      {dir.file("sub"), "data broken"},
      // Never ends.
      {"/dev/zero", "data broken"},
  };
  for (const Case& c : cases) {
    host::clearLog();
    EXPECT_EQ(decodeFile(c.path), std::nullopt) << c.path;
    EXPECT_EQ(tagLines(), LogLines{E(c.line)}) << c.path;
  }
  EXPECT_TRUE(host::permissionChecks().empty());
  EXPECT_EQ(decodeFile(dir.file("icon")), icontest::makePng(2));
  EXPECT_EQ(openDescriptors(), descriptors);
}

TEST_F(IconPolicyTest, ANullPathIsNullWithoutALine) {
  EXPECT_EQ(decodeFile(static_cast<const char*>(nullptr)), std::nullopt);
  EXPECT_EQ(tagLines(), LogLines());
}

}  // namespace
