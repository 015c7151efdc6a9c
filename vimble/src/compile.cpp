/*
 * Turns configuration text into an Evaluated result in four steps. It parses with reports,
 * flattens includes and blocks in pass 1, resolves every reference in pass 2, and builds the final
 * variable history along with the source text and its annotations. Every entry point ends in
 * compile_in_chain. compile_file and compile_source each start with an empty include chain, and
 * compile_code compiles from the current directory through compile_source.
 */
#include "vimble/compile.hpp"

#include <system_error>

#include "include_chain.hpp"
#include "lines.hpp"
#include "ostrel_core/error.hpp"
#include "vimble/reference_pass.hpp"
#include "vimble/source_file.hpp"

namespace vimble {
namespace {

Evaluated compile_in_chain(std::string_view text, const std::filesystem::path& base,
                           const std::optional<VariableMap>& predefined, const ReportSink& reports,
                           detail::IncludeChain& chain, std::shared_ptr<const std::string> file) {
  std::vector<StatementKindPass1> parsed = parse_with_reports(text, reports, std::move(file));
  std::vector<Assignment> flat = detail::do_pass1(std::move(parsed), base, reports, chain);

  // References see the text as written: the pass-2 history holds the unresolved list.
  VariableHistory pass2 = VariableHistory(flat).with_state(predefined.value_or(VariableMap{}));
  // This working history is destroyed on return, so it must not warn about unused variables.
  pass2.set_warn_on_drop(false);
  // Statement i resolves against pass2 bounded at i, so a reference sees only assignments before
  // it. pass2 was built from a copy of `flat`, so statements already resolved here do not change
  // later lookups.
  for (std::size_t i = 0; i < flat.size(); ++i) resolve_stmt(flat[i], pass2, i);

  VariableHistory history = VariableHistory(std::move(flat)).with_state(predefined.value_or(VariableMap{}));
  history.share_usage_with(pass2);
  return Evaluated{std::move(history), std::string(text), parse_annotations(text)};
}

}  // namespace

Evaluated compile_source(std::string_view text, const std::filesystem::path& base,
                         const std::optional<VariableMap>& predefined, const ReportSink& reports) {
  detail::IncludeChain chain;
  return compile_in_chain(text, base, predefined, reports, chain, nullptr);
}

Evaluated compile_code(std::string_view text, const ReportSink& reports) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::current_path(error);
  if (error) throw ostrel_core::Error(error.message());
  std::string with_line_feed(text);
  with_line_feed += '\n';
  // The line feed is added only for compiling. Source and annotations are then reset to the text
  // as given, so filtered printing and its line ranges follow the caller's text.
  Evaluated evaluated = compile_source(with_line_feed, base, std::nullopt, reports);
  evaluated.source = std::string(text);
  evaluated.annotations = parse_annotations(text);
  return evaluated;
}

Evaluated compile_file(const std::filesystem::path& path, std::optional<std::size_t> first_line,
                       std::optional<std::size_t> last_line, const ReportSink& reports) {
  detail::IncludeChain chain;
  // The file is entered on the chain before it is read, and the guard stays alive until
  // compile_in_chain returns, so it heads the include chain that pass 1 follows.
  const detail::IncludeChain::Guard entered = chain.enter(path);
  const std::string text = chain.read(path);
  const std::vector<std::string_view> lines = split_lines(text);

  // With first_line 2 and last_line 3, lines[1] and lines[2] are selected. A missing or 0 first
  // line starts at the top, a last line of 0 counts as 1, and a last line past the end is clamped.
  // When start is not below end, only a line feed remains.
  const std::size_t start = first_line && *first_line >= 1 ? *first_line - 1 : 0;
  const std::size_t end = std::min(last_line ? std::max<std::size_t>(*last_line, 1) : lines.size(), lines.size());
  std::string selected;
  for (std::size_t i = start; i < end; ++i) {
    if (i > start) selected += '\n';
    selected += lines[i];
  }
  selected += '\n';

  // An empty path or a bare root such as `/` has no parent directory to serve as the base.
  if (path.empty() || (path.has_root_directory() && path.relative_path().empty())) {
    throw ostrel_core::Error("Could not get parent directory of source code file.");
  }
  return compile_in_chain(selected, path.parent_path(), std::nullopt, reports, chain,
                          std::make_shared<const std::string>(path.string()));
}

}  // namespace vimble
