/*
 * Parses JSON with comments into a tree of byte offsets, and edits it by splicing text at those
 * offsets instead of writing the document out again. Reader checks the text and builds the tree,
 * build turns a part of the tree into an ordered_json, and JsoncEditor holds text, tree and layout
 * style together. An append, replace or remove takes its offsets from the current tree, changes a
 * copy of the text and passes it to reread, which swaps in the new text and tree only if the copy
 * parses. Node pointers therefore have to be looked up again after an edit.
 */
#include "setup/jsonc.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/fs.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

using nlohmann::ordered_json;

namespace {

// Also the mark in JsoncItem::comma for an item that no comma follows.
constexpr std::size_t npos = std::string::npos;

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

util::JsonError error_at(std::string_view text, std::size_t pos, std::string reason) {
  pos = std::min(pos, text.size());
  std::size_t line = 1;
  std::size_t line_begin = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] != '\n') continue;
    ++line;
    line_begin = i + 1;
  }
  return util::JsonError{std::move(reason), util::JsonPosition{line, pos - line_begin + 1}};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive reader that records where every value, key and comma lies.
class Reader {
 public:
  explicit Reader(std::string_view text) : t_(text) {}

  std::expected<JsoncNode, util::JsonError> document() {
    JsoncNode root;
    // Dereferencing error_ relies on every false result having gone through fail().
    if (!gap() || !value(root, 0) || !gap()) return std::unexpected(std::move(*error_));
    if (i_ < t_.size()) return std::unexpected(error_at(t_, i_, "trailing characters"));
    return root;
  }

 private:
  // Returns false so that callers can write `return fail(...)`. A new failure path must come
  // through here too, or document() would dereference an empty optional.
  bool fail(std::size_t pos, std::string reason) {
    error_ = error_at(t_, pos, std::move(reason));
    return false;
  }

  // White space and comments.
  bool gap() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (is_space(c)) {
        ++i_;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '/') {
        const auto end = t_.find('\n', i_);
        // Stops on the line feed itself, which the next round skips as white space.
        i_ = end == npos ? t_.size() : end;
      } else if (c == '/' && i_ + 1 < t_.size() && t_[i_ + 1] == '*') {
        const auto end = t_.find("*/", i_ + 2);
        if (end == npos) return fail(i_, "unterminated comment");
        i_ = end + 2;
      } else if (c == '/') {
        return fail(i_, "expected value");
      } else {
        break;
      }
    }
    return true;
  }

  // Expects the cursor on the value's first byte, with gap() already called, and leaves it one
  // past the last byte. Scalars are only checked and measured here; build() decodes them later
  // from their span.
  bool value(JsoncNode& out, std::size_t depth) {
    if (i_ >= t_.size()) return fail(i_, "EOF while parsing a value");
    out.begin = i_;
    const char c = t_[i_];
    bool ok = false;
    if (c == '{' || c == '[') {
      // Only containers count towards the limit: the root has depth 0, and a scalar inside the
      // deepest allowed container still passes. The limit also bounds the recursion of build(),
      // which walks the same tree.
      if (depth >= util::kMaxJsonValueDepth) return fail(i_, "recursion limit exceeded");
      ok = c == '{' ? object(out, depth) : array(out, depth);
    } else if (c == '"') {
      out.kind = JsoncNode::Kind::String;
      ok = string(nullptr);
    } else if (c == 't' || c == 'f') {
      out.kind = JsoncNode::Kind::Boolean;
      ok = word(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      out.kind = JsoncNode::Kind::Null;
      ok = word("null");
    } else if (c == '-' || is_digit(c)) {
      out.kind = JsoncNode::Kind::Number;
      ok = number();
    } else {
      return fail(i_, "expected value");
    }
    out.end = i_;
    return ok;
  }

  // More: a comma was read, so another item or the close may follow. Done: the cursor stands on
  // the closing bracket, which the caller steps over. Fault: error_ is set.
  enum class Next { More, Done, Fault };

  // The comma after an item, or else the container's close.
  Next close_item(JsoncNode& out, JsoncItem item, char close) {
    // A comma returns More without looking for the close, and the caller's loop accepts a close at
    // its top. That is how "[1,]" passes, while "[,]" fails because value() finds no value at the
    // comma.
    const bool more = i_ < t_.size() && t_[i_] == ',';
    if (more) {
      item.comma = i_++;
      if (!gap()) return Next::Fault;
    }
    out.items.push_back(std::move(item));
    if (more) return Next::More;
    if (i_ < t_.size() && t_[i_] == close) return Next::Done;
    fail(i_, std::string("expected `,` or `") + close + "`");
    return Next::Fault;
  }

  bool object(JsoncNode& out, std::size_t depth) {
    out.kind = JsoncNode::Kind::Object;
    ++i_;
    if (!gap()) return false;
    std::set<std::string, std::less<>> keys;
    while (true) {
      if (i_ >= t_.size()) return fail(i_, "EOF while parsing an object");
      if (t_[i_] == '}') break;
      if (t_[i_] != '"') return fail(i_, "key must be a string");
      JsoncItem item;
      item.begin = i_;
      if (!string(&item.key)) return false;
      if (!keys.insert(item.key).second) return fail(item.begin, "duplicate field `" + item.key + "`");
      if (!gap()) return false;
      if (i_ >= t_.size() || t_[i_] != ':') return fail(i_, "expected `:`");
      ++i_;
      if (!gap() || !value(item.value, depth + 1) || !gap()) return false;
      const Next next = close_item(out, std::move(item), '}');
      if (next == Next::Fault) return false;
      if (next == Next::Done) break;
    }
    ++i_;
    return true;
  }

  bool array(JsoncNode& out, std::size_t depth) {
    out.kind = JsoncNode::Kind::Array;
    ++i_;
    if (!gap()) return false;
    while (true) {
      if (i_ >= t_.size()) return fail(i_, "EOF while parsing a list");
      if (t_[i_] == ']') break;
      JsoncItem item;
      item.begin = i_;
      if (!value(item.value, depth + 1) || !gap()) return false;
      const Next next = close_item(out, std::move(item), ']');
      if (next == Next::Fault) return false;
      if (next == Next::Done) break;
    }
    ++i_;
    return true;
  }

  // Leaves the cursor alone and sets no error; string() turns a false result into one with a
  // position.
  bool hex4(std::size_t at, unsigned& out) {
    if (at + 4 > t_.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_digit(t_[at + k]);
      if (d < 0) return false;
      out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  // Starts on the opening quote and ends past the closing one. With a null `decoded` the string is
  // only validated, as for values; keys pass a target because they are compared and looked up in
  // decoded form.
  bool string(std::string* decoded) {
    const std::size_t start = i_++;
    while (true) {
      if (i_ >= t_.size()) return fail(start, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') break;
      if (c < 0x20) return fail(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        // Takes the longest run without a quote, backslash or control character. Those are all
        // single ASCII bytes, so a run never ends inside a multi-byte character and can be checked
        // as UTF-8 by itself.
        std::size_t j = i_;
        while (j < t_.size() && t_[j] != '"' && t_[j] != '\\' && static_cast<unsigned char>(t_[j]) >= 0x20) ++j;
        const auto run = t_.substr(i_, j - i_);
        if (!util::is_valid_utf8(run)) return fail(i_, "invalid unicode code point");
        if (decoded) decoded->append(run);
        i_ = j;
        continue;
      }
      if (i_ + 1 >= t_.size()) return fail(start, "EOF while parsing a string");
      const char e = t_[i_ + 1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return fail(i_, "invalid escape");
      }
      if (plain) {
        if (decoded) *decoded += plain;
        i_ += 2;
        continue;
      }
      unsigned cp = 0;
      if (!hex4(i_ + 2, cp)) return fail(i_, "invalid escape");
      i_ += 6;
      // The cursor has already moved past the six bytes of the escape, so the error steps back to
      // its backslash.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i_ - 6, "lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        unsigned low = 0;
        if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u' || !hex4(i_ + 2, low) || low < 0xDC00 ||
            low > 0xDFFF)
          return fail(i_ - 6, "unexpected end of hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i_ += 6;
      }
      if (decoded) util::append_utf8(*decoded, static_cast<char32_t>(cp));
    }
    ++i_;
    return true;
  }

  bool number() {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
      return i_ > from;
    };
    if (t_[i_] == '-') ++i_;
    // A leading zero ends the integer part. In "01" the number is "0", and the "1" left over is
    // refused by whoever reads next, close_item() or document().
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail(start, "invalid number");
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return fail(start, "invalid number");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return fail(start, "invalid number");
    }
    return true;
  }

  bool word(std::string_view w) {
    // Only the word's own length is compared. In "trueish" the match succeeds and the rest is
    // refused as something that is neither a comma nor a close.
    if (t_.substr(i_, w.size()) != w) return fail(i_, "expected ident");
    i_ += w.size();
    return true;
  }

  // A view, so the text has to outlive the reader. The finished tree holds offsets and its own
  // copies of keys, and does not depend on it.
  std::string_view t_;
  std::size_t i_ = 0;
  std::optional<util::JsonError> error_;
};

// `text` must be the very text the node was read from, as scalars are cut out of it by offset.
ordered_json build(std::string_view text, const JsoncNode& node) {
  switch (node.kind) {
    case JsoncNode::Kind::Object: {
      ordered_json out = ordered_json::object();
      for (const auto& item : node.items) out[item.key] = build(text, item.value);
      return out;
    }
    case JsoncNode::Kind::Array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : node.items) out.push_back(build(text, item.value));
      return out;
    }
    default:
      // A scalar the reader has checked is standard JSON as it stands.
      return ordered_json::parse(text.substr(node.begin, node.end - node.begin), nullptr, false);
  }
}

std::size_t line_start(std::string_view t, std::size_t pos) {
  // Searching from pos - 1 keeps a line feed at `pos` itself on the line it ends. Position 0 is
  // handled apart because pos - 1 would wrap around.
  const auto nl = pos == 0 ? npos : t.rfind('\n', pos - 1);
  return nl == npos ? 0 : nl + 1;
}

// The blanks that start the line holding `pos`, even when `pos` is further along: for the brace in
// `  "a": {` it gives two spaces.
std::string_view line_indent(std::string_view t, std::size_t pos) {
  const std::size_t from = line_start(t, pos);
  std::size_t to = from;
  while (to < t.size() && is_blank_char(t[to])) ++to;
  return t.substr(from, to - from);
}

bool has_line_break(std::string_view t, std::size_t from, std::size_t to) {
  return from < to && t.substr(from, to - from).find('\n') != npos;
}

// Where the line that holds `pos` ends, before its line feed or carriage return and line feed.
std::size_t line_content_end(std::string_view t, std::size_t pos) {
  auto nl = t.find('\n', pos);
  if (nl == npos) return t.size();
  // Never steps back before `pos`, so the result can be used as an insertion point at or after it.
  if (nl > pos && t[nl - 1] == '\r') --nl;
  return nl;
}

struct Comment {
  std::size_t begin;
  std::size_t end;
  bool line;
};

// The comments of a stretch between two tokens, which holds nothing but white space and comments.
std::vector<Comment> comments_in(std::string_view t, std::size_t from, std::size_t to) {
  std::vector<Comment> out;
  // There is no handling of strings: a "//" inside one would be taken for a comment, hence the
  // need for a stretch between tokens.
  for (std::size_t i = from; i + 1 < to;) {
    if (t[i] == '/' && t[i + 1] == '/') {
      const auto end = std::min(line_content_end(t, i), to);
      out.push_back({i, end, true});
      i = end;
    } else if (t[i] == '/' && t[i + 1] == '*') {
      const auto close = t.find("*/", i + 2);
      const auto end = close == npos ? to : std::min(close + 2, to);
      out.push_back({i, end, false});
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// After the last item of a container laid out in lines: where a new line goes, past the
// comma and the comments that stay on this line (and the blanks before a line end).
std::size_t end_of_item_line(std::string_view t, std::size_t from, std::size_t limit) {
  std::size_t p = from;
  while (true) {
    std::size_t q = p;
    while (q < limit && is_blank_char(t[q])) ++q;
    if (q < limit && (t[q] == '\n' || (t[q] == '\r' && q + 1 < limit && t[q + 1] == '\n'))) return q;
    if (q + 1 < limit && t[q] == '/' && t[q + 1] == '/') return line_content_end(t, q);
    if (q + 1 < limit && t[q] == '/' && t[q + 1] == '*') {
      const auto close = t.find("*/", q + 2);
      // A block comment that runs onto another line belongs to what follows, so the new line goes
      // in front of it.
      if (close == npos || close + 2 > limit || has_line_break(t, q, close)) return p;
      p = close + 2;
      continue;
    }
    return p;
  }
}

// Compact output that keeps non-ASCII characters as they are. dump() throws on a string that is
// not UTF-8, which append() and replace() catch.
void write_scalar(std::string& out, const ordered_json& value) { out += value.dump(-1, ' ', false); }

void write_inline(std::string& out, const ordered_json& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      write_scalar(out, ordered_json(key));
      out += ": ";
      write_inline(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      write_inline(out, element);
    }
    out += ']';
  } else {
    write_scalar(out, value);
  }
}

// Finds a container again by its opening offset after a reread has replaced the tree. This works
// only when the edit changed nothing before that offset.
const JsoncNode* node_at(const JsoncNode& node, std::size_t begin) {
  if (node.begin == begin) return &node;
  for (const auto& item : node.items)
    if (item.value.begin <= begin && begin < item.value.end) return node_at(item.value, begin);
  return nullptr;
}

}  // namespace

// Without a text, or without an indented line, the defaults of two spaces and a line feed stay.
JsoncStyle detect_json_style(const std::optional<std::string>& text) {
  JsoncStyle style;
  if (!text) return style;
  if (text->find("\r\n") != npos) style.eol = "\r\n";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !is_blank_char(line[0])) continue;
    std::size_t n = 0;
    while (n < line.size() && is_blank_char(line[n])) ++n;
    // A line of blanks alone says nothing about the indentation, so the search goes on.
    if (n == line.size()) continue;
    style.unit = std::string(line.substr(0, n));
    break;
  }
  return style;
}

// The first line gets no indentation, as the caller has already written what precedes the value.
// With `indent` and unit both two spaces, {"a": 1} becomes "{", then `"a": 1` four spaces in, then
// "}" two spaces in.
void write_json_lines(std::string& out, const ordered_json& value, std::string_view indent, const JsoncStyle& style) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    if (object) {
      out += "{}";
    } else if (value.is_array()) {
      out += "[]";
    } else {
      write_scalar(out, value);
    }
    return;
  }
  const std::string inner = std::string(indent) + style.unit;
  out += object ? '{' : '[';
  std::size_t i = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++i) {
    out += i ? "," : "";
    out += style.eol;
    out += inner;
    if (object) {
      write_scalar(out, ordered_json(it.key()));
      out += ": ";
    }
    write_json_lines(out, *it, inner, style);
  }
  out += style.eol;
  out += indent;
  out += object ? '}' : ']';
}

std::expected<JsoncEditor, util::JsonError> JsoncEditor::open(std::string text) {
  auto root = Reader(text).document();
  if (!root) return std::unexpected(std::move(root.error()));
  // Has to come before `text` is moved from. The tree stays valid across the move because it
  // stores offsets, not pointers into the text.
  JsoncStyle style = detect_json_style(text);
  return JsoncEditor(std::move(text), std::move(*root), std::move(style));
}

std::expected<ordered_json, util::JsonError> parse_jsonc(std::string_view text) {
  auto root = Reader(text).document();
  if (!root) return std::unexpected(std::move(root.error()));
  return build(text, *root);
}

SetupResult<JsoncEditor> open_agent_json(const std::filesystem::path& path, const std::optional<std::string>& text) {
  const std::string shown = platform::path_text(path);
  // A form feed counts as blank here although the reader refuses it, so a file with nothing but
  // such bytes is treated as empty instead of failing to parse. The line end found in a blank file
  // is kept.
  const bool blank = !text || text->find_first_not_of(" \t\n\f\r") == npos;
  // A new file is the edits made to an empty object, so it comes out as the edits lay out lines.
  auto editor = JsoncEditor::open(blank ? "{}" + detect_json_style(text).eol : *text);
  if (!editor) return std::unexpected(SetupError{"parse " + shown, {editor.error().message()}});
  if (editor->root().kind != JsoncNode::Kind::Object)
    return std::unexpected(SetupError{shown + " must contain a JSON object"});
  return std::move(*editor);
}

SetupError edit_failed(const std::filesystem::path& path) {
  return SetupError{"serialize " + platform::path_text(path), {"the edit did not leave valid JSON"}};
}

// The pointer leads into the tree and lasts only until the next successful edit. Anything but an
// object gives null, which lets JsoncEditor::find() walk through values without checking their
// kind.
const JsoncItem* find_member(const JsoncNode& object, std::string_view key) {
  if (object.kind != JsoncNode::Kind::Object) return nullptr;
  for (const auto& item : object.items)
    if (item.key == key) return &item;
  return nullptr;
}

// The position form of find_member, as JsoncEditor::remove() takes an index.
std::optional<std::size_t> member_index(const JsoncNode& object, std::string_view key) {
  if (object.kind != JsoncNode::Kind::Object) return std::nullopt;
  for (std::size_t i = 0; i < object.items.size(); ++i)
    if (object.items[i].key == key) return i;
  return std::nullopt;
}

Ensured ensure_member(JsoncEditor& editor, std::span<const std::string> object, const std::string& key,
                      JsoncNode::Kind kind) {
  const JsoncNode* parent = editor.find(object);
  // A missing parent path is reported as WrongType too; parents are not created, so nested members
  // have to be ensured from the outside in.
  if (!parent || parent->kind != JsoncNode::Kind::Object) return Ensured::WrongType;
  const ordered_json empty = kind == JsoncNode::Kind::Object ? ordered_json::object() : ordered_json::array();
  const JsoncItem* member = find_member(*parent, key);
  // After this or the replace below, `parent` and `member` point into a tree that is gone; callers
  // look the member up again.
  if (!member) return editor.append(*parent, key, empty) ? Ensured::Ready : Ensured::Failed;
  if (member->value.kind == JsoncNode::Kind::Null)
    return editor.replace(member->value, empty) ? Ensured::Ready : Ensured::Failed;
  return member->value.kind == kind ? Ensured::Ready : Ensured::WrongType;
}

// An empty `keys` gives the root.
const JsoncNode* JsoncEditor::find(std::span<const std::string> keys) const {
  const JsoncNode* at = &root_;
  for (const auto& key : keys) {
    const JsoncItem* member = find_member(*at, key);
    if (!member) return nullptr;
    at = &member->value;
  }
  return at;
}

ordered_json JsoncEditor::value(const JsoncNode& node) const { return build(text_, node); }

bool JsoncEditor::reread(std::string text) {
  auto root = Reader(text).document();
  // Text and tree change together or not at all, so a refused edit leaves the editor as it was.
  // style_ is not detected again: later edits keep the style of the text first opened.
  if (!root) return false;
  text_ = std::move(text);
  root_ = std::move(*root);
  return true;
}

// Nodes hold no link to their parent, so this descends from the root by byte ranges and recognises
// the node by address. It must be a node of the current tree, not a copy; the root gives null.
const JsoncNode* JsoncEditor::parent_of(const JsoncNode& node) const {
  if (&node == &root_) return nullptr;
  const JsoncNode* at = &root_;
  while (at) {
    const JsoncNode* next = nullptr;
    for (const auto& item : at->items) {
      if (&item.value == &node) return at;
      if (item.value.begin <= node.begin && node.end <= item.value.end) next = &item.value;
    }
    at = next;
  }
  return nullptr;
}

const JsoncItem* JsoncEditor::item_of(const JsoncNode& node) const {
  const JsoncNode* parent = parent_of(node);
  if (!parent) return nullptr;
  for (const auto& item : parent->items)
    if (&item.value == &node) return &item;
  return nullptr;
}

// A container writes its items on lines of their own when its first item stands on a line
// after its opening bracket, and an empty one when the container around it does: a new file is
// laid out in lines, a one-line file stays one line.
bool JsoncEditor::lays_out_lines(const JsoncNode& container) const {
  if (!container.items.empty()) return has_line_break(text_, container.begin, container.items.front().begin);
  // A break inside an empty container, even within a comment, is enough to lay it out in lines.
  if (has_line_break(text_, container.begin, container.end)) return true;
  const JsoncNode* parent = parent_of(container);
  if (!parent) return true;
  const JsoncItem* item = item_of(container);
  // Measured up to this container's own item, not the parent's first: in `{"a": {}}` the inner
  // object stays inline, while with "a" on a line of its own it is written in lines.
  return has_line_break(text_, parent->begin, item->begin);
}

// Without a key only the value is written, as replace() needs. `indent` has no effect when `lines`
// is false.
std::string JsoncEditor::item_text(const std::optional<std::string>& key, const ordered_json& value, bool lines,
                                   std::string_view indent) const {
  std::string out;
  if (key) {
    write_scalar(out, ordered_json(*key));
    out += ": ";
  }
  if (lines) {
    write_json_lines(out, value, indent, style_);
  } else {
    write_inline(out, value);
  }
  return out;
}

bool JsoncEditor::append(const JsoncNode& container, const std::optional<std::string>& key, const ordered_json& value) {
  if (container.kind != JsoncNode::Kind::Object && container.kind != JsoncNode::Kind::Array) return false;
  // A key is required for an object and refused for an array.
  if ((container.kind == JsoncNode::Kind::Object) != key.has_value()) return false;
  // Work on a copy: offsets from the tree fit it until the first insertion, and text_ stays
  // untouched if writing the value throws.
  std::string t = text_;
  const std::size_t open = container.begin;
  const std::size_t close = container.end - 1;
  try {
    if (!container.items.empty()) {
      const JsoncItem& last = container.items.back();
      const bool trailing_comma = last.comma != npos;
      const std::size_t after = trailing_comma ? last.comma + 1 : last.value.end;
      if (lays_out_lines(container)) {
        const std::string indent(line_indent(t, last.begin));
        // Past a comment on the last item's line, so that the comment stays with its item.
        // Appending 2 after `1 // one` gives `1, // one` and then 2 on the next line.
        const std::size_t at = end_of_item_line(t, after, close);
        t.insert(at, style_.eol + indent + item_text(key, value, true, indent) + (trailing_comma ? "," : ""));
        // Inserted second because it lies at or before `at`: the other order would shift `at`. It
        // goes right behind the value, since at the line's end a line comment would swallow it.
        if (!trailing_comma) t.insert(last.value.end, ",");
      } else if (trailing_comma) {
        // "[1,]" becomes "[1, 2,]", keeping the trailing comma; the branch below turns "[1]" into
        // "[1, 2]".
        t.insert(after, " " + item_text(key, value, false, {}) + ",");
      } else {
        t.insert(after, ", " + item_text(key, value, false, {}));
      }
    } else {
      const std::string indent(line_indent(t, open));
      const std::string inner = indent + style_.unit;
      const auto comments = comments_in(t, open + 1, close);
      // Nothing but blanks inside, so they are overwritten: "{ }" leaves no stray space behind.
      if (comments.empty() && !has_line_break(t, open + 1, close)) {
        const std::string body = lays_out_lines(container)
                                     ? style_.eol + inner + item_text(key, value, true, inner) + style_.eol + indent
                                     : item_text(key, value, false, {});
        t.replace(open + 1, close - open - 1, body);
      } else {
        // After what the user wrote inside (a comment saying what goes here), before the close.
        const std::size_t at = comments.empty() ? open + 1 : comments.back().end;
        std::string body = style_.eol + inner + item_text(key, value, true, inner);
        // When a break already stands before the close, as after a line comment, it is reused
        // instead of leaving an empty line.
        if (!has_line_break(t, at, close)) body += style_.eol + indent;
        t.insert(at, body);
      }
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return reread(std::move(t));
}

bool JsoncEditor::replace(const JsoncNode& node, const ordered_json& value) {
  const JsoncNode* parent = parent_of(node);
  const JsoncItem* item = item_of(node);
  std::string written;
  try {
    const bool lines = !parent || lays_out_lines(*parent);
    // Taken from the line where the item starts, so a member's nested lines and closing bracket
    // line up with its key. The root has no item and uses its own start.
    const std::string indent(line_indent(text_, item ? item->begin : node.begin));
    written = lines ? item_text(std::nullopt, value, true, indent) : item_text(std::nullopt, value, false, {});
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // An unchanged value counts as success without a reread.
  if (std::string_view(text_).substr(node.begin, node.end - node.begin) == written) return true;
  std::string t = text_;
  t.replace(node.begin, node.end - node.begin, written);
  return reread(std::move(t));
}

bool JsoncEditor::remove(const JsoncNode& container, std::size_t index) {
  if (index >= container.items.size()) return false;
  const std::string_view t = text_;
  const JsoncItem& item = container.items[index];
  const std::size_t open = container.begin;
  // The previous item is sure to have a comma, because another item follows it.
  const std::size_t gap_begin = index > 0 ? container.items[index - 1].comma + 1 : open + 1;
  const std::size_t end = item.comma != npos ? item.comma + 1 : item.value.end;
  const std::size_t start_of_line = line_start(t, item.begin);
  // True when a line break lies between the previous comma or opening bracket and the item, with
  // only blanks before the item on its line.
  const bool own_line =
      start_of_line > gap_begin && t.substr(start_of_line, item.begin - start_of_line).find_first_not_of(" \t") == npos;
  // Only blanks after it on its line: its line break can be taken along.
  std::size_t rest = end;
  while (rest < t.size() && is_blank_char(t[rest])) ++rest;
  const bool rest_blank =
      rest == t.size() || t[rest] == '\n' || (t[rest] == '\r' && rest + 1 < t.size() && t[rest + 1] == '\n');

  std::size_t from = item.begin;
  std::size_t to = end;
  // The line break in front of the item: what `append` put there, before its indentation.
  const std::size_t break_before =
      start_of_line >= 2 && t[start_of_line - 2] == '\r' ? start_of_line - 2 : start_of_line - 1;
  // Set when the line above ends in a line comment, that is, when a comment stops exactly where
  // the line break begins.
  bool after_line_comment = false;
  for (const auto& comment : comments_in(t, gap_begin, item.begin))
    after_line_comment = after_line_comment || (comment.line && comment.end == break_before);
  // Joining what follows it on its line to a line that ends in a line comment would comment it out.
  if (own_line && (rest_blank || !after_line_comment)) {
    from = break_before;
  } else {
    // Inline: the blanks before it, or, first on its line, the blanks after its comma.
    std::size_t back = from;
    while (!own_line && back > gap_begin && is_blank_char(t[back - 1])) --back;
    // In "[1, 2]", removing 2 takes the blank before it, and removing 1 takes the blank after its
    // comma, leaving "[2]".
    if (back < from) {
      from = back;
    } else if (item.comma != npos) {
      while (to < t.size() && is_blank_char(t[to])) ++to;
    }
  }
  // Read now, like `open` above, because reread() replaces the tree that `container` and `item`
  // refer to.
  const bool was_only = container.items.size() == 1;
  std::string out(t);
  // Goes before the erasure of the previous comma, which lies at a lower offset and so is still in
  // place. If the removed item had a comma itself, the previous one stays: "[1, 2,]" becomes
  // "[1,]".
  out.erase(from, to - from);
  // The comma the item's arrival put after the item before it.
  if (item.comma == npos && index > 0) out.erase(container.items[index - 1].comma, 1);
  if (!reread(std::move(out))) return false;
  if (!was_only) return true;
  // The opening bracket has not moved, since everything erased lies after it.
  const JsoncNode* emptied = node_at(root_, open);
  if (!emptied || !emptied->items.empty()) return true;
  const std::string_view inside = std::string_view(text_).substr(open + 1, emptied->end - open - 2);
  // Any other content, such as a comment or an extra blank line, is kept. After append() has
  // turned "{}" into three lines, removing the member leaves "{", a line break and "}", which
  // matches and collapses to "{}" again.
  if (inside != style_.eol + std::string(line_indent(text_, open))) return true;
  std::string collapsed = text_;
  collapsed.erase(open + 1, inside.size());
  return reread(std::move(collapsed));
}

}  // namespace velto::setup
