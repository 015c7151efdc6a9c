#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The process-wide logging facade. Every record carries a level and a target (the module
// path of the code that logs, "tovara", "ostrel_reg::iekf", ...). Records go to the
// console logger once it is installed, and to any capture sinks that tests register.
namespace ostrel_core::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// A level filter: a default level and per-target directives. Text form, as read from
// OSTREL_LOG: a level word in any letter case ("trace", "debug", "info", "warn", "error",
// "off"), optionally followed by comma-separated "target=level" directives. A directive
// applies to its target and every target below it ("ostrel_reg" covers
// "ostrel_reg::iekf"); the longest matching directive wins.
class Filter {
 public:
  // Most verbose level allowed; nullopt means "off".
  explicit Filter(std::optional<Level> default_level = Level::Warn) : default_level_(default_level) {}

  // Unset, empty or unreadable text gives the default: warn.
  static Filter parse(std::string_view text);
  // As parse, but nothing unless every item is understood: a level word first, or none, and
  // after it only "target=level" directives.
  static std::optional<Filter> parse_exactly(std::string_view text);
  static Filter from_environment();  // reads OSTREL_LOG

  bool allows(Level level, std::string_view target) const;
  // The most verbose level any target may pass (nullopt: nothing passes).
  std::optional<Level> max_level() const;

 private:
  std::optional<Level> default_level_;
  std::vector<std::pair<std::string, std::optional<Level>>> directives_;
};

// One console line: "[2026-12-12T12:00:00Z WARN  tovara] message", with continuation
// lines of the message indented by four spaces. With colour, the level is coloured.
std::string format_line(const Record& record, std::chrono::system_clock::time_point time, bool colour);

// The environment variable the console logger takes its level filter from.
inline constexpr const char* kFilterVariable = "OSTREL_LOG";

// Installs the console logger on standard error, reading its filter from OSTREL_LOG now.
// Only the first call in a process installs; it returns false for every later call.
bool install_console_logger();

// Installs the console logger (when none is installed yet) before the level it should use is
// known, so that what is logged meanwhile is not lost: its filter follows every
// write_filter_variable until settle_console_filter fixes it. Returns false when a logger
// was installed already.
bool install_provisional_console_logger();

// Writes `text` into OSTREL_LOG (not when it holds a NUL character, which the environment
// cannot hold); a provisional console logger takes it as its filter at once.
void write_filter_variable(std::string_view text);

// Fixes a provisional console logger's filter as OSTREL_LOG says now; from then on the
// logger reads it no more. Nothing happens to a logger that is settled already.
void settle_console_filter();
bool console_logger_installed();

// True when some sink would take a record of this level and target.
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(text, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  log(Level::Error, target, text, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  log(Level::Warn, target, text, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  log(Level::Info, target, text, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  log(Level::Debug, target, text, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  log(Level::Trace, target, text, std::forward<Args>(args)...);
}

// Collects every record (all levels, all targets) while it lives. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records whose level and target match, in order.
  std::vector<Record> records(Level level, std::string_view target) const;
  void clear();

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace ostrel_core::log
