// Scoped owner of a file descriptor: the descriptor is closed when its owner
// goes out of scope, so every early return releases it. libbase's, header
// only (on the host Debian's libbase headers); reset() keeps errno, so a
// caller can still report the failure that made it give up.
#pragma once

#include <android-base/unique_fd.h>
