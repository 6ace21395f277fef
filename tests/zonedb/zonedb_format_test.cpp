// Opening zone database files and decoding their strings, on hand-made bytes.

#include "timezone/zonedb_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "timezone/zonedb.h"
#include "timezone/zonedb_index.h"

namespace {

using zdtest::Bytes;
using zdtest::Compose;
using zdtest::DatabasePtr;
using zdtest::FileParts;
using zdtest::OpenBytes;
using zdtest::TempFile;

// Lays out a file byte by byte for cases that Compose does not express, such as a header that
// breaks off. The digest is all zeros and need not match, because the open does not check it.
std::vector<uint8_t> WithoutSizes(const std::vector<uint8_t>& head, size_t digestBytes) {
  std::vector<uint8_t> bytes = head;
  bytes.insert(bytes.end(), digestBytes, 0);
  return bytes;
}

struct RefusedCase {
  const char* name;
  std::vector<uint8_t> bytes;
};

// Files the open refuses, whole as files but no database.
std::vector<RefusedCase> RefusedCases() {
  FileParts good;
  good.metadata.Inline("Zone/A");
  good.data.Unsigned(0);

  // Each variant changes its own copy of the good parts, so a case has one fault and does not
  // inherit those of the cases before it.
  auto variant = [&](auto change) {
    FileParts parts = good;
    change(parts);
    return Compose(parts);
  };
  std::vector<uint8_t> badMagic = Compose(good);
  badMagic[2] = 'X';
  // Seven header bytes end with a field count of 0. An empty notice follows, then the three region
  // sizes. The last size is 0x80, whose top bit promises another byte, but the next byte is
  // already part of the digest.
  std::vector<uint8_t> sizeRunsIntoDigest =
      WithoutSizes({'P', 'L', 'B', 0, 1, 21, 0, 0x00, 0x00, 0x00, 0x80}, 20);

  // The region sizes must fill the data exactly up to the digest, so one byte too few is refused
  // just as one too many. The notice claims 200 bytes and has 5. The six-byte size still spells
  // zero but is one byte longer than a number may be. The cut field table promises three names and
  // holds a single empty one.
  return {
      {"empty file", {}},
      {"20 bytes", std::vector<uint8_t>(20, 0)},
      {"21 bytes: one data byte", WithoutSizes({'P'}, 20)},
      {"6 data bytes", WithoutSizes({'P', 'L', 'B', 0, 1, 21}, 20)},
      {"wrong magic", badMagic},
      {"regions one byte short of the data", variant([](FileParts& p) { p.sizeError = -1; })},
      {"regions one byte past the data", variant([](FileParts& p) { p.sizeError = 1; })},
      {"precision 0", variant([](FileParts& p) { p.precision = 0; })},
      {"precision 32", variant([](FileParts& p) { p.precision = 32; })},
      {"precision 255", variant([](FileParts& p) { p.precision = 255; })},
      {"notice text runs into the digest",
       variant([](FileParts& p) { p.notice = Bytes().Unsigned(200).Text("short"); })},
      {"data size number runs into the digest", sizeRunsIntoDigest},
      {"region size of six bytes",
       WithoutSizes(
           {'P', 'L', 'B', 0, 1, 21, 0, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00}, 20)},
      {"field name table cut short", WithoutSizes({'P', 'L', 'B', 0, 1, 21, 3, 0x00}, 20)},
  };
}

// Every refusal also releases what the open took: no descriptor stays open.
TEST(ZoneDbOpen, RefusesMalformedFilesWithoutLeakingDescriptors) {
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    // Counted for each case, so a leak is reported under the case that caused it.
    const int before = zdtest::OpenDescriptorCount();
    EXPECT_EQ(OpenBytes(c.bytes), nullptr);
    EXPECT_EQ(zdtest::OpenDescriptorCount(), before);
  }
}

// What the open prints and makes of `open` (called once), captured.
std::string Printed(const std::function<ZDDatabase*()>& open, DatabasePtr* db) {
  // The capture must start before the open and end right after it, so that the result holds that
  // call's output and nothing else. A refused open leaves the pointer null.
  testing::internal::CaptureStdout();
  db->reset(open());
  return testing::internal::GetCapturedStdout();
}

// F_GETFD changes nothing and fails on a number that is not an open descriptor, which makes it a
// plain test for being open.
bool DescriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The open from a descriptor prints the path's line and makes the checks of
// the open by path; the descriptor is the database's from the call on:
// closed with it, or at once when the open fails, with errno telling a file
// that is no database (EINVAL) from a failed call.
TEST(ZoneDbOpen, OpenFromADescriptorChecksAsByPathAndTakesTheDescriptor) {
  FileParts parts;
  parts.metadata.Inline("Zone/A");
  parts.data.Unsigned(0);
  TempFile file(Compose(parts));
  // This database stays open through the loop below as the yardstick for the databases opened from
  // a descriptor.
  DatabasePtr byPath;
  const std::string pathLine =
      Printed([&] { return ZDOpenDatabase(file.path().c_str()); }, &byPath);
  ASSERT_NE(byPath, nullptr);
  for (const bool indexed : {true, false}) {
    SCOPED_TRACE(indexed ? "indexed" : "unindexed");
    const int fd = open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DatabasePtr db;
    const std::string line = Printed(
        [&] {
          return indexed ? ZDOpenDatabaseFromDescriptor(fd, file.path().c_str())
                         : ZDOpenDatabaseUnindexedFromDescriptor(fd, file.path().c_str());
        },
        &db);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(line, pathLine) << "the same line, from the same statement";
    // The database must keep the very descriptor it was given, not a duplicate; otherwise closing
    // it would leave the caller's number open.
    EXPECT_EQ(db->fd, fd);
    EXPECT_EQ(ZDGetLength(db.get()), ZDGetLength(byPath.get()));
    EXPECT_EQ(db->dataOffset, byPath->dataOffset);
    EXPECT_EQ(memcmp(ZDGetChecksum(db.get()), ZDGetChecksum(byPath.get()), 20), 0);
    // The unindexed open must report no index at all, while the indexed one must get its index
    // from the same origin as the open by path.
    EXPECT_EQ(ZDGetIndexOrigin(db.get()),
              indexed ? ZDGetIndexOrigin(byPath.get()) : ZDIndexOrigin::None);
    // The database has to be destroyed before the check. Nothing is opened in between, so the
    // number cannot have been given to another file.
    db.reset();
    EXPECT_FALSE(DescriptorOpen(fd)) << "closed with the database";
  }

  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    TempFile refused(c.bytes);
    // Counted before the descriptor is opened here. An equal count afterwards therefore proves
    // that the failed call closed it.
    const int before = zdtest::OpenDescriptorCount();
    const int fd = open(refused.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Cleared first, so that a value left over from an earlier call cannot pass for the expected
    // EINVAL.
    errno = 0;
    DatabasePtr db;
    const std::string line =
        Printed([&] { return ZDOpenDatabaseFromDescriptor(fd, refused.path().c_str()); }, &db);
    // Saved before the checks, since the library calls they make may change errno.
    const int error = errno;
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(error, EINVAL);
    EXPECT_NE(line.find(" , open file : " + refused.path() + " \n"), std::string::npos) << line;
    EXPECT_EQ(zdtest::OpenDescriptorCount(), before);
  }

  // What is not a regular file, and no descriptor at all.
  for (const char* path : {"/dev/zero", "/"}) {
    SCOPED_TRACE(path);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    DatabasePtr db;
    Printed([&] { return ZDOpenDatabaseUnindexedFromDescriptor(fd, path); }, &db);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(errno, EINVAL);
    // Ownership passes even when the call fails, so the caller must not close the descriptor
    // again: by then the number may belong to another file.
    EXPECT_FALSE(DescriptorOpen(fd));
  }
  DatabasePtr none;
  const std::string line =
      Printed([&] { return ZDOpenDatabaseFromDescriptor(-1, "/no/descriptor"); }, &none);
  EXPECT_EQ(none, nullptr);
  // An invalid descriptor is a failed system call, not a file of the wrong kind, hence EBADF. The
  // line is still printed, with the path as it was given.
  EXPECT_EQ(errno, EBADF);
  EXPECT_NE(line.find(" , open file : /no/descriptor \n"), std::string::npos) << line;
}

TEST(ZoneDbOpen, MissingFileIsRefused) {
  EXPECT_EQ(ZDOpenDatabase("/nonexistent/zone.bin"), nullptr);
  // A null path must be refused like a missing file, without being read.
  EXPECT_EQ(ZDOpenDatabase(nullptr), nullptr);
}

// A FIFO, a directory or a device at the path is refused at once: the open
// neither waits for a FIFO's writer nor reads what is not a file. The FIFO's
// writer end opened after a delay ends the wait of an open that blocks, so a
// regression fails the test instead of hanging it.
TEST(ZoneDbOpen, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // The process id keeps test runs at the same time from sharing the directory; mkdir would fail
  // if it existed.
  const std::string dir = testing::TempDir() + "zonedb_nonregular_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/fifo.bin";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::thread writer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a wake-up without cause and a done flag that was set before the wait
    // began. The thread leaves here in the normal case; it goes on only after five seconds without
    // a result.
    if (cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) return;
    // With O_NONBLOCK this open fails at once if nobody is reading the FIFO, so the helper thread
    // cannot hang. If an open is stuck waiting for a writer, it succeeds and releases it.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
  });
  // No ASSERT may stand between the start of the thread and the join: it would return early and
  // destroy a thread that can still be joined, which ends the program.
  const auto started = std::chrono::steady_clock::now();
  for (const std::string& path : {fifo, dir, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    const int before = zdtest::OpenDescriptorCount();
    EXPECT_EQ(ZDOpenDatabase(path.c_str()), nullptr);
    EXPECT_EQ(zdtest::OpenDescriptorCount(), before);
  }
  {
    // The flag is set under the mutex so that the change cannot fall between the thread's check of
    // it and its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_one();
  // An open that blocks is released after five seconds at the earliest, so it cannot finish within
  // this limit of four.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  writer.join();
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

TEST(ZoneDbOpen, AcceptsTheEdgesOfWhatIsAllowed) {
  struct Case {
    const char* name;
    FileParts parts;
  };
  FileParts minimal;  // no field, empty notice, three empty regions
  // Count and names must agree: with a count of 0, any name bytes left in place would be read as
  // the notice.
  minimal.fieldCount = 0;
  minimal.fieldNames = Bytes();
  FileParts precision1 = minimal;
  precision1.precision = 1;
  FileParts precision31 = minimal;
  precision31.precision = 31;
  FileParts wrongDigest = minimal;
  wrongDigest.wrongDigest = true;

  for (const Case& c :
       std::vector<Case>{{"minimal", minimal},
                         {"precision 1", precision1},
                         {"precision 31", precision31},
                         {"wrong digest: the open does not check it", wrongDigest}}) {
    SCOPED_TRACE(c.name);
    DatabasePtr db = OpenBytes(Compose(c.parts));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->precision, c.parts.precision);
  }

  // A five-byte number is still a number: 0 written with four continuations.
  DatabasePtr db = OpenBytes(WithoutSizes(
      {'P', 'L', 'B', 0, 1, 21, 0, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00}, 20));
  // The bytes 0x80 four times and then 0x00 are the size of the index; the two zeros after them
  // are the metadata and data sizes. One more continuation byte makes the number that RefusedCases
  // lists as too long.
  EXPECT_NE(db, nullptr);
}

TEST(ZoneDbOpen, ReportsHeaderAndRegions) {
  FileParts parts;
  parts.tableType = 7;
  // A version above 127 shows that the byte is read as unsigned.
  parts.version = 200;
  parts.fieldCount = 2;
  parts.fieldNames = Bytes().Inline("tzid").Inline("name");
  parts.notice = Bytes().Inline("made by hand");
  parts.index.Signed(0).Signed(0).Signed(0).Signed(0).Signed(0).Unsigned(0);
  parts.metadata.Inline("Zone/A").Inline("A");
  parts.data.Unsigned(1).Signed(0).Signed(0);
  const std::vector<uint8_t> bytes = Compose(parts);

  testing::internal::CaptureStdout();
  TempFile file(bytes);
  DatabasePtr db(ZDOpenDatabase(file.path().c_str()));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(db, nullptr);

  // One line naming this module's source and the path.
  EXPECT_EQ(printed.rfind("zonedb.cpp ", 0), 0u) << printed;
  const std::string tail = " , open file : " + file.path() + " \n";
  // The size check comes first because the subtraction below would wrap around if the text were
  // shorter than the tail.
  ASSERT_GE(printed.size(), tail.size());
  EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);

  EXPECT_EQ(ZDGetTableType(db.get()), 7);
  EXPECT_EQ(ZDgetDBVersion(db.get()), 200);
  EXPECT_STREQ(ZDGetNotice(db.get()), "made by hand");
  ASSERT_EQ(db->fieldCount, 2);
  EXPECT_STREQ(db->fieldNames[0], "tzid");
  EXPECT_STREQ(db->fieldNames[1], "name");
  // The length leaves out the 20 digest bytes. The mapping starts at the first byte of the file,
  // and the checksum is the stored digest itself.
  EXPECT_EQ(ZDGetLength(db.get()), static_cast<int32_t>(bytes.size() - 20));
  EXPECT_EQ(ZDGetMapping(db.get())[0], 'P');
  EXPECT_EQ(memcmp(ZDGetChecksum(db.get()), bytes.data() + bytes.size() - 20, 20), 0);

  const uint32_t index = zdtest::IndexOffset(parts);
  // The regions follow each other without gaps, index then metadata then data, so each offset is
  // the one before plus the size of that region.
  EXPECT_EQ(db->bboxOffset, index);
  EXPECT_EQ(db->metadataOffset, index + parts.index.size());
  EXPECT_EQ(db->dataOffset, index + parts.index.size() + parts.metadata.size());
}

// The open's line goes to the stream a host tool sets, and back to standard
// output when it is reset; failed opens print it too.
TEST(ZoneDbOpen, DiagnosticLineFollowsTheSetStream) {
  FileParts parts;
  parts.notice = Bytes().Inline("n");
  TempFile file(Compose(parts));
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);

  testing::internal::CaptureStdout();
  ZDSetDiagnosticStream(sink);
  DatabasePtr db(ZDOpenDatabase(file.path().c_str()));
  DatabasePtr missing(ZDOpenDatabase("/nonexistent/zone.bin"));
  // Null restores standard output. This has to come before the sink is closed, or later opens
  // would print to a closed stream.
  ZDSetDiagnosticStream(nullptr);
  DatabasePtr again(ZDOpenDatabase(file.path().c_str()));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(db, nullptr);
  EXPECT_EQ(missing, nullptr);

  std::string diverted(256, '\0');
  // Moves back to the start and also allows reading after writing on the same stream. The string
  // is then cut to the number of bytes read, so that no padding is searched.
  rewind(sink);
  diverted.resize(fread(diverted.data(), 1, diverted.size(), sink));
  fclose(sink);
  const std::string line = " , open file : " + file.path() + " \n";
  EXPECT_EQ(diverted.rfind("zonedb.cpp ", 0), 0u) << diverted;
  EXPECT_NE(diverted.find(line), std::string::npos) << diverted;
  EXPECT_NE(diverted.find(" , open file : /nonexistent/zone.bin \n"), std::string::npos);
  // Two lines, one for the open that succeeded and one for the missing file.
  EXPECT_EQ(std::count(diverted.begin(), diverted.end(), '\n'), 2) << diverted;
  // Only the open after the reset reached standard output.
  EXPECT_EQ(printed.rfind("zonedb.cpp ", 0), 0u) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

TEST(ZoneDbOpen, UnreadableFieldNameIsNullAndReadingGoesOn) {
  FileParts parts;
  parts.fieldCount = 2;
  parts.fieldNames = Bytes().Reference(100000).Inline("name");  // points past the file
  parts.notice = Bytes().Inline("ok");
  DatabasePtr db = OpenBytes(Compose(parts));
  ASSERT_NE(db, nullptr);
  // A bad field name does not fail the open, so code that uses fieldNames must expect null
  // entries. The reader has moved past the reference number by then, and the next name and the
  // notice are read from the right place.
  EXPECT_EQ(db->fieldNames[0], nullptr);
  EXPECT_STREQ(db->fieldNames[1], "name");
  EXPECT_STREQ(ZDGetNotice(db.get()), "ok");
}

TEST(ZoneDbOpen, FieldCountZeroOpensWithoutNames) {
  FileParts parts;
  parts.fieldCount = 0;
  parts.fieldNames = Bytes();
  DatabasePtr db = OpenBytes(Compose(parts));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->fieldCount, 0);
}

TEST(ZoneDbOpen, CloseOfNullDoesNothing) { ZDCloseDatabase(nullptr); }

// ZDParseString over a metadata region laid out per case.
struct StringCase {
  const char* name;
  Bytes metadata;
  uint32_t start;  // where to read, within the metadata region
  bool readable;
  std::string text;
  uint32_t advance;  // how far the position moves
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(ZoneDbParseString, DecodesInlineAndReferencedStrings) {
  // A number up to 255 is the length of text that follows; a larger one, less 256, is an offset
  // from the start of the region. "ab" takes 3 bytes and "Pacific/Fiji" 13, so Reference(3) stands
  // at 16 and finds the second string. At the target the number can only be a length, so 256 is
  // allowed there and 257 is too long.
  const std::vector<StringCase> cases = {
      {"empty inline string is text, not null", Bytes().Inline(""), 0, true, "", 1},
      {"inline text is unmasked", Bytes().Inline("Europe/Berlin"), 0, true, "Europe/Berlin", 14},
      {"255 is an inline length", Bytes().Inline(Repeat('x', 255)), 0, true, Repeat('x', 255),
       2 + 255},
      {"256 refers to offset 0", Bytes().Inline("Asia/Tokyo").Reference(0), 11, true, "Asia/Tokyo",
       2},
      {"a reference to the middle of the region",
       Bytes().Inline("ab").Inline("Pacific/Fiji").Reference(3), 16, true, "Pacific/Fiji", 2},
      {"referenced length 256 is read", Bytes().Unsigned(256).Text(Repeat('y', 256)).Reference(0),
       258, true, Repeat('y', 256), 2},
      {"referenced length 257 is refused",
       Bytes().Unsigned(257).Text(Repeat('y', 257)).Reference(0), 259, false, "", 2},
      {"reference beyond the data is refused", Bytes().Inline("a").Reference(5000), 2, false, "",
       2},
      {"referenced text running past the data is refused",
       Bytes().Reference(3).Byte(0).Unsigned(40).Text("abc"), 0, false, "", 2},
      {"inline text running past the data is refused", Bytes().Unsigned(5).Text("ab"), 0, false, "",
       1},
      {"number running past the data leaves the position", Bytes().Byte(0x80), 0, false, "", 0},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    FileParts parts;
    parts.metadata = c.metadata;
    DatabasePtr db = OpenBytes(Compose(parts));
    ASSERT_NE(db, nullptr);
    // Case offsets count from the metadata region, while ZDParseString takes positions from the
    // start of the file.
    const uint32_t start = db->metadataOffset + c.start;
    uint32_t position = start;
    char* text = ZDParseString(db.get(), &position);
    if (c.readable) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), c.text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
    // The position is checked for refused strings too. It moves past a number that could be read,
    // even when the text behind it cannot, and stays put when the number itself is cut short.
    EXPECT_EQ(position - start, c.advance);
    // A refused string is null, which free accepts.
    free(text);
  }
}

TEST(ZoneDbParseString, NextStringFollowsTheReferenceNumber) {
  FileParts parts;
  parts.metadata.Inline("Shared/Zone").Reference(0).Inline("after");
  DatabasePtr db = OpenBytes(Compose(parts));
  ASSERT_NE(db, nullptr);
  uint32_t position = db->metadataOffset;
  const std::vector<std::string> expected = {"Shared/Zone", "Shared/Zone", "after"};
  // After a reference the position stands just behind its two-byte number, not behind the text it
  // points to. The three strings take 12, 2 and 6 bytes, so the reading ends after 20, at the
  // start of the data region.
  for (const std::string& want : expected) {
    char* text = ZDParseString(db.get(), &position);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(want, text);
    free(text);
  }
  EXPECT_EQ(position, db->dataOffset);
}

// Header strings are read before the regions are known: a reference among
// them resolves from the first byte of the file.
TEST(ZoneDbParseString, HeaderReferencesResolveFromTheFileStart) {
  FileParts parts;
  parts.fieldCount = 1;
  parts.fieldNames = Bytes().Inline("tzid");  // at file offset 7
  // Were this resolved from the metadata region, as references inside that region are, it would
  // point away from the field name and the notice would not read "tzid".
  parts.notice = Bytes().Reference(7);
  DatabasePtr db = OpenBytes(Compose(parts));
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(ZDGetNotice(db.get()), "tzid");
}

}  // namespace
