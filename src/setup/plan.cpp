/*
 * Reads, replaces and deletes single files for setup, and prepares paths for shell command lines
 * and results for JSON. A caller reads the current text with read_optional_file, derives the new
 * text from it and passes both to write_planned_file, which reads the file again just before
 * replacing it. Writes and removals each give back a SetupAction, and plan_to_json turns a list of
 * those into the report. The functions share no state, so the old content a caller passes in is
 * the only link between reading and writing. Text for shell lines is refused, not escaped, when it
 * holds a character the shell would act on.
 */
#include "setup/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "platform/accounts.hpp"
#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

SetupError with_cause(std::string context, std::string_view cause) {
  return SetupError{std::move(context), {std::string(cause)}};
}

}  // namespace

std::string_view action_kind_name(SetupActionKind kind) {
  switch (kind) {
    case SetupActionKind::McpConfiguration:
      return "mcp_configuration";
    case SetupActionKind::Instructions:
      return "instructions";
    case SetupActionKind::Hooks:
      return "hooks";
    case SetupActionKind::Package:
      return "package";
    case SetupActionKind::PackageRegistration:
      return "package_registration";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. With no default
  // case above, a compiler that checks switches can point out a new enumerator that has no name
  // yet.
  return "";
}

std::string_view change_name(SetupChange change) {
  switch (change) {
    case SetupChange::Create:
      return "create";
    case SetupChange::Update:
      return "update";
    case SetupChange::Unchanged:
      return "unchanged";
    case SetupChange::Removed:
      return "removed";
  }
  return "";
}

// Three outcomes must stay apart: an error when the file cannot be read, an empty optional when
// there is no file, and a string when there is one. An empty file gives an empty string, not an
// empty optional, and write_planned_file relies on that to tell Create from Update.
SetupResult<std::optional<std::string>> read_optional_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because the status call below may overwrite errno before the message is
    // built.
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) && !ec) return std::optional<std::string>{};
    // A link whose target is gone passes the check above as existing, since symlink_status looks
    // at the link itself. Opening it fails with ENOENT, so it counts as a missing file here.
    if (err == ENOENT) return std::optional<std::string>{};
    return std::unexpected(with_cause("read " + platform::path_text(path), std::strerror(err)));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::unexpected(with_cause("read " + platform::path_text(path), "read failed"));
  // A directory opens on some systems and reads as nothing: treat it as unreadable.
  std::error_code ec;
  if (fs::is_directory(path, ec))
    return std::unexpected(with_cause("read " + platform::path_text(path), std::strerror(EISDIR)));
  return std::optional<std::string>{buffer.str()};
}

std::optional<std::string> read_text_if_valid(const fs::path& path) {
  auto text = read_optional_file(path);
  // The tests run left to right, and each makes the next one valid: first that the read succeeded,
  // then that there was a file, and only then is the text itself looked at.
  if (!text || !*text || !util::is_valid_utf8(**text)) return std::nullopt;
  return std::move(**text);
}

// The order is decide, check, write. The change is worked out from old_content alone, so a dry run
// reports the same action as a real run without reading or touching the disk.
SetupResult<SetupAction> write_planned_file(const fs::path& path, const std::optional<std::string>& old_content,
                                            std::string_view new_text, SetupActionKind kind, bool dry_run) {
  SetupAction action{path, kind, SetupChange::Create, std::nullopt};
  // With no old content the action stays Create. An existing file holding "a" gives Unchanged for
  // new text "a" and Update for "b"; an existing empty file gives Update for "b", not Create.
  if (old_content) action.change = *old_content == new_text ? SetupChange::Unchanged : SetupChange::Update;
  // Unchanged returns before the second read too, so a file that already had the wanted text is
  // neither rewritten nor checked again.
  if (dry_run || action.change == SetupChange::Unchanged) return action;
  auto now = read_optional_file(path);
  if (!now) return std::unexpected(now.error());
  // Whole optionals are compared, so a file that appeared or vanished since the first read is
  // caught as well as one with other bytes. Missing both times compares equal, and the file is
  // then created.
  if (*now != old_content)
    return std::unexpected(SetupError{platform::path_text(path) + " changed while setup was editing it", {}, true});
  std::error_code ec;
  // A bare file name has no parent directory to create, and ec then keeps its initial value, which
  // means success.
  if (const auto dir = platform::parent_dir(path); !dir.empty()) fs::create_directories(dir, ec);
  if (ec) return std::unexpected(with_cause("write " + platform::path_text(path), ec.message()));
  struct stat before {};
  // The owner has to be read before the write, while the old file is still at the path. For a new
  // file stat fails, and no owner is restored.
  const bool had_owner = ::stat(path.c_str(), &before) == 0;
  if (auto written = platform::write_file_atomically(path, new_text); !written)
    return std::unexpected(with_cause("write " + platform::path_text(path), written.error().message));
  // Run as root, a rewritten file would otherwise pass from its user to root.
  if (had_owner && platform::current_user() == 0 && ::chown(path.c_str(), before.st_uid, before.st_gid) != 0)
    return std::unexpected(with_cause("write " + platform::path_text(path), std::strerror(errno)));
  return action;
}

SetupResult<SetupAction> remove_planned_path(const fs::path& path, SetupActionKind kind, bool dry_run) {
  SetupAction action{path, kind, SetupChange::Removed, std::nullopt};
  // A dry run reports Removed without looking whether the file is there, which matches the real
  // run, where a missing file also ends as Removed.
  if (dry_run) return action;
  // unlink never removes a directory and removes a link rather than its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(with_cause("remove " + platform::path_text(path), std::strerror(errno)));
  return action;
}

// Gives the path's native bytes unchanged or an error; nothing is replaced or normalized.
// hook_executable_text builds on the UTF-8 check made here.
SetupResult<std::string> velto_executable_text(const fs::path& path) {
  const std::string& text = path.native();
  if (!util::is_valid_utf8(text))
    return std::unexpected(SetupError{"Velto executable path is not valid UTF-8: " + platform::path_text(path)});
  return text;
}

namespace {

bool shell_acts_inside_quotes(std::string_view text) {
  // The parameter must be unsigned char. Where plain char is signed, the bytes of a letter such as
  // é (0xC3 0xA9) would be negative, fall below 0x20 and cause a valid UTF-8 path to be refused.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) {
    // A space or a single quote is not listed, because inside double quotes both are ordinary
    // characters: /opt/my tools/velto passes, while /opt/$x/velto does not.
    return c == '"' || c == '$' || c == '`' || c == '\\' || c == '%' || c < 0x20 || c == 0x7f;
  });
}

constexpr std::string_view kShellCharacters =
    " holds a character that a shell acts on inside quotes (\", $, `, \\, % or a control character); ";

}  // namespace

SetupResult<std::string> hook_executable_text(const fs::path& path) {
  auto text = velto_executable_text(path);
  if (!text) return text;
  // This comes after the UTF-8 check because dump() throws on text that is not valid UTF-8.
  // Quoting the path through JSON also shows a control character as an escape, so the message
  // stays readable.
  if (shell_acts_inside_quotes(*text))
    return std::unexpected(SetupError{"Velto executable path " + ordered_json(*text).dump() +
                                      std::string(kShellCharacters) +
                                      "install velto in a plain directory and run setup again"});
  return text;
}

// Words are expected in pairs, an option at each even index and its path at the odd index after
// it. For {"--data-dir", "/srv/my store"} the result is ` --data-dir "/srv/my store"`. The leading
// space lets it be appended straight to a command, and an empty list adds nothing.
SetupResult<std::string> hook_store_suffix(const std::vector<std::string>& store_arguments) {
  std::string suffix;
  for (std::size_t i = 0; i < store_arguments.size(); ++i) {
    const std::string& word = store_arguments[i];
    // Both words of a pair are tested, and the first one refused ends the call with an error, so
    // no partly built suffix is returned.
    if (shell_acts_inside_quotes(word))
      return std::unexpected(SetupError{"the store path " + ordered_json(word).dump() + std::string(kShellCharacters) +
                                        "keep the store in a plain directory and run setup again"});
    // The option is a plain word; its path is quoted as the executable is.
    suffix += i % 2 == 0 ? " " + word : " \"" + word + "\"";
  }
  return suffix;
}

ordered_json plan_to_json(const SetupPlan& plan) {
  // Created as an array up front, so that a plan without actions is reported as [] and not as
  // null.
  auto actions = ordered_json::array();
  for (const auto& action : plan.actions) {
    ordered_json item;
    item["kind"] = std::string(action_kind_name(action.kind));
    item["path"] = action.path.native();
    item["change"] = std::string(change_name(action.change));
    // The key is left out when there is no value, so a reader of the JSON has to test for its
    // presence and not for null.
    if (action.kept_for) item["kept_for"] = *action.kept_for;
    actions.push_back(std::move(item));
  }
  // Each inner pair starts with a string, which makes the library build an object and not an array
  // of arrays. ordered_json keeps the keys in the order given here.
  return ordered_json{{"agent", plan.agent}, {"dry_run", plan.dry_run}, {"actions", std::move(actions)}};
}

// write_planned_file has a shorter message of its own, because it is not told which agent a path
// belongs to. This one takes the agent's display name and adds what the user can do.
std::string changed_while_editing(const fs::path& path, std::string_view agent_display_name) {
  return platform::path_text(path) + " changed while setup was editing it; close " + std::string(agent_display_name) +
         " and run this again";
}

}  // namespace velto::setup
