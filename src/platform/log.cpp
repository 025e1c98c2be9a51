/*
 * Filters events by target and level and writes the accepted ones as text lines to a stdio stream.
 * install_log reads the filter from the environment and publishes one process-wide EventLog
 * through an atomic pointer. log_event, SQLite's log callback and the loggers made by
 * target_logger all end at that object, and what they send before it is installed is dropped. An
 * accepted event is joined into one line, escaped, and handed to an spdlog logger built on first
 * use.
 */
#include "platform/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "util/escape.hpp"
#include "util/utf8.hpp"

namespace velto::platform {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Matches the whole word with ASCII letters lowered, so "WARN" is accepted and "warning" is not.
std::optional<LogLevel> parse_level(std::string_view word) {
  std::string lower(word);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

// Off shares the default with Error; enabled() turns Off events away before a line is written.
std::string_view level_column(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return " INFO";
    case LogLevel::Warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    default:
      return spdlog::level::err;
  }
}

// The level in capitals, right-aligned in five columns.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace:
        text = level_column(LogLevel::Trace);
        break;
      case spdlog::level::debug:
        text = level_column(LogLevel::Debug);
        break;
      case spdlog::level::info:
        text = level_column(LogLevel::Info);
        break;
      case spdlog::level::warn:
        text = level_column(LogLevel::Warn);
        break;
      default:
        text = level_column(LogLevel::Error);
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  // spdlog copies a pattern formatter by cloning its custom flags; this one holds no state, so a
  // fresh object will do.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Null until install_log succeeds, then set for the rest of the process, so a loaded pointer stays
// usable without a lock.
std::atomic<EventLog*> g_log{nullptr};

void forward_sqlite_record(void*, int code, const char* message) {
  // SQLite reports every failed statement here, most of which the caller handles; only its own
  // warnings and notices rank above debug.
  LogLevel level = LogLevel::Debug;
  // Extended result codes keep the primary code in the low byte: 284 (automatic index) & 0xff is
  // 28, SQLITE_WARNING. Comparing the whole code would miss it.
  if ((code & 0xff) == SQLITE_WARNING) level = LogLevel::Warn;
  if ((code & 0xff) == SQLITE_NOTICE) level = LogLevel::Info;
  const std::string code_text = std::to_string(code);
  log_event(level, "sqlite", message != nullptr ? message : "", {{"code", code_text}});
}

}  // namespace

// Splits at commas into directives, each a bare level or target=level. "warn, db=debug" gives a
// bare Warn and Debug for "db". A bad item adds a notice and is skipped while the rest still
// count; empty text gives a filter without directives.
LogFilter LogFilter::parse(std::string_view text, std::vector<std::string>& notices) {
  LogFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim(text.substr(start, end - start));
    // Advanced before any continue, so a skipped item cannot repeat. After the last item end is
    // text.size(), and start moves one past it, which ends the loop.
    start = end + 1;
    if (item.empty()) continue;
    const std::string shown = util::lossy_utf8(item);
    const auto eq = item.find('=');
    LogDirective directive;
    std::string_view level_word = item;
    if (eq != std::string_view::npos) {
      const std::string_view target = trim(item.substr(0, eq));
      level_word = trim(item.substr(eq + 1));
      if (target.empty()) {
        notices.push_back("velto: ignoring the log directive '" + shown + "' in VELTO_LOG: it names no target");
        continue;
      }
      directive.target = std::string(target);
    }
    const auto level = parse_level(level_word);
    if (!level) {
      notices.push_back("velto: ignoring the log directive '" + shown + "' in VELTO_LOG: '" +
                        util::lossy_utf8(level_word) + "' is not one of trace, debug, info, warn, error, off");
      continue;
    }
    directive.level = *level;
    filter.directives_.push_back(std::move(directive));
  }
  return filter;
}

// The longest matching target prefix decides, and a bare level applies where none matches. With
// "warn,db=off,db.pool=debug", target "db.pool.x" gets Debug, "db.file" nothing and "http" Warn.
// Prefixes compare as plain text, so "db" also covers "dbx".
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  if (level == LogLevel::Off) return false;
  if (directives_.empty()) return level >= LogLevel::Error;
  const LogDirective* best = nullptr;
  const LogDirective* bare = nullptr;
  for (const auto& d : directives_) {
    // Later directives win ties: a repeated bare level replaces the earlier one, and >= does the
    // same for targets of equal length.
    if (!d.target) {
      bare = &d;
    } else if (target.starts_with(*d.target) && (best == nullptr || d.target->size() >= best->target->size())) {
      best = &d;
    }
  }
  const LogDirective* rule = best != nullptr ? best : bare;
  // When directives exist but none applies, even errors are dropped; the Error default above holds
  // for an empty filter alone.
  if (rule == nullptr || rule->level == LogLevel::Off) return false;
  return level >= rule->level;
}

struct EventLog::Writer {
  std::shared_ptr<spdlog::logger> logger;
};

EventLog::EventLog(LogFilter filter, bool color, std::FILE* out)
    : filter_(std::move(filter)), color_(color), out_(out) {}

// Built at the first event the filter lets through: most runs log nothing, and building the
// logger touches code and memory that a hook, run on every prompt, would pay for each time.
EventLog::Writer& EventLog::writer() {
  // Shared by all EventLog objects and held across both the check and the build, so threads racing
  // on a first event get one writer. It is released on return; the sink's own mutex then orders
  // the writes.
  static std::mutex building;
  const std::lock_guard<std::mutex> hold(building);
  if (!writer_) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out_, color_ ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern, which compiles the pattern at once. %^ and %$
    // limit the colour to the level column.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    sink->set_formatter(std::move(formatter));
    auto writer = std::make_unique<Writer>();
    writer->logger = std::make_shared<spdlog::logger>("velto", std::move(sink));
    // The filter has already decided by now; spdlog's default level, info, would drop accepted
    // trace and debug events. Flushing from trace up pushes out every line as it is written.
    writer->logger->set_level(spdlog::level::trace);
    writer->logger->flush_on(spdlog::level::trace);
    // Stored last, so an exception while building leaves writer_ empty and the next event tries
    // again.
    writer_ = std::move(writer);
  }
  return *writer_;
}

// Defaulted here because destroying an owned Writer needs its complete type.
EventLog::~EventLog() = default;

// Target "sqlite", message "no such table" and field code=1 become "sqlite: no such table code=1".
// Field values are appended without quotes.
void EventLog::event(LogLevel level, std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields) {
  // Checked first, so a rejected event builds neither the line nor the writer.
  if (!enabled(level, target)) return;
  std::string line;
  line.append(target).append(": ").append(message);
  for (const auto& f : fields) line.append(" ").append(f.name).append("=").append(f.value);
  // Fields carry paths, names and peers' texts: written as `escape_control_characters` shows them, so
  // no event can drive the terminal it is read on.
  writer().logger->log(spdlog_level(level), "{}", util::escape_control_characters(line));
}

// False when a log is already installed, but also when SQLite refuses the callback, in which case
// the new log stays in place. sqlite3_config has to run before SQLite is initialised, so call this
// before any database is opened.
bool install_log() {
  // Spares a repeated call the parsing and a second printing of the notices; the exchange below
  // settles races.
  if (g_log.load() != nullptr) return false;
  const char* filter_text = std::getenv(std::string(kLogFilterVariable).c_str());
  std::vector<std::string> notices;
  LogFilter filter = LogFilter::parse(filter_text != nullptr ? filter_text : "", notices);
  // Printed directly, since no log is installed yet to carry them.
  for (const auto& notice : notices) std::fprintf(stderr, "%s\n", util::escape_control_characters(notice).c_str());
  // Never freed: background threads may write to the log until the process exits.
  // Colour only for a reader at a terminal: a file or a pipe would keep the codes as text.
  auto log = std::make_unique<EventLog>(std::move(filter), stderr_is_terminal() && !no_color_requested(), stderr);
  EventLog* expected = nullptr;
  // The loser of a race returns while its unique_ptr still owns the unused log and frees it; the
  // winner gives up ownership only after publishing.
  if (!g_log.compare_exchange_strong(expected, log.get())) return false;
  log.release();
  return sqlite3_config(SQLITE_CONFIG_LOG, forward_sqlite_record, nullptr) == SQLITE_OK;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (EventLog* log = g_log.load()) log->event(level, target, message, fields);
}

bool log_enabled(LogLevel level, std::string_view target) {
  const EventLog* log = g_log.load();
  return log != nullptr && log->enabled(level, target);
}

bool no_color_requested() {
  // A value that is not valid UTF-8 does not count, like an empty one.
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0' && util::is_valid_utf8(value);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// Hands each spdlog record to the process-wide log under the logger's name as its target.
class ForwardingSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Critical records take the default and become Error. The payload is already formatted text, and
  // both views carry explicit lengths because spdlog's buffers need not end in a null.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogLevel level = LogLevel::Error;
    switch (msg.level) {
      case spdlog::level::trace:
        level = LogLevel::Trace;
        break;
      case spdlog::level::debug:
        level = LogLevel::Debug;
        break;
      case spdlog::level::info:
        level = LogLevel::Info;
        break;
      case spdlog::level::warn:
        level = LogLevel::Warn;
        break;
      case spdlog::level::off:
        return;
      default:
        break;
    }
    log_event(level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // Nothing is buffered here, and the process-wide writer flushes each line itself.
  void flush_() override {}
};

}  // namespace

// Repeated calls with one target share the logger in spdlog's registry. It may be obtained before
// install_log: the sink looks up the process-wide log for each record.
std::shared_ptr<spdlog::logger> target_logger(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target, std::make_shared<ForwardingSink>());
  // The process-wide log's filter decides; spdlog lets everything through to it.
  created->set_level(spdlog::level::trace);
  // register_logger throws when the name is taken, which can happen between the lookup above and
  // this call; the winner's logger is then returned and this one is dropped.
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered it first.
    if (auto existing = spdlog::get(target)) return existing;
  }
  return created;
}

}  // namespace velto::platform
