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

// strerror(errno), the system's text for the current error.
std::string ErrnoText();
std::string ErrnoText(int error);

// "is a directory", "is a FIFO", ... for a file type other than a regular
// file or a symbolic link (st_mode bits).
std::string DescribeFileType(unsigned mode);

}  // namespace zelk::tool
