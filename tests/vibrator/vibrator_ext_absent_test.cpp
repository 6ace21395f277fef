// The extended vibrator natives when the extended service is missing the first
// time each handle is used. The handles remember that absence for the life of
// the process, so this runs in a process of its own and as one test: the order
// of its steps is the scenario.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_vibrators.h"
#include "vibrator_jvm.h"

using namespace zelk::test;
namespace host = zelk::host;

namespace {

const Line kMissing{kError, "Failed to get hidl service"};

struct Case {
  const char* what;
  std::function<jlong()> run;  // void natives answer 0
  jlong expected;
  Lines lines;
};

TEST(VibratorExtAbsentTest, MissingAtFirstUseStaysMissingWhileAHandleFirstUsedLaterWorks) {
  host::resetServices();
  host::setElapsedRealtime(1000);
  const char* desc = IVibrator_Ext::descriptor;

  // Every native but vibratorExtGameVibrate: eight of the nine handles.
  const std::vector<Case> cases = {
      {"exists",
       [] { return jlong{callZ("vibratorExtExists")}; },
       0,
       {{kError, "vibrator jni exists"}, kMissing}},
      {"init",
       [] {
         callV("vibratorExtInit");
         return jlong{0};
       },
       0,
       {{kError, "vibrator jni init"}, kMissing}},
      {"on",
       [] {
         extOn(5);
         return jlong{0};
       },
       0,
       {{kError, "vibrator on, (5)"}, kMissing, {kError, "vibratorOn command failed (1)."}}},
      {"cancel",
       [] {
         callV("vibratorExtCancel");
         return jlong{0};
       },
       0,
       {{kError, "vibrator jni off"}, kMissing, {kError, "vibratorOff command failed (1)."}}},
      {"amp support",
       [] { return jlong{callZ("vibratorExtIsSupportAmplitudeControl")}; },
       0,
       {{kError, "vibrator jni support amp"}, kMissing}},
      {"amplitude",
       [] {
         callIV("vibratorExtSetAmplitude", 300);
         return jlong{0};
       },
       0,
       {{kError, "vibrator jni set amplify, (300)"},
        kMissing,
        {kError, "Failed to set vibrator amplitude (1)."}}},
      {"perform",
       [] { return extPerformEffect(5, 9); },
       -1,
       {{kError, "vibrator jni perform enter, effect (5)"},
        kMissing,
        {kWarn, "Failed to perform effect (5)"}}},
      {"vibrate",
       [] { return extVibrate(6, 100, 9, 975); },
       -1,
       {{kError, "vibrateExt jni enter, effect (6), timeoutMs (100), cost: 25 ms"},
        kMissing,
        {kWarn, "Failed to perform effect (6)"}}},
      {"external support",
       [] { return jlong{callZ("vibratorExtSupportsExternalControl")}; },
       0,
       {{kError, "vibrator jni support external conctrol"}, kMissing}},
      {"external control",
       [] {
         callZV("vibratorExtSetExternalControl", JNI_TRUE);
         return jlong{0};
       },
       0,
       {{kError, "vibrator jni external conctrol (1)"},
        kMissing,
        {kError, "Failed to set vibrator external control (1)."}}},
      {"trigger",
       [] {
         callIV("vibratorExtSetTriggerIntensity", 256);
         return jlong{0};
       },
       0,
       {{kError, "vibrator jni set trigger intensity, gear: (256)"},
        kMissing,
        {kError, "Failed to set vibrator trigger intensity (1)."}}},
  };

  auto runAll = [&cases](const char* phase) {
    for (const Case& c : cases) {
      host::clearLog();
      EXPECT_EQ(c.run(), c.expected) << phase << ": " << c.what;
      EXPECT_EQ(takeException(), "") << phase << ": " << c.what;
      EXPECT_EQ(linesOf(kExtTag), c.lines) << phase << ": " << c.what;
    }
  };

  runAll("no service");
  EXPECT_EQ(host::lookupCount(desc), 8) << "one first lookup per handle, no reconnects";

  // The service comes up: the eight handles stay latched, never call it and
  // never look it up again.
  auto hal = std::make_shared<FakeVibExt>();
  hal->effectLength = 40;
  host::registerService<IVibrator_Ext>(hal);
  runAll("service up later");
  EXPECT_EQ(host::lookupCount(desc), 8);
  EXPECT_TRUE(hal->record.calls().empty());

  // The game-effect handle is first used now, and works.
  host::clearLog();
  EXPECT_EQ(extGameVibrate(7, 975), 40);
  EXPECT_EQ(hal->record.calls(), std::vector<std::string>{"perform(7,255)"});
  EXPECT_EQ(linesOf(kExtTag),
            (Lines{{kError, "gameVibrateExt jni enter, effect (7), cost: 25 ms"}}));
  EXPECT_EQ(host::lookupCount(desc), 9);

  host::setElapsedRealtime(std::nullopt);
}

}  // namespace
