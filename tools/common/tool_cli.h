// What every command-line tool of the tree does the same way: exit statuses,
// the one-line usage error with its hint, failures, --version.
#pragma once

#include <string>

namespace zelk::tool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work could not be done
constexpr int kExitUsage = 2;    // the command line is wrong

// The project version, one for every tool (from the top CMakeLists.txt).
const char* Version();

// "TOOL (zelk_servers) VERSION" on standard output; returns kExitOk.
int PrintVersion(const char* tool);

// "TOOL: MESSAGE (try 'HELP_COMMAND --help')" on standard error, one line;
// returns kExitUsage. helpCommand defaults to the tool's name.
int UsageError(const std::string& tool, const std::string& message,
               const std::string& helpCommand = "");

// "TOOL: MESSAGE" on standard error, one line; returns kExitFailure.
int Failure(const std::string& tool, const std::string& message);

// Flushes and closes standard output, as every tool does once before it
// exits, so that an answer that could not be written (a full disk, a closed
// pipe, an I/O error) is a failure and not a silent loss: returns `status`
// when everything written reached the file, else, after "TOOL: cannot write
// standard output: WHY" on standard error, kExitFailure. A `status` that is
// a failure already is kept, with nothing more printed: the tool has said
// why (a write to standard output that it checked itself included). Standard
// output closed before the tool started, with nothing written to it, is no
// failure.
int CloseStandardOutput(const std::string& tool, int status);

// strerror(errno), the system's text for the current error.
std::string ErrnoText();
std::string ErrnoText(int error);

// "is a directory", "is a FIFO", ... for a file type other than a regular
// file or a symbolic link (st_mode bits).
std::string DescribeFileType(unsigned mode);

}  // namespace zelk::tool
