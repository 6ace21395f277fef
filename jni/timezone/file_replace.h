// Replacing a file in one step, for the files the time-zone manager keeps in a
// writable directory: readers see the old file or the whole new one, never a
// part of it, and a failure leaves the old file as it was.
#pragma once

#include <functional>
#include <string>

namespace android {

// Opens `path` for reading without waiting (a FIFO with no writer would hold
// an open that waits for ever) and refuses what is not a regular file. The
// descriptor, blocking again and closed on exec, or -1 with *why set to the
// reason (an errno text, or "not a regular file") and errno to the failed
// call's (EINVAL for a file that is not regular).
int openRegularFile(const char* path, const char** why);

// Writes a new version of the file at `path` and renames it over the old:
//  - a symbolic link at `path` stays; the file it leads to (which need not
//    exist yet) is replaced;
//  - the new file is a temporary beside the file it replaces, named with the
//    prefix temporaryPrefix(that file) and this process's id; temporaries of
//    that prefix whose process has died are removed first;
//  - the temporary gets the old file's owner, group and access mode before it
//    is written, as far as this process may give them: what it cannot give
//    (another uid's owner, a group it is not in) is named in one warning
//    line and the replacement goes on; with no old file it gets 0666 less
//    the umask;
//  - `write` fills the temporary (by its descriptor or its path), which is
//    then flushed to the disk; `verify`, when given, proves it by its path;
//  - after the rename the directory is flushed too, so the new name lasts.
// Something other than a regular file at `path` (or at its link's end) is
// not replaced. False, with the temporary removed and the step that failed
// logged, when any step fails before the rename.
bool replaceFile(const std::string& path,
                 const std::function<bool(int fd, const std::string& temporary)>& write,
                 const std::function<bool(const std::string& temporary)>& verify = nullptr);

// Removes the temporaries that replaceFile made for `file` and that no
// replacement is writing any more (their process has died, or they are this
// process's own and it is not writing them).
void removeDeadTemporaries(const std::string& file);

// The name prefix of the temporaries that replaceFile makes for `file`
// (the file's own path followed by ".tmp-").
std::string temporaryPrefix(const std::string& file);

}  // namespace android
