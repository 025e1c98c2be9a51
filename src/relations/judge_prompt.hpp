#pragma once
// The judge prompt an agent command line is given for one pair of memories, and the reading of
// the verdict object in its reply.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"

namespace velto::relations {

// A failure of judging: its message, then its causes, outermost first. A store failure keeps its
// StoreError, so a busy store can be told apart.
struct JudgeError {
  std::string message;
  std::vector<std::string> causes;
  std::optional<store::StoreError> store;

  static JudgeError plain(std::string message);
  static JudgeError caused(std::string message, std::string cause);
  static JudgeError from_store(store::StoreError error);
  // The message and each cause, joined by ": ".
  std::string text() const;
};

struct AgentVerdict {
  std::string relation;              // one of the six relation words, lower case
  std::string reasoning;             // trimmed
  std::optional<std::string> model;  // trimmed; absent when missing, null or blank
  double confidence = 0.0;           // clamped to 0.0 to 1.0

  bool operator==(const AgentVerdict&) const = default;
};

// 1306 bytes, 32 lines, no final line feed; placeholders {a_id} {a_title} {a_content} {b_id}
// {b_title} {b_content}.
extern const std::string_view JUDGE_PROMPT_TEMPLATE;

inline constexpr std::string_view kNoJsonObject = "no JSON object in the model response";
inline constexpr std::string_view kNotVerdictObject = "the model response is not a verdict object";

// Fills the template in one pass from the left; the values are copied as given and never
// scanned again, so a title holding "{b_id}" stays as it is. Each line of a value after its first
// starts with "> ", so that no line of a memory's text can pass for one of the prompt's own.
std::string render_judge_prompt(std::string_view a_id, std::string_view a_title, std::string_view a_content,
                                std::string_view b_id, std::string_view b_title, std::string_view b_content);

// The verdict in a model's reply: the first balanced JSON object (after an optional code fence),
// read strictly, its relation one of the six words.
std::expected<AgentVerdict, JudgeError> parse_verdict(std::string_view reply);

}  // namespace velto::relations
