/*
 * Turns the command declaration macros into a tree of CommandDecl and ArgDecl values that the
 * parser and the help renderer read. The macros expand into declare() chains inside command() and
 * group() calls, so options and commands are declared as data rather than coded here.
 * cli_command() builds the whole tree and cli_command_for() just the branch of one word; both
 * attach subcommands to the root first and read the environment last. The find methods return
 * pointers into that tree, so it must outlive them and stay unmodified while they are in use.
 */
#include "cli/grammar.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "relations/relations.hpp"
#include "store/schema.hpp"

namespace velto::cli {

namespace {

// One argument declaration, written as a chain: declare(...).def(10).help("...").
struct A {
  ArgDecl s;
  // The setters are rvalue-qualified and return the same temporary, so a chain works on one object
  // and ends in the conversion to ArgDecl; a named A has to be moved to call them.
  A&& req() && {
    s.required = true;
    return std::move(*this);
  }
  A&& many() && {
    s.multiple = true;
    return std::move(*this);
  }
  // Copies the text, because the two callers below pass strings that later builds use again.
  A&& def(const std::string& text) && {
    s.default_text = text;
    return std::move(*this);
  }
  // Meant for 0, 5, 10, 50, 60 and 100: number_text() answers "0" for a number it has no case for,
  // so a new default needs a static and a case there.
  A&& def(int number) && { return std::move(*this).def(number_text(number)); }
  // The first word of the argument's value list.
  A&& def_first_value() && { return std::move(*this).def(first_word_text(s.type)); }
  A&& env(std::string name) && {
    s.env = std::move(name);
    return std::move(*this);
  }
  // The value still reaches the parser through env_value; the flag only makes the help print the
  // variable's name without it.
  A&& secret_env(std::string name) && {
    s.env = std::move(name);
    s.hide_env_value = true;
    return std::move(*this);
  }
  A&& conflicts(std::initializer_list<const char*> ids) && {
    for (const char* id : ids) s.conflicts.emplace_back(id);
    return std::move(*this);
  }
  A&& help(std::string text) && {
    s.help = std::move(text);
    return std::move(*this);
  }
  A&& long_help(std::string extra) && {
    s.long_help_extra = std::move(extra);
    return std::move(*this);
  }
  A&& value_name(std::string name) && {
    s.value_name = std::move(name);
    return std::move(*this);
  }
  A&& long_name(std::string name) && {
    s.long_name = std::move(name);
    return std::move(*this);
  }
  // Lets a chain stand directly as an element of a std::vector<ArgDecl> list; it empties the
  // builder.
  operator ArgDecl() && { return std::move(s); }

  // The computed default texts: each is produced once per process and then reused by every build.
  static const std::string& number_text(int which) {
    static const std::string kTen = std::to_string(10);
    static const std::string kFifty = std::to_string(50);
    static const std::string kHundred = std::to_string(100);
    static const std::string kFive = std::to_string(5);
    static const std::string kSixty = std::to_string(60);
    static const std::string kZero = std::to_string(0);
    switch (which) {
      case 10:
        return kTen;
      case 50:
        return kFifty;
      case 100:
        return kHundred;
      case 5:
        return kFive;
      case 60:
        return kSixty;
      default:
        return kZero;
    }
  }

  // The first word of a list doubles as its default, so reordering the words in possible_values()
  // changes the default. MatchMode gives "all"; any other type gives "preserve".
  static const std::string& first_word_text(ValueType type) {
    static const std::string match_all(possible_values(ValueType::MatchMode).front().word);
    static const std::string graph_preserve(possible_values(ValueType::GraphConfigMode).front().word);
    return type == ValueType::MatchMode ? match_all : graph_preserve;
  }
};

// Changes ASCII letters only, without consulting the locale; other bytes pass through.
std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string hyphenated(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// An argument named after its id: shown as <ID>, typed as --id with '_' written '-'.
A declare(std::string id, ArgKind kind, ValueType type) {
  A a;
  a.s.kind = kind;
  a.s.type = type;
  // An Option with the id "max_items" gets the long_name "max-items" and the value_name
  // "MAX_ITEMS". A Positional has no long_name and a Flag no value_name.
  if (kind != ArgKind::Positional) a.s.long_name = hyphenated(id);
  if (kind != ArgKind::Flag) a.s.value_name = upper(id);
  // Moved last, since hyphenated() and upper() still read id above.
  a.s.id = std::move(id);
  return a;
}

CommandDecl command(std::string name, std::string about, std::string long_about_extra, std::vector<ArgDecl> args) {
  CommandDecl c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about_extra = std::move(long_about_extra);
  c.args = std::move(args);
  return c;
}

CommandDecl group(std::string name, std::string about, std::string long_about_extra,
                  std::vector<CommandDecl> subcommands) {
  CommandDecl c = command(std::move(name), std::move(about), std::move(long_about_extra), {});
  c.subcommands = std::move(subcommands);
  // Makes the parser refuse the group when no subcommand was chosen.
  c.requires_subcommand = true;
  return c;
}

// The member name becomes the id, and the trailing macro arguments are the chain calls pasted
// after declare(). The final comma separates the elements of the list in which the macro expands.
#define VELTO_DECL_ARG(member, Shape, Type, Kind, ...) declare(#member, ArgKind::Kind, ValueType::Type) __VA_ARGS__,
#define VELTO_DECL_COMMAND(Group, Alias, word, about, long_about) \
  command(word, about, long_about, {VELTO_ARGS_##Group##Alias(VELTO_DECL_ARG)}),
#define VELTO_DECL_GROUP(Group, Alias, word, about, long_about) \
  group(word, about, long_about, subcommands_of_##Group##Alias()),
// Defines one function per group. No declarations precede them, so a nested group has to come
// before the group that contains it in VELTO_GROUPS.
#define VELTO_DECL_SUBCOMMANDS(Name)                                   \
  std::vector<CommandDecl> subcommands_of_##Name() {                   \
    return {VELTO_GROUP_##Name(VELTO_DECL_COMMAND, VELTO_DECL_GROUP)}; \
  }
VELTO_GROUPS(VELTO_DECL_SUBCOMMANDS)

std::vector<CommandDecl> top_commands() { return {VELTO_COMMANDS(VELTO_DECL_COMMAND, VELTO_DECL_GROUP)}; }

// The one top-level command typed as `word`, built alone; none when no command has that word.
#define VELTO_ONE_COMMAND(Group, Alias, word_text, about, long_about) \
  if (word == word_text) return command(word_text, about, long_about, {VELTO_ARGS_##Group##Alias(VELTO_DECL_ARG)});
#define VELTO_ONE_GROUP(Group, Alias, word_text, about, long_about) \
  if (word == word_text) return group(word_text, about, long_about, subcommands_of_##Group##Alias());
std::optional<CommandDecl> top_command(std::string_view word) {
  // Expands to a chain of comparisons that returns at the first match, so the arguments of the
  // other top-level commands are not built. The macros call their parameter word_text so that
  // `word` still means this function's parameter.
  VELTO_COMMANDS(VELTO_ONE_COMMAND, VELTO_ONE_GROUP)
  return std::nullopt;
}

// Leaves subcommands empty for the caller to fill.
CommandDecl root_command() {
  CommandDecl root = command("velto", "Persistent memory for AI coding agents", "", {});
  root.is_root = true;
  root.requires_subcommand = true;
  root.version = store::schema::version_text();
  return root;
}

// Walks the tree recursively. global_args() is not part of the tree, so the globals are not
// visited.
void read_environment(CommandDecl& c, const EnvLookup& env) {
  for (auto& arg : c.args) {
    if (arg.env.empty()) continue;
    auto value = env(arg.env);
    // A variable set to nothing counts as unset, as the path variables do.
    if (value && !value->empty()) arg.env_value = std::move(value);
  }
  for (auto& sub : c.subcommands) read_environment(sub, env);
}

}  // namespace

// There is no default case, so a compiler that warns about unhandled enumerators can point to a
// type missing here.
std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Text:
      return "text";
    case ValueType::Path:
      return "path";
    case ValueType::Flag:
      return "flag";
    case ValueType::Count:
      return "count";
    case ValueType::Id:
      return "id";
    case ValueType::U64:
      return "u64";
    case ValueType::HookEvent:
      return "HookEvent";
    case ValueType::MatchMode:
      return "MatchMode";
    case ValueType::GraphConfigMode:
      return "GraphConfigMode";
    case ValueType::JudgmentStatus:
      return "JudgmentStatus";
    case ValueType::Time:
      return "Time";
  }
  return "unknown";
}

// The lists are function statics, built once, so the returned reference stays valid until exit.
// Types without a list share one empty vector.
const std::vector<PossibleValue>& possible_values(ValueType type) {
  static const std::vector<PossibleValue> kNone;
  static const std::vector<PossibleValue> kHookEvents = {
      {"session-start", ""}, {"post-compaction", ""}, {"user-prompt-submit", ""},
      {"subagent-stop", ""}, {"session-stop", ""},
  };
  static const std::vector<PossibleValue> kMatchModes = {{"all", ""}, {"any", ""}};
  static const std::vector<PossibleValue> kGraphModes = {
      {"preserve", "Write the Velto graph defaults only when the vault has none"},
      {"force", "Overwrite the vault's graph settings"},
      {"skip", "Leave the vault's graph settings untouched"},
  };
  static const std::vector<PossibleValue> kJudgmentStatuses = {
      {relations::kStatusPending, ""}, {relations::kStatusJudged, ""}, {relations::kStatusOrphaned, ""}};
  switch (type) {
    case ValueType::HookEvent:
      return kHookEvents;
    case ValueType::MatchMode:
      return kMatchModes;
    case ValueType::GraphConfigMode:
      return kGraphModes;
    case ValueType::JudgmentStatus:
      return kJudgmentStatuses;
    default:
      return kNone;
  }
}

const ArgDecl* CommandDecl::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Positionals are skipped because their long_name is empty and would otherwise match the empty
// name in a word such as "--=x".
const ArgDecl* CommandDecl::find_long(std::string_view long_name) const {
  for (const auto& a : args)
    if (a.kind != ArgKind::Positional && a.long_name == long_name) return &a;
  return nullptr;
}

const CommandDecl* CommandDecl::find_subcommand(std::string_view name) const {
  for (const auto& s : subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> process_env(std::string_view name) {
  // std::getenv needs a terminated string, which a string_view need not be, hence the copy. A
  // variable set to nothing comes back as an empty string, not as nullopt; read_environment()
  // drops it.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const std::vector<ArgDecl>& global_args() {
  // Built once and kept until exit, so pointers to the elements stay valid from one parse to the
  // next.
  static const std::vector<ArgDecl> kGlobals = {VELTO_ARGS_Cli(VELTO_DECL_ARG)};
  return kGlobals;
}

CommandDecl cli_command(const EnvLookup& env) {
  CommandDecl root = root_command();
  root.subcommands = top_commands();
  // Has to follow the line that attaches the subcommands, or their arguments would get no
  // environment values.
  read_environment(root, env);
  return root;
}

CommandDecl cli_command_for(std::string_view word, const EnvLookup& env) {
  CommandDecl root = root_command();
  // An unknown word leaves the root without subcommands.
  if (auto one = top_command(word)) root.subcommands.push_back(std::move(*one));
  read_environment(root, env);
  return root;
}

}  // namespace velto::cli
