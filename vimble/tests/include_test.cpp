// Includes and blocks: compile_file and compile_code over files in temporary directories.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "compile_error.hpp"
#include "ostrel_core/error.hpp"
#include "printer.hpp"
#include "temp_dir.hpp"
#include "vimble/compile.hpp"
#include "vimble/parser.hpp"
#include "vimble/pass1.hpp"

namespace vimble {
namespace {

using testing::compile_error;
using testing::print;
using testing::TempDir;

// Changes the working directory for one test.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

struct CapturedReports {
  std::vector<std::string> reports;
  ReportSink sink() {
    return ReportSink{[this](std::string_view r) { reports.emplace_back(r); }, false};
  }
};

std::string statements_of(Evaluated evaluated) {
  evaluated.history.set_warn_on_drop(false);
  return print(evaluated.history.statements());
}

TEST(Includes, KeepStatementOrderAndTakeTheBlockNamespace) {
  const TempDir dir;
  dir.write("inc.cfg", "q = 2\n_p = 1");  // no final line feed
  const auto main = dir.write("main.cfg", "p = 1\n= ./inc.cfg\nr = 3\nn.m {\n  = ./inc.cfg\n  s = x\n}\n");
  EXPECT_EQ(statements_of(compile_file(main)),
            "p = int(1); q = int(2); _p = int(1); r = int(3); n.m.q = int(2); n.m._p = int(1); n.m.s = str(\"x\")");
}

TEST(Includes, ResolveRelativeToTheIncludingFile) {
  const TempDir dir;
  dir.write("sub/a.cfg", "a = 1\n= ./deeper/b.cfg\n");
  dir.write("sub/deeper/b.cfg", "b = 2\n");
  const auto main = dir.write("main.cfg", "= ./sub/a.cfg\n= " + (dir.path() / "sub/deeper/b.cfg").string() + "\n");
  EXPECT_EQ(statements_of(compile_file(main)), "a = int(1); b = int(2); b = int(2)");
}

TEST(Includes, CodeResolvesAgainstTheWorkingDirectory) {
  const TempDir dir;
  dir.write("inc.cfg", "q = 2\n");
  dir.write("other/inc.cfg", "q = 3\n");
  const WorkingDirectory cwd(dir.path());
  EXPECT_EQ(statements_of(compile_code("= ./inc.cfg")), "q = int(2)");
  // A bare file name has an empty parent: its includes resolve against the working directory too.
  dir.write("bare.cfg", "= ./other/inc.cfg\n");
  EXPECT_EQ(statements_of(compile_file("bare.cfg")), "q = int(3)");
}

TEST(Includes, MissingFileNamesTheUnnormalisedPath) {
  const TempDir dir;
  const auto main = dir.write("main.cfg", "= ./missing.cfg\n");
  EXPECT_EQ(compile_error(main), "Could not find file: " + dir.path().string() + "/./missing.cfg");
}

TEST(Includes, DirectoriesFail) {
  const TempDir dir;
  std::filesystem::create_directories(dir.path() / "sub");
  const WorkingDirectory cwd(dir.path());
  // Relative: tested against the working directory, before joining, with the path as written.
  const auto relative = dir.write("relative.cfg", "= ./sub\n");
  EXPECT_EQ(compile_error(relative), "File is a directory: ./sub");
  // Absolute: fails when read.
  const auto absolute = dir.write("absolute.cfg", "= " + (dir.path() / "sub").string() + "\n");
  EXPECT_EQ(compile_error(absolute), "File is a directory: " + (dir.path() / "sub").string());
}

TEST(Includes, InvalidUtf8Fails) {
  const TempDir dir;
  dir.write("latin1.cfg", "s = \"\xe9\"\n");
  const auto main = dir.write("main.cfg", "= ./latin1.cfg\n");
  EXPECT_EQ(compile_error(main),
            "Unexpected error for file: " + dir.path().string() + "/./latin1.cfg: not UTF-8 text (an invalid byte on line 1)");
}

// Run in a child process that an alarm ends: an include that blocked on the FIFO or read
// /dev/zero to the end would never come back.
TEST(IncludesDeathTest, OnlyRegularFilesAreRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.cfg").c_str(), 0600), 0);
  struct Case {
    std::string include;
    std::string named;  // the path the error names
  };
  const Case cases[] = {{"./fifo.cfg", dir.path().string() + "/./fifo.cfg"}, {"/dev/zero", "/dev/zero"}};
  for (const Case& c : cases) {
    const auto main = dir.write("main.cfg", "a = 1\nn {\n  = " + c.include + "\n}\n");
    EXPECT_EXIT(
        {
          ::alarm(60);
          const std::string error = compile_error(main);
          std::fprintf(stderr, "%s\n", error.c_str());
          std::exit(error == "File is not a regular file: " + c.named ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.include;
  }
}

TEST(Includes, ParseErrorIsReportedAgainstTheIncludedText) {
  const TempDir dir;
  dir.write("broken.cfg", "ok = 1\nbad =");
  const auto main = dir.write("main.cfg", "top = 1\n= ./broken.cfg\n");
  CapturedReports captured;
  // The exception names the included file and the place in its own text.
  EXPECT_EQ(compile_error(main, captured.sink()), "Could not parse vimble code. " + dir.path().string() +
                                                      "/./broken.cfg:2:6: found end of input expected something else, '..', or '('");
  ASSERT_EQ(captured.reports.size(), 1u);
  EXPECT_NE(captured.reports[0].find("2 │ bad =\n"), std::string::npos) << captured.reports[0];
  EXPECT_NE(captured.reports[0].find("found end of input"), std::string::npos) << captured.reports[0];
  EXPECT_EQ(captured.reports[0].find("top"), std::string::npos) << captured.reports[0];
}

TEST(Includes, CyclesFailWithTheChain) {
  const TempDir dir;
  const auto self = dir.write("self.cfg", "x = 1\n= ./self.cfg\n");
  EXPECT_EQ(compile_error(self), "Include cycle: " + self.string() + " -> " + dir.path().string() + "/./self.cfg");

  const auto a = dir.write("a.cfg", "= ./b.cfg\n");
  dir.write("b.cfg", "n {\n  = ./a.cfg\n}\n");
  EXPECT_EQ(compile_error(a), "Include cycle: " + a.string() + " -> " + dir.path().string() + "/./b.cfg -> " +
                                  dir.path().string() + "/././a.cfg");

  // Compiled from memory, the cycle starts at the first included file.
  const WorkingDirectory cwd(dir.path());
  try {
    compile_code("= ./b.cfg");
    ADD_FAILURE() << "a cycle should fail";
  } catch (const ostrel_core::Error& e) {
    EXPECT_EQ(std::string(e.what()), "Include cycle: " + dir.path().string() + "/./b.cfg -> " + dir.path().string() +
                                         "/././a.cfg -> " + dir.path().string() + "/./././b.cfg");
  }
}

TEST(Includes, DiamondCompilesWithTheSharedFileTwice) {
  const TempDir dir;
  dir.write("d.cfg", "d = 4\n");
  dir.write("b.cfg", "= ./d.cfg\nb = 2\n");
  dir.write("c.cfg", "= ./d.cfg\nc = 3\n");
  const auto a = dir.write("a.cfg", "= ./b.cfg\n= ./c.cfg\n");
  EXPECT_EQ(statements_of(compile_file(a)), "d = int(4); b = int(2); d = int(4); c = int(3)");
}

// The budget counts every file read, the compiled one included, each time it is read; it
// belongs to one compilation and starts afresh with the next.
TEST(Includes, OneCompilationReadsABoundedNumberOfFiles) {
  const std::string kTooMany = "Includes cannot read more than 4096 files in one compilation.";
  const TempDir dir;
  dir.write("leaf.cfg", "x = 1\n");
  std::string includes;
  for (std::size_t i = 1; i < kMaxFilesRead; ++i) includes += "= ./leaf.cfg\n";
  const auto at_budget = dir.write("at_budget.cfg", includes);
  for (int run = 0; run < 2; ++run) {
    Evaluated evaluated = compile_file(at_budget);
    evaluated.history.set_warn_on_drop(false);
    EXPECT_EQ(evaluated.history.statements().size(), kMaxFilesRead - 1);
  }
  ASSERT_EQ(compile_error(dir.write("over_budget.cfg", includes + "= ./leaf.cfg\n")), kTooMany);

  // Each file includes the next one twice: 2^15 - 1 files to read for 14 levels, and hours
  // of reading for 30 (tried only once the budget has shown to hold).
  for (int level = 0; level < 30; ++level) {
    const std::string next = "= ./fan" + std::to_string(level + 1) + ".cfg\n";
    dir.write("fan" + std::to_string(level) + ".cfg", next + next);
  }
  dir.write("fan30.cfg", "x = 1\n");
  ASSERT_EQ(compile_error(dir.path() / "fan16.cfg"), kTooMany);
  EXPECT_EQ(compile_error(dir.path() / "fan0.cfg"), kTooMany);
}

std::string nested_blocks(std::size_t depth, const std::string& inside) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "n {\n";
  text += inside;
  for (std::size_t i = 0; i < depth; ++i) text += "}\n";
  return text;
}

// Each file may nest as deep as the parser allows, but flattening recurses through every
// level of every file on the chain: the levels are bounded together, never by the stack.
TEST(Includes, NestingAlongTheIncludeChainIsBounded) {
  const std::string kTooDeep = "Includes and blocks cannot be nested more than 256 levels deep.";
  const TempDir dir;
  // A hundred files, each nesting blocks to the parser's limit and including the next one.
  for (int f = 0; f < 100; ++f) {
    dir.write("deep" + std::to_string(f) + ".cfg",
              nested_blocks(kMaxNestingDepth, f + 1 < 100 ? "= ./deep" + std::to_string(f + 1) + ".cfg\n" : "x = 1\n"));
  }
  EXPECT_EQ(compile_error(dir.path() / "deep0.cfg"), kTooDeep);

  // Plain include chains count one level per included file.
  const auto chain = [&](int files) {
    for (int f = 0; f < files; ++f) {
      dir.write("c" + std::to_string(f) + ".cfg", f + 1 < files ? "= ./c" + std::to_string(f + 1) + ".cfg\n" : "x = 1\n");
    }
    return dir.path() / "c0.cfg";
  };
  EXPECT_EQ(compile_error(chain(kMaxNestingDepth + 2)), kTooDeep);  // 257 included files below the first
  EXPECT_EQ(statements_of(compile_file(chain(kMaxNestingDepth + 1))), "x = int(1)");

  // Blocks and includes add up; a single text at the parser's limit still compiles.
  dir.write("inner.cfg", nested_blocks(100, "y = 2\n"));
  EXPECT_EQ(compile_error(dir.write("mixed.cfg", nested_blocks(200, "= ./inner.cfg\n"))), kTooDeep);
  Evaluated deepest = compile_file(dir.write("single.cfg", nested_blocks(kMaxNestingDepth, "z = 3\n")));
  deepest.history.set_warn_on_drop(false);
  EXPECT_EQ(deepest.history.statements().front().vars.front().ns.size(), kMaxNestingDepth);
}

TEST(Includes, IncludedFileEndingAfterAssignFails) {
  const TempDir dir;
  dir.write("inc.cfg", "a = 1,");
  const auto main = dir.write("main.cfg", "= ./inc.cfg\n");
  CapturedReports captured;
  EXPECT_EQ(compile_error(main, captured.sink()).rfind("Could not parse vimble code. " + dir.path().string() + "/./inc.cfg:1:7: ", 0), 0u);
  EXPECT_EQ(captured.reports.size(), 1u);
}

TEST(Pass1, FlattensBlocksOutermostFirst) {
  std::vector<StatementKindOwnedPass1> statements = parse_with_reports("a {\n  b.c {\n    _x = y\n  }\n}\ne {}\nz = 1\n");
  const std::vector<Assignment> flat = do_pass1(std::move(statements), "/nowhere");
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[0].vars[0], (Var{Var::Kind::Predef, "x", {"a", "b", "c"}}));
  EXPECT_EQ(print(flat[0].values[0]), "ref(y)");  // references inside blocks are not made relative
  EXPECT_EQ(print(flat), "a.b.c._x = ref(y); z = int(1)");
}

}  // namespace
}  // namespace vimble
