#pragma once
// The parsed command line: `Cli`, the 26 `Commands` in their fixed order, and the records of the
// nested command groups, all made from the one declaration of each command in declarations.hpp.
// Every field is named after the argument id that fills it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/declarations.hpp"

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

// `serve`, `mcp`, `tui` and every `cloud` command run on the multi-threaded runtime; the rest on
// a single thread.
bool runs_multithreaded(const Commands& command);

// The command word of position k ("session-start" … "model").
std::string_view command_word(std::size_t k);

// The words that name the command and its chosen nested commands, as typed: "cloud config set".
std::string command_path(const Commands& command);

}  // namespace velto::cli
