/*
 * Carries log lines from callers to a standard-error console through spdlog and to in-memory
 * captures, deciding per line with a filter read from the filter variable. One process-wide
 * registry, guarded by its mutex and never destroyed, holds the console, the captures and an
 * atomic most-verbose level that lets `enabled` refuse most lines without locking. A console
 * installed as provisional follows each `write_filter_variable` until `settle_console_filter`
 * reads the variable once more and fixes it; a console installed settled never changes its filter.
 * Captures take every line whatever the filter says.
 */
#include "ostrel_core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "ostrel_core/never_destroyed.hpp"
#include "ostrel_core/terminal_colour.hpp"

namespace ostrel_core::log {
namespace {

// Case is ignored and spaces and tabs anywhere are dropped, so " De bug" reads as Debug. The outer
// optional is empty for a word it does not know; an inner empty optional stands for "off".
std::optional<std::optional<Level>> parse_level_word(std::string_view word) {
  std::string lower;
  lower.reserve(word.size());
  for (char c : word) {
    if (c == ' ' || c == '\t') continue;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower == "off") return std::optional<Level>{};
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// A prefix matches only whole path segments: "net" matches "net" and "net::tcp", but not
// "network".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  // Reached only with a value outside the enumeration; the most verbose level is the fallback.
  return spdlog::level::trace;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    // Every other spdlog level, trace included, becomes Trace.
    default: return Level::Trace;
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Renders the console line format for spdlog's sink.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}

  // Rebuilds a Record from spdlog's message so that the console line comes from format_line, then
  // ends it with a newline.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    Record record{from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                  std::string(msg.payload.data(), msg.payload.size())};
    std::string line = format_line(record, msg.time, colour_);
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

 private:
  bool colour_;
};

struct Console {
  std::shared_ptr<spdlog::sinks::sink> sink;
  Filter filter;
  // Installed before the configuration that names the level was read: the filter still
  // follows OSTREL_LOG until it is settled.
  bool provisional = false;
};

}  // namespace

struct Capture::Sink {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

struct Registry {
  std::mutex mutex;
  std::optional<Console> console;
  std::vector<std::shared_ptr<Capture::Sink>> captures;
  // Fast path for `enabled`: the most verbose level any sink takes (0: none).
  std::atomic<int> max_level{0};

  // Any capture forces Trace, as captures take every line; otherwise the console's filter decides,
  // and with no console the level stays 0.
  void refresh_max_level() {
    int level = 0;
    if (console) {
      if (auto max = console->filter.max_level()) level = static_cast<int>(*max);
    }
    if (!captures.empty()) level = static_cast<int>(Level::Trace);
    max_level.store(level, std::memory_order_relaxed);
  }
};

Registry& registry() {
  static NeverDestroyed<Registry> instance;
  return instance.get();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

// Lenient: items split on commas, a bare level counts only as the first item, and "target=level"
// pairs keep their target trimmed of spaces; anything unreadable is skipped. Example:
// "warn,net=debug,bogus" gives default Warn and one directive net→Debug.
Filter Filter::parse(std::string_view text) {
  Filter filter;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level_word(item);
      if (level && first) filter.default_level_ = *level;
    } else {
      std::string_view target = item.substr(0, eq);
      while (!target.empty() && target.front() == ' ') target.remove_prefix(1);
      while (!target.empty() && target.back() == ' ') target.remove_suffix(1);
      auto level = parse_level_word(item.substr(eq + 1));
      if (level && !target.empty()) filter.directives_.emplace_back(std::string(target), *level);
    }
    first = false;
    if (end == text.size()) break;
  }
  return filter;
}

// Strict: the whole text is refused if any item would be skipped by parse, such as a bare level
// after the first item ("debug,info"), an unknown word or an empty text; only then is it parsed.
std::optional<Filter> Filter::parse_exactly(std::string_view text) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (!first || !parse_level_word(item)) return std::nullopt;
    } else {
      const std::string_view target = item.substr(0, eq);
      // A target of spaces alone would trim to nothing in parse, so it is refused here.
      if (target.find_first_not_of(' ') == std::string_view::npos || !parse_level_word(item.substr(eq + 1))) {
        return std::nullopt;
      }
    }
    first = false;
    if (end == text.size()) break;
    start = end + 1;
  }
  return parse(text);
}

Filter Filter::from_environment() {
  const char* value = std::getenv(kFilterVariable);
  return parse(value == nullptr ? std::string_view{} : std::string_view{value});
}

// The longest matching prefix decides, a later directive winning a tie through >=; with no match
// the default does. An "off" choice blocks every level, and otherwise a level passes unless it is
// more verbose than the chosen one.
bool Filter::allows(Level level, std::string_view target) const {
  const std::optional<Level>* chosen = &default_level_;
  std::size_t best = 0;
  for (const auto& [prefix, directive_level] : directives_) {
    if (prefix.size() >= best && target_matches(target, prefix)) {
      best = prefix.size();
      chosen = &directive_level;
    }
  }
  return chosen->has_value() && level <= **chosen;
}

// The most verbose level any part of the filter lets through, or none when every part is off.
std::optional<Level> Filter::max_level() const {
  std::optional<Level> max = default_level_;
  for (const auto& directive : directives_) {
    if (directive.second && (!max || *directive.second > *max)) max = directive.second;
  }
  return max;
}

// A second-resolution UTC stamp, the level padded to five columns, the target, then the message.
std::string format_line(const Record& record, std::chrono::system_clock::time_point time, bool colour) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  const std::string_view name = level_name(record.level);
  std::string line;
  line.reserve(record.message.size() + record.target.size() + 40);
  line += '[';
  line += stamp;
  line += ' ';
  if (colour) line += level_colour(record.level);
  line += name;
  if (colour) line += "\x1b[0m";
  // The padding is counted on the name alone, so the colour escapes do not shift the columns: WARN
  // and INFO get one space.
  line.append(5 - name.size(), ' ');
  line += ' ';
  line += record.target;
  line += "] ";
  for (char c : record.message) {
    line += c;
    // Continuation lines of a multi-line message are indented by four spaces under the header.
    if (c == '\n') line += "    ";
  }
  return line;
}

namespace {

// Only the first installation takes effect; a later one returns false and leaves the existing
// console, its filter and its provisional flag alone. The sink itself passes every level, as the
// filter has chosen before a line reaches it.
bool install_console(bool provisional) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (reg.console) return false;
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  sink->set_level(spdlog::level::trace);
  sink->set_formatter(std::make_unique<LineFormatter>(standard_error_wants_colour()));
  reg.console = Console{std::move(sink), Filter::from_environment(), provisional};
  reg.refresh_max_level();
  return true;
}

}  // namespace

bool install_console_logger() { return install_console(false); }

bool install_provisional_console_logger() { return install_console(true); }

// A settled console keeps its filter; only a provisional one is re-parsed here, so lines change
// level at once. The variable is set under the registry mutex, so this never interleaves with an
// install or a settle.
void write_filter_variable(std::string_view text) {
  // The environment cannot hold a text with a NUL character; such a level is not written.
  if (text.find('\0') != std::string_view::npos) return;
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  ::setenv(kFilterVariable, std::string(text).c_str(), 1);
  if (reg.console && reg.console->provisional) {
    reg.console->filter = Filter::parse(text);
    reg.refresh_max_level();
  }
}

// Does nothing without a console or once settled; otherwise takes whatever the variable holds now.
void settle_console_filter() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  if (!reg.console || !reg.console->provisional) return;
  reg.console->filter = Filter::from_environment();
  reg.console->provisional = false;
  reg.refresh_max_level();
}

bool console_logger_installed() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.console.has_value();
}

// The relaxed atomic check lets lines no sink could take be refused without the lock; the exact
// answer needs the lock and the filter.
bool enabled(Level level, std::string_view target) {
  Registry& reg = registry();
  if (static_cast<int>(level) > reg.max_level.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(reg.mutex);
  return !reg.captures.empty() || (reg.console && reg.console->filter.allows(level, target));
}

// The sinks are copied under the lock and written to outside it, so a slow terminal never holds up
// other threads reaching the registry. Captures receive the line whatever the console filter says.
void write(Level level, std::string_view target, std::string message) {
  Registry& reg = registry();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::vector<std::shared_ptr<Capture::Sink>> captures;
  {
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (reg.console && reg.console->filter.allows(level, target)) console = reg.console->sink;
    captures = reg.captures;
  }
  for (const auto& capture : captures) {
    std::lock_guard<std::mutex> lock(capture->mutex);
    capture->records.push_back(Record{level, std::string(target), message});
  }
  if (console) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    try {
      console->log(msg);
    } catch (...) {
      // A log line that cannot be written must never take its caller down.
    }
  }
}

// A capture raises the registry's most verbose level to Trace for as long as it lives.
Capture::Capture() : sink_(std::make_shared<Sink>()) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.captures.push_back(sink_);
  reg.refresh_max_level();
}

// Removing the last capture lets the most verbose level fall back to the console's.
Capture::~Capture() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  std::erase(reg.captures, sink_);
  reg.refresh_max_level();
}

std::vector<Record> Capture::records() const {
  std::lock_guard<std::mutex> lock(sink_->mutex);
  return sink_->records;
}

// Level and target must match exactly; no prefix matching as in the filter.
std::vector<Record> Capture::records(Level level, std::string_view target) const {
  std::vector<Record> matching;
  std::lock_guard<std::mutex> lock(sink_->mutex);
  for (const Record& record : sink_->records) {
    if (record.level == level && record.target == target) matching.push_back(record);
  }
  return matching;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lock(sink_->mutex);
  sink_->records.clear();
}

}  // namespace ostrel_core::log
