#include "relations/judge_prompt.hpp"

#include <array>

#include "rules/normalize.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::relations {

namespace {

constexpr std::string_view kTemplate =
    R"judge(Two notes were written at different moments by an engineer working on the same
codebase. Decide how the second one stands in relation to the first.

--- FIRST NOTE (A) ---
id: {a_id}
title: {a_title}
body: {a_content}

--- SECOND NOTE (B) ---
id: {b_id}
title: {b_title}
body: {b_content}

Pick the single verb that fits best. Use exactly one of these, spelled exactly
as written:

  conflicts_with  B asserts something that cannot be true if A is true.
  supersedes      A is the later word on the same point: B is now out of date.
  scoped          One covers a special case of what the other covers generally.
  related         Same subject, but neither corrects nor narrows the other.
  compatible      Both hold at once and add to each other.
  not_conflict    Different subjects; pairing them tells nobody anything.

Guidance:
- Prefer not_conflict when the only thing the notes share is vocabulary.
- Reserve conflicts_with for a real contradiction, not a difference in emphasis.
- supersedes needs one to be the newer answer to the same question, not merely
  the more recent note.
- Confidence is how sure you are of the verb, not how important the notes are.

Reply with one line of JSON, nothing before or after it:
{"Relation":"<verb>","Confidence":<0.0-1.0>,"Reasoning":"<200 chars or fewer>"})judge";

constexpr std::string_view kFence = "```";

// What starts every line of a memory's text after its first, which follows its label. A text
// holding "--- SECOND NOTE (B) ---" on a line of its own would otherwise give the judge a prompt
// whose layout it wrote itself; so marked, no line of it begins where the prompt's own lines do.
constexpr std::string_view kContinuationMark = "> ";

// The length of the line break at the start of `text`, or 0: every break a reader of the prompt
// may take for one (those of Unicode and the ASCII separators that common line splitters count).
std::size_t line_break_at(std::string_view text) {
  if (text.empty()) return 0;
  switch (static_cast<unsigned char>(text[0])) {
    case '\r':
      return text.size() > 1 && text[1] == '\n' ? 2 : 1;
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:  // U+0085
      return text.size() > 1 && static_cast<unsigned char>(text[1]) == 0x85 ? 2 : 0;
    case 0xE2:  // U+2028, U+2029
      return text.size() > 2 && static_cast<unsigned char>(text[1]) == 0x80 &&
                     (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// The value as it is, with the mark after each of its line breaks.
void append_marked(std::string& out, std::string_view value) {
  std::size_t copied = 0;
  for (std::size_t at = 0; at < value.size();) {
    const std::size_t length = line_break_at(value.substr(at));
    if (length == 0) {
      ++at;
      continue;
    }
    at += length;
    out.append(value.substr(copied, at - copied));
    out.append(kContinuationMark);
    copied = at;
  }
  out.append(value.substr(copied));
}

// The text inside a code fence: the fence line (and any language word on it) and a closing
// fence taken off. A reply that does not open with a fence is left as it is.
std::string_view unfenced(std::string_view text) {
  if (!text.starts_with(kFence)) return text;
  text.remove_prefix(kFence.size());
  if (const std::size_t nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  text = util::trim_end(text);
  if (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return util::trim(text);
}

// The first balanced object from the first "{", with braces inside strings not counted.
std::optional<std::string_view> first_object(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

const std::string_view JUDGE_PROMPT_TEMPLATE = kTemplate;

JudgeError JudgeError::plain(std::string message) { return JudgeError{std::move(message), {}, std::nullopt}; }

JudgeError JudgeError::caused(std::string message, std::string cause) {
  return JudgeError{std::move(message), {std::move(cause)}, std::nullopt};
}

JudgeError JudgeError::from_store(store::StoreError error) {
  JudgeError out;
  out.message = error.message();
  if (auto inner = error.source()) out.causes.push_back(std::move(*inner));
  out.store = std::move(error);
  return out;
}

std::string JudgeError::text() const {
  std::string out = message;
  for (const std::string& cause : causes) out += ": " + cause;
  return out;
}

std::string render_judge_prompt(std::string_view a_id, std::string_view a_title, std::string_view a_content,
                                std::string_view b_id, std::string_view b_title, std::string_view b_content) {
  const std::array<std::pair<std::string_view, std::string_view>, 6> fills{{{"{a_id}", a_id},
                                                                            {"{a_title}", a_title},
                                                                            {"{a_content}", a_content},
                                                                            {"{b_id}", b_id},
                                                                            {"{b_title}", b_title},
                                                                            {"{b_content}", b_content}}};
  std::string out;
  out.reserve(kTemplate.size() + a_content.size() + b_content.size());
  std::string_view rest = kTemplate;
  for (;;) {
    std::size_t at = std::string_view::npos;
    const std::pair<std::string_view, std::string_view>* which = nullptr;
    for (const auto& fill : fills) {
      const std::size_t p = rest.find(fill.first);
      if (p < at) {
        at = p;
        which = &fill;
      }
    }
    if (which == nullptr) break;
    out.append(rest.substr(0, at));
    append_marked(out, which->second);
    rest.remove_prefix(at + which->first.size());
  }
  out.append(rest);
  return out;
}

std::expected<AgentVerdict, JudgeError> parse_verdict(std::string_view reply) {
  const std::string_view text = unfenced(util::trim(reply));
  const auto object = first_object(text);
  if (!object) return std::unexpected(JudgeError::plain(std::string(kNoJsonObject)));

  std::string relation;
  double confidence = 0.0;
  std::string reasoning;
  std::optional<std::string> model;
  auto read = util::read_record(*object, {"struct Inner"},
                                {util::required(util::also_named(util::field("Relation", relation), "relation")),
                                 util::also_named(util::field("Confidence", confidence), "confidence"),
                                 util::also_named(util::field("Reasoning", reasoning), "reasoning"),
                                 util::also_named(util::field("Model", model), "model")});
  if (!read) return std::unexpected(JudgeError::caused(std::string(kNotVerdictObject), read.error().message()));

  AgentVerdict verdict;
  verdict.relation = util::to_lower(util::trim(relation));
  if (!rules::parse_relation_kind(verdict.relation)) {
    return std::unexpected(JudgeError::plain("the model returned an unknown relation \"" +
                                             store::escape_debug_text(verdict.relation) + "\""));
  }
  // Written as negated tests so that a NaN becomes 0.0 too.
  verdict.confidence = !(confidence >= 0.0) ? 0.0 : (confidence > 1.0 ? 1.0 : confidence);
  verdict.reasoning = std::string(util::trim(reasoning));
  if (model && !util::is_blank(*model)) verdict.model = std::string(util::trim(*model));
  return verdict;
}

}  // namespace velto::relations
