// The export document: its layout on writing, and how a document is read back or refused.

#include "transfer/export_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_store.hpp"

namespace velto::transfer {
namespace export_file_test {

TEST(ExportFile, AnEmptyStoreWritesSevenMembersWithEmptyArrays) {
  testing::TempStore s;
  auto data = gather_export_data(s.store(), std::nullopt);
  ASSERT_TRUE(data) << data.error().message();
  data->exported_at = "2026-03-01 14:05:09";
  EXPECT_EQ(write_export_data(*data),
            "{\n  \"version\": \"0.1.0\",\n  \"exported_at\": \"2026-03-01 14:05:09\",\n  \"sessions\": [],\n"
            "  \"observations\": [],\n  \"prompts\": [],\n  \"relations\": [],\n  \"observation_versions\": []\n}");
}

TEST(ExportFile, ReadsAnyMemberOrderUnknownKeysNullListsAndTheArrayForm) {
  const std::string session = R"({"summary": null, "started_at": "t", "directory": "/d", "project": "p", "id": "s",
                                  "declared": {"deep": [1, 2]}})";
  auto read = read_export_data(R"({"extra": [], "sessions": [)" + session + R"(], "prompts": null,
      "prompt_tombstones": [{"sync_id": "p1", "deleted_at": "t"}], "exported_at": "e", "version": "0.2.0"})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->version, "0.2.0");
  ASSERT_EQ(read->sessions.size(), 1u);
  EXPECT_EQ(read->sessions[0].id, "s");
  EXPECT_FALSE(read->sessions[0].summary);
  EXPECT_TRUE(read->prompts.empty());
  ASSERT_EQ(read->prompt_tombstones.size(), 1u);
  EXPECT_EQ(read->prompt_tombstones[0].session_id, "");
  EXPECT_FALSE(read->prompt_tombstones[0].project);

  auto array = read_export_data(R"(["0.1.0", "e", [)" + session + "]]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->sessions.size(), 1u);
  EXPECT_TRUE(array->observations.empty());
}

// Tombstones, versions and the document itself in their array form: a tombstone's
// session and the document's lists may be left off at the end, nothing else.
TEST(ExportFile, ArrayFormsEndOnlyWhereADefaultAllows) {
  const auto doc = [](std::string_view list, std::string_view element) {
    return std::string(R"({"version": "0.1.0", "exported_at": "e", ")") + std::string(list) + "\": [" +
           std::string(element) + "]}";
  };
  const std::pair<std::string, std::string> refused[] = {
      {doc("prompt_tombstones", "[]"), "invalid length 0, expected struct PromptTombstone with 4 elements"},
      {doc("prompt_tombstones", R"(["p1"])"), "invalid length 2, expected struct PromptTombstone with 4 elements"},
      {doc("prompt_tombstones", R"(["p1", "s"])"), "invalid length 2, expected struct PromptTombstone with 4 elements"},
      {doc("prompt_tombstones", R"(["p1", "s", null])"),
       "invalid length 3, expected struct PromptTombstone with 4 elements"},
      {doc("prompt_tombstones", R"(["p1", null, null, "t"])"), "invalid type: null, expected a string"},
      {doc("prompt_tombstones", R"(["p1", "s", null, "t", "x"])"), "trailing characters"},
      {doc("observation_versions", R"(["o", 1, "t", "c"])"),
       "invalid length 4, expected struct ExportObservationVersion with 5 elements"},
      {doc("observation_versions", R"(["o", "1", "t", "c", "r"])"), "invalid type: string \"1\", expected i64"},
      {doc("observation_versions", R"(["o", 1, "t", "c", "r",])"), "trailing comma"},
      {"[]", "invalid length 0, expected struct ExportData with 8 elements"},
      {R"(["0.1.0"])", "invalid length 1, expected struct ExportData with 8 elements"},
      {R"(["0.1.0", "e", [], [], [], [], [], [], []])", "trailing characters"},
      {R"(["0.1.0", "e", {}])", "invalid type: map, expected a sequence"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    auto read = read_export_data(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("serialization error: " + message + " at line "))
        << read.error().message();
  }

  auto tombstone = read_export_data(doc("prompt_tombstones", R"(["p1", "s", null, "t"])"));
  ASSERT_TRUE(tombstone) << tombstone.error().message();
  EXPECT_EQ(tombstone->prompt_tombstones[0], (PromptTombstone{"p1", "s", std::nullopt, "t"}));
  auto version = read_export_data(doc("observation_versions", R"(["o", -2, "t", "c", "r"])"));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->observation_versions[0], (ExportObservationVersion{"o", -2, "t", "c", "r"}));
  auto all_lists = read_export_data(R"(["0.1.0", "e", [], [], [], [], [], [["p1", "", "p", "t"]]])");
  ASSERT_TRUE(all_lists) << all_lists.error().message();
  EXPECT_EQ(all_lists->prompt_tombstones.size(), 1u);
}

TEST(ExportFile, RefusesMalformedDocumentsWithTheReadersMessage) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::pair<std::string, std::string> cases[] = {
      {"", "serialization error: EOF while parsing a value"},
      {R"({"exported_at": "e"})", "serialization error: missing field `version`"},
      {R"({"version": "0.1.0"})", "serialization error: missing field `exported_at`"},
      {R"({"version": "0.1.0", "exported_at": "e", "sessions": [], "sessions": []})",
       "serialization error: duplicate field `sessions`"},
      {R"({"version": "0.1.0", "exported_at": "e"} {})", "serialization error: trailing characters"},
      {R"({"version": "0.1.0", "exported_at": "e", "sessions": {}})", "map, expected a sequence"},
      {R"({"version": "0.1.0", "exported_at": "e", "prompts": [null]})",
       "serialization error: invalid type: null, expected struct Prompt"},
      {R"({"version": "0.1.0", "exported_at": "e", "observations": [{"id": 9223372036854775808}]})",
       "integer `9223372036854775808`, expected i64"},
      {R"({"version": "0.1.0", "exported_at": "e", "observation_versions": [{"observation_sync_id": "o",
          "revision": 1, "title": "t", "content": "c"}]})",
       "serialization error: missing field `replaced_at`"},
      {R"({"version": "0.1.0", "exported_at": "e", "x": )" + deep + "}",
       "serialization error: recursion limit exceeded"},
      {"7", "serialization error: invalid type: integer `7`, expected struct ExportData"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto read = read_export_data(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("serialization error: ")) << read.error().message();
    EXPECT_NE(read.error().message().find(message), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << read.error().message();
  }
}

// The document is read as it streams: a record's own refusal (a repeated member above all) comes
// before malformed text further on, an integer past 64 bits is a floating-point number to the
// integer members, and malformed text is named by what was being read.
TEST(ExportFile, ReadsInStreamingOrderWithTheListMessages) {
  const std::string head = R"({"version": "0.1.0", "exported_at": "e", )";
  const std::string session = R"({"id": "s", "project": "p", "directory": "/d", "started_at": "t"})";
  const std::pair<std::string, std::string> cases[] = {
      {head + R"("observations": [{"title": "a", "title": tru]})", "duplicate field `title`"},
      {head + R"("sessions": [], "sessions": 1e400})", "duplicate field `sessions`"},
      {R"({"version": "0.1.0", "version": )", "duplicate field `version`"},
      {head + R"("observations": [{"id": 18446744073709551616}]})",
       "invalid type: floating point `18446744073709551616.0`, expected i64"},
      {head + R"("prompts": [{"id": -9223372036854775809}]})",
       "invalid type: floating point `-9223372036854775808.0`, expected i64"},
      {head + R"("relations": [{"id": 9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + R"("sessions": nul})", "expected ident"},
      {head + R"("sessions": nulx})", "expected ident"},
      {head + R"("sessions": [)" + session + " " + session + "]}", "expected `,` or `]`"},
      {head + R"("sessions": [)", "EOF while parsing a list"},
      {head + R"("sessions": [)" + session, "EOF while parsing a list"},
      {head + R"("sessions": [)" + session + ",", "EOF while parsing a value"},
      {head + R"("sessions": [], "observations": 1e400})", "number out of range"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto read = read_export_data(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("serialization error: " + message + " at line "))
        << read.error().message();
  }
}

}  // namespace export_file_test
}  // namespace velto::transfer
