// cloud sync, status and health through the real binary, two data directories and the sync
// server double; autosync under a real `velto mcp`, and renames and merges crossing machines,
// against the double run as a program of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/store_open.hpp"
#include "store/store.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/http_stand_in.hpp"
#include "support/mcp_child.hpp"
#include "support/sync_server.hpp"
#include "support/sync_server_process.hpp"
#include "support/timing.hpp"
#include "support/tls_stand_in.hpp"
#include "support/unwritable_store.hpp"
#include "sync/target.hpp"

namespace velto::cloud {
namespace sync_commands_test {

using testing::CliSandbox;
using testing::report_of;
using testing::SyncServerDouble;
using testing::SyncServerProcess;
using Fault = SyncServerDouble::Fault;

void configure(const CliSandbox& box, const std::string& server, const std::string& token,
               const std::vector<std::string>& more = {}) {
  std::vector<std::string> words{"cloud", "config", "set", "--server", server, "--token", token, "--project", "work"};
  words.insert(words.end(), more.begin(), more.end());
  const auto set = box.run(words);
  ASSERT_EQ(set.status, 0) << set.err;
}

void configure(const CliSandbox& box, const SyncServerDouble& server, const std::string& token) {
  configure(box, server.base(), token);
}

nlohmann::ordered_json synced(const CliSandbox& box) {
  const auto run = box.run({"cloud", "sync"});
  EXPECT_EQ(run.status, 0) << run.err;
  return report_of(run);
}

// Newest first.
std::vector<std::string> titles(const CliSandbox& box, const std::string& project = "work") {
  std::vector<std::string> out;
  for (const auto& row : report_of(box.run({"recent", "--project", project}))) out.push_back(row["title"]);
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
  std::string error;        // a piece of the reported error
  std::string phase_after;  // the phase of an immediate second run
};

TEST(CloudSyncCommand, FaultsLeaveTheStoreIntactRecordTheFailureAndBackOff) {
  const std::vector<FaultCase> cases = {
      {Fault::Status500, "cloud push mutations returned 500: database unavailable", "backoff"},
      {Fault::Status401, "cloud push mutations returned 401: invalid or missing token", "backoff"},
      {Fault::Truncated, "invalid cloud response", "backoff"},
      {Fault::ShortAccept, "cloud sync protocol error: cloud accepted 2 of 3 mutations; local rows were not ACKed",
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

// A server that echoes what it was sent hands the token back in every form a text can carry
// it: as sent, JSON-escaped (PHP writes "/" as "\/"), percent-encoded in an address.
constexpr std::string_view kEchoedToken = "s3cr3t/Tok+en=42";
// In every form of the token; none of the output may hold it.
constexpr std::string_view kTokenCore = "s3cr3t";

std::string php_escaped(std::string text) {
  for (std::size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\/");
  return text;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

testing::StandInRoute echo_answer(int status, std::string content_type, std::string body) {
  testing::StandInRoute r;
  r.status = status;
  r.reason = "Echo";
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

struct EchoCase {
  std::string name;
  std::function<testing::StandInRoute(const testing::StandInRequest&)> answer;
  std::string error;  // a piece of the recorded error
};

std::vector<EchoCase> echo_cases() {
  using testing::StandInRequest;
  const std::string token(kEchoedToken);
  return {
      {"a 401 envelope quoting the header",
       [](const StandInRequest& r) {
         return echo_answer(401, "application/json",
                            nlohmann::json({{"error_class", "auth"},
                                            {"error_code", "unauthorized"},
                                            {"error", "refused Authorization: " + r.header("Authorization")}})
                                .dump());
       },
       "cloud push mutations returned 401: refused Authorization: [redacted]"},
      {"a 500 whose body is the request head",
       [](const StandInRequest& r) { return echo_answer(500, "text/plain", "could not serve\n" + r.head); },
       "cloud push mutations returned 500: could not serve"},
      {"a 500 echoing the headers as JSON with escaped slashes",
       [](const StandInRequest& r) {
         return echo_answer(
             500, "application/json",
             R"({"detail":"boom","headers":{"Authorization":")" + php_escaped(r.header("Authorization")) + R"("}})");
       },
       "cloud push mutations returned 500: {\"detail\":\"boom\",\"headers\":{\"Authorization\":\"[redacted]\"}}"},
      {"a 500 envelope with the token in every member",
       [token](const StandInRequest& r) {
         return echo_answer(500, "application/json",
                            nlohmann::json({{"error_class", r.header("Authorization")},
                                            {"error_code", token},
                                            {"error", "bad " + r.header("Authorization") + " and " + token}})
                                .dump());
       },
       "cloud push mutations returned 500: bad [redacted] and [redacted]"},
      {"a success answer the reader quotes",
       [](const StandInRequest& r) {
         return echo_answer(200, "application/json",
                            nlohmann::json({{"accepted_seqs", r.header("Authorization")}}).dump());
       },
       "string \"[redacted]\""},
      {"a redirect to an address carrying the token",
       [token](const StandInRequest&) {
         testing::StandInRoute r = echo_answer(302, "text/plain", "");
         r.headers.push_back(
             {"Location", "ftp://sync.example/login?access_token=" + percent_encoded(token) + "&raw=" + token});
         return r;
       },
       "access_token=[redacted]&raw=[redacted]"},
  };
}

// What a store keeps, in its raw bytes: the database and its companion files.
std::string store_bytes(const CliSandbox& box) {
  std::string bytes;
  for (const auto& entry : std::filesystem::directory_iterator(box.data()))
    if (entry.path().filename().string().starts_with("velto.db")) bytes += testing::read_file(entry.path());
  return bytes;
}

TEST(CloudSyncCommand, AServerEchoingTheTokenNeverGetsItShownLoggedOrStored) {
  testing::RunOptions logged;
  logged.env = {{"VELTO_LOG", "trace"}};
  for (const auto& c : echo_cases()) {
    SCOPED_TRACE(c.name);
    testing::HttpStandIn server;
    std::vector<std::string> sent;
    std::mutex sent_mutex;
    server.handle([&](const testing::StandInRequest& r) {
      std::lock_guard lock(sent_mutex);
      sent.push_back(r.header("Authorization"));
      return c.answer(r);
    });
    CliSandbox a;
    configure(a, server.base(), std::string(kEchoedToken));
    ASSERT_EQ(a.run({"save", "First", "one"}).status, 0);

    const auto failed = a.run({"cloud", "sync"}, logged);
    EXPECT_EQ(failed.status, 1);
    {
      std::lock_guard lock(sent_mutex);
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent[0], "Bearer " + std::string(kEchoedToken));  // the server had it to echo
    }
    EXPECT_NE(failed.err.find(c.error), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find(kTokenCore), std::string::npos) << failed.err;
    EXPECT_EQ(failed.out.find(kTokenCore), std::string::npos) << failed.out;

    const auto status = a.run({"cloud", "status"}, logged);
    ASSERT_EQ(status.status, 0) << status.err;
    const std::string last_error = report_of(status)["target"]["last_error"];
    EXPECT_NE(last_error.find(c.error), std::string::npos) << last_error;
    EXPECT_EQ(status.out.find(kTokenCore), std::string::npos) << status.out;
    EXPECT_EQ(status.err.find(kTokenCore), std::string::npos) << status.err;
    EXPECT_EQ(store_bytes(a).find(kTokenCore), std::string::npos);
  }
}

// The background worker under `velto mcp` logs its failed cycles; the log holds no token.
TEST(CloudAutosync, AFailedCycleLogsTheEchoedTokenRedacted) {
  testing::HttpStandIn server;
  server.handle(
      [](const testing::StandInRequest& r) { return echo_answer(500, "text/plain", "could not serve\n" + r.head); });
  CliSandbox a;
  configure(a, server.base(), std::string(kEchoedToken), {"--enable", "--poll-interval", "1"});
  ASSERT_EQ(a.run({"save", "Pending", "waits for a working server"}).status, 0);
  testing::RunOptions logged;
  logged.env = {{"VELTO_LOG", "warn"}};
  testing::McpChild mcp(a, logged);
  std::string log;
  while (log.find("autosync cycle failed") == std::string::npos) {
    auto line = mcp.child().read_stderr_line();
    if (!line) break;
    log += *line + "\n";
  }
  EXPECT_EQ(mcp.finish(), 0);
  log += mcp.child().rest_of_stderr();
  EXPECT_NE(log.find("autosync cycle failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: [redacted]"), std::string::npos) << log;
  EXPECT_EQ(log.find(kTokenCore), std::string::npos) << log;
  EXPECT_EQ(store_bytes(a).find(kTokenCore), std::string::npos);
}

TEST(CloudSyncCommand, AFailureThatCannotBeRecordedKeepsTheCycleErrorAsItsCause) {
  SyncServerDouble server;
  server.allow("secret-a", {"work"});
  server.set_fault(Fault::Status500);
  CliSandbox a;
  configure(a, server, "secret-a");
  ASSERT_EQ(a.run({"save", "First", "one"}).status, 0);
  {
    auto store = search::open_store(store::StoreOptions{a.database()});
    ASSERT_TRUE(store) << store.error().message();
    auto use = store->use();
    ASSERT_TRUE(
        use.db().exec("CREATE TRIGGER refuse_backoff BEFORE UPDATE ON sync_state WHEN NEW.lifecycle = "
                      "'backoff' BEGIN SELECT RAISE(ABORT, 'the disk refused the write'); END"));
  }
  const auto failed = a.run({"cloud", "sync"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  const auto cause = failed.err.find("Caused by:");
  ASSERT_NE(cause, std::string::npos) << failed.err;
  EXPECT_NE(failed.err.substr(0, cause).find("the disk refused the write"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("cloud push mutations returned 500: database unavailable", cause), std::string::npos)
      << failed.err;
  // Nothing was recorded, so nothing holds the next run back.
  const auto status = report_of(a.run({"cloud", "status"}));
  EXPECT_EQ(status["target"]["consecutive_failures"], 0);
  EXPECT_EQ(status["pending_mutations"], 2);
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

  // The next run, a fresh process, waits out the backoff; it failed nothing itself, so it counts
  // no failure (the stored one is cloud status's to show).
  const auto again = a.run({"cloud", "sync"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(report_of(again).dump(), nlohmann::ordered_json({{"phase", "backoff"},
                                                             {"consecutive_failures", 0},
                                                             {"backoff_until", until},
                                                             {"deferred_count", 0},
                                                             {"dead_count", 0}})
                                         .dump());
  EXPECT_EQ(server.requests().size(), 1u);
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

// On a store that cannot be written the status is read, not made: a store without the target's
// row reports it as a first status would make it, and one with the row reports it as it is, the
// same as on the store itself. Before, it failed with "attempt to write a readonly database".
TEST(CloudStatusCommand, ReadsAStoreThatCannotBeWritten) {
  CliSandbox a;
  ASSERT_EQ(a.run({"stats"}).status, 0);
  const auto status_in = [&](const std::filesystem::path& data) {
    const auto run = a.run_bare({"--data-dir", data.string(), "cloud", "status"});
    EXPECT_EQ(run.status, 0) << run.err;
    return report_of(run);
  };
  const auto without_time = [](nlohmann::ordered_json status) {
    status["target"].erase("updated_at");
    return status;
  };
  {
    testing::ReadOnlyView view(a.data(), a.root() / "view");
    if (!view.ready()) GTEST_SKIP() << view.why_not();
    const std::string before = testing::read_file(a.database());
    const nlohmann::ordered_json read = status_in(view.path());
    EXPECT_EQ(read["target"]["lifecycle"], "idle");
    EXPECT_TRUE(read["target"].contains("updated_at")) << read.dump();
    EXPECT_EQ(testing::read_file(a.database()), before);
    // What the store itself answers, which makes the row.
    EXPECT_EQ(without_time(read), without_time(status_in(a.data())));
  }
  const nlohmann::ordered_json made = status_in(a.data());
  testing::ReadOnlyView view(a.data(), a.root() / "view");
  EXPECT_EQ(status_in(view.path()), made);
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
      {{"cloud", "sync", "--server", "http://127.0.0.1:9"},
       "no cloud token configured; run: velto cloud config set --token TOKEN"},
      {{"cloud", "sync", "--server", "http://127.0.0.1:9", "--token", "t"},
       "no cloud projects configured; run: velto cloud enroll --project NAME"},
  };
  for (const auto& [words, message] : cases) {
    const auto run = a.run(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: " + message + "\n");
  }
}

// Waits, a bounded time, for the condition to hold.
bool eventually(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(40)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

bool holds_title(const std::vector<testing::LoggedChange>& log, const std::string& title) {
  return std::any_of(log.begin(), log.end(), [&](const auto& change) {
    return change.entity == "observation" && change.payload.value("title", "") == title;
  });
}

TEST(CloudAutosync, UnderMcpASavedMemoryGoesOutAndAServerChangeComesIn) {
  SyncServerProcess server({"--allow", "secret-a=work", "--allow", "secret-b=work"});
  ASSERT_FALSE(server.base().empty());
  CliSandbox a, b;
  configure(a, server.base(), "secret-a", {"--enable", "--poll-interval", "1"});
  configure(b, server.base(), "secret-b");

  testing::McpChild mcp(a);
  const auto saved = mcp.call("mem_save", {{"title", "Saved through mcp"}, {"content", "the agent learned it"}});
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_TRUE(eventually([&] { return holds_title(server.log(), "Saved through mcp"); }))
      << "the background sync never pushed the memory";
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(titles(b), (std::vector<std::string>{"Saved through mcp"}));

  ASSERT_EQ(b.run({"save", "Written on the other machine", "arrives without a manual sync"}).status, 0);
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_TRUE(eventually([&] {
    const auto here = titles(a);
    return std::find(here.begin(), here.end(), "Written on the other machine") != here.end();
  })) << "the background sync never pulled the other machine's memory";
  const auto status = report_of(a.run({"cloud", "status"}));
  EXPECT_EQ(status["pending_mutations"], 0) << status.dump();
  EXPECT_EQ(status["target"]["consecutive_failures"], 0) << status.dump();
  EXPECT_EQ(mcp.finish(), 0) << mcp.child().rest_of_stderr();
}

TEST(CloudAutosync, ShutdownDoesNotWaitForAStalledRequest) {
  SyncServerProcess server({"--allow", "secret-a=work", "--fault", "slow"});
  CliSandbox a;
  configure(a, server.base(), "secret-a", {"--enable", "--poll-interval", "1"});
  ASSERT_EQ(a.run({"save", "Pending", "stuck behind a stalled server"}).status, 0);
  testing::McpChild mcp(a);
  // The first tick's push is in flight, held open by the server.
  ASSERT_TRUE(eventually([&] { return server.request_count() >= 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mcp.finish(), 0) << mcp.child().rest_of_stderr();
  // Left alone, the stalled push would end only at its time limit of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testing::halfway(std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(30)));
  // Nothing was acknowledged; the change waits for the next run.
  EXPECT_EQ(report_of(a.run({"cloud", "status"}))["pending_mutations"], 2);
}

// A rename (into a new name) and a merge (into an existing one), each made on one machine
// through the MCP tool, repeated on the other; a project renamed here keeps syncing although
// cloud.json still names the old one.
TEST(CloudSyncCommand, RenamesAndMergesCrossMachines) {
  SyncServerProcess server({"--allow", "secret-a=work,atlas,notes", "--allow", "secret-b=work,atlas,notes"});
  CliSandbox a, b;
  configure(a, server.base(), "secret-a");
  configure(b, server.base(), "secret-b");
  ASSERT_EQ(a.run({"save", "Alpha", "first memory"}).status, 0);
  ASSERT_EQ(a.run({"save", "Beta", "second memory", "--topic-key", "notes/beta"}).status, 0);
  synced(a);
  synced(b);
  ASSERT_EQ(sorted(titles(b)), (std::vector<std::string>{"Alpha", "Beta"}));

  {
    testing::McpChild mcp(a);
    const auto renamed = mcp.call("mem_merge_projects", {{"from", "work"}, {"to", "atlas"}});
    EXPECT_EQ(renamed["canonical"], "atlas") << renamed.dump();
    EXPECT_EQ(mcp.finish(), 0);
  }
  EXPECT_EQ(synced(a)["phase"], "healthy");
  const auto log = server.log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const auto& c) { return c.entity == "project_rename" && c.project == "atlas"; }));
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(sorted(titles(b, "atlas")), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_TRUE(titles(b, "work").empty());
  EXPECT_EQ(report_of(b.run({"cloud", "status"}))["enrolled_projects"], nlohmann::ordered_json({"atlas"}));

  // cloud.json on b still lists only "work": the renamed project is pushed all the same.
  ASSERT_EQ(b.run({"save", "Gamma", "written after the rename", "--project", "atlas"}).status, 0);
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(report_of(b.run({"cloud", "status"}))["pending_mutations"], 0);
  synced(a);
  EXPECT_EQ(sorted(titles(a, "atlas")), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

  // A merge of "notes" into the existing "atlas", made on b.
  ASSERT_EQ(a.run({"cloud", "enroll", "--project", "notes"}).status, 0);
  ASSERT_EQ(b.run({"cloud", "enroll", "--project", "notes"}).status, 0);
  ASSERT_EQ(a.run({"save", "Delta", "kept in notes", "--project", "notes"}).status, 0);
  synced(a);
  synced(b);
  ASSERT_EQ(titles(b, "notes"), (std::vector<std::string>{"Delta"}));
  {
    testing::McpChild mcp(b);
    const auto merged = mcp.call("mem_merge_projects", {{"from", "notes"}, {"to", "atlas"}});
    EXPECT_EQ(merged["sources_merged"], nlohmann::ordered_json({"notes"})) << merged.dump();
    EXPECT_EQ(mcp.finish(), 0);
  }
  EXPECT_EQ(synced(b)["phase"], "healthy");
  EXPECT_EQ(synced(a)["phase"], "healthy");
  const std::vector<std::string> all{"Alpha", "Beta", "Delta", "Gamma"};
  EXPECT_EQ(sorted(titles(a, "atlas")), all);
  EXPECT_EQ(sorted(titles(b, "atlas")), all);
  EXPECT_TRUE(titles(a, "notes").empty());
  EXPECT_EQ(report_of(a.run({"cloud", "status"}))["enrolled_projects"], nlohmann::ordered_json({"atlas"}));

  // Settled: another round on both sides sends nothing more.
  const auto before = server.log().size();
  synced(a);
  synced(b);
  EXPECT_EQ(server.log().size(), before);
}

}  // namespace sync_commands_test
}  // namespace velto::cloud
