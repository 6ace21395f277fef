// iconpack: wraps image files into version-1 fingerprint icon containers and
// unpacks them again with the library's own decoder (without the caller check
// that guards it inside the system server).
//
//   iconpack pack IN OUT     IN's bytes (at most 65535) into a container
//   iconpack unpack IN OUT   the plain image of IN; input without the
//                            container's marker is a plain image already
//
// IN "-" is standard input, OUT "-" standard output. Errors are one line on
// stderr and a non-zero exit; OUT is then untouched, since it is only ever
// replaced by a complete temporary file, and only when it is a regular file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "IconData.h"
#include "IconDecoder.h"
#include "common/output_file.h"
#include "common/tool_cli.h"
#include "icon_format.h"
#include "icon_writer.h"

namespace {

using zelk::tool::kExitFailure;
using zelk::tool::kExitOk;

constexpr const char* kTool = "iconpack";

constexpr const char* kUsage =
    "usage: iconpack pack IN OUT\n"
    "       iconpack unpack IN OUT\n"
    "\n"
    "Packs an image into a version-1 fingerprint icon container, or unpacks a\n"
    "container with the library's decoder.\n"
    "\n"
    "commands:\n"
    "  pack IN OUT    write the container holding IN's bytes (at most 65535) to OUT\n"
    "  unpack IN OUT  write the plain image of the container IN to OUT; input\n"
    "                 without the container's marker is copied as it is\n"
    "\n"
    "IN '-' is standard input, OUT '-' standard output. OUT is replaced only when\n"
    "the command succeeds, through a temporary file and a rename; a symbolic link\n"
    "is followed, and a directory, FIFO, socket or device at OUT is an error.\n"
    "\n"
    "options:\n"
    "  --help     print this text and exit 0\n"
    "  --version  print the version and exit 0\n"
    "\n"
    "Exit status: 0 written, 1 failed (OUT untouched), 2 usage error.\n";

int fail(const std::string& what, const std::string& why) {
  return zelk::tool::Failure(kTool, what + ": " + why);
}

int pack(const std::string& in, const std::string& out) {
  std::vector<uint8_t> image;
  std::string error;
  if (!zelk::tool::ReadInputFile(in, &image, &error)) return zelk::tool::Failure(kTool, error);
  if (image.size() > android::kIconMaxImageLength) {
    return fail(in, std::to_string(image.size()) + " bytes is more than an icon holds (" +
                        std::to_string(android::kIconMaxImageLength) + ")");
  }
  const std::vector<uint8_t> icon = android::packIconV1(image);
  if (!zelk::tool::WriteOutputFile(out, icon.data(), icon.size(), &error))
    return zelk::tool::Failure(kTool, error);
  return kExitOk;
}

int unpack(const std::string& in, const std::string& out) {
  std::vector<uint8_t> icon;
  std::string error;
  if (!zelk::tool::ReadInputFile(in, &icon, &error)) return zelk::tool::Failure(kTool, error);
  // The decoder's first error says what was wrong; the rest follows from it.
  std::string firstError;
  android::IconLog log = [&firstError](int priority, const char* message) {
    if (priority >= android::kIconLogError && firstError.empty()) firstError = message;
  };
  android::Data* input = android::newDataView(icon.data(), icon.size());
  android::Data* image = input ? android::decodeContainer(input, log) : nullptr;
  android::discardData(input);
  if (image == nullptr) {
    return fail(in, "not a decodable icon" + (firstError.empty() ? "" : " (" + firstError + ")"));
  }
  std::vector<uint8_t> bytes(image->data + image->offset, image->data + image->length);
  android::discardData(image);
  if (!zelk::tool::WriteOutputFile(out, bytes.data(), bytes.size(), &error))
    return zelk::tool::Failure(kTool, error);
  return kExitOk;
}

int Run(int argc, char** argv) {
  std::vector<std::string> operands;
  bool optionsEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!optionsEnd && arg == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && (arg == "--help" || arg == "-h")) {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (!optionsEnd && arg == "--version") {
      return zelk::tool::PrintVersion(kTool);
    } else if (!optionsEnd && arg.size() > 1 && arg[0] == '-') {
      return zelk::tool::UsageError(kTool, "unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (operands.empty()) return zelk::tool::UsageError(kTool, "no command given");
  const std::string& command = operands[0];
  if (command != "pack" && command != "unpack")
    return zelk::tool::UsageError(kTool, "unknown command " + command);
  if (operands.size() != 3)
    return zelk::tool::UsageError(kTool, command + " takes an input and an output path");
  return command == "pack" ? pack(operands[1], operands[2]) : unpack(operands[1], operands[2]);
}

}  // namespace

int main(int argc, char** argv) { return zelk::tool::CloseStandardOutput(kTool, Run(argc, argv)); }
