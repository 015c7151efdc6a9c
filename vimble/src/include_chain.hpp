#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimble/report.hpp"
#include "vimble/statement.hpp"

namespace vimble::detail {

// The files being compiled, outermost first, known by device and inode so that one file
// reached through different spellings of its path is still recognised.
class IncludeChain {
 public:
  // Enters `path` while the returned guard lives. Throws ostrel_core::Error when the file is
  // already in the chain. A path that cannot be examined is entered without identity (reading
  // it fails with its own message).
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

 private:
  struct File {
    std::optional<std::pair<dev_t, ino_t>> identity;
    std::string display;
  };
  std::vector<File> files_;
};

std::vector<Assignment> do_pass1(std::vector<StatementKindOwnedPass1> statements, const std::filesystem::path& base,
                                 const ReportSink& reports, IncludeChain& chain);

std::vector<Assignment> compile_included_file(const std::filesystem::path& full_path, const ReportSink& reports,
                                              IncludeChain& chain);

}  // namespace vimble::detail
