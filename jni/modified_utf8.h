// Bytes from files, made fit for NewStringUTF.
//
// NewStringUTF accepts modified UTF-8 only; any other bytes are undefined
// behaviour in JNI. ART's CheckJNI aborts the calling process on them (here
// the system server), and other VMs drop or misread bytes silently. Text read
// from files (a kernel file, a zone id in a database) may hold anything, so it
// is checked first and repaired when it is not modified UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace android {

// The most bytes asModifiedUtf8 gives for `length` bytes in (without the
// terminating NUL): three per byte, U+FFFD for a stray byte, a surrogate pair
// for a four-byte sequence.
constexpr size_t modifiedUtf8Bound(size_t length) { return 3 * length; }

// The bytes[0, length) (no zero among them) as NUL-terminated modified UTF-8:
// `bytes` itself when they already are (so the usual ASCII text goes through
// untouched; the caller's bytes must then be NUL-terminated at `length`),
// otherwise a repaired copy kept in *repaired. The copy keeps every
// well-formed sequence, turns a standard four-byte sequence into its
// surrogate pair, and puts U+FFFD for each byte that does not start a
// well-formed sequence, one per byte, so no stray byte swallows the text
// after it.
const char* asModifiedUtf8(const char* bytes, size_t length, std::string* repaired);

}  // namespace android
