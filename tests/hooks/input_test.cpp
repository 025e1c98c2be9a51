/*
 * Pins down how a hook reads its event and its JSON payload. Each event maps to a store deadline,
 * an agent-facing name and a choice whether to drain the spool, and a separate check decides
 * whether the hook runs at all. The parser hands back either a value whose members may be absent,
 * or an error with a message and a list of causes. The tests share no state, so their order does
 * not matter.
 */
#include "hooks/input.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace velto::hooks {
namespace input_test {

using namespace std::chrono_literals;

// The second argument caps the deadline instead of replacing it: SessionStart drops from 8100 ms
// to 3600 ms, while SessionStop keeps its 1800 ms.
TEST(HookEvents, DeadlinesNamesAndDrains) {
  struct Case {
    HookEvent event;
    std::chrono::nanoseconds deadline;
    std::string_view name;
    bool drains;
  };
  // Names are not unique: PostCompaction answers as "SessionStart" but does not drain, so an
  // agent-facing name cannot be mapped back to its event. SessionStop likewise goes out as
  // "SessionEnd".
  const Case cases[] = {
      {HookEvent::SessionStart, 8100ms, "SessionStart", true},
      {HookEvent::PostCompaction, 8100ms, "SessionStart", false},
      {HookEvent::UserPromptSubmit, 3600ms, "UserPromptSubmit", false},
      {HookEvent::SubagentStop, 8100ms, "SubagentStop", true},
      {HookEvent::SessionStop, 1800ms, "SessionEnd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hook_store_deadline(c.event), c.deadline) << c.name;
    EXPECT_EQ(agent_event_name(c.event), c.name);
    EXPECT_EQ(drains_spool(c.event), c.drains) << c.name;
    // The Pi extension kills its hooks after 5 s, so no deadline may pass 3.6 s there.
    EXPECT_EQ(hook_store_deadline(c.event, true), std::min<std::chrono::nanoseconds>(c.deadline, 3600ms)) << c.name;
  }
}

// A hook is skipped when the first value is non-blank and the second, once trimmed, is not exactly
// "pi". So " pi " runs and "PI" is skipped, while a blank first value counts as unset whatever the
// client says.
TEST(HookEvents, SkipInsidePiUnlessThePiExtensionRuns) {
  struct Case {
    std::optional<std::string> pi, client;
    bool skip;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"1", std::nullopt, true},
      {"1", " pi ", false},
      {"1", "PI", true},
      {"1", "claude", true},
      {"  ", std::nullopt, false},
      {"", "x", false},
      {std::nullopt, "pi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skip_hook_inside_pi(c.pi, c.client), c.skip)
        << c.pi.value_or("<unset>") << " / " << c.client.value_or("<unset>");
  }
}

// Undeclared members are passed over however deeply they nest. Strings arrive untrimmed, as " abc
// " shows; hook_session_id does the trimming later.
TEST(HookPayload, ReadsDeclaredMembersAndSkipsOthers) {
  auto input = parse_hook_input(
      R"({"session_id":" abc ","cwd":"/w","prompt":"p","stdout":"o","last_assistant_message":"m","project":"P",)"
      R"("source":"s","agent_type":null,"without_directive":true,"summary_stored":false,"transient_hints":true,)"
      R"("transcript_path":[{"a":[1,{"b":null}]}],"hook_event_name":"Stop"})");
  // ASSERT stops the test here, because the lines below dereference the result and an error holds
  // no value.
  ASSERT_TRUE(input) << input.error().chain();
  EXPECT_EQ(input->session_id, " abc ");
  EXPECT_EQ(input->cwd, "/w");
  EXPECT_EQ(input->prompt, "p");
  EXPECT_EQ(input->stdout_text, "o");
  EXPECT_EQ(input->last_assistant_message, "m");
  EXPECT_EQ(input->project, "P");
  EXPECT_EQ(input->source, "s");
  EXPECT_EQ(input->agent_type, std::nullopt);
  EXPECT_TRUE(input->without_directive);
  EXPECT_FALSE(input->summary_stored);
  EXPECT_TRUE(input->transient_hints);
}

// Blank text and "{}" are a valid empty input. An object whose members yield nothing usable is a
// different error from one that breaks the format, and the latter covers duplicate keys, wrong
// types and anything after the closing brace.
TEST(HookPayload, EmptyAndFaultyPayloads) {
  struct Case {
    std::string text;
    std::string error;  // empty: an empty payload without error
  };
  // The brackets balance, so this is well-formed JSON: it is refused for its depth, even inside a
  // member that would be skipped.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The NUL cases need an explicit length or an appended '\0'. Built from a plain literal, the
  // string would end at the NUL and test "{}" again.
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"{}", ""},
      {R"({"sessionId":"abc"})", std::string(kHookInputCarriedNothing)},
      {R"({"session_id":""})", std::string(kHookInputCarriedNothing)},
      {R"({"session_id":null})", std::string(kHookInputNotJson)},
      {R"({"session_id":"a","session_id":"b"})", std::string(kHookInputNotJson)},
      {R"({"without_directive":"true"})", std::string(kHookInputNotJson)},
      {R"({"x":)" + deep + "}", std::string(kHookInputNotJson)},
      {R"({} {})", std::string(kHookInputNotJson)},
      {std::string("{}\0", 3), std::string(kHookInputNotJson)},
      {std::string(R"({"prompt":"p"})") + '\0' + "x", std::string(kHookInputNotJson)},
      {"[]", std::string(kHookInputNotJson)},
      {"{\"prompt\":\"\xff\"}", std::string(kReadHookInput)},
  };
  for (const auto& c : cases) {
    auto input = parse_hook_input(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(input) << c.text << ": " << input.error().chain();
      EXPECT_TRUE(input->empty()) << c.text;
    } else {
      ASSERT_FALSE(input) << c.text;
      EXPECT_EQ(input.error().message, c.error) << c.text;
    }
  }
  // The reader's own message, with its position, is the cause.
  auto null_id = parse_hook_input(R"({"session_id":null})");
  ASSERT_FALSE(null_id);
  ASSERT_EQ(null_id.error().causes.size(), 1u);
  // Only the start of the position is matched, so the exact column is free to change.
  EXPECT_NE(null_id.error().causes[0].find("line 1 column"), std::string::npos) << null_id.error().causes[0];
  EXPECT_EQ(payload_warning(HookError{"hook input is not valid JSON", {"x at line 1 column 2"}}),
            "hook payload could not be read: hook input is not valid JSON: x at line 1 column 2");
  // A lone surrogate escape is U+FFFD, paired ones the character they make.
  auto lone = parse_hook_input(R"({"prompt":"a \ud800 b \ud83d\ude00"})");
  ASSERT_TRUE(lone) << lone.error().chain();
  // The pair joins as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is the last four
  // bytes here.
  EXPECT_EQ(lone->prompt, "a \xEF\xBF\xBD b \xF0\x9F\x98\x80");
  // A project that is null is simply absent.
  auto null_project = parse_hook_input(R"({"project":null,"cwd":"/w"})");
  ASSERT_TRUE(null_project);
  EXPECT_EQ(null_project->project, std::nullopt);
}

TEST(HookPayload, SessionIdAndDirectory) {
  const auto shop = rules::ProjectName::normalize("shop");
  // The trimmed id wins. A blank one falls back to "manual-save-" plus the project, or to plain
  // "manual-save" when the project is empty too.
  EXPECT_EQ(hook_session_id("  abc  ", shop), "abc");
  EXPECT_EQ(hook_session_id(" \t", shop), "manual-save-shop");
  EXPECT_EQ(hook_session_id("", rules::ProjectName()), "manual-save");
  EXPECT_EQ(hook_directory("   "), std::filesystem::current_path());
  // Blank means the current directory, but any other path keeps its spaces, since they can be part
  // of a real name.
  EXPECT_EQ(hook_directory(" /w "), std::filesystem::path(" /w "));
}

}  // namespace input_test
}  // namespace velto::hooks
