#include "mcp/output/output.hpp"

#include <chrono>
#include <cmath>
#include <compare>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "mcp/schema.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::mcp::output {

using nlohmann::ordered_json;

namespace {

struct MemberMeta {
  std::string_view name;
  Rule rule;
  std::string_view description;
};

template <class Record>
struct Declaration {
  static constexpr bool is_record = false;
};

#define VELTO_OUTPUT_VISIT(Type, name, rule, description) \
  visit(record.name, MemberMeta{#name, Rule::rule, description});
#define VELTO_OUTPUT_DECLARATION(Record, LIST, record_description)      \
  template <>                                                           \
  struct Declaration<Record> {                                          \
    static constexpr bool is_record = true;                             \
    static constexpr std::string_view name = #Record;                   \
    static constexpr std::string_view description = record_description; \
    template <class R, class V>                                         \
    static void each(R& record, V&& visit) {                            \
      LIST(VELTO_OUTPUT_VISIT)                                          \
    }                                                                   \
  };
VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_DECLARATION)
#undef VELTO_OUTPUT_DECLARATION
#undef VELTO_OUTPUT_VISIT

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// ---- writing ----

template <class Record>
void write_members(const Record& record, ordered_json& out);

template <class T>
ordered_json value_json(const T& v) {
  if constexpr (is_optional<T>::value) {
    return v ? value_json(*v) : ordered_json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    ordered_json a = ordered_json::array();
    for (const auto& e : v) a.push_back(value_json(e));
    return a;
  } else if constexpr (Declaration<T>::is_record) {
    ordered_json o = ordered_json::object();
    write_members(v, o);
    return o;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return util::json_string_value(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr);
  } else {
    static_assert(std::is_integral_v<T>);
    return ordered_json(v);
  }
}

template <class T>
bool written(const T& v, Rule rule) {
  switch (rule) {
    case Rule::Always:
    case Rule::NullWhenAbsent:
    case Rule::Flatten:
      return true;
    case Rule::Present:
      if constexpr (is_optional<T>::value) return v.has_value();
      break;
    case Rule::IfTrue:
      if constexpr (std::is_same_v<T, bool>) return v;
      break;
    case Rule::NotEmpty:
      if constexpr (is_vector<T>::value) return !v.empty();
      break;
    case Rule::NotOne:
      if constexpr (std::is_integral_v<T>) return v != 1;
      break;
    case Rule::NotZero:
      if constexpr (std::is_integral_v<T>) return v != 0;
      break;
    case Rule::NotActive:
      if constexpr (std::is_same_v<T, std::string>) return v != "active";
      break;
  }
  return true;
}

template <class Record>
void write_members(const Record& record, ordered_json& out) {
  Declaration<Record>::each(record, [&](const auto& value, const MemberMeta& meta) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (Declaration<T>::is_record) {
      if (meta.rule == Rule::Flatten) {
        write_members(value, out);
        return;
      }
    }
    if (written(value, meta.rule)) out[std::string(meta.name)] = value_json(value);
  });
}

// ---- schemas ----

// The definitions of one root schema, in the order of their first reference.
class Definitions {
 public:
  template <class Record>
  ordered_json reference();
  bool empty() const { return defs_.empty(); }
  ordered_json take() { return std::move(defs_); }

 private:
  ordered_json defs_ = ordered_json::object();
};

template <class Record>
ordered_json record_schema(Definitions& defs);

template <class T>
ordered_json member_schema(Definitions& defs) {
  if constexpr (is_optional<T>::value) {
    return nullable_schema(member_schema<typename T::value_type>(defs));
  } else if constexpr (is_vector<T>::value) {
    return {{"type", "array"}, {"items", member_schema<typename T::value_type>(defs)}};
  } else if constexpr (Declaration<T>::is_record) {
    return defs.reference<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {{"type", "integer"}, {"format", "int64"}};
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return {{"type", "integer"}, {"format", "int32"}};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}};
  } else {
    static_assert(std::is_same_v<T, double>);
    return {{"type", "number"}, {"format", "double"}};
  }
}

template <class Record>
ordered_json Definitions::reference() {
  std::string name(Declaration<Record>::name);
  if (!defs_.contains(name)) {
    // The place is taken before the record's own references are followed.
    defs_[name] = nullptr;
    ordered_json schema = record_schema<Record>(*this);
    defs_[name] = std::move(schema);
  }
  return {{"$ref", "#/$defs/" + name}};
}

template <class Record>
void add_members(Definitions& defs, ordered_json& properties, ordered_json& required) {
  const Record prototype{};
  Declaration<Record>::each(prototype, [&](const auto& value, const MemberMeta& meta) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (Declaration<T>::is_record) {
      if (meta.rule == Rule::Flatten) {
        add_members<T>(defs, properties, required);
        return;
      }
    }
    ordered_json s = member_schema<T>(defs);
    if (!meta.description.empty()) s["description"] = meta.description;
    properties[std::string(meta.name)] = std::move(s);
    if (meta.rule == Rule::Always) required.push_back(meta.name);
  });
}

template <class Record>
ordered_json record_schema(Definitions& defs) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  add_members<Record>(defs, properties, required);
  ordered_json schema = {{"type", "object"}};
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  if (!Declaration<Record>::description.empty()) schema["description"] = Declaration<Record>::description;
  return schema;
}

template <class Record>
ordered_json root_schema() {
  Definitions defs;
  ordered_json root = record_schema<Record>(defs);
  if (!root.contains("title")) root["title"] = Declaration<Record>::name;
  root["$schema"] = kSchemaDialect;
  if (!defs.empty()) root["$defs"] = defs.take();
  return root;
}

}  // namespace

template <class Record>
ordered_json write_output(const Record& record) {
  ordered_json out = ordered_json::object();
  write_members(record, out);
  return out;
}

template <class Record>
const ordered_json& output_schema() {
  static const ordered_json kSchema = root_schema<Record>();
  return kSchema;
}

const ordered_json* output_schema_named(std::string_view record) {
#define VELTO_OUTPUT_BY_NAME(Record, LIST, description) \
  if (record == #Record) return &output_schema<Record>();
  VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_BY_NAME)
#undef VELTO_OUTPUT_BY_NAME
  return nullptr;
}

template <class Record>
std::string output_text(const Record& record) {
  return util::json_text(write_output(record));
}

bool drop_last_context_entry(ContextOutput& record) {
  if (!record.also_remembered.empty()) {
    record.also_remembered.pop_back();
    ++record.memories_omitted;
  } else if (!record.observations.empty()) {
    record.observations.pop_back();
    ++record.memories_omitted;
  } else if (!record.prompts.empty()) {
    record.prompts.pop_back();
    ++record.prompts_omitted;
  } else if (!record.sessions.empty()) {
    record.sessions.pop_back();
    ++record.sessions_omitted;
  } else {
    return false;
  }
  return true;
}

#if VELTO_CONTEXT_FIT_SEARCH

namespace {

// The four lists the fit drops from, in the order it empties them, held apart from the record so
// that each measure copies only the entries it keeps.
struct FitLists {
  std::vector<MemoryLineOutput> also_remembered;
  std::vector<ObservationOutput> observations;
  std::vector<PromptLineOutput> prompts;
  std::vector<SessionSummaryOutput> sessions;

  std::size_t size() const { return also_remembered.size() + observations.size() + prompts.size() + sessions.size(); }
};

// How many entries each list loses when `drops` entries go, the first list first.
struct FitDrops {
  std::size_t also_remembered = 0, observations = 0, prompts = 0, sessions = 0;
};

FitDrops fit_drops(const FitLists& lists, std::size_t drops) {
  FitDrops d;
  const auto take = [&](std::size_t available) {
    const std::size_t n = std::min(available, drops);
    drops -= n;
    return n;
  };
  d.also_remembered = take(lists.also_remembered.size());
  d.observations = take(lists.observations.size());
  d.prompts = take(lists.prompts.size());
  d.sessions = take(lists.sessions.size());
  return d;
}

template <class Entry>
void keep_first(std::vector<Entry>& into, const std::vector<Entry>& from, std::size_t dropped) {
  into.assign(from.begin(), from.end() - static_cast<std::ptrdiff_t>(dropped));
}

// The counters as the record came in.
struct FitCounters {
  std::uint64_t memories = 0, prompts = 0, sessions = 0;
};

// The record as the drop-by-drop fit leaves it after `drops` drops.
void set_drops(ContextOutput& record, const FitCounters& counters, const FitLists& lists, std::size_t drops) {
  const FitDrops d = fit_drops(lists, drops);
  keep_first(record.also_remembered, lists.also_remembered, d.also_remembered);
  keep_first(record.observations, lists.observations, d.observations);
  keep_first(record.prompts, lists.prompts, d.prompts);
  keep_first(record.sessions, lists.sessions, d.sessions);
  record.memories_omitted = counters.memories + d.also_remembered + d.observations;
  record.prompts_omitted = counters.prompts + d.prompts;
  record.sessions_omitted = counters.sessions + d.sessions;
}

// Where the search for the fitting number of drops starts: enough drops for the dropped entries'
// own texts, with a comma each, to cover the excess. The counter members make the answer the
// same number or one more.
std::size_t drops_guess(const FitLists& lists, std::size_t excess) {
  std::size_t covered = 0, drops = 0;
  const auto cover = [&](const auto& list) {
    for (auto entry = list.rbegin(); entry != list.rend() && covered < excess; ++entry, ++drops)
      covered += output_text(*entry).size() + 1;
  };
  cover(lists.also_remembered);
  cover(lists.observations);
  cover(lists.prompts);
  cover(lists.sessions);
  return drops;
}

}  // namespace

ContextOutput fit_context_to_byte_limit(ContextOutput record, std::size_t limit) {
  const std::size_t whole = output_text(record).size();
  if (whole <= limit) return record;
  // Each drop shortens the text: the shortest entry of any list (29 bytes for an index line or a
  // prompt, with its comma when others follow) is longer than the counter member it may bring
  // (at most 21 bytes, or one more digit). The text's length therefore falls with every drop,
  // so the first number of drops whose text fits, where the drop-by-drop walk stops, is found by
  // a search that measures the whole record at each try as the walk does; it starts where the
  // entries' sizes point, which is mostly one or two tries. A walk measuring once for every
  // entry, some 200 at most, took 39 ms for 80 memories on a store of 50,000.
  FitLists lists{std::move(record.also_remembered), std::move(record.observations), std::move(record.prompts),
                 std::move(record.sessions)};
  const FitCounters counters{record.memories_omitted, record.prompts_omitted, record.sessions_omitted};
  const std::size_t all = lists.size();
  // `low` drops, and so fewer, leave the text too long; `high` drops fit, all + 1 standing for a
  // record still too long with every entry dropped.
  std::size_t low = 0, high = all + 1;
  const auto narrow = [&](std::size_t drops) {
    if (drops <= low || drops >= high) return;
    set_drops(record, counters, lists, drops);
    (output_text(record).size() <= limit ? high : low) = drops;
  };
  const std::size_t guess = drops_guess(lists, whole - limit);
  narrow(guess);
  narrow(high == guess ? guess - 1 : guess + 1);
  while (high - low > 1) narrow(low + (high - low) / 2);
  set_drops(record, counters, lists, std::min(high, all));
  if (high > all) record.byte_limit_unmet = true;
  return record;
}

#else

ContextOutput fit_context_to_byte_limit(ContextOutput record, std::size_t limit) {
  while (output_text(record).size() > limit) {
    if (!drop_last_context_entry(record)) {
      record.byte_limit_unmet = true;
      break;
    }
  }
  return record;
}

#endif

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `s`, with `sep` accepting the separator;
// the moment in UTC, whole seconds.
std::optional<std::chrono::sys_seconds> date_time(std::string_view s, bool (*sep)(char)) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !sep(s[10]) || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // 60 is a leap second, which lands on the next minute's first second.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(se);
}

// Whole seconds and the fraction apart: nanoseconds counted from 1970 run out in 2262, and a
// review time may lie further ahead than that.
struct Moment {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};
  auto operator<=>(const Moment&) const = default;
};

Moment moment_of(std::chrono::system_clock::time_point t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return {whole, std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole)};
}

std::optional<Moment> review_moment(std::string_view text) {
  text = util::trim(text);
  if (text.size() == 19) {
    if (auto t = date_time(text, [](char c) { return c == ' '; })) return Moment{*t};
  }
  auto base = date_time(text, [](char c) { return c == 'T' || c == 't' || c == ' '; });
  if (!base) return std::nullopt;
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    std::int64_t ns = 0, scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (scale > 0) ns += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
    fraction = std::chrono::nanoseconds(ns);
  }
  if (at == text.size()) return std::nullopt;  // no offset: not a moment
  std::chrono::minutes offset{0};
  if ((text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
  } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || !digits(text, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::minutes(oh * 60 + om);
    if (text[at] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  return Moment{*base - offset, fraction};
}

}  // namespace

std::string observation_state(const std::optional<std::string>& deleted_at,
                              const std::optional<std::string>& review_after,
                              std::chrono::system_clock::time_point now) {
  if (deleted_at) return "deleted";
  if (!review_after) return "active";
  auto due = review_moment(*review_after);
  if (!due) return "active";
  return moment_of(now) >= *due ? "needs_review" : "active";
}

std::string minute_time(std::string_view stored) {
  constexpr std::size_t kMinute = 16;
  bool shaped = stored.size() > 15 && stored[4] == '-' && stored[7] == '-' && stored[13] == ':' &&
                (stored[10] == 'T' || stored[10] == ' ');
  if (shaped && util::is_char_boundary(stored, kMinute)) return std::string(stored.substr(0, kMinute));
  return std::string(stored);
}

Preview reply_preview(std::string_view body) {
  constexpr std::size_t kWhole = 400, kCut = 385;
  if (body.size() <= kWhole) return {std::string(body), false};
  std::string text(body.substr(0, util::floor_char_boundary(body, kCut)));
  text += "... [truncated]";
  return {std::move(text), true};
}

#define VELTO_OUTPUT_INSTANTIATE(Record, LIST, description)  \
  template ordered_json write_output<Record>(const Record&); \
  template const ordered_json& output_schema<Record>();      \
  template std::string output_text<Record>(const Record&);
VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_INSTANTIATE)
#undef VELTO_OUTPUT_INSTANTIATE

}  // namespace velto::mcp::output
