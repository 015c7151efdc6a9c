#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "vimble/report.hpp"
#include "vimble/statement.hpp"

namespace vimble {

// One compilation reads at most this many files, the compiled file and every included one
// counted each time it is read. Included files are read once per include line, so files
// that include the next one twice would read 2^n files for n levels: the budget stops such
// a fan-out long before it takes hours, far above what any real configuration reads.
inline constexpr std::size_t kMaxFilesRead = 4096;

// Flattens parsed statements into assignments with full names: include lines become the
// assignments of their file (relative paths resolved against `base`, unnormalised), blocks
// put their namespace in front of their variables. Throws ostrel_core::Error for the first
// failure; a file including itself, directly or through others, fails with
// "Include cycle: a -> b -> a"; blocks and included files nested more than 256 levels
// deep, counted together along the include chain, fail as well, and so does reading more
// than kMaxFilesRead files or more than kMaxBytesRead bytes in all.
std::vector<Assignment> do_pass1(std::vector<StatementKindOwnedPass1> statements, const std::filesystem::path& base,
                                 const ReportSink& reports = ReportSink::standard_error());

// Reads, parses (as read, no line feed appended) and flattens one included file, with its
// own parent directory as base.
std::vector<Assignment> compile_included_file(const std::filesystem::path& full_path,
                                              const ReportSink& reports = ReportSink::standard_error());

}  // namespace vimble
