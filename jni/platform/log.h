// Platform log: liblog, on the device and on the host alike (the host build
// links Debian's liblog; jni/platform/host/log.cpp installs the logger that
// filters and captures its lines).
#pragma once

#include <android/log.h>
#include <log/log.h>

// Fatal priority without abort. liblog's own headers have no such macro:
// LOG_ALWAYS_FATAL aborts.
#ifndef ALOGF
#define ALOGF(...) ((void)__android_log_print(ANDROID_LOG_FATAL, LOG_TAG, __VA_ARGS__))
#endif
