/*
 * Renders usage lines and help screens from a command definition, as plain text without colour.
 * render_help() turns arguments into Entry values that hold both a one-line and a paragraph form,
 * then picks one of two layouts: an aligned table, or names with indented paragraphs below them.
 * The long layout needs both a request for it and a command with something extra to say; otherwise
 * the table is used for `--help` too. arg_display() and render_usage() also serve the parser's
 * error messages, so a change to their wording shows up there.
 */
#include "cli/help.hpp"

#include <algorithm>

namespace velto::cli {

namespace {

// "help" is not a CommandDecl, since the parser handles that word itself, so its line in the
// command list is added by hand.
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::size_t kLongIndent = 10;

struct Entry {
  std::string left;                     // already indented
  std::string short_text;               // one line
  std::vector<std::string> paragraphs;  // long form
};

std::string value_list(ValueType type) {
  std::string out;
  for (const auto& v : possible_values(type)) {
    if (!out.empty()) out += ", ";
    out += v.word;
  }
  return out;
}

// Decides where the long form puts the values: with help texts they get a block of their own,
// without them they stay in the brackets. A type without values gives false.
bool values_have_help(ValueType type) {
  const auto& values = possible_values(type);
  return std::any_of(values.begin(), values.end(), [](const PossibleValue& v) { return !v.help.empty(); });
}

// "[default: 10] [env: VELTO_TOOLS=admin] [possible values: all, any]"; `with_values` leaves the
// list out where the long form shows it as its own block.
std::string bracket_notes(const ArgDecl& arg, bool with_values) {
  std::vector<std::string> notes;
  if (arg.default_text) notes.push_back("[default: " + *arg.default_text + "]");
  if (!arg.env.empty()) {
    // The value is printed only when one was read and it is not marked as hidden; otherwise the
    // variable's name stands alone.
    if (arg.hide_env_value || !arg.env_value)
      notes.push_back("[env: " + arg.env + "]");
    else
      notes.push_back("[env: " + arg.env + "=" + *arg.env_value + "]");
  }
  if (with_values && !possible_values(arg.type).empty())
    notes.push_back("[possible values: " + value_list(arg.type) + "]");
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

std::string join_space(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Texts are stored without a final period, and one is added only when more follows: "Set the
// limit" and "Zero means none" become "Set the limit.", a blank line and "Zero means none".
std::string long_text(const std::string& text, const std::string& extra) {
  if (extra.empty()) return text;
  return text + ".\n\n" + extra;
}

Entry arg_entry(const ArgDecl& arg) {
  Entry e;
  // Six spaces put the "--" of an option under the one in "  -h, --help".
  e.left = (arg.kind == ArgKind::Positional ? "  " : "      ") + arg_display(arg);
  e.short_text = join_space(arg.help, bracket_notes(arg, true));
  const bool value_block = values_have_help(arg.type);
  std::string help = long_text(arg.help, arg.long_help_extra);
  if (!help.empty()) e.paragraphs.push_back(help);
  // The list is left out of the notes exactly when the block below shows it.
  if (auto notes = bracket_notes(arg, !value_block); !notes.empty()) e.paragraphs.push_back(notes);
  if (value_block) {
    const auto& values = possible_values(arg.type);
    std::size_t width = 0;
    for (const auto& v : values) width = std::max(width, v.word.size());
    std::string block = "Possible values:";
    for (const auto& v : values) {
      block += "\n- " + std::string(v.word) + ":";
      // Pads after the colon so that the help texts line up: with "preserve" (8) the widest,
      // "force" (5) gets 8 - 5 + 1 = 4 spaces and "preserve" gets 1.
      if (!v.help.empty()) block += std::string(width - v.word.size() + 1, ' ') + std::string(v.help);
    }
    e.paragraphs.push_back(block);
  }
  return e;
}

// Looks at the command's own text and arguments; subcommands and global_args() do not count. The
// answer selects both the layout and the wording of the -h line.
bool has_long_form(const CommandDecl& command) {
  if (!command.long_about_extra.empty()) return true;
  return std::any_of(command.args.begin(), command.args.end(),
                     [](const ArgDecl& a) { return !a.long_help_extra.empty() || values_have_help(a.type); });
}

void rstrip_lines(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    // The trim stops at the start of the line, so a line made of spaces becomes empty and the one
    // before it is untouched. Line breaks are kept as they were, including a final one.
    std::size_t trimmed = end;
    while (trimmed > start && text[trimmed - 1] == ' ') --trimmed;
    out.append(text, start, trimmed - start);
    if (!last) out += '\n';
    start = end + 1;
  }
  text = std::move(out);
}

std::string indent_block(const std::string& text, std::size_t by) {
  std::string out;
  const std::string pad(by, ' ');
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Blank lines between paragraphs get no padding.
    if (end > start) out += pad;
    out.append(text, start, end - start);
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

void render_short_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries,
                          std::size_t column) {
  out += "\n";
  out += heading;
  out += ":\n";
  for (const auto& e : entries) {
    out += e.left;
    if (!e.short_text.empty()) {
      // The callers set column to the longest left part plus 2: with "  help" (6) and "  search"
      // (8) it is 10, and the gaps are 4 and 2. The fallback keeps two spaces should a left part
      // reach the column.
      out += std::string(column > e.left.size() ? column - e.left.size() : 2, ' ');
      out += e.short_text;
    }
    out += '\n';
  }
}

void render_long_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries) {
  out += "\n";
  out += heading;
  out += ":\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += e.left;
    out += '\n';
    for (std::size_t p = 0; p < e.paragraphs.size(); ++p) {
      if (p > 0) out += '\n';
      out += indent_block(e.paragraphs[p], kLongIndent);
      out += '\n';
    }
    // No blank line after the last entry, since the next section starts with its own.
    if (i + 1 < entries.size()) out += '\n';
  }
}

}  // namespace

// Square brackets mark an optional positional and angle brackets a required one. The dots are for
// positionals; a repeatable option is shown without them.
std::string arg_display(const ArgDecl& arg) {
  switch (arg.kind) {
    case ArgKind::Positional:
      if (!arg.required) return "[" + arg.value_name + "]" + (arg.multiple ? "..." : "");
      return "<" + arg.value_name + ">" + (arg.multiple ? "..." : "");
    case ArgKind::Option:
      return "--" + arg.long_name + " <" + arg.value_name + ">";
    case ArgKind::Flag:
      return "--" + arg.long_name;
  }
  return {};
}

std::string render_usage(const CommandPath& path, std::string_view program) {
  std::string out(program);
  // Starts at 1 because path[0] is the root, for which the program name already stands.
  for (std::size_t i = 1; i < path.size(); ++i) out += " " + path[i]->name;
  const CommandDecl& command = *path.back();
  out += " [OPTIONS]";
  // Required options are spelled out ahead of the positionals, whatever the declaration order;
  // optional ones are covered by [OPTIONS].
  for (const auto& a : command.args)
    if (a.kind == ArgKind::Option && a.required) out.append(" ").append(arg_display(a));
  for (const auto& a : command.args)
    if (a.kind == ArgKind::Positional) out.append(" ").append(arg_display(a));
  if (!command.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::string render_help(const CommandPath& path, std::string_view program, bool long_form) {
  // The path must hold at least the root, because back() is read without a check.
  const CommandDecl& command = *path.back();
  const bool long_layout = long_form && has_long_form(command);

  std::string out = long_form ? long_text(command.about, command.long_about_extra) : command.about;
  out += "\n\nUsage: " + render_usage(path, program) + "\n";

  if (!command.subcommands.empty()) {
    std::vector<Entry> commands;
    for (const auto& sub : command.subcommands) commands.push_back({"  " + sub.name, sub.about, {}});
    commands.push_back({"  help", std::string(kHelpCommandAbout), {}});
    std::size_t column = 0;
    for (const auto& e : commands) column = std::max(column, e.left.size() + 2);
    render_short_section(out, "Commands", commands, column);
  }

  std::vector<Entry> positionals;
  std::vector<Entry> options;
  for (const auto& a : command.args) (a.kind == ArgKind::Positional ? positionals : options).push_back(arg_entry(a));
  for (const auto& a : global_args()) options.push_back(arg_entry(a));
  // Points to the other form only when the command has more to show in the long one.
  const std::string help_line = long_form
                                    ? (has_long_form(command) ? "Print help (see a summary with '-h')" : "Print help")
                                    : (has_long_form(command) ? "Print help (see more with '--help')" : "Print help");
  options.push_back({"  -h, --help", help_line, {help_line}});
  // Root only, matching the parser, which answers -V and --version at no other level.
  if (command.is_root) options.push_back({"  -V, --version", "Print version", {"Print version"}});

  if (long_layout) {
    if (!positionals.empty()) render_long_section(out, "Arguments", positionals);
    render_long_section(out, "Options", options);
  } else {
    // One column spans both sections, so arguments and options line up with each other; the
    // command list above has its own.
    std::size_t column = 0;
    for (const auto& e : positionals) column = std::max(column, e.left.size() + 2);
    for (const auto& e : options) column = std::max(column, e.left.size() + 2);
    if (!positionals.empty()) render_short_section(out, "Arguments", positionals, column);
    render_short_section(out, "Options", options, column);
  }
  // Runs last, over the finished text, so spaces at line ends in the declared texts are removed
  // too.
  rstrip_lines(out);
  return out;
}

}  // namespace velto::cli
