// Fixtures shared by the icon tests: a small real PNG, a scratch directory,
// file helpers and a runner for the built iconpack tool.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../common/child_bound.h"
#include "../common/emulator.h"

extern char** environ;

namespace icontest {

using Bytes = std::vector<uint8_t>;

inline uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline void putU32BE(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

inline void putChunk(Bytes* out, const char type[4], const Bytes& body) {
  putU32BE(out, static_cast<uint32_t>(body.size()));
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out->insert(out->end(), typed.begin(), typed.end());
  putU32BE(out, crc32(typed.data(), typed.size()));
}

// A valid RGB PNG of side x side pixels, its scanlines in one stored
// (uncompressed) deflate block, so any pixel value shows up in the bytes.
inline Bytes makePng(uint32_t side) {
  Bytes raw;
  for (uint32_t y = 0; y < side; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < side; ++x) {
      raw.push_back(static_cast<uint8_t>(x * 37 + y));
      raw.push_back(static_cast<uint8_t>(y * 53 + 0x13));
      raw.push_back(static_cast<uint8_t>((x ^ y) * 11 + 0x14));
    }
  }
  Bytes zlib = {0x78, 0x01, 0x01};  // header, then one final stored block
  uint16_t len = static_cast<uint16_t>(raw.size());
  zlib.push_back(len & 0xFF);
  zlib.push_back(len >> 8);
  zlib.push_back(~len & 0xFF);
  zlib.push_back((~len >> 8) & 0xFF);
  zlib.insert(zlib.end(), raw.begin(), raw.end());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putU32BE(&zlib, (b << 16) | a);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  putU32BE(&ihdr, side);
  putU32BE(&ihdr, side);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  putChunk(&png, "IHDR", ihdr);
  putChunk(&png, "IDAT", zlib);
  putChunk(&png, "IEND", {});
  return png;
}

// A fresh directory under TMPDIR, removed with its files afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/icontest.XXXXXX";
    mPath = mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~ScratchDir() {
    if (!mPath.empty()) system(("rm -rf '" + mPath + "'").c_str());
  }
  const std::string& path() const { return mPath; }
  std::string file(const std::string& name) const { return mPath + "/" + name; }

 private:
  std::string mPath;
};

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::optional<Bytes> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ToolRun {
  int exitCode;  // -1 when the tool did not exit normally
  std::string stderrText;
};

// Runs the built iconpack with `args`, its stderr captured through a file.
inline ToolRun runIconpack(const std::vector<std::string>& args, const std::string& errPath) {
  std::vector<std::string> command = {ZELK_ICONPACK_PATH};
  command.insert(command.end(), args.begin(), args.end());
  command = emulator::Command(command);
  std::vector<char*> argv = emulator::Argv(command);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, "cannot start " + command[0] + ": " + strerror(spawned)};
  int status = 0;
  if (!childbound::Wait(pid, &status, "iconpack")) status = -1;
  std::optional<Bytes> err = readFile(errPath);
  std::string text = err ? std::string(err->begin(), err->end()) : std::string();
  unlink(errPath.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

}  // namespace icontest
