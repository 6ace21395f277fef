// The index files' writes as the store makes them (zonedb_index_store.cpp),
// for the build in slices (zonedb_index_slices.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "timezone/zonedb_index.h"

namespace zd {

// Writes all `size` bytes; false with errno when they cannot be.
bool WriteAll(int fd, const uint8_t* bytes, size_t size);

// Flushes the directory holding `path`, so that a rename into it survives a
// power cut.
void SyncDirectoryOf(const char* path);

// Creates the temporary `path`.tmp-XXXXXX with open's `mode` (so that the
// umask and a default ACL of the directory apply as to any new file): its
// descriptor, open for reading too (the file may be mapped through it once
// written), or -1 with errno.
int CreateTemporary(const char* path, mode_t mode, std::string* temporary);

// Removes a link, FIFO, socket or device at the index path (a directory
// stays, and the write then fails).
void RemoveNotRegular(const char* path);

// The mode of the files the policy writes.
mode_t ModeOf(const ZDIndexPolicy& policy);

}  // namespace zd
