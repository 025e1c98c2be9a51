/*
 * Reads the command words from left to right and yields either the values found or a CliExit
 * carrying help, version or an error. The levels share one cursor, next_: parse_level() handles
 * the words of one command and calls itself for a subcommand, which then consumes the rest. When
 * the words run out, finish_level() fills in environment and default values, innermost command
 * first. Throughout, an empty optional means go on, while a filled one stops the parse and is
 * handed up unchanged, so the first problem met is the one reported.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <optional>

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "util/escape.hpp"
#include "util/utf8.hpp"

namespace velto::cli {

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// One side naming the other is enough, so a conflict needs declaring only once.
bool conflict_between(const ArgDecl& a, const ArgDecl& b) {
  return contains(a.conflicts, b.id) || contains(b.conflicts, a.id);
}

const ArgDecl* find_global(std::string_view long_name) {
  for (const auto& a : global_args())
    if (a.long_name == long_name) return &a;
  return nullptr;
}

// An empty tip leaves the message unchanged, which lets callers pass on a search that found no
// similar word.
std::string with_tip(std::string message, std::string_view tip) {
  if (!tip.empty()) message += "\n\n  tip: " + std::string(tip);
  return message;
}

// Serves one parse: the cursor is not reset and run() moves the matches out. It refers to the root
// and the words without copying them, so both must outlive it.
class Parser {
 public:
  Parser(const CommandDecl& root, std::span<const std::string> words, std::string_view program, bool color)
      : root_(root), words_(words), program_(program), color_(color) {}

  std::variant<Matches, CliExit> run() {
    CommandPath path{&root_};
    if (auto stop = parse_level(path, root_matches_)) return std::move(*stop);
    return std::move(root_matches_);
  }

 private:
  // The last field is true here and false in the other exits, which sets version output apart from
  // help.
  CliExit version(const CommandDecl& command) const { return {0, program_ + " " + command.version + "\n", "", true}; }

  CliExit error(const CommandPath& path, std::string_view message) const {
    return {kUsageStatus, "", usage_error_text(message, render_usage(path, program_), color_), false};
  }

  CliExit help(const CommandPath& path, bool long_form) const {
    return {0, render_help(path, program_, long_form), "", false};
  }

  // A group or the root given nothing at all shows its help, as a usage error.
  CliExit bare_help(const CommandPath& path) const {
    return {kUsageStatus, "", render_help(path, program_, false), false};
  }

  // Records one value from the command line. The checks run in the order repetition, value,
  // conflict, so a bad value is reported ahead of a conflict. `given` lists the arguments already
  // typed, in order, so the conflict message names the earliest; environment and default values do
  // not enter it and therefore cause no conflict.
  std::optional<CliExit> add_value(const CommandPath& path, Matches& m, std::vector<const ArgDecl*>& given,
                                   const ArgDecl& arg, std::string_view text) {
    // Only typed values are in `m` at this point, because finish_level() adds the others once the
    // words are used up.
    const bool seen = m.args.contains(arg.id);
    if (seen && !arg.multiple)
      return error(path, "the argument '" + arg_display(arg) + "' cannot be used multiple times");
    auto value = parse_value(arg.type, text, arg_display(arg));
    if (!value) return error(path, value.error());
    for (const ArgDecl* earlier : given) {
      if (earlier != &arg && conflict_between(arg, *earlier))
        return error(path,
                     "the argument '" + arg_display(arg) + "' cannot be used with '" + arg_display(*earlier) + "'");
    }
    ArgMatch& match = m.args[arg.id];
    match.type = arg.type;
    match.source = ArgMatch::Source::CommandLine;
    match.values.push_back(std::move(*value));
    // Entered once per argument, although a repeatable one adds to match.values each time.
    if (!seen) given.push_back(&arg);
    return std::nullopt;
  }

  std::optional<CliExit> long_option(const CommandPath& path, Matches& m, std::vector<const ArgDecl*>& given,
                                     std::string_view word) {
    std::string_view body = word.substr(2);
    std::optional<std::string_view> inline_value;
    // Splits at the first "=", so "--tag=a=b" gives the name "tag" and the value "a=b". "--tag="
    // gives an empty value, which is not the same as none.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    // Checks the name alone; an inline value may still hold other bytes, hence lossy_utf8() where
    // it is quoted below.
    if (!util::is_valid_utf8(body)) return error(path, kInvalidUtf8);
    const std::string shown = "--" + std::string(body);
    const CommandDecl& command = *path.back();

    // Answered before the lookup and at once, so later words and missing arguments are not
    // examined. Below the root, "--version" is looked up like any other option.
    if (body == "help" || (body == "version" && command.is_root)) {
      if (inline_value)
        return error(path, "unexpected value '" + util::lossy_utf8(*inline_value) + "' for '" + shown +
                               "' found; no more were expected");
      if (body == "help") return help(path, true);
      return version(command);
    }

    const ArgDecl* arg = command.find_long(body);
    Matches* target = &m;
    std::vector<const ArgDecl*>* target_given = &given;
    // Starts empty on each call, so a global is not tested for conflicts with the options of the
    // command.
    std::vector<const ArgDecl*> global_given;
    if (arg == nullptr) {
      arg = find_global(body);
      // Globals are stored with the root at whatever depth they stand, so a second use at another
      // depth still counts as a repetition.
      target = &root_matches_;
      target_given = &global_given;
    }
    if (arg == nullptr) {
      std::vector<std::string> names;
      for (const auto& a : command.args)
        if (a.kind != ArgKind::Positional) names.push_back(a.long_name);
      for (const auto& a : global_args()) names.push_back(a.long_name);
      names.emplace_back("help");
      // These views point into `names`, which must stay unchanged until the message is built.
      std::vector<std::string_view> views(names.begin(), names.end());
      const auto similar = similar_word(body, views);
      return error(path,
                   with_tip("unexpected argument '" + shown + "' found",
                            similar.empty() ? "" : "a similar argument exists: '--" + std::string(similar) + "'"));
    }

    if (arg->kind == ArgKind::Flag) {
      if (inline_value)
        return error(path, "unexpected value '" + util::lossy_utf8(*inline_value) + "' for '" + shown +
                               "' found; no more were expected");
      return add_value(path, *target, *target_given, *arg, "");
    }

    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // A following word that begins with "-" is never taken as the value, but for a negative number
      // given to a numeric option: that is the value, to be refused for its sign or taken.
      const auto takes_next = [&] {
        const std::string& next = words_[next_];
        // A lone "-" counts as a value. One that has to begin with "-" can be written as
        // "--name=-x", since an inline value does not pass through this test.
        if (!next.starts_with('-') || next == "-") return true;
        return is_numeric(arg->type) && is_negative_number(next);
      };
      if (next_ >= words_.size() || !takes_next())
        return error(path, "a value is required for '" + arg_display(*arg) + "' but none was supplied");
      // Moves the cursor past the value, or parse_level() would read it again as a word of its
      // own.
      value = words_[next_++];
    }
    return add_value(path, *target, *target_given, *arg, value);
  }

  // Takes the path by value, because the walk extends it and the caller's must stay as it is.
  // "help search" shows what "search --help" shows, and "help" alone describes the current
  // command. Options are not recognised here: a word that names no subcommand is an error.
  std::optional<CliExit> help_command(CommandPath path) {
    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      if (!util::is_valid_utf8(word)) return error(path, kInvalidUtf8);
      const CommandDecl* sub = path.back()->find_subcommand(word);
      if (sub == nullptr) return error(path, "unrecognized subcommand '" + word + "'");
      path.push_back(sub);
    }
    return help(path, true);
  }

  std::optional<CliExit> unknown_subcommand(const CommandPath& path, const std::string& word) const {
    std::vector<std::string_view> names;
    for (const auto& sub : path.back()->subcommands) names.push_back(sub.name);
    const auto similar = similar_word(word, names);
    return error(path, with_tip("unrecognized subcommand '" + word + "'",
                                similar.empty() ? "" : "a similar subcommand exists: '" + std::string(similar) + "'"));
  }

  // Runs after any subcommand has finished, so an error in the inner command is reported ahead of
  // one in the outer.
  std::optional<CliExit> finish_level(const CommandPath& path, Matches& m, bool any_word) {
    const CommandDecl& command = *path.back();
    if (command.requires_subcommand && !m.subcommand) {
      // No words at all bring the help; options typed without a subcommand bring a short error
      // that lists the choices.
      if (!any_word) return bare_help(path);
      std::string names;
      for (const auto& sub : command.subcommands) names += sub.name + ", ";
      names += "help";
      std::string shown = program_;
      for (std::size_t i = 1; i < path.size(); ++i) shown += " " + path[i]->name;
      return error(path,
                   "'" + shown + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]");
    }
    std::vector<const ArgDecl*> missing;
    for (const auto& arg : command.args) {
      if (m.args.contains(arg.id)) continue;
      ArgMatch match;
      match.type = arg.type;
      // The order of the branches is the precedence below typed values. The environment comes
      // first and so satisfies a required argument, a required one does not fall back on its
      // default, and a flag left out is recorded as false. Other arguments get no entry, so
      // whoever reads the matches must expect them to be absent.
      if (arg.env_value) {
        auto value = parse_value(arg.type, *arg.env_value, arg_display(arg));
        if (!value) return error(path, value.error());
        match.source = ArgMatch::Source::Environment;
        match.values.push_back(std::move(*value));
      } else if (arg.required) {
        // Collected rather than reported at once, so that one message names all of them.
        missing.push_back(&arg);
        continue;
      } else if (arg.default_text) {
        auto value = parse_value(arg.type, *arg.default_text, arg_display(arg));
        if (!value) return error(path, value.error());
        match.source = ArgMatch::Source::Default;
        match.values.push_back(std::move(*value));
      } else if (arg.kind == ArgKind::Flag) {
        match.source = ArgMatch::Source::Default;
        match.values.emplace_back(false);
      } else {
        continue;
      }
      m.args.emplace(arg.id, std::move(match));
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const ArgDecl* arg : missing) message += "\n  " + arg_display(*arg);
      return error(path, message);
    }
    return std::nullopt;
  }

  // Reads the words of the command at the end of the path. `given` is local to the call, so
  // conflicts are checked within one command.
  std::optional<CliExit> parse_level(CommandPath& path, Matches& m) {
    const CommandDecl& command = *path.back();
    std::vector<const ArgDecl*> positionals;
    for (const auto& a : command.args)
      if (a.kind == ArgKind::Positional) positionals.push_back(&a);
    std::size_t positional = 0;
    std::vector<const ArgDecl*> given;
    bool any_word = false;
    bool only_positionals = false;

    while (next_ < words_.size()) {
      const std::string& word = words_[next_++];
      any_word = true;
      // Only the first "--" is a separator; a later one is treated as a positional word.
      if (!only_positionals && word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && word.starts_with("--")) {
        if (auto stop = long_option(path, m, given, word)) return stop;
        continue;
      }
      // The size test lets a lone "-" through as an ordinary word. Short options are compared as
      // whole words, so a combined "-hV" is refused.
      if (!only_positionals && word.size() > 1 && word.front() == '-') {
        if (!util::is_valid_utf8(word)) return error(path, kInvalidUtf8);
        if (word == "-h") return help(path, false);
        if (word == "-V" && command.is_root) return version(command);
        // The tip is useful only while a positional can still take the word.
        const bool slot_left = positional < positionals.size();
        return error(path, with_tip("unexpected argument '" + word + "' found",
                                    slot_left ? "to pass '" + word + "' as a value, use '-- " + word + "'" : ""));
      }
      if (!command.subcommands.empty() && !only_positionals) {
        if (!util::is_valid_utf8(word)) return error(path, kInvalidUtf8);
        if (word == "help") return help_command(path);
        const CommandDecl* sub = command.find_subcommand(word);
        if (sub == nullptr) return unknown_subcommand(path, word);
        m.set_subcommand(word);
        // The path is a stack shared by the levels. It is popped after a finished subcommand but
        // left as it is on a stop, since nothing reads it afterwards.
        path.push_back(sub);
        if (next_ == words_.size() && sub->requires_subcommand) return bare_help(path);
        if (auto stop = parse_level(path, *m.subcommand)) return stop;
        path.pop_back();
        // The inner level returns without a stop only when the words are used up, so nothing is
        // left for this loop.
        break;
      }
      if (positional >= positionals.size()) {
        if (!util::is_valid_utf8(word)) return error(path, kInvalidUtf8);
        return error(path, "unexpected argument '" + word + "' found");
      }
      const ArgDecl& arg = *positionals[positional];
      if (auto stop = add_value(path, m, given, arg, word)) return stop;
      // A repeatable positional keeps its slot and takes all the positional words that remain; one
      // declared after it would get none.
      if (!arg.multiple) ++positional;
    }
    return finish_level(path, m, any_word);
  }

  const CommandDecl& root_;
  std::span<const std::string> words_;
  std::string program_;
  bool color_;
  std::size_t next_ = 0;
  // A member rather than a local of run(), so that long_option() can store globals here from a
  // nested level.
  Matches root_matches_;
};

}  // namespace

std::string usage_error_text(std::string_view message, const std::string& usage, bool color) {
  // The colour codes belong to these two fixed parts, which stay out of the escaping below;
  // escaping the finished text would spoil them.
  const std::string heading = color ? "\x1b[1m\x1b[31merror:\x1b[0m" : "error:";
  const std::string flag = color ? "'\x1b[1m--help\x1b[0m'" : "'--help'";
  // The message quotes the words given, which may hold what would drive the terminal.
  return heading + " " + util::escape_control_characters(message) +
         "\n\nUsage: " + util::escape_control_characters(usage) + "\n\nFor more information, try " + flag + ".\n";
}

std::variant<Matches, CliExit> parse_matches(const CommandDecl& root, std::span<const std::string> words,
                                             std::string_view program, bool color) {
  return Parser(root, words, program, color).run();
}

}  // namespace velto::cli
