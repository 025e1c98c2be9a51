/*
 * Checks which project and session a write lands in, and the error that comes back when that
 * cannot be settled. Detections are made by hand and passed, with the caller's project, session
 * and choice, to resolve_write_session_in, which gives a WriteTarget or a ToolResult whose JSON
 * the tests read. The recovery tokens, the store and a clock moved by hand live as long as one
 * test, so calls within a test build on each other and their order matters.
 */
#include "mcp/resolve.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/server_fixture.hpp"
#include "project/detection.hpp"

namespace velto::mcp {
namespace resolve_test {

using Json = nlohmann::ordered_json;
using project::ProjectDetection;

ProjectDetection detected(std::string project, std::string path = "/w/alpha") {
  ProjectDetection d;
  d.project = rules::ProjectName::normalize(project);
  d.source = "git_remote";
  d.path = std::move(path);
  return d;
}

ProjectDetection ambiguous(std::vector<std::string> candidates, std::string path = "/w") {
  ProjectDetection d;
  d.source = "ambiguous";
  d.path = std::move(path);
  d.candidates = std::move(candidates);
  d.error_hint = "ambiguous project: multiple git repositories found in cwd";
  return d;
}

class McpResolve : public testing::ServerFixture {
 protected:
  // The clock reads now_ at each call, so adding to now_ ages tokens without sleeping.
  void SetUp() override {
    server_ = build();
    server_.now = [this] { return now_; };
  }

  std::expected<WriteTarget, ToolResult> write(const ProjectDetection& detection,
                                               std::optional<std::string> project = std::nullopt,
                                               std::optional<std::string> session = std::nullopt,
                                               ProjectChoice choice = {}) {
    return resolve_write_session_in(server_, db_.store(), session, project, choice, detection, "/cwd");
  }

  static std::string code(const std::expected<WriteTarget, ToolResult>& r) {
    return r ? "ok" : r.error().structured["error"]["code"].get<std::string>();
  }

  // Writes the row directly, so a test can have sessions that no write opened. The CASE has no
  // ELSE: with ended false it yields NULL, which leaves the session live.
  void session(std::string_view id, std::string_view project, std::string_view directory, bool ended = false) {
    db_.exec(
        "INSERT INTO sessions (id, project, directory, ended_at) VALUES (?1, ?2, ?3, "
        "CASE WHEN ?4 THEN datetime('now') END)",
        {id, project, directory, static_cast<std::int64_t>(ended)});
  }

  MemoryServer server_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(McpResolve, OverrideWithoutProjectGoesToTheManualSaveSession) {
  server_ = build({"alpha"});
  // The rebuilt server replaces the one from SetUp and its clock with it, so the clock is set
  // again.
  server_.now = [this] { return now_; };
  auto target = write(ProjectDetection{});
  ASSERT_TRUE(target) << target.error().structured.dump();
  // The empty detection carries no path, so both directory fields fall back to the /cwd that
  // write() passes.
  EXPECT_EQ(*target, (WriteTarget{"manual-save-alpha", rules::ProjectName::normalize("alpha"), "process_override",
                                  "/cwd", "/cwd", false}));
  EXPECT_EQ(db_.text("SELECT project FROM sessions WHERE id = 'manual-save-alpha'"), "alpha");
  // Naming the override itself with an empty detection is accepted too, and so is it beside a detection.
  auto named = write(ProjectDetection{}, "Alpha");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->project_source, "process_override");
  // Named by the caller, the override wins over a detection of beta. When the detection itself is
  // alpha, the next line credits git_remote instead.
  EXPECT_EQ(write(detected("beta"), "alpha")->project_source, "process_override");
  EXPECT_EQ(write(detected("alpha"), "alpha")->project_source, "git_remote");
  // Another project with an empty detection is still refused.
  EXPECT_EQ(code(write(ProjectDetection{}, "gamma")), "project_detection_failed");
}

TEST_F(McpResolve, DetectedProjectAndNamedProjects) {
  // One memory is enough to make a project known, so that callers may name it from another
  // directory.
  db_.add_memory("obs-1", "known");
  auto own = write(detected("alpha"), "Alpha");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->project, "alpha");
  EXPECT_EQ(own->project_source, "git_remote");
  EXPECT_EQ(own->session_id, "manual-save-alpha");
  EXPECT_EQ(own->project_path, "/w/alpha");
  EXPECT_EQ(write(detected("alpha"), "known")->project_source, "known_project");
  auto unknown = write(detected("alpha"), "beta");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().structured.dump(),
            R"({"error":{"code":"unknown_project","message":"project beta is unknown here; this directory )"
            R"(resolves to alpha. Pass an existing project, or create it with mem_session_start first."},)"
            R"("detected_project":"alpha","available_projects":["known"]})");
  EXPECT_EQ(code(write(detected("alpha"), "  ")), "invalid_project");
  // This server has no override, so an empty detection fails even when the caller names alpha,
  // which was resolved above.
  EXPECT_EQ(code(write(ProjectDetection{})), "project_detection_failed");
  EXPECT_EQ(code(write(ProjectDetection{}, "alpha")), "project_detection_failed");
}

TEST_F(McpResolve, NamedSessions) {
  session("live-beta", "beta", "/b");
  session("ended", "alpha", "/a", true);
  auto given = write(detected("alpha"), std::nullopt, "live-beta");
  ASSERT_TRUE(given);
  // The session decides: project and directory come from its row, and the detected alpha at
  // /w/alpha is ignored.
  EXPECT_EQ(*given,
            (WriteTarget{"live-beta", rules::ProjectName::normalize("beta"), "session_project", "/b", "/b", true}));
  EXPECT_EQ(write(detected("alpha"), "BETA", "live-beta")->project, "beta");
  auto mismatch = write(detected("alpha"), "alpha", "live-beta");
  EXPECT_EQ(mismatch.error().structured["error"]["message"], "session live-beta belongs to project beta, not alpha");
  // Two refusals would fit, since this session belongs to alpha and the caller names beta. The
  // ended check answers first.
  auto ended = write(detected("alpha"), "beta", "ended");
  EXPECT_EQ(ended.error().structured["error"]["message"],
            "session ended has ended; omit session_id or start a new session");
  EXPECT_EQ(code(write(detected("alpha"), " ", "live-beta")), "invalid_project");
  EXPECT_EQ(code(write(detected("alpha"), std::nullopt, "missing")), "session_not_found");
  // A session id of spaces counts as none.
  EXPECT_EQ(write(detected("alpha"), std::nullopt, "   ")->session_id, "manual-save-alpha");
}

// Follows one token from issue to expiry. Later steps rely on the token surviving the refusals
// before them, so the steps cannot be reordered freely.
TEST_F(McpResolve, AmbiguousDirectoryReplaySequence) {
  const ProjectDetection dir = ambiguous({"alpha", "beta"});
  const ProjectChoice reason{std::string(kUserSelectedReason), std::nullopt};

  auto first = write(dir);
  ASSERT_FALSE(first);
  const Json body = first.error().structured;
  EXPECT_EQ(body["error"]["code"], "ambiguous_project");
  EXPECT_EQ(body["error"]["message"], "ambiguous project: multiple git repositories found in cwd");
  EXPECT_EQ(body["available_projects"], Json::array({"alpha", "beta"}));
  const std::string token = body["recovery_token"];
  EXPECT_TRUE(token.size() == 20 && token.starts_with("rec-") &&
              token.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
      << token;
  EXPECT_EQ(body["recovery_instructions"],
            "ask the user which project this belongs to, then retry with project=<choice>, "
            "project_choice_reason=user_selected_after_ambiguous_project, and this recovery_token");

  // A project without the reason does not settle the question. It is asked again with a new token,
  // and the first one stays good, as its use below shows.
  auto fresh = write(dir, "alpha");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().structured["error"]["code"], "ambiguous_project");
  EXPECT_NE(fresh.error().structured["recovery_token"], token);

  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, reason)), "recovery_token_required");
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {reason.project_choice_reason, "  "})), "recovery_token_required");
  // A wrong choice gets no new token in its answer and does not use up the one it came with.
  auto gamma = write(dir, "gamma", std::nullopt, {reason.project_choice_reason, token});
  EXPECT_EQ(gamma.error().structured.dump(),
            R"({"error":{"code":"invalid_project_choice","message":"gamma is not one of the available projects"},)"
            R"("available_projects":["alpha","beta"]})");

  auto chosen = write(dir, "Alpha", std::nullopt, {reason.project_choice_reason, " " + token + " "});
  ASSERT_TRUE(chosen) << chosen.error().structured.dump();
  EXPECT_EQ(chosen->project, "alpha");
  EXPECT_EQ(chosen->project_source, "user_selected_after_ambiguous_project");
  // Replaying the same choice is accepted, so a token is not single-use. The first accepted choice
  // binds it, though: beta is refused although it was a candidate.
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {reason.project_choice_reason, token})), "ok");
  EXPECT_EQ(code(write(dir, "beta", std::nullopt, {reason.project_choice_reason, token})), "invalid_recovery_token");
  // Issued for another question: other candidates, or another path.
  EXPECT_EQ(code(write(ambiguous({"alpha", "gamma"}), "alpha", std::nullopt, {reason.project_choice_reason, token})),
            "invalid_recovery_token");
  EXPECT_EQ(code(write(ambiguous({"alpha", "beta"}, "/elsewhere"), "alpha", std::nullopt,
                       {reason.project_choice_reason, token})),
            "invalid_recovery_token");
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {reason.project_choice_reason, "rec-0000000000000000"})),
            "invalid_recovery_token");

  // The clock has stood still until now, so ages are exact: 299 seconds pass, and at 299 + 1 = 300
  // the token is refused. The use at 299 does not extend its life.
  now_ += std::chrono::seconds(299);
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {reason.project_choice_reason, token})), "ok");
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {reason.project_choice_reason, token})), "invalid_recovery_token");
  {
    // The map is shared state behind this mutex, so it is read under the guard. A count of zero
    // means the expired token was dropped, not just refused.
    auto guard = server_.recovery_tokens->mutex.lock();
    EXPECT_EQ(server_.recovery_tokens->entries.count(token), 0u);
  }
}

TEST_F(McpResolve, DirectoryWhoseSessionsWereRecordedUnderAnotherProject) {
  session("old", "beta", "/w/alpha");
  auto unnamed = write(detected("alpha"));
  ASSERT_FALSE(unnamed);
  const Json body = unnamed.error().structured;
  EXPECT_EQ(body["error"]["code"], "ambiguous_project");
  EXPECT_EQ(body["error"]["message"],
            "this directory's sessions were recorded under beta, but it now resolves to alpha; ask the user which "
            "project this belongs to. If the two names are one project, `velto projects consolidate` folds them "
            "together.");
  EXPECT_EQ(body["available_projects"], Json::array({"beta", "alpha"}));
  // Naming either project settles it with no reason and no token. Beta has no memories here; its
  // session alone makes it known.
  EXPECT_EQ(write(detected("alpha"), "beta")->project_source, "known_project");
  EXPECT_EQ(write(detected("alpha"), "alpha")->project_source, "git_remote");

  // Two layers are unwrapped: the call may fail, and a call that succeeds may have no hint, as
  // with another path or an empty project below.
  auto hint = directory_sessions_hint(db_.store(), detected("alpha"));
  ASSERT_TRUE(hint && *hint);
  EXPECT_EQ((*hint)->candidates, (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_EQ(directory_sessions_hint(db_.store(), detected("alpha", "/other")).value(), std::nullopt);
  EXPECT_EQ(directory_sessions_hint(db_.store(), detected("")).value(), std::nullopt);
}

TEST_F(McpResolve, PoisonedTokenMapGivesEmptyTokensAndRefusesReplays) {
  // Throwing while the guard is held poisons the mutex, after which lock() gives no guard. The
  // question below is still asked, only without a usable token.
  try {
    auto guard = server_.recovery_tokens->mutex.lock();
    throw 1;
  } catch (int) {
  }
  const ProjectDetection dir = ambiguous({"alpha", "beta"});
  auto answer = write(dir);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().structured["recovery_token"], "");
  EXPECT_EQ(code(write(dir, "alpha", std::nullopt, {std::string(kUserSelectedReason), "rec-1"})),
            "invalid_recovery_token");
}

}  // namespace resolve_test
}  // namespace velto::mcp
