// The `index` subcommand of zdtool: writes a database's index file.
#pragma once

namespace zdtool {

// Its usage text, printed by `zdtool index --help` and `zdtool help index`.
extern const char* const kIndexUsage;

// argv[0] is "index". Returns the process's exit status.
int IndexCommand(int argc, char** argv);

}  // namespace zdtool
