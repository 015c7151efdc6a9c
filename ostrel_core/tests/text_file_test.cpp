/*
 * Tests bounded reading of regular files and the UTF-8 checks. read_regular_file returns either
 * the text or a FileReadFailure naming the failing step and an errno value. File tests run in a
 * fresh mkdtemp directory, removed with everything in it on teardown.
 */
#include "ostrel_core/text_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

namespace ostrel_core {
namespace {

class RegularFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel_text_file_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(RegularFileRead, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
  const std::filesystem::path text = dir_ / "text.cfg";
  std::ofstream(text) << "a = 1\n";
  const auto read = read_regular_file(text);
  ASSERT_TRUE(std::holds_alternative<std::string>(read));
  EXPECT_EQ(std::get<std::string>(read), "a = 1\n");

  // A FIFO without writer would block a reader, /dev/zero would never end.
  const std::filesystem::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  using Step = FileReadFailure::Step;
  const struct Case {
    std::filesystem::path path;
    Step step;
    int error_number;
  } cases[] = {
      {fifo, Step::Open, 0},
      {"/dev/zero", Step::Open, 0},
      {dir_, Step::Read, EISDIR},
      {dir_ / "missing", Step::Open, ENOENT},
  };
  // The FIFO and /dev/zero are refused at the open step with error number 0, by file type rather
  // than by a failing system call; the directory gets past opening and fails at the read with
  // EISDIR.
  for (const Case& c : cases) {
    const auto failed = read_regular_file(c.path);
    ASSERT_TRUE(std::holds_alternative<FileReadFailure>(failed)) << c.path;
    EXPECT_EQ(std::get<FileReadFailure>(failed).step, c.step) << c.path;
    EXPECT_EQ(std::get<FileReadFailure>(failed).error_number, c.error_number) << c.path;
  }
}

TEST(Utf8Validation, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
  }
}

// A limit equal to the ten-byte size succeeds and one byte less fails with EFBIG, so the limit is
// inclusive.
TEST_F(RegularFileRead, StopsAtTheByteLimit) {
  const auto path = dir_ / "ten.txt";
  std::ofstream(path) << "0123456789";
  EXPECT_EQ(std::get<std::string>(read_regular_file(path, 10)), "0123456789");
  const auto over = read_regular_file(path, 9);
  ASSERT_TRUE(std::holds_alternative<FileReadFailure>(over));
  EXPECT_EQ(std::get<FileReadFailure>(over).error_number, EFBIG);
  // A file that claims no size still stops at the limit while being read.
  const auto claimed_empty = read_regular_file("/proc/self/maps", 16);
  ASSERT_TRUE(std::holds_alternative<FileReadFailure>(claimed_empty));
  EXPECT_EQ(std::get<FileReadFailure>(claimed_empty).error_number, EFBIG);
}

// The result is the offset where the first invalid sequence begins: é takes bytes 0 and 1, so the
// surrogate starts at 2.
TEST(Utf8, FindsTheFirstInvalidByte) {
  EXPECT_EQ(first_invalid_utf8("plain"), std::nullopt);
  EXPECT_EQ(first_invalid_utf8("ab\xe9" "cd"), 2u);
  EXPECT_EQ(first_invalid_utf8("é\xed\xa0\x80"), 2u);  // a surrogate after a valid two-byte character
}

}  // namespace
}  // namespace ostrel_core
