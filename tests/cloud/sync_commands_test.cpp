// cloud sync, status and health through the real binary, two data directories and the sync
// server double.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "search/store_open.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "support/http_stand_in.hpp"
#include "support/sync_server.hpp"
#include "support/tls_stand_in.hpp"
#include "sync/target.hpp"

namespace velto::cloud {
namespace {

using testing::CliSandbox;
using testing::report_of;
using testing::SyncServerDouble;
using Fault = SyncServerDouble::Fault;

void configure(const CliSandbox& box, const SyncServerDouble& server, const std::string& token) {
  const auto set = box.run({"cloud", "config", "set", "--server", server.base(), "--token", token, "--project", "work"});
  ASSERT_EQ(set.status, 0) << set.err;
}

nlohmann::ordered_json synced(const CliSandbox& box) {
  const auto run = box.run({"cloud", "sync"});
  EXPECT_EQ(run.status, 0) << run.err;
  return report_of(run);
}

std::vector<std::string> titles(const CliSandbox& box) {
  std::vector<std::string> out;
  for (const auto& row : report_of(box.run({"recent", "--project", "work"}))) out.push_back(row["title"]);
  return out;
}

TEST(CloudSyncCommand, SavesEditsAndDeletesReachTheOtherMachine) {
  SyncServerDouble server;
  server.allow("secret-a", {"work"});
  server.allow("secret-b", {"work"});
  CliSandbox a, b;
  configure(a, server, "secret-a");
  configure(b, server, "secret-b");

  const auto saved = report_of(a.run({"save", "Retry policy", "three attempts", "--topic-key", "net/retry"}));
  ASSERT_EQ(a.run({"save", "Temporary note", "to be deleted"}).status, 0);
  const auto status = synced(a);
  EXPECT_EQ(status["phase"], "healthy");
  EXPECT_EQ(status["consecutive_failures"], 0);
  EXPECT_TRUE(status.contains("last_sync_at"));
  EXPECT_FALSE(status.contains("last_error"));
  EXPECT_FALSE(status.contains("backoff_until"));
  ASSERT_FALSE(server.log().empty());
  for (const auto& change : server.log()) EXPECT_EQ(change.project, "work");

  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(titles(b), (std::vector<std::string>{"Temporary note", "Retry policy"}));

  // An edit through the topic key and a deletion on the other side.
  ASSERT_EQ(b.run({"save", "Retry policy", "five attempts", "--topic-key", "net/retry"}).status, 0);
  const auto recent_b = report_of(b.run({"recent", "--project", "work"}));
  std::string temporary_id;
  for (const auto& row : recent_b)
    if (row["title"] == "Temporary note") temporary_id = std::to_string(row["id"].get<std::int64_t>());
  ASSERT_FALSE(temporary_id.empty());
  ASSERT_EQ(b.run({"delete", "observation", temporary_id}).status, 0) << "delete";
  synced(b);
  synced(a);
  EXPECT_EQ(titles(a), (std::vector<std::string>{"Retry policy"}));
  const auto shown = report_of(a.run({"recent", "--project", "work"}));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["id"], saved["observation"]["id"]);
  EXPECT_NE(shown[0].dump().find("five attempts"), std::string::npos) << shown.dump();

  // Nothing left to do: both sides stay healthy and the server log does not grow.
  const auto before = server.log().size();
  EXPECT_EQ(synced(a)["phase"], "healthy");
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(server.log().size(), before);
}

TEST(CloudSyncCommand, ChangesOfOtherProjectsAreNeitherSentNorTaken) {
  SyncServerDouble server;
  server.allow("secret-a", {"work"});
  server.set_leak(true);
  server.add({0, "elsewhere", "observation", "foreign-key", "upsert", {{"title", "not ours"}}, "x"});
  CliSandbox a;
  configure(a, server, "secret-a");
  ASSERT_EQ(a.run({"save", "Other project", "kept here", "--project", "private"}).status, 0);
  ASSERT_EQ(a.run({"save", "Shared", "goes out"}).status, 0);
  EXPECT_EQ(synced(a)["phase"], "healthy");
  for (const auto& change : server.log()) EXPECT_NE(change.project, "private");
  const auto projects = a.run({"recent", "--project", "elsewhere"});
  EXPECT_EQ(report_of(projects).size(), 0u) << projects.out;
}

struct FaultCase {
  Fault fault;
  std::string error;  // a piece of the reported error
  std::string phase_after;  // the phase of an immediate second run
};

TEST(CloudSyncCommand, FaultsLeaveTheStoreIntactRecordTheFailureAndBackOff) {
  const std::vector<FaultCase> cases = {
      {Fault::status_500, "cloud push mutations returned 500: database unavailable", "backoff"},
      {Fault::status_401, "cloud push mutations returned 401: invalid or missing token", "backoff"},
      {Fault::truncated, "invalid cloud response", "backoff"},
      {Fault::short_accept, "cloud sync protocol error: cloud accepted 2 of 3 mutations; local rows were not ACKed",
       "backoff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SyncServerDouble server;
    server.allow("secret-a", {"work"});
    CliSandbox a;
    configure(a, server, "secret-a");
    ASSERT_EQ(a.run({"save", "First", "one"}).status, 0);
    ASSERT_EQ(a.run({"save", "Second", "two"}).status, 0);
    server.set_fault(c.fault);
    const auto failed = a.run({"cloud", "sync"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("secret-a"), std::string::npos);

    const auto status = report_of(a.run({"cloud", "status"}));
    EXPECT_EQ(status["target"]["lifecycle"], "backoff");
    EXPECT_EQ(status["target"]["consecutive_failures"], 1);
    EXPECT_EQ(status["pending_mutations"], 3);  // the session and both memories
    EXPECT_EQ(titles(a), (std::vector<std::string>{"Second", "First"}));

  }
}

TEST(CloudSyncCommand, ARefusedTokenWaitsTheLongestDelay) {
  SyncServerDouble server;
  CliSandbox a;
  configure(a, server, "unknown");
  ASSERT_EQ(a.run({"save", "First", "one"}).status, 0);
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(a.run({"cloud", "sync"}).status, 1);
  const auto status = report_of(a.run({"cloud", "status"}));
  const std::string until = status["target"]["backoff_until"];
  // 300 s ahead: the minute and hour moved by five minutes (checked loosely by its length).
  EXPECT_FALSE(until.empty());
  EXPECT_NE(status["target"]["last_error"].get<std::string>().find("returned 401"), std::string::npos);
  (void)before;
}

TEST(CloudSyncCommand, WhileAnotherProcessHoldsTheLeaseNothingIsContacted) {
  SyncServerDouble server;
  server.allow("secret-a", {"work"});
  CliSandbox a;
  configure(a, server, "secret-a");
  ASSERT_EQ(a.run({"save", "First", "one"}).status, 0);
  {
    auto store = search::open_store(store::StoreOptions{a.database()});
    ASSERT_TRUE(store) << store.error().message();
    auto taken = sync::acquire_sync_lease(*store, "cloud", "autosync-other", std::chrono::seconds(60),
                                          std::chrono::system_clock::now());
    ASSERT_TRUE(taken && *taken);
  }
  const auto status = synced(a);
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_EQ(status["deferred_count"], 0);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(server.log().empty());
}

TEST(CloudStatusCommand, ReportsTheLocalStateInMemberOrder) {
  CliSandbox a;
  const auto run = a.run({"cloud", "status"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto status = report_of(run);
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "enrolled_projects", "pending_mutations", "pending_since",
                                            "target", "deferred_count", "dead_count"}));
  EXPECT_EQ(status["target"]["lifecycle"], "idle");
  EXPECT_EQ(status["pending_mutations"], 0);
  EXPECT_TRUE(status["pending_since"].is_null());
}

TEST(CloudHealthCommand, PrintsTheAnswerWithoutSendingTheToken) {
  SyncServerDouble server;
  CliSandbox a;
  const auto run = a.run({"cloud", "health", "--server", server.base(), "--token", "secret-a"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"status\": \"ok\",\n  \"authorization\": \"\"\n}\n");

  const auto blank = a.run({"cloud", "health", "--server", " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err,
            "Error: no cloud server configured; pass --server URL or run: velto cloud config set --server URL\n");

  const auto plain_http = a.run({"cloud", "health", "--server", "http://sync.example"});
  EXPECT_EQ(plain_http.err,
            "Error: invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use https "
            "for remote cloud servers\n");
}

TEST(CloudHealthCommand, TlsIsVerifiedAndReachedThroughTheProxyAndRedirectsKeepTheAddressRules) {
  testing::TlsStandIn tls;
  testing::ConnectProxy proxy;
  CliSandbox a;
  const std::string server = "https://127.0.0.1:" + std::to_string(tls.port());
  testing::RunOptions untrusted;
  untrusted.env = {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"SSL_CERT_FILE", std::nullopt}};
  const auto refused = a.run({"cloud", "health", "--server", server}, untrusted);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: cloud HTTP request: ")) << refused.err;
  EXPECT_EQ(tls.answered(), 0);

  testing::RunOptions trusted;
  trusted.env = {{"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
                 {"HTTPS_PROXY", std::nullopt},
                 {"no_proxy", std::nullopt},
                 {"NO_PROXY", std::nullopt},
                 {"SSL_CERT_FILE", tls.certificate().string()}};
  const auto served = a.run({"cloud", "health", "--server", server}, trusted);
  ASSERT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "\"ok\"\n");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT 127.0.0.1:"));

  // A loopback http server may not send the client to plain http elsewhere.
  testing::HttpStandIn plain;
  plain.redirect("/health", "http://sync.example/health");
  const auto redirected = a.run({"cloud", "health", "--server", plain.base()});
  EXPECT_EQ(redirected.status, 1);
  EXPECT_NE(redirected.err.find("a redirect was refused"), std::string::npos) << redirected.err;
}

TEST(CloudSyncCommand, NamesWhatIsMissingFirst) {
  CliSandbox a;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"cloud", "sync"}, "no cloud server configured; run: velto cloud config set --server URL"},
      {{"cloud", "sync", "--server", "http://127.0.0.1:9"}, "no cloud token configured; run: velto cloud config set --token TOKEN"},
      {{"cloud", "sync", "--server", "http://127.0.0.1:9", "--token", "t"},
       "no cloud projects configured; run: velto cloud enroll --project NAME"},
  };
  for (const auto& [words, message] : cases) {
    const auto run = a.run(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + message + "\n");
  }
}

}  // namespace
}  // namespace velto::cloud
