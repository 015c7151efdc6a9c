/*
 * Checks that read_source_file returns a file's bytes unchanged and turns each tested failure into
 * an ostrel_core::Error naming the failure kind and the path. Files live in a TempDir, and
 * error_of returns the message, or "no error" when the read succeeds.
 */
#include "vimble/source_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "ostrel_core/error.hpp"
#include "temp_dir.hpp"

namespace vimble {
namespace {

std::string error_of(const std::filesystem::path& path) {
  try {
    read_source_file(path);
  } catch (const ostrel_core::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(ReadSourceFile, ReadsTheWholeText) {
  const testing::TempDir dir;
  // The text keeps its non-ASCII character and its CRLF, so the read neither converts line ends
  // nor re-encodes.
  const std::string text = "a = \"\u00e9\"\r\nb = 2";
  dir.write("x.cfg", text);
  EXPECT_EQ(read_source_file(dir.path() / "x.cfg"), text);
  dir.write("empty.cfg", "");
  EXPECT_EQ(read_source_file(dir.path() / "empty.cfg"), "");
}

TEST(ReadSourceFile, TellsTheFailureKindsApart) {
  const testing::TempDir dir;
  const auto missing = dir.path() / "missing.cfg";
  EXPECT_EQ(error_of(missing), "Could not find file: " + missing.string());
  EXPECT_EQ(error_of(dir.path()), "File is a directory: " + dir.path().string());
  dir.write("latin1.cfg", "a = \"\xe9\"\n");
  EXPECT_EQ(error_of(dir.path() / "latin1.cfg"),
            "Unexpected error for file: " + (dir.path() / "latin1.cfg").string() + ": not UTF-8 text (an invalid byte on line 1)");
  dir.write("file", "x");
  // Asking for a path below a regular file fails with the system's own message behind the generic
  // prefix.
  EXPECT_EQ(error_of(dir.path() / "file" / "below"),
            "Unexpected error for file: " + (dir.path() / "file" / "below").string() + ": Not a directory");
}

TEST(ReadSourceFile, ReportsMissingPermission) {
  // Root ignores permission bits, so the read would succeed and the case cannot be tested.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const testing::TempDir dir;
  dir.write("secret.cfg", "a = 1\n");
  std::filesystem::permissions(dir.path() / "secret.cfg", std::filesystem::perms::none);
  EXPECT_EQ(error_of(dir.path() / "secret.cfg"), "No permission to read file: " + (dir.path() / "secret.cfg").string());
}

// A FIFO without writer would block the read for ever and /dev/zero would fill memory, so
// each case runs in a child process that an alarm ends should the read not fail at once.
TEST(ReadSourceFileDeathTest, RefusesWhatIsNotARegularFile) {
  // The threadsafe style re-runs the test binary for each child instead of forking the current
  // process as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::TempDir dir;
  const auto fifo = dir.path() / "fifo.cfg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero_link = dir.path() / "zero.cfg";
  std::filesystem::create_symlink("/dev/zero", zero_link);
  // The symlink to the device is refused like the device itself. A child exits with 0 only on the
  // exact message, which it also prints to stderr.
  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero"), zero_link}) {
    EXPECT_EXIT(
        {
          ::alarm(60);
          const std::string error = error_of(path);
          std::fprintf(stderr, "%s\n", error.c_str());
          std::exit(error == "File is not a regular file: " + path.string() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << path;
  }
}

}  // namespace
}  // namespace vimble
