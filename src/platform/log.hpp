#pragma once
// The process-wide event log: one formatted line per event on standard error, filtered by target
// and level from VELTO_LOG (errors only when it is unset), coloured unless NO_COLOR is set.

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace velto::platform {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

struct LogDirective {
  std::optional<std::string> target;  // absent: a bare level for every target
  LogLevel level = LogLevel::Error;
};

// Comma-separated directives, each a bare level or "target=level"; targets are module paths such
// as velto::store::schema and match by prefix, the longest match deciding.
class LogFilter {
 public:
  // Reads the text leniently: each directive it cannot read is skipped, with one notice line in
  // `notices`. No usable directive means the error level for every target.
  static LogFilter parse(std::string_view text, std::vector<std::string>& notices);

  bool enabled(LogLevel level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

struct LogField {
  std::string_view name;
  std::string_view value;
};

// A log writing to one stream. The process-wide one is installed by `install_log`; tests build
// their own over a temporary file.
class EventLog {
 public:
  EventLog(LogFilter filter, bool color, std::FILE* out);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  bool enabled(LogLevel level, std::string_view target) const { return filter_.enabled(level, target); }
  void event(LogLevel level, std::string_view target, std::string_view message,
             std::initializer_list<LogField> fields = {});

 private:
  struct Writer;
  Writer& writer();
  LogFilter filter_;
  bool color_;
  std::FILE* out_;
  std::unique_ptr<Writer> writer_;  // built by writer() at the first event written
};

inline constexpr std::string_view kLogFilterVariable = "VELTO_LOG";
inline constexpr std::string_view kLogInstallFailure = "Unable to install global subscriber";

// Installs the process-wide log from VELTO_LOG and NO_COLOR, printing a notice for each skipped
// directive, and forwards SQLite's own log records into it. False when a log is already installed
// or the forwarding cannot be registered.
bool install_log();

// Writes an event to the process-wide log, when one is installed and its filter lets it through.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});
bool log_enabled(LogLevel level, std::string_view target);

// An spdlog logger named `target` whose records go to the process-wide log above, so modules
// that format with spdlog obey VELTO_LOG and never write to standard output. A logger already
// registered under that name (a test's, say) is returned as it is.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target);

// NO_COLOR holds a non-empty value.
bool no_color_requested();
bool stderr_is_terminal();

}  // namespace velto::platform
