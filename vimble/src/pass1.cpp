/*
 * Flattens first-pass statements into a list of assignments. Assignments pass through unchanged.
 * Includes are resolved against a base directory, then read, parsed and flattened recursively, and
 * blocks are flattened in place; the namespace of an include or block is added to every variable
 * it produced. One IncludeChain is threaded through the recursion, holding the files being
 * included, a file count limit, a byte budget and a nesting depth shared by includes and blocks.
 * Each public overload starts a fresh chain.
 */
#include "vimble/pass1.hpp"

#include <sys/stat.h>

#include <system_error>

#include "include_chain.hpp"
#include "ostrel_core/error.hpp"
#include "vimble/parser.hpp"
#include "vimble/source_file.hpp"

namespace vimble {
namespace detail {
namespace {

// The root alone and the empty path have no parent; a bare file name has the empty parent.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // The root "/" and the empty path have no parent. A bare "a.txt" has the empty parent, which
  // do_pass1 then treats as "join nothing".
  if (path.empty() || (path.has_root_directory() && path.relative_path().empty())) return std::nullopt;
  return path.parent_path();
}

void prefix_all(std::vector<Assignment>& assignments, const std::vector<std::string>& ns) {
  if (ns.empty()) return;
  for (Assignment& a : assignments) {
    for (Var& var : a.vars) var = std::move(var).add_namespace(ns);
  }
}

void append(std::vector<Assignment>& out, std::vector<Assignment>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

IncludeChain::Guard IncludeChain::enter(const std::filesystem::path& path) {
  File file{std::nullopt, path.string()};
  struct stat status {};
  // A file that cannot be stat'ed gets no identity, so it is never matched as a cycle, but it
  // still counts toward the file limit.
  if (::stat(path.c_str(), &status) == 0) file.identity = std::pair{status.st_dev, status.st_ino};
  if (file.identity) {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      if (files_[i].identity != file.identity) continue;
      std::string cycle;
      // The message lists the chain from the earlier entry of the same file to the newest one,
      // then repeats the file: a -> b -> a.
      for (std::size_t j = i; j < files_.size(); ++j) cycle += files_[j].display + " -> ";
      throw ostrel_core::Error::format("Include cycle: {}{}", cycle, file.display);
    }
  }
  if (files_read_ >= kMaxFilesRead) {
    throw ostrel_core::Error::format("Includes cannot read more than {} files in one compilation.", kMaxFilesRead);
  }
  ++files_read_;
  files_.push_back(std::move(file));
  return Guard(this);
}

IncludeChain::Level IncludeChain::descend() {
  if (depth_ >= kMaxNestingDepth) {
    throw ostrel_core::Error::format("Includes and blocks cannot be nested more than {} levels deep.", kMaxNestingDepth);
  }
  return Level(&depth_);
}

std::string IncludeChain::read(const std::filesystem::path& path) {
  std::string text = read_source_file(path, bytes_left_);
  // read_source_file is given the remaining budget, and the budget shrinks by what was read, so
  // every file of one compilation draws on the same total.
  bytes_left_ -= text.size();
  return text;
}

std::vector<Assignment> do_pass1(std::vector<StatementKindOwnedPass1> statements, const std::filesystem::path& base,
                                 const ReportSink& reports, IncludeChain& chain) {
  std::vector<Assignment> out;
  for (StatementKindOwnedPass1& statement : statements) {
    if (auto* assign = std::get_if<StatementKindPass1::Assign>(&statement.value)) {
      out.push_back(std::move(*assign));
    } else if (auto* include = std::get_if<StatementKindPass1::Include>(&statement.value)) {
      const std::filesystem::path written(include->path);
      std::filesystem::path full;
      if (written.is_absolute()) {
        full = written;
      } else {
        // Tested as written, against the working directory, before joining.
        std::error_code ignored;
        if (std::filesystem::is_directory(written, ignored)) {
          throw ostrel_core::Error::format("File is a directory: {}", written.string());
        }
        full = base.empty() ? written : base / written;
      }
      std::vector<Assignment> included = compile_included_file(full, reports, chain);
      // The namespace is applied only after the included file is fully flattened, once per
      // enclosing include or block on the way back up.
      prefix_all(included, include->ns);
      append(out, std::move(included));
    } else {
      auto& block = std::get<StatementKindPass1::Block>(statement.value);
      std::vector<Assignment> inner;
      {
        // The level is scoped to the inner call alone, so the depth is released before the block's
        // results are prefixed and appended.
        const IncludeChain::Level level = chain.descend();
        inner = do_pass1(std::move(block.statements), base, reports, chain);
      }
      prefix_all(inner, block.ns);
      append(out, std::move(inner));
    }
  }
  return out;
}

std::vector<Assignment> compile_included_file(const std::filesystem::path& full_path, const ReportSink& reports,
                                              IncludeChain& chain) {
  // descend runs before enter, so an include that is too deep fails before the file is stat'ed or
  // counted. Both guards are held until return, across the whole recursive compile of this file.
  const IncludeChain::Level level = chain.descend();
  const IncludeChain::Guard entered = chain.enter(full_path);
  const std::string text = chain.read(full_path);
  std::vector<StatementKindPass1> statements =
      parse_with_reports(text, reports, std::make_shared<const std::string>(full_path.string()));
  // Relative includes inside this file resolve against its own directory.
  const std::optional<std::filesystem::path> directory = parent_of(full_path);
  if (!directory) throw ostrel_core::Error("Can not get parent directory of file.");
  return do_pass1(std::move(statements), *directory, reports, chain);
}

}  // namespace detail

std::vector<Assignment> do_pass1(std::vector<StatementKindOwnedPass1> statements, const std::filesystem::path& base,
                                 const ReportSink& reports) {
  detail::IncludeChain chain;
  return detail::do_pass1(std::move(statements), base, reports, chain);
}

std::vector<Assignment> compile_included_file(const std::filesystem::path& full_path, const ReportSink& reports) {
  detail::IncludeChain chain;
  return detail::compile_included_file(full_path, reports, chain);
}

}  // namespace vimble
