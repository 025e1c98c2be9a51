#pragma once
// The parsed command line: `Cli`, the 26 `Commands` in their fixed order, and the records of the
// nested command groups, all made from the one declaration of each command in declarations.hpp.
// Every field is named after the argument id that fills it. Beside them, each command's row:
// what it does with the store and the data directory, read by the dispatch.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/declarations.hpp"
#include "store/in_use.hpp"

namespace velto::cli {

// The three value lists; the enumerator order is the order help and errors list the words in.
enum class HookEvent { SessionStart, PostCompaction, UserPromptSubmit, SubagentStop, SessionStop };
enum class MatchMode { All, Any };
enum class GraphConfigMode { Preserve, Force, Skip };

std::string_view value_word(HookEvent value);
std::string_view value_word(MatchMode value);
std::string_view value_word(GraphConfigMode value);

using Text = std::string;
using Path = std::filesystem::path;
using Count = std::size_t;

// The type of an argument's value, as the parser reads it.
// JudgmentStatus is text held to the statuses a relation can have, so a typo is refused rather
// than answered with an empty list.
// Time: a text SQLite's datetime() reads, refused otherwise.
enum class ValueType { Text, Path, Flag, Count, Id, U64, HookEvent, MatchMode, GraphConfigMode, JudgmentStatus, Time };

// The pieces the records below are made of (see declarations.hpp).
namespace field {
template <ValueType>
struct Element;
template <>
struct Element<ValueType::Text> {
  using type = Text;
};
template <>
struct Element<ValueType::Path> {
  using type = Path;
};
template <>
struct Element<ValueType::Flag> {
  using type = bool;
};
template <>
struct Element<ValueType::Count> {
  using type = Count;
};
template <>
struct Element<ValueType::Id> {
  using type = std::int64_t;
};
template <>
struct Element<ValueType::U64> {
  using type = std::uint64_t;
};
template <>
struct Element<ValueType::HookEvent> {
  using type = HookEvent;
};
template <>
struct Element<ValueType::MatchMode> {
  using type = MatchMode;
};
template <>
struct Element<ValueType::GraphConfigMode> {
  using type = GraphConfigMode;
};
template <>
struct Element<ValueType::JudgmentStatus> {
  using type = Text;
};
template <>
struct Element<ValueType::Time> {
  using type = Text;
};
template <ValueType T>
using Of = typename Element<T>::type;

template <class T>
using One = T;
template <class T>
using Maybe = std::optional<T>;
template <class T>
using Many = std::vector<T>;

// The variant of the types after the leading void, which lets a list write ", Type" for each.
template <class... Ts>
struct Alternatives;
template <class... Ts>
struct Alternatives<void, Ts...> {
  using type = std::variant<Ts...>;
};
}  // namespace field

// The record of every command with arguments: one field per argument, named after its id.
#define VELTO_FIELD(member, Shape, Type, ...) field::Shape<field::Of<ValueType::Type>> member{};
#define VELTO_RECORD(Group, Alias, ...)    \
  struct Group##Alias {                    \
    VELTO_ARGS_##Group##Alias(VELTO_FIELD) \
  };
#define VELTO_NO_RECORD(...)
#define VELTO_GROUP_RECORDS(Name) VELTO_GROUP_##Name(VELTO_RECORD, VELTO_NO_RECORD)
VELTO_GROUPS(VELTO_GROUP_RECORDS)
VELTO_COMMANDS(VELTO_RECORD, VELTO_NO_RECORD)

// A group of commands: `<Name>Command` holds the chosen one, naming each member by its alias
// (DeleteCommand::Observation), with the words that choose them in the same order; `<Name>`
// wraps it as the parent's alternative.
#define VELTO_ALIAS(Group, Alias, ...) using Alias = Group##Alias;
#define VELTO_ALTERNATIVE(Group, Alias, ...) , Group##Alias
#define VELTO_WORD(Group, Alias, word, ...) word,
#define VELTO_CHOICE(Name)                                                                                \
  struct Name##Command {                                                                                  \
    VELTO_GROUP_##Name(VELTO_ALIAS, VELTO_ALIAS)                                                          \
        field::Alternatives<void VELTO_GROUP_##Name(VELTO_ALTERNATIVE, VELTO_ALTERNATIVE)>::type command; \
    static constexpr std::string_view kWords[] = {VELTO_GROUP_##Name(VELTO_WORD, VELTO_WORD)};            \
  };                                                                                                      \
  struct Name {                                                                                           \
    Name##Command command;                                                                                \
  };
VELTO_GROUPS(VELTO_CHOICE)

// The alternative index is the command's position k in the command list.
using Commands = field::Alternatives<void VELTO_COMMANDS(VELTO_ALTERNATIVE, VELTO_ALTERNATIVE)>::type;

inline constexpr std::size_t kCommandCount = std::variant_size_v<Commands>;

// The command words in the order of `Commands`.
inline constexpr std::string_view kCommandWords[] = {VELTO_COMMANDS(VELTO_WORD, VELTO_WORD)};

struct Cli {
  VELTO_ARGS_Cli(VELTO_FIELD) Commands command;
};

#undef VELTO_FIELD
#undef VELTO_RECORD
#undef VELTO_NO_RECORD
#undef VELTO_GROUP_RECORDS
#undef VELTO_ALIAS
#undef VELTO_ALTERNATIVE
#undef VELTO_WORD
#undef VELTO_CHOICE

// What a command does with the store.
enum class StoreUse : std::uint8_t {
  // It opens none.
  None,
  // It opens the store itself, after the dispatch: the hook answers its agent even when the store
  // cannot be opened.
  Own,
  // It only reads: where the store cannot be written it still runs, on the store opened without
  // writing to it.
  Reads,
  Writes,
  // A server: it writes, and where the store cannot be written it still serves what only reads,
  // every tool that writes answering that nothing was changed.
  Serves,
};

// How a command uses the data directory before any store is opened, or without one.
enum class PlaceUse : std::uint8_t {
  // It never looks there.
  None,
  // It answers for the place itself: the hook always answers its agent, and uninstall reports
  // what it kept.
  OwnChecks,
  Reads,
  // It writes a file of its own there (settings, the sync configuration, the model, an adopted store).
  Writes,
};

// A property of a command that is either fixed or decided by its arguments, through a function of
// that command's own record (`by_arguments`).
template <class Use>
struct Decided {
  // No default: every row says what it does.
  constexpr Decided(Use use) : fixed(use) {}
  constexpr Decided(Use (*decide)(const Commands&)) : by_arguments(decide) {}

  constexpr Use of(const Commands& command) const { return by_arguments ? by_arguments(command) : fixed; }

  Use fixed{};
  Use (*by_arguments)(const Commands&) = nullptr;
};

// `decide(const Command&)` as a row's function of the parsed command; the row of `Command` is only
// ever asked about a `Command`.
template <class Command, auto decide>
inline constexpr auto by_arguments = +[](const Commands& command) { return decide(*std::get_if<Command>(&command)); };

// What a command does, read by the dispatch before it runs. Its `store` decides whether a store is
// opened and how; `place` what is checked of the data directory first.
struct CommandRow {
  std::string_view word;
  Decided<StoreUse> store;
  Decided<PlaceUse> place;
  // The long-running commands hold their slot of the store's in-use lock for as long as a user or
  // an agent works with them, so that an uninstall meanwhile keeps the store.
  std::optional<store::StoreUser> stays{};
  // It runs on the multi-threaded runtime; the rest on a single thread.
  bool multithreaded = false;
};

// The functions of the rows whose properties their arguments decide.
StoreUse projects_store_use(const Projects& command);
StoreUse doctor_store_use(const Doctor& command);
StoreUse conflicts_store_use(const Conflicts& command);
StoreUse import_store_use(const Import& command);
PlaceUse import_place_use(const Import& command);
PlaceUse setup_place_use(const Setup& command);
StoreUse cloud_store_use(const Cloud& command);
PlaceUse cloud_place_use(const Cloud& command);

// One row per command, in the order of `Commands`.
inline constexpr CommandRow kCommandRows[] = {
    {.word = "session-start", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "session-end", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "save", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "consolidate", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "search", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "prompt", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "recent", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "delete", .store = StoreUse::Writes, .place = PlaceUse::Reads},
    {.word = "projects", .store = by_arguments<Projects, projects_store_use>, .place = PlaceUse::Reads},
    {.word = "timeline", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "context", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "doctor", .store = by_arguments<Doctor, doctor_store_use>, .place = PlaceUse::Reads},
    {.word = "conflicts", .store = by_arguments<Conflicts, conflicts_store_use>, .place = PlaceUse::Reads},
    {.word = "export", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "import",
     .store = by_arguments<Import, import_store_use>,
     .place = by_arguments<Import, import_place_use>},
    {.word = "obsidian-export", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "stats", .store = StoreUse::Reads, .place = PlaceUse::Reads},
    {.word = "serve",
     .store = StoreUse::Serves,
     .place = PlaceUse::Reads,
     .stays = store::StoreUser::Serve,
     .multithreaded = true},
    {.word = "mcp",
     .store = StoreUse::Serves,
     .place = PlaceUse::Reads,
     .stays = store::StoreUser::Mcp,
     .multithreaded = true},
    {.word = "tui",
     .store = StoreUse::Reads,
     .place = PlaceUse::Reads,
     .stays = store::StoreUser::Tui,
     .multithreaded = true},
    {.word = "hook", .store = StoreUse::Own, .place = PlaceUse::OwnChecks},
    {.word = "setup", .store = StoreUse::None, .place = by_arguments<Setup, setup_place_use>},
    {.word = "uninstall", .store = StoreUse::None, .place = PlaceUse::OwnChecks},
    {.word = "cloud",
     .store = by_arguments<Cloud, cloud_store_use>,
     .place = by_arguments<Cloud, cloud_place_use>,
     .multithreaded = true},
    {.word = "current-project", .store = StoreUse::None, .place = PlaceUse::None},
    {.word = "model", .store = StoreUse::None, .place = PlaceUse::Writes},
};

// Whether every command has its row, at its place.
consteval bool rows_stand_at_their_commands() {
  if (std::size(kCommandRows) != kCommandCount) return false;
  for (std::size_t k = 0; k < kCommandCount; ++k)
    if (kCommandRows[k].word != kCommandWords[k]) return false;
  return true;
}
static_assert(rows_stand_at_their_commands(), "kCommandRows needs one row per command, in the order of Commands");

inline const CommandRow& command_row(const Commands& command) { return kCommandRows[command.index()]; }

// `serve`, `mcp`, `tui` and every `cloud` command run on the multi-threaded runtime; the rest on
// a single thread.
bool runs_multithreaded(const Commands& command);

// The command word of position k ("session-start" … "model").
std::string_view command_word(std::size_t k);

// The words that name the command and its chosen nested commands, as typed: "cloud config set".
std::string command_path(const Commands& command);

}  // namespace velto::cli
