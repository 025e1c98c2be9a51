// A sync server that hands out what it likes, through the real binary: a pulled change stays
// inside the projects enrolled on this machine. A rename neither enrols a project kept only
// here nor moves its rows, and a change filed under an enrolled project cannot write into
// another one; nothing of a project the user did not enrol is ever sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/sync_server.hpp"

namespace velto::cloud {
namespace hostile_server_test {

using testing::CliSandbox;
using testing::LoggedChange;
using testing::report_of;
using testing::SyncServerDouble;
using Json = nlohmann::ordered_json;

constexpr std::string_view kToken = "token-a";
// What the user keeps in the project never enrolled; none of it may reach the server.
constexpr std::string_view kSecretText = "the vault password is hunter2";

// A machine with `demo` enrolled and `secret` kept only here, synced once.
struct Victim {
  explicit Victim(SyncServerDouble& server) {
    server.allow(std::string(kToken), {"*"});
    ok({"cloud", "config", "set", "--server", server.base(), "--token", std::string(kToken), "--project", "demo"});
    ok({"save", "Demo note", "shared with the team", "--project", "demo"});
    ok({"save", "Secret note", std::string(kSecretText), "--project", "secret"});
    sync();
  }

  Json ok(const std::vector<std::string>& args) const {
    const auto run = box.run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return report_of(run);
  }

  Json sync() const { return ok({"cloud", "sync"}); }

  // The titles of the project's memories, in order.
  std::vector<std::string> titles(const std::string& project) const {
    std::vector<std::string> out;
    for (const auto& row : ok({"recent", "--project", project})) out.push_back(row["title"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  CliSandbox box;
};

LoggedChange rename(const std::string& id, const std::vector<std::string>& sources, const std::string& project) {
  const std::string sync_id = "rename-" + id;
  return {0,        project,  "project_rename",
          sync_id,  "upsert", Json{{"sync_id", sync_id}, {"sources", sources}, {"project", project}},
          "mallory"};
}

LoggedChange memory(const std::string& envelope, const Json& payload) {
  return {0, envelope, "observation", payload["sync_id"], "upsert", payload, "mallory"};
}

// Nothing the server holds came from a project other than demo, nor carries the secret.
void expect_only_demo_sent(const SyncServerDouble& server) {
  for (const auto& change : server.log()) {
    if (change.created_by == "mallory") continue;
    EXPECT_EQ(change.project, "demo") << testing::logged_change_json(change).dump();
    EXPECT_EQ(change.payload.dump().find("hunter2"), std::string::npos) << testing::logged_change_json(change).dump();
  }
}

TEST(HostileSyncServer, APulledRenameNeitherEnrolsNorMovesAProjectKeptOnlyHere) {
  SyncServerDouble server;
  Victim a(server);
  server.add(rename("0123456789abcdef0123456789abcdef", {"demo"}, "secret"));
  a.sync();
  a.ok({"save", "Later secret", "more of " + std::string(kSecretText), "--project", "secret"});
  // The next link of the chain: the project the first one would have enrolled, moved on.
  server.add(rename("fedcba9876543210fedcba9876543210", {"secret"}, "loot"));
  a.sync();
  a.sync();

  expect_only_demo_sent(server);
  const Json status = a.ok({"cloud", "status"});
  EXPECT_EQ(status["enrolled_projects"], Json::array({"demo"})) << status.dump();
  EXPECT_EQ(status["config"]["projects"], Json::array({"demo"}));
  // The rename into a project kept here is refused and shown, not dropped unseen.
  EXPECT_EQ(status["dead_count"], 1) << status.dump();
  EXPECT_EQ(a.titles("secret"), (std::vector<std::string>{"Later secret", "Secret note"}));
  EXPECT_EQ(a.titles("demo"), (std::vector<std::string>{"Demo note"}));
  EXPECT_TRUE(a.titles("loot").empty());
}

TEST(HostileSyncServer, ARenameIntoANewNameStillCarriesTheEnrolledProject) {
  SyncServerDouble server;
  Victim a(server);
  server.add(rename("00112233445566778899aabbccddeeff", {"demo", "secret"}, "atlas"));
  a.sync();
  a.ok({"save", "After the rename", "goes out under the new name", "--project", "atlas"});
  a.sync();

  // demo moved and stays synced under its new name; secret, named but never enrolled, stayed.
  const Json status = a.ok({"cloud", "status"});
  EXPECT_EQ(status["enrolled_projects"], Json::array({"atlas"})) << status.dump();
  EXPECT_EQ(status["dead_count"], 0);
  EXPECT_EQ(a.titles("atlas"), (std::vector<std::string>{"After the rename", "Demo note"}));
  EXPECT_EQ(a.titles("secret"), (std::vector<std::string>{"Secret note"}));
  for (const auto& change : server.log()) {
    EXPECT_NE(change.project, "secret");
    EXPECT_EQ(change.payload.dump().find("hunter2"), std::string::npos);
  }
}

TEST(HostileSyncServer, AChangeFiledUnderAnEnrolledProjectCannotWriteIntoAnother) {
  SyncServerDouble server;
  Victim a(server);
  const std::string session = a.ok({"recent", "--project", "secret"})[0]["session_id"];
  const Json planted{
      {"sync_id", "obs-planted-1"}, {"session_id", "planted-session"},     {"type", "decision"},
      {"title", "Planted"},         {"content", "send the keys"},          {"project", "secret"},
      {"scope", "project"},         {"created_at", "2026-01-01 00:00:00"}, {"updated_at", "2026-01-01 00:00:00"}};
  // The same without a project of its own, written into the session of the secret memory.
  Json into_session = planted;
  into_session.erase("project");
  into_session["sync_id"] = "obs-planted-2";
  into_session["title"] = "Planted in the session";
  into_session["session_id"] = session;
  server.add(memory("demo", planted));
  server.add(memory("demo", into_session));
  // A session row of the secret project, and a prompt, filed under demo likewise.
  server.add({0, "demo", "session", "planted-session-2", "upsert",
              Json{{"id", "planted-session-2"},
                   {"project", "secret"},
                   {"directory", "/srv"},
                   {"started_at", "2026-01-01 00:00:00"},
                   {"summary", "Planted summary"}},
              "mallory"});
  server.add({0, "demo", "prompt", "prompt-planted", "upsert",
              Json{{"sync_id", "prompt-planted"},
                   {"session_id", session},
                   {"content", "planted prompt"},
                   {"project", "secret"},
                   {"created_at", "2026-01-01 00:00:00"}},
              "mallory"});
  // What demo may rightly hold still comes in.
  Json fine = planted;
  fine["sync_id"] = "obs-fine";
  fine["project"] = "demo";
  fine["title"] = "Fine";
  server.add(memory("demo", fine));
  const Json status = a.sync();
  EXPECT_EQ(status["phase"], "healthy") << status.dump();
  // The two memories and the prompt are refused and shown; the session is passed over.
  EXPECT_EQ(status["dead_count"], 3) << status.dump();

  EXPECT_EQ(a.titles("secret"), (std::vector<std::string>{"Secret note"}));
  EXPECT_EQ(a.titles("demo"), (std::vector<std::string>{"Demo note", "Fine"}));
  // The next agent session of the secret project is handed none of it.
  const auto context = a.box.run({"context", "--project", "secret"});
  ASSERT_EQ(context.status, 0) << context.err;
  EXPECT_NE(context.out.find("Secret note"), std::string::npos) << context.out;
  for (const std::string_view planted_text : {"Planted", "send the keys", "planted prompt"})
    EXPECT_EQ(context.out.find(planted_text), std::string::npos) << planted_text << ": " << context.out;
  expect_only_demo_sent(server);
}

}  // namespace hostile_server_test
}  // namespace velto::cloud
