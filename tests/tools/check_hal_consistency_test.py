#!/usr/bin/env python3
"""scripts/check-hal-consistency on altered copies of the tree: each alteration
is a fault that would break the device build (or leave a native unbound), and
the check must name it and fail. The faults in .hal files are found by
hidl-gen, which the check runs."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "check-hal-consistency")
# What the check reads (tests/ and tools/ whole: Android.bp lists test sources).
COPIED = ["Android.bp", "interfaces", "jni", "tests", "tools"]

HAL = "interfaces/vendor/zelk/hardware"
QELTS_HAL = f"{HAL}/qelts/1.0/IQelts.hal"
EXT_HAL = f"{HAL}/vibrator_ext/1.0/IVibrator_Ext.hal"
EXT_TYPES = f"{HAL}/vibrator_ext/1.0/types.hal"
PRO_HAL = f"{HAL}/vibrator_pro/1.0/IVib_Pro.hal"
KEY_BP = f"{HAL}/capacity_key/1.0/Android.bp"
PRO_BP = f"{HAL}/vibrator_pro/1.0/Android.bp"
QELTS_H = "jni/platform/hal/IQelts.h"
EXT_H = "jni/platform/hal/IVibrator_Ext.h"
TOUCH = "jni/touchscreen/com_zelk_services_TouchScreenService.cpp"
PRO = "jni/vibrator/com_android_server_vibrator_VibratorProService.cpp"
KEY = "jni/capacitykey/com_zelk_services_CapacityKeyService.cpp"
TZ_JAVA = "tests/java/src/com/zelk/services/timezone/TZManagerService.java"

# (case, file, text to replace, replacement, texts the report must contain)
GEN = "hidl-gen's"
CASES = [
    ("parameter type in .hal", QELTS_HAL,
     "dclickEnable(int32_t value)", "dclickEnable(uint32_t value)",
     [f"IQelts.dclickEnable: parameter 1: {GEN} IQelts.h has uint32_t, {QELTS_H} has int32_t",
      "vendor.zelk.hardware.qelts@1.0::IQelts: hidl-gen -L hash gives"]),
    ("answer type in C++", QELTS_H,
     "Return<int32_t> sensorRxTx()", "Return<bool> sensorRxTx()",
     ["IQelts.sensorRxTx: result:", "has android::hardware::Return<bool>"]),
    ("operation order", QELTS_HAL,
     "    sensorRxTx() generates (int32_t result);\n\n"
     "    dclickEnable(int32_t value) generates (int32_t result);",
     "    dclickEnable(int32_t value) generates (int32_t result);\n\n"
     "    sensorRxTx() generates (int32_t result);",
     [f"IQelts: operation order differs from position 3: {GEN} IQelts.h has dclickEnable,"
      f" {QELTS_H} has sensorRxTx"]),
    ("operation missing from C++", QELTS_H,
     "  virtual Return<int32_t> setFingerGestureSwitch(int32_t value) = 0;\n", "",
     [f"IQelts.setFingerGestureSwitch is missing from {QELTS_H}"]),
    ("operation only in C++", QELTS_H,
     "  virtual Return<int32_t> sensorRxTx() = 0;\n",
     "  virtual Return<int32_t> sensorRxTx() = 0;\n  virtual Return<int32_t> extra() = 0;\n",
     [f"{QELTS_H}: IQelts::extra is not an operation of {GEN} IQelts.h"]),
    ("byte vector passed by value", QELTS_H,
     "setAppName(const hidl_vec<uint8_t>& name)", "setAppName(hidl_vec<uint8_t> name)",
     ["IQelts.setAppName: parameter 1:", "has const android::hardware::hidl_vec<uint8_t>&,"]),
    ("callback result type", EXT_HAL,
     "generates (Status status, uint32_t lengthMs)", "generates (Status status, int32_t lengthMs)",
     ["IVibrator_Ext.perform: parameter 3:",
      "has callback perform_cb(vendor::zelk::hardware::vibrator_ext::V1_0::Status, int32_t)"]),
    ("two results without a callback in C++", EXT_H,
     "virtual Return<void> perform(int32_t effect, int32_t strength, perform_cb _hidl_cb) = 0;",
     "virtual Return<void> perform(int32_t effect, int32_t strength) = 0;",
     [f"IVibrator_Ext.perform: 3 parameters in {GEN}", f"2 in {EXT_H}"]),
    ("status type not imported", PRO_HAL,
     "import android.hardware.vibrator@1.0::types;\n", "",
     ["vendor.zelk.hardware.vibrator_pro@1.0: hidl-gen -L c++-headers: ERROR: Failed to lookup"
      " type 'Status'"]),
    ("enum value", EXT_TYPES, "BAD_VALUE = 2", "BAD_VALUE = 5",
     ["enum Status: members OK=0, UNKNOWN_ERROR=1, BAD_VALUE=5"]),
    ("descriptor", QELTS_H, '"vendor.zelk.hardware.qelts@1.0::IQelts"',
     '"vendor.zelk.hardware.qelts@1.1::IQelts"',
     ["IQelts::descriptor is 'vendor.zelk.hardware.qelts@1.1::IQelts', hidl-gen gives"
      " 'vendor.zelk.hardware.qelts@1.0::IQelts'"]),
    ("interface base", QELTS_H, "struct IQelts : public ::android::hidl::base::V1_0::IBase {",
     "struct IQelts : public ::android::hidl::base::V1_1::IBase {",
     [f"IQelts derives from android::hidl::base::V1_1::IBase, {GEN} IQelts.h from"
      " android::hidl::base::V1_0::IBase"]),
    ("service lookup declaration", QELTS_H,
     'static sp<IQelts> getService(const std::string& serviceName = "default", bool getStub = false);',
     'static sp<IQelts> getService(const std::string& serviceName, bool getStub = false);',
     [f"{QELTS_H}: IQelts::getService: android::sp<IQelts>"
      " getService(conststd::string&serviceName,boolgetStub=false);"]),
    ("base operation redeclared", QELTS_HAL, "interface IQelts {",
     "interface IQelts {\n    ping() generates (int32_t result);",
     ["vendor.zelk.hardware.qelts@1.0: hidl-gen -L c++-headers: ERROR: Redefinition of reserved"
      " method 'ping'"]),
    (".hal syntax", QELTS_HAL, "glovesModeSwitch(int32_t value) generates (int32_t result);",
     "glovesModeSwitch(int32_t value) generates (int32_t result)",
     ["vendor.zelk.hardware.qelts@1.0: hidl-gen -L c++-headers: ERROR: missing ; at",
      "IQelts.hal:27"]),
    ("interface changed under its released hash", QELTS_HAL,
     "    /** The driver IC as an integer code. */",
     "    /** The driver IC, as an integer code. */",
     ["vendor.zelk.hardware.qelts@1.0::IQelts: hidl-gen -L hash gives", "the interface changed"]),
    ("imported package not in Android.bp", PRO_BP,
     'interfaces: ["android.hardware.vibrator@1.0", "android.hidl.base@1.0"]',
     'interfaces: ["android.hidl.base@1.0"]',
     [f"{PRO_BP}: vendor.zelk.hardware.vibrator_pro@1.0 uses android.hardware.vibrator@1.0"
      " (hidl-gen -L dependencies), which is not in interfaces"]),
    ("package Android.bp sources", KEY_BP, 'srcs: ["ICapacityKey.hal"]', "srcs: []",
     ["srcs [] but the directory holds ['ICapacityKey.hal']"]),
    ("zone database library not linked", "Android.bp", 'whole_static_libs: ["libzelk_zonedb"]',
     "whole_static_libs: []", ["Android.bp: libzelk_servers does not link libzelk_zonedb"]),
    ("version script dropped", "Android.bp", '    version_script: "jni/libzelk_servers.map",\n',
     "", ["Android.bp: libzelk_servers has version_script None, expected"
          " 'jni/libzelk_servers.map'"]),
    ("initialisers out of link order", "Android.bp",
     '        "jni/touchscreen/com_zelk_services_TouchScreenService.cpp",\n'
     '        "jni/capacitykey/com_zelk_services_CapacityKeyService.cpp",\n',
     '        "jni/capacitykey/com_zelk_services_CapacityKeyService.cpp",\n'
     '        "jni/touchscreen/com_zelk_services_TouchScreenService.cpp",\n',
     ["libzelk_servers lists the sources with load-time initialisers as"
      " jni/capacitykey/com_zelk_services_CapacityKeyService.cpp,"
      " jni/touchscreen/com_zelk_services_TouchScreenService.cpp,"]),
    ("JNI signature differs from Java", PRO,
     '{"vibratorProCancel", "()V"', '{"vibratorProCancel", "()Z"',
     ["ZelkVibratorServiceImpl.vibratorProCancel()Z does not match", "(declared as ()V)"]),
    ("row missing from a table", KEY,
     '    {"nativeInitCapacityKey", "()V", reinterpret_cast<void*>(native_init)},\n', "",
     ["register_com_zelk_services_CapacityKeyService has 2 rows, expected 3",
      "native tables hold 93 rows, expected 94",
      "native nativeInitCapacityKey()V is not registered by any table"]),
    ("class name", TOUCH, '"com/zelk/services/touchscreen/TouchScreenService",',
     '"com/zelk/services/touchscreen/TouchService",',
     ["register_com_zelk_services_TouchScreenService registers on"
      " com/zelk/services/touchscreen/TouchService"]),
    ("Java native not registered", TZ_JAVA, "public native long initNativeTimeZoneDB();",
     "public native long initNativeTimeZoneDB();\n    public native int extra(String a0);",
     ["native extra(Ljava/lang/String;)I is not registered by any table"]),
]


def sources_only(directory, names):
    """copytree filter: directories and source files only (no fixtures, no
    node_modules)."""
    return [n for n in names
            if n == "node_modules"
            or (not os.path.isdir(os.path.join(directory, n))
                and not n.endswith((".cpp", ".h", ".java", ".hal", ".bp", ".map"))
                and n != "current.txt")]


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root],
                          capture_output=True, text=True, timeout=300)


class CheckHalConsistencyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="halcheck-")
        for part in COPIED:
            src, dst = os.path.join(ROOT, part), os.path.join(self.tmp, part)
            if os.path.isdir(src):
                shutil.copytree(src, dst, ignore=sources_only)
            else:
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(src, dst)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def edit(self, path, old, new):
        full = os.path.join(self.tmp, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text.count(old), 1, f"{old!r} is not once in {path}")
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))

    def test_each_fault_is_reported(self):
        for case, path, old, new, expected in CASES:
            with self.subTest(case):
                self.tearDown()
                self.setUp()
                self.edit(path, old, new)
                result = run_check(self.tmp)
                self.assertEqual(result.returncode, 1, f"{case}: passed:\n{result.stdout}")
                lines = result.stdout.splitlines()
                for text in expected:
                    self.assertTrue(any(text in line for line in lines),
                                    f"{case}: {text!r} not reported in:\n{result.stdout}")

    def test_new_library_source_must_be_in_android_bp(self):
        with open(os.path.join(self.tmp, "jni", "touchscreen", "extra.cpp"), "w") as f:
            f.write("// new bridge helper\n")
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn("jni/touchscreen/extra.cpp is not built", result.stdout)

    def test_missing_version_script_is_reported(self):
        os.remove(os.path.join(self.tmp, "jni", "libzelk_servers.map"))
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Android.bp: version_script jni/libzelk_servers.map, which does not exist",
                      result.stdout)

    def test_missing_hidl_gen_is_reported(self):
        result = subprocess.run([sys.executable, SCRIPT, "--root", self.tmp,
                                 "--hidl-gen", os.path.join(self.tmp, "no-hidl-gen")],
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(result.returncode, 1)
        self.assertIn("no-hidl-gen: not found or not executable", result.stdout)

    def test_unaltered_tree_passes(self):
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("4 interfaces and 1 enum(s) match", result.stdout)

    def test_unwritten_bridge_is_reported(self):
        os.remove(os.path.join(self.tmp, PRO))
        result = run_check(self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn("register_com_zelk_services_vibrator_VibratorProService: no native table",
                      result.stdout)


if __name__ == "__main__":
    unittest.main()
