/*
 * Calls the helpers shared by the tool handlers directly, without a request in between.
 * Observation tests pass a record from memory() through observation_output and, for previews, on
 * through preview_observation_output. The project test follows a name from requested_project into
 * project_envelope, then checks how read_project weighs it against the server's own project. The
 * rest pins hint wording and the limits on numbers.
 */
#include "mcp/handlers/helpers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velto::mcp::handlers {
namespace helpers_test {

// All three times start out equal, so a test changes only the field whose effect it wants to see.
store::Observation memory(std::string content) {
  store::Observation o;
  o.id = 7;
  o.sync_id = "obs-7";
  o.session_id = "s";
  o.type = "decision";
  o.title = "t";
  o.content = std::move(content);
  o.scope = "project";
  o.created_at = "2026-01-02 03:04:05";
  o.updated_at = o.created_at;
  o.last_seen_at = o.created_at;
  o.directory = "/somewhere";
  return o;
}

TEST(McpHandlerHelpers, PreviewCutsOnCharacterBoundaries) {
  struct Case {
    std::string content;
    std::string expected;
    bool truncated;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The limit is 400 bytes including the 15-byte marker, which leaves 400 - 15 = 385 bytes of
  // content. Exactly 400 bytes pass unchanged, while 401 bytes are cut to 385.
  const std::vector<Case> cases = {
      {std::string(400, 'a'), std::string(400, 'a'), false},
      {std::string(401, 'a'), std::string(385, 'a') + "... [truncated]", true},
      // byte 385 falls inside the euro sign: the whole character goes.
      {std::string(384, 'a') + euro + std::string(40, 'b'), std::string(384, 'a') + "... [truncated]", true},
      // invalid stored bytes survive the cut
      {std::string(500, '\xFF'), std::string(385, '\xFF') + "... [truncated]", true},
  };
  for (const auto& c : cases) {
    const auto out = preview_observation_output(observation_output(memory(c.content)));
    EXPECT_EQ(out.content, c.expected);
    EXPECT_EQ(out.content_truncated, c.truncated);
    // The bound is not an equality because the euro case drops a partial character and ends at 384
    // + 15 = 399 bytes.
    EXPECT_LE(out.content.size(), 400u);
  }
}

TEST(McpHandlerHelpers, ObservationOutputLeavesOutRepeatedTimesAndTheDirectory) {
  auto same = observation_output(memory("x"));
  // A time equal to created_at is left unset, so a reader can take its absence as "same as
  // created".
  EXPECT_FALSE(same.last_seen_at);
  EXPECT_FALSE(same.updated_at);
  EXPECT_EQ(same.state, "active");
  auto seen = memory("x");
  seen.last_seen_at = "2026-02-01 00:00:00";
  // A date this far back has passed whatever the clock says, so the state does not depend on when
  // the test runs.
  seen.review_after = "2000-01-01 00:00:00";
  auto later = observation_output(seen);
  EXPECT_EQ(later.last_seen_at, "2026-02-01 00:00:00");
  EXPECT_EQ(later.state, "needs_review");
  // review_after is still in the past here, so deletion takes precedence over a due review.
  seen.deleted_at = "2026-03-01 00:00:00";
  EXPECT_EQ(observation_output(seen).state, "deleted");
}

TEST(McpHandlerHelpers, CaveatWordsAndHintSentences) {
  // The flag picks the word: true gives conflicts_with, false gives superseded_by. Order and ids
  // are kept.
  const auto caveats = relation_output_name({{1, "a", true}, {2, "b", false}, {3, "c", true}});
  ASSERT_EQ(caveats.size(), 3u);
  EXPECT_EQ(caveats[0].relation, "conflicts_with");
  EXPECT_EQ(caveats[1].relation, "superseded_by");
  EXPECT_EQ(caveats[2].other_id, 3);

  std::optional<std::string> hint;
  // Appending nothing to nothing must leave the hint unset, not set to an empty string.
  append_hint(hint, std::nullopt);
  EXPECT_FALSE(hint);
  append_hint(hint, "First.");
  EXPECT_EQ(hint, "First.");
  // Sentences are joined by one space and no punctuation is added.
  append_hint(hint, "Second");
  EXPECT_EQ(hint, "First. Second");

  // Each pair is {typed, corrected}, and the sentence names the corrected word first.
  EXPECT_EQ(corrected_terms_hint({{"retyr", "retry"}, {"uplaod", "upload"}}),
            "No memory matched every word as typed, so the search used corrected terms: searched for \"retry\" "
            "instead of \"retyr\", \"upload\" instead of \"uplaod\".");
}

TEST(McpHandlerHelpers, ProjectEnvelopeAndReadingProject) {
  const ResolvedProject detected{rules::ProjectName::normalize("work"), "git_root"};
  EXPECT_EQ(project_envelope(requested_project(std::string("Demo")), detected).project_source, "request");
  // A blank name counts as no request, so both the project and its source come from the detected
  // one.
  const auto blank = project_envelope(requested_project(std::string("   ")), detected);
  EXPECT_EQ(blank.project, "work");
  EXPECT_EQ(blank.project_source, "git_root");
  const auto nothing = project_envelope(requested_project(std::string(" ")), std::nullopt);
  EXPECT_EQ(nothing.project, "");
  EXPECT_EQ(nothing.project_source, "all_projects");
  EXPECT_FALSE(nothing.project_path);

  MemoryServer server;
  server.process_override = rules::ProjectName::normalize("pinned");
  EXPECT_EQ(resolve_read_project(server),
            (ResolvedProject{rules::ProjectName::normalize("pinned"), "process_override"}));

  // A reading call's project: the argument over the resolved one, a blank argument as none, and
  // all_projects over both.
  const ReadProject named = read_project(server, std::string("Demo"), false);
  // The filter holds the normalized name, so it is compared with normalize("Demo") and not the raw
  // argument.
  EXPECT_EQ(named.filter, rules::ProjectName::normalize("Demo"));
  EXPECT_EQ(named.envelope.project_source, "request");
  const ReadProject fallback = read_project(server, std::string("  "), false);
  // requested stays unset even though a filter exists, which tells a fallback from a project the
  // caller named.
  EXPECT_FALSE(fallback.requested);
  EXPECT_EQ(fallback.filter, rules::ProjectName::normalize("pinned"));
  EXPECT_EQ(fallback.envelope.project_source, "process_override");
  const ReadProject every = read_project(server, std::string("Demo"), true);
  // An unset filter is how reading across all projects is expressed; neither the name nor the
  // pinned override survives.
  EXPECT_FALSE(every.requested || every.resolved || every.filter);
  EXPECT_EQ(every.envelope.project_source, "all_projects");
}

TEST(McpHandlerHelpers, LimitsAndScoresStayInRange) {
  EXPECT_EQ(clamp_limit(5, 80), 5);
  EXPECT_EQ(clamp_limit(std::numeric_limits<std::uint64_t>::max(), 80), 80);
  // The cap itself exceeds the signed range here, so the result stops at the int64 maximum and
  // does not wrap to a negative limit.
  EXPECT_EQ(clamp_limit(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(finite_score(-3.5), -3.5);
  // JSON has no form for NaN or infinity, so scores must be finite before they are written out.
  EXPECT_EQ(finite_score(std::nan("")), 0.0);
  EXPECT_TRUE(std::isfinite(finite_score(-std::numeric_limits<double>::infinity())));
}

}  // namespace helpers_test
}  // namespace velto::mcp::handlers
