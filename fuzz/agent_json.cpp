// The in-place editor of the agents' JSON files: whatever a text holds, reading it never fails
// other than with an error, and in an object it reads, a member added anywhere reads back,
// adding it again changes nothing, and taking it out again gives back the text (byte for byte
// where the container had members before, as the same value where it was empty).

#include <nlohmann/json.hpp>

#include "setup/jsonc.hpp"
#include "support.hpp"

using velto::setup::JsoncEditor;
using velto::setup::JsoncNode;
using Json = nlohmann::ordered_json;

namespace {

// The containers of the document, as key paths through objects, the root first.
void containers(const JsoncNode& node, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  if (out.size() >= 8 || (node.kind != JsoncNode::Kind::Object && node.kind != JsoncNode::Kind::Array)) return;
  out.push_back(path);
  if (node.kind != JsoncNode::Kind::Object) return;
  for (const auto& item : node.items) {
    if (item.value.kind != JsoncNode::Kind::Object && item.value.kind != JsoncNode::Kind::Array) continue;
    path.push_back(item.key);
    containers(item.value, path, out);
    path.pop_back();
  }
}

const Json* at(const Json& root, const std::vector<std::string>& path) {
  const Json* node = &root;
  for (const auto& key : path) node = &(*node)[key];
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(velto::fuzz::as_text(data, size));
  auto parsed = velto::setup::parse_jsonc(text);
  auto editor = JsoncEditor::open(text);
  velto::fuzz::check(parsed.has_value() == editor.has_value(), "the editor and the reader agree");
  if (!editor) return 0;
  const Json entry = Json::parse(R"({"command": "/v", "args": ["mcp", "--tools=agent"]})");
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> found;
  containers(editor->root(), path, found);
  for (const auto& keys : found) {
    auto edit = JsoncEditor::open(text);
    const JsoncNode* container = edit->find(keys);
    const bool object = container->kind == JsoncNode::Kind::Object;
    if (object && velto::setup::find_member(*container, "velto")) continue;
    const bool had_items = !container->items.empty();
    const std::size_t count = container->items.size();
    velto::fuzz::check(edit->append(*container, object ? std::optional<std::string>("velto") : std::nullopt, entry),
                       "an item can be added", text);
    const std::string added = edit->text();
    auto value = velto::setup::parse_jsonc(added);
    velto::fuzz::check(value.has_value(), "the text with the item reads", edit->text());
    const Json* grown = at(*value, keys);
    velto::fuzz::check(object ? (*grown)["velto"] == entry : grown->back() == entry, "the item reads back",
                       edit->text());
    container = edit->find(keys);
    const auto& item = container->items.back();
    velto::fuzz::check(edit->replace(item.value, entry) && edit->text() == added, "writing it again changes nothing",
                       added);
    velto::fuzz::check(edit->remove(*edit->find(keys), count), "the item can be taken out", added);
    auto back = velto::setup::parse_jsonc(edit->text());
    velto::fuzz::check(back.has_value() && (had_items ? edit->text() == text : *back == *parsed),
                       "taking it out gives the text back", text + "\n---\n" + added + "\n---\n" + edit->text());
  }
  return 0;
}
