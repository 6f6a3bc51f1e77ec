/*
 * Runs the bounded readers against files, devices, a pipe and string streams. A text of exactly
 * the limit is set against one a byte longer, and sources without end must be refused rather than
 * read on. The refusals' details are checked as well as their texts.
 */
#include "lib/base/read.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace base {
namespace {

// The caller unlinks the file. mkstemp writes the final name into the array, which therefore has
// to be writable.
std::string tempFile(const std::string& text) {
  char name[] = "/tmp/read-test-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  return name;
}

TEST(ReadAtMost, StopsAtTheLimitWhateverTheSource) {
  std::string exact = tempFile(std::string(1000, 'a'));
  std::string over = tempFile(std::string(1001, 'a'));
  struct Case {
    std::string path;
    std::size_t limit;
    std::string want;  // the text read; "!" for a refusal
  } cases[] = {
      {exact, 1000, std::string(1000, 'a')},
      {over, 1000, "!"},
      {"/dev/zero", 1 << 20, "!"},
      {"/dev/full", 1 << 20, "!"},
      {"/dev/null", 1 << 20, ""},
  };
  // Reading /dev/full gives zeros without end, as /dev/zero does; /dev/null ends at once, which is
  // an empty text and no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFileAtMost(c.path, c.limit);
    if (c.want != "!") {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "larger than " + std::to_string(c.limit) + " bytes");
    ASSERT_NE(got.error().as<ReadTooLarge>(), nullptr);
  }
  unlink(exact.c_str());
  unlink(over.c_str());

  auto missing = ReadFileAtMost("/nonexistent/file", 10);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<ReadFailed>(), nullptr);
  EXPECT_EQ(missing.error().as<ReadFailed>()->code, ENOENT);

  // A pipe whose writer never stops.
  FILE* yes = popen("yes", "r");
  ASSERT_NE(yes, nullptr);
  auto piped = ReadAtMost(fileno(yes), 1 << 20);
  EXPECT_FALSE(piped);
  // Closing the read end makes the writer's next write fail, so the wait for it ends.
  pclose(yes);

  std::ifstream zeros("/dev/zero", std::ios::binary);
  auto streamed = ReadAtMost(zeros, 1 << 20);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().text(), "larger than 1048576 bytes");
}

TEST(ReadLineAtMost, LinesUpToTheLimit) {
  std::istringstream in("yes\r\n" + std::string(10, 'x') + "\n" + std::string(11, 'y') + "\nlast");
  std::string line;
  EXPECT_EQ(ReadLineAtMost(in, line, 10), true);
  // Only '\n' ends a line; the carriage return stays and counts towards the limit.
  EXPECT_EQ(line, "yes\r");
  EXPECT_EQ(ReadLineAtMost(in, line, 10), true);
  EXPECT_EQ(line, std::string(10, 'x'));
  // Refused on the eleventh byte, which leaves this line's '\n' unread in `in`; the end of input
  // is therefore tried on a fresh stream.
  auto tooLong = ReadLineAtMost(in, line, 10);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "larger than 10 bytes");

  std::istringstream rest("last");
  EXPECT_EQ(ReadLineAtMost(rest, line, 10), true);
  EXPECT_EQ(line, "last");
  // The unterminated line counted as read, so the end shows only on the next call.
  EXPECT_EQ(ReadLineAtMost(rest, line, 10), false);

  std::ifstream zeros("/dev/zero", std::ios::binary);
  EXPECT_FALSE(ReadLineAtMost(zeros, line, 1 << 16));
}

}  // namespace
}  // namespace base
