#pragma once
// The agents' JSON files as the agents read them, with `//` and `/* */` comments and trailing
// commas, and edited in place: an edit rewrites only the bytes of the one member or element it
// adds, replaces or takes out, so the rest of a user's file (comments, spacing, member order,
// escapes, line ends, a missing final line feed) stays byte for byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/error.hpp"
#include "util/json_reader.hpp"

namespace velto::setup {

struct JsoncItem;

// One value of the text and the bytes it spans.
struct JsoncNode {
  enum class Kind : std::uint8_t { Object, Array, String, Number, Boolean, Null };
  Kind kind = Kind::Null;
  std::size_t begin = 0;
  std::size_t end = 0;           // one past the value's last byte
  std::vector<JsoncItem> items;  // an object's members or an array's elements, in order
};

struct JsoncItem {
  std::string key;                        // a member's key, decoded; empty for an element
  std::size_t begin = 0;                  // the key's opening quote, or the element's first byte
  std::size_t comma = std::string::npos;  // the comma after the item, when it has one
  JsoncNode value;
};

// How the file lays itself out: the indentation unit and line end a new line is written in.
struct JsoncStyle {
  std::string unit = "  ";
  std::string eol = "\n";
};

// The first run of spaces and tabs that starts an indented line, and CRLF when the text holds
// any CRLF.
JsoncStyle detect_json_style(const std::optional<std::string>& text);

// A value written one member or element to a line, each nested level one `unit` further in
// than `indent`, lines ended by `eol`; empty containers as "{}" and "[]". Throws nlohmann's
// type error on a string that is not UTF-8.
void write_json_lines(std::string& out, const nlohmann::ordered_json& value, std::string_view indent,
                      const JsoncStyle& style);

class JsoncEditor {
 public:
  // Refuses what the agents would not read either: anything but one JSON value with blanks and
  // comments around it, a repeated key, a string that is not UTF-8, nesting too deep.
  static std::expected<JsoncEditor, util::JsonError> open(std::string text);

  const std::string& text() const { return text_; }
  const JsoncNode& root() const { return root_; }

  // The value at the end of `keys`, walked through objects from the root; none when a key is
  // missing or a value on the way is not an object.
  const JsoncNode* find(std::span<const std::string> keys) const;
  // The value as JSON, comments left out.
  nlohmann::ordered_json value(const JsoncNode& node) const;

  // Each edit reads the new text again, so a node found before it is stale afterwards; false
  // when the edit could not be made.
  //
  // A new member (key set) or element after the container's last one, in the container's own
  // layout: on a line of its own at the last item's indentation, or inline in a container whose
  // first item stands on its opening bracket's line. The comma it needs is put after the old last item, or, when that
  // one already carried a trailing comma, after the new one.
  [[nodiscard]] bool append(const JsoncNode& container, const std::optional<std::string>& key,
                            const nlohmann::ordered_json& value);
  // The value written in place of the node's, in the layout its container has.
  [[nodiscard]] bool replace(const JsoncNode& node, const nlohmann::ordered_json& value);
  // The item taken out with exactly what `append` adds with it: its line, or its inline
  // stretch, and the comma it brought. A container left empty that way becomes "{}" or "[]"
  // again when only the line break `append` put in is left in it.
  [[nodiscard]] bool remove(const JsoncNode& container, std::size_t index);

 private:
  JsoncEditor(std::string text, JsoncNode root, JsoncStyle style)
      : text_(std::move(text)), root_(std::move(root)), style_(std::move(style)) {}
  bool reread(std::string text);
  const JsoncNode* parent_of(const JsoncNode& node) const;
  const JsoncItem* item_of(const JsoncNode& node) const;
  bool lays_out_lines(const JsoncNode& container) const;
  std::string item_text(const std::optional<std::string>& key, const nlohmann::ordered_json& value, bool lines,
                        std::string_view indent) const;

  std::string text_;
  JsoncNode root_;
  JsoncStyle style_;
};

enum class Ensured : std::uint8_t { Ready, WrongType, Failed };
// Makes the member `key` of the object at `object` an object or an array (`kind`): added after
// the last member when missing, written in place of a null; WrongType when it holds anything
// else or `object` is no object.
Ensured ensure_member(JsoncEditor& editor, std::span<const std::string> object, const std::string& key,
                      JsoncNode::Kind kind);

// The member of an object with this key, or none.
const JsoncItem* find_member(const JsoncNode& object, std::string_view key);
std::optional<std::size_t> member_index(const JsoncNode& object, std::string_view key);

// An agent's file opened for an edit: missing, or blanks only, it is an empty object laid out
// as a new file is; otherwise it must read as an object. Fails with "parse {path}" over the
// reader's message, or "{path} must contain a JSON object".
SetupResult<JsoncEditor> open_agent_json(const std::filesystem::path& path, const std::optional<std::string>& text);
// "serialize {path}", for an edit that could not be made.
SetupError edit_failed(const std::filesystem::path& path);

// The whole text as a JSON value, read the way `JsoncEditor` reads it.
std::expected<nlohmann::ordered_json, util::JsonError> parse_jsonc(std::string_view text);

}  // namespace velto::setup
