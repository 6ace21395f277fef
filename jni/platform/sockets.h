// Local sockets of the platform utility library (libcutils, on the host
// Debian's build of it).
#pragma once

#include <cutils/sockets.h>
