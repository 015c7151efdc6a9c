#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimble/report.hpp"
#include "vimble/source_file.hpp"
#include "vimble/statement.hpp"

namespace vimble::detail {

// The state of one compilation's walk through its files: the files being compiled,
// outermost first, known by device and inode so that one file reached through different
// spellings of its path is still recognised, and how many files the walk has read.
class IncludeChain {
 public:
  // Enters `path` while the returned guard lives and counts it as read. Throws
  // ostrel_core::Error when the file is already in the chain, or when it would be file
  // number kMaxFilesRead + 1 of this compilation. A path that cannot be examined is entered
  // without identity (reading it fails with its own message).
  class Guard {
   public:
    explicit Guard(IncludeChain* chain) : chain_(chain) {}
    ~Guard() {
      if (chain_) chain_->files_.pop_back();
    }
    Guard(Guard&& other) noexcept : chain_(std::exchange(other.chain_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    IncludeChain* chain_;
  };

  [[nodiscard]] Guard enter(const std::filesystem::path& path);

  // One more level of block or included file while the returned guard lives. Flattening
  // recurses once per level, and the parser bounds the nesting of each text only on its own,
  // so the levels along the whole chain are bounded together. Throws ostrel_core::Error when
  // one more level would be too deep.
  class Level {
   public:
    explicit Level(std::size_t* depth) : depth_(depth) { ++*depth_; }
    ~Level() {
      if (depth_) --*depth_;
    }
    Level(Level&& other) noexcept : depth_(std::exchange(other.depth_, nullptr)) {}
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    Level& operator=(Level&&) = delete;

   private:
    std::size_t* depth_;
  };

  [[nodiscard]] Level descend();

  // The text of a file (read_source_file), counted against the compilation's budget of
  // kMaxBytesRead bytes: a file that would exceed what is left fails as too large.
  std::string read(const std::filesystem::path& path);

 private:
  struct File {
    std::optional<std::pair<dev_t, ino_t>> identity;
    std::string display;
  };
  std::vector<File> files_;
  std::size_t depth_ = 0;
  std::size_t files_read_ = 0;
  std::size_t bytes_left_ = kMaxBytesRead;
};

std::vector<Assignment> do_pass1(std::vector<StatementKindOwnedPass1> statements, const std::filesystem::path& base,
                                 const ReportSink& reports, IncludeChain& chain);

std::vector<Assignment> compile_included_file(const std::filesystem::path& full_path, const ReportSink& reports,
                                              IncludeChain& chain);

}  // namespace vimble::detail
