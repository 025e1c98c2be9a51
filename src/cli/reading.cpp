// The typed reading of parsed matches into the command records. The parser has already applied
// every default, conflict and requirement; what is checked here only guards against a grammar and
// a record that disagree.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "cli/matches.hpp"

namespace velto::cli {

namespace {

// Aborts instead of returning a UsageError, because no wording on the command line can mend a
// grammar and a record that disagree. `expected` is the type the record asks for, `actual` the one
// the match carries.
[[noreturn]] void mismatch(std::string_view id, ValueType expected, ValueType actual) {
  const std::string message = "Mismatch between definition and access of `" + std::string(id) +
                              "`. Could not downcast to " + std::string(value_type_name(expected)) +
                              ", need to downcast to " + std::string(value_type_name(actual));
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

UsageError missing_argument(std::string_view id) {
  return {UsageError::Kind::MissingArgument, "the following required argument was not provided: " + std::string(id)};
}

UsageError missing_subcommand() {
  return {UsageError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

UsageError unrecognized_subcommand(std::string_view name) {
  return {UsageError::Kind::UnrecognizedSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

// Reads fields in record order; the first failure is kept and every later read is skipped.
class Reader {
 public:
  explicit Reader(Matches& matches) : m_(matches) {}

  // Call once, after the last read: moving out of an optional leaves it engaged, so a second call
  // would return a moved-from error.
  std::optional<UsageError> take_error() { return std::move(error_); }

  // A field that always holds a value: a missing one is an error.
  template <class T>
  void read(T& out, std::string_view id, ValueType type) {
    auto value = first(id, type);
    if (!value) {
      // `first` also comes back empty when an earlier read failed, so an error already held must
      // not be replaced.
      if (!error_) error_ = missing_argument(id);
      return;
    }
    out = element<T>(std::move(*value));
  }

  // Chosen over the plain overload because it is more specialized for an optional member. Absence
  // is no error here and leaves `out` as it was.
  template <class T>
  void read(std::optional<T>& out, std::string_view id, ValueType type) {
    if (auto value = first(id, type)) out = element<T>(std::move(*value));
  }

  // Takes every value of a repeated argument in stored order, where the other overloads take the
  // front one. An absent argument leaves the vector unchanged.
  template <class T>
  void read(std::vector<T>& out, std::string_view id, ValueType type) {
    if (error_) return;
    ArgMatch* found = match(id, type);
    if (found == nullptr) return;
    for (auto& v : found->values) out.push_back(element<T>(std::move(v)));
  }

 private:
  // The match of the argument, checked against the type the record reads it as.
  ArgMatch* match(std::string_view id, ValueType type) {
    auto found = m_.args.find(id);
    if (found == m_.args.end()) return nullptr;
    // Checked even when the match holds no values, whereas `first` returns before its type check
    // in that case.
    if (found->second.type != type) mismatch(id, type, found->second.type);
    return &found->second;
  }

  // Empty for three reasons: an earlier error, an unknown id, or a match without values. The value
  // is moved out of the matches, so each id can be read only once.
  std::optional<Value> first(std::string_view id, ValueType type) {
    if (error_) return std::nullopt;
    auto found = m_.args.find(id);
    if (found == m_.args.end() || found->second.values.empty()) return std::nullopt;
    if (found->second.type != type) mismatch(id, type, found->second.type);
    return std::move(found->second.values.front());
  }

  // Counts are read as 64-bit numbers.
  template <class T>
  static T element(Value&& value) {
    // `std::get` throws when the value holds another alternative, so the ValueType check has to
    // come before this.
    if constexpr (std::is_same_v<T, Count>)
      return static_cast<Count>(std::get<std::uint64_t>(std::move(value)));
    else
      return std::get<T>(std::move(value));
  }

  // Borrowed and emptied by the reads, so the matches must outlive the reader.
  Matches& m_;
  std::optional<UsageError> error_;
};

// Any error wins over the record, which may be only partly filled by then.
template <class Record>
std::expected<Record, UsageError> finish(Reader& r, Record record) {
  if (auto e = r.take_error()) return std::unexpected(std::move(*e));
  return record;
}

// Reads a record from the matches of its own level; defined for every command below.
template <class Record>
std::expected<Record, UsageError> read(Matches& level);

// Builds the choice by position, not by type, so the index alone decides which alternative is
// filled.
template <class Choice, std::size_t I>
std::expected<Choice, UsageError> read_alternative(Matches& level) {
  auto record = read<std::variant_alternative_t<I, Choice>>(level);
  if (!record) return std::unexpected(std::move(record.error()));
  return Choice{std::in_place_index<I>, std::move(*record)};
}

// Turns a run-time position into a compile-time index through a table of function pointers, one
// per alternative: k = 2 calls `read_alternative<Choice, 2>`. Nothing here checks k, so the caller
// must keep it below the number of alternatives.
template <class Choice, std::size_t... I>
std::expected<Choice, UsageError> read_alternative(std::size_t k, Matches& level, std::index_sequence<I...>) {
  using Read = std::expected<Choice, UsageError> (*)(Matches&);
  static constexpr Read kReads[] = {&read_alternative<Choice, I>...};
  return kReads[k](level);
}

// The command chosen at this level, by its word: the alternative of the same position.
template <class Choice>
std::expected<Choice, UsageError> read_choice(Matches& level, std::span<const std::string_view> words) {
  if (!level.subcommand) return std::unexpected(missing_subcommand());
  // An unknown name gives k equal to the list's size: with three words the second gives 1 and a
  // stranger gives 3. The word list must match the variant in order and length, or the wrong
  // record is read or the table overrun.
  const auto k = static_cast<std::size_t>(std::find(words.begin(), words.end(), level.subcommand_name) - words.begin());
  if (k == words.size()) return std::unexpected(unrecognized_subcommand(level.subcommand_name));
  return read_alternative<Choice>(k, *level.subcommand, std::make_index_sequence<std::variant_size_v<Choice>>());
}

// The member's name doubles as the argument id, so renaming one without the other breaks the
// lookup. The expansion expects `r` and `record` in scope, and the member's type picks the `read`
// overload.
#define VELTO_READ_ARG(member, Shape, Type, ...) r.read(record.member, #member, ValueType::Type);
#define VELTO_READ_COMMAND(Group, Alias, ...)                                      \
  template <>                                                                      \
  std::expected<Group##Alias, UsageError> read<Group##Alias>(Matches & level) {    \
    Reader r(level);                                                               \
    Group##Alias record;                                                           \
    VELTO_ARGS_##Group##Alias(VELTO_READ_ARG) return finish(r, std::move(record)); \
  }
#define VELTO_NO_READ(...)
#define VELTO_READ_COMMANDS(Name) VELTO_GROUP_##Name(VELTO_READ_COMMAND, VELTO_NO_READ)
// Group members come first, then plain commands, then the groups themselves: an explicit
// specialization must be declared before code that would instantiate it, and a group's reader
// instantiates its members' readers.
VELTO_GROUPS(VELTO_READ_COMMANDS)
VELTO_COMMANDS(VELTO_READ_COMMAND, VELTO_NO_READ)

#define VELTO_READ_GROUP(Name)                                                                 \
  template <>                                                                                  \
  std::expected<Name, UsageError> read<Name>(Matches & level) {                                \
    auto choice = read_choice<decltype(Name##Command::command)>(level, Name##Command::kWords); \
    if (!choice) return std::unexpected(std::move(choice.error()));                            \
    return Name{Name##Command{std::move(*choice)}};                                            \
  }
VELTO_GROUPS(VELTO_READ_GROUP)

}  // namespace

// Reads the root's own arguments, then descends: `read_choice` picks the command by its word and
// reads the nested level, which for a group repeats the same step. An error from below passes up
// unchanged. The matches are left moved-from.
std::expected<Cli, UsageError> cli_from_arg_matches(Matches&& matches) {
  Cli record;
  Reader r(matches);
  VELTO_ARGS_Cli(VELTO_READ_ARG) auto command = read_choice<Commands>(matches, kCommandWords);
  if (!command) return std::unexpected(std::move(command.error()));
  record.command = std::move(*command);
  return record;
}

}  // namespace velto::cli
