// Local sockets of the platform utility library.
#pragma once

#ifdef __ANDROID__
#include <cutils/sockets.h>
#else

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2

// Creates a Unix-domain socket of `type` connected to `name` in namespace
// `namespaceId`; the descriptor, or -1 with errno set.
extern "C" int socket_local_client(const char* name, int namespaceId, int type);
#endif
