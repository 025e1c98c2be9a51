// The export document: its layout on writing, and how a document is read back or refused.

#include "transfer/export_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run_velto.hpp"
#include "support/temp_store.hpp"

namespace velto::transfer {
namespace export_file_test {

TEST(ExportFile, AnEmptyStoreWritesSevenMembersWithEmptyArrays) {
  testing::TempStore s;
  // Without a project the whole store is selected.
  auto data = gather_export_data(s.store(), std::nullopt);
  ASSERT_TRUE(data) << data.error().message();
  // Overwritten with a fixed time so that the whole text can be compared below.
  data->exported_at = "2026-03-01 14:05:09";
  // The reader also knows an eighth list, prompt_tombstones, which is absent from the text written
  // here. The text ends at the closing brace, with no newline.
  EXPECT_EQ(write_export_data(*data),
            "{\n  \"version\": \"0.1.0\",\n  \"exported_at\": \"2026-03-01 14:05:09\",\n  \"sessions\": [],\n"
            "  \"observations\": [],\n  \"prompts\": [],\n  \"relations\": [],\n  \"observation_versions\": []\n}");
}

TEST(ExportFile, ReadsAnyMemberOrderUnknownKeysNullListsAndTheArrayForm) {
  const std::string session = R"({"summary": null, "started_at": "t", "directory": "/d", "project": "p", "id": "s",
                                  "declared": {"deep": [1, 2]}})";
  // "prompts" is null and "observations" is missing altogether; neither is an error. The tombstone
  // gives just two of its four members, which shows the two defaults checked below: a missing
  // session becomes an empty string, a missing project becomes no value.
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

  // In the array form position takes the place of names: version, exported_at, then the lists in
  // order. This one stops after the sessions, and the lists left off read as empty.
  auto array = read_export_data(R"(["0.1.0", "e", [)" + session + "]]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->sessions.size(), 1u);
  EXPECT_TRUE(array->observations.empty());
}

// Tombstones, versions and the document itself in their array form: a tombstone's
// session and the document's lists may be left off at the end, nothing else.
TEST(ExportFile, ArrayFormsEndOnlyWhereADefaultAllows) {
  // Builds a document in which a single list holds a single element and the rest is valid, so a
  // refusal can come only from that element.
  const auto doc = [](std::string_view list, std::string_view element) {
    return std::string(R"({"version": "0.1.0", "exported_at": "e", ")") + std::string(list) + "\": [" +
           std::string(element) + "]}";
  };
  // The length in a message is the position at which reading gave up, not always the number of
  // elements present. For ["p1"] it is 2: the missing session at index 1 takes its default, and
  // the missing project at index 2 does not. The default covers absence only, so a null session is
  // refused as a wrong type.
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
    // The text after "at line " is left open, but all before it must match exactly.
    EXPECT_TRUE(read.error().message().starts_with("serialization error: " + message + " at line "))
        << read.error().message();
  }

  // The accepted counterparts of the refusals above: a null project is fine as long as its place
  // is filled, and a revision may be negative.
  auto tombstone = read_export_data(doc("prompt_tombstones", R"(["p1", "s", null, "t"])"));
  ASSERT_TRUE(tombstone) << tombstone.error().message();
  EXPECT_EQ(tombstone->prompt_tombstones[0], (PromptTombstone{"p1", "s", std::nullopt, "t"}));
  auto version = read_export_data(doc("observation_versions", R"(["o", -2, "t", "c", "r"])"));
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->observation_versions[0], (ExportObservationVersion{"o", -2, "t", "c", "r"}));
  // The tombstones are the eighth and last element, so the five empty lists before them have to be
  // written out.
  auto all_lists = read_export_data(R"(["0.1.0", "e", [], [], [], [], [], [["p1", "", "p", "t"]]])");
  ASSERT_TRUE(all_lists) << all_lists.error().message();
  EXPECT_EQ(all_lists->prompt_tombstones.size(), 1u);
}

TEST(ExportFile, RefusesMalformedDocumentsWithTheReadersMessage) {
  // Placed under the unknown key "x" below, which shows that the nesting limit also holds for
  // values the reader only skips.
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
    // Cut to 80 characters because the deep case alone carries 400 brackets.
    SCOPED_TRACE(text.substr(0, 80));
    auto read = read_export_data(text);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("serialization error: ")) << read.error().message();
    // Searched for rather than compared from the start, since some rows give only the later part
    // of the message, such as "map, expected a sequence".
    EXPECT_NE(read.error().message().find(message), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(" at line "), std::string::npos) << read.error().message();
  }
}

// The document is read as it streams: a record's own refusal (a repeated member above all) comes
// before malformed text further on, an integer past 64 bits is a floating-point number to the
// integer members, and malformed text is named by what was being read.
TEST(ExportFile, ReadsInStreamingOrderWithTheListMessages) {
  // Leaves the object open after a comma, so each case goes on with its next member and ends the
  // text where it wants.
  const std::string head = R"({"version": "0.1.0", "exported_at": "e", )";
  const std::string session = R"({"id": "s", "project": "p", "directory": "/d", "started_at": "t"})";
  // Where two faults meet, the message shows which is found first. A repeated "sessions" is
  // refused before its value 1e400 is read, while under "observations" the same number is out of
  // range before its type matters. The integers mark the borders: 9223372036854775808 is 2^63,
  // still an unsigned 64-bit integer and so a wrong value, whereas 18446744073709551616 is 2^64
  // and becomes floating point. One below the smallest i64 also becomes floating point, and
  // rounding prints it ending in 808 instead of 809.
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

// The document streamed record by record is the one a whole pretty-printed value gives, byte for
// byte: read back whole and printed again it is unchanged, and it is what the held lists give.
// The store's texts hold what the printer escapes (quotes, controls, DEL, C1) and what it keeps
// (letters beyond ASCII), a relation's confidences and a version.
TEST(ExportFile, AStreamedExportIsTheWholeDocumentPrintedOnce) {
  testing::TempStore s;
  // Two projects, so that the run limited to "p" below has something to leave out.
  s.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'p', '/w'), ('s2', 'q', '/w')");
  // SQL string literals have no backslash escapes, so the control characters are put in through
  // char().
  s.exec(R"(INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, topic_key,
              normalized_hash, pinned) VALUES
    ('o1', 's1', 'bugfix', 'quote " and \ back', 'tab' || char(9) || 'del' || char(127) || 'c1' || char(194, 133),
     'p', 'project', 'a/b', 'h', 1),
    ('o2', 's2', 'decision', 'café 😀', 'line' || char(10) || 'two', 'q', 'personal', NULL, 'h', 0))");
  // Both relations link observations of different projects, so under a project filter the streamed
  // and the held export must agree on which of them belong.
  s.exec(R"(INSERT INTO memory_relations (sync_id, source_id, target_id, relation, confidence, judgment_status)
            VALUES ('r1', 'o1', 'o2', 'supersedes', 1.0, 'judged'), ('r2', 'o2', 'o1', 'pending', 0.85, 'pending'))");
  s.exec(R"(INSERT INTO observation_versions (observation_sync_id, revision, title, content, replaced_at)
            VALUES ('o1', 1, 'old', 'older', '2026-01-01 00:00:00'))");
  s.exec("INSERT INTO prompts (sync_id, session_id, content, project) VALUES ('p1', 's1', 'why', '')");

  // First the whole store, then project "p" alone.
  for (const std::optional<std::string_view> project : {std::optional<std::string_view>(), {"p"}}) {
    std::string streamed;
    auto counts =
        stream_export(s.store(), project, [&](std::string_view bytes) -> std::expected<void, store::StoreError> {
          streamed.append(bytes);
          return {};
        });
    ASSERT_TRUE(counts) << counts.error().message();
    auto held = export_all_data(s.store(), project);
    ASSERT_TRUE(held);
    EXPECT_EQ(counts->observations, held->observations.size());
    EXPECT_EQ(counts->relations, held->relations.size());
    EXPECT_EQ(counts->observation_versions, held->observation_versions.size());
    auto read = read_export_data(streamed);
    ASSERT_TRUE(read) << read.error().message();
    // The two exports are made one after the other and may carry different times, so the held one
    // takes over the streamed time before the bytes are compared.
    held->exported_at = read->exported_at;
    EXPECT_EQ(streamed, write_export_data(*held));
    // ordered_json keeps the members in the order they were read; the plain json type would sort
    // them by name and the texts would differ.
    EXPECT_EQ(streamed, util::json_text(nlohmann::ordered_json::parse(streamed), 2));
  }
  // A blank project name is refused, and the refusal must come before the sink is first called.
  // ADD_FAILURE records a failure if it is called, even though the sink then returns success.
  EXPECT_FALSE(stream_export(s.store(), std::string_view(" "), [](std::string_view) {
    ADD_FAILURE() << "nothing is written for a refused selection";
    return std::expected<void, store::StoreError>();
  }));
}

// Every list of a document read record by record, gathered; or the message of its failure.
std::expected<ExportData, std::string> read_record_by_record(std::string_view text) {
  auto reader = ExportReader::read(text);
  if (!reader) return std::unexpected(reader.error().message());
  ExportData d;
  d.version = reader->version();
  d.exported_at = reader->exported_at();
  // Makes the callback for one list. It holds the list by reference, which is sound because d
  // outlives the walks below.
  auto into = [](auto& list) {
    return [&list](const auto& record) -> std::expected<void, store::StoreError> {
      list.push_back(record);
      return {};
    };
  };
  // The braced list runs all six walks, in the order written, before the loop looks at the first
  // result. A failed walk therefore does not stop the later ones, and the first failure in this
  // order is the one returned.
  for (const auto& walked : {reader->sessions(into(d.sessions)), reader->observations(into(d.observations)),
                             reader->prompts(into(d.prompts)), reader->relations(into(d.relations)),
                             reader->observation_versions(into(d.observation_versions)),
                             reader->prompt_tombstones(into(d.prompt_tombstones))}) {
    // The prefix sets these failures apart from those of ExportReader::read. The test below
    // compares messages exactly, so a bad record that shows up only during a walk fails it:
    // refusals have to come from read, before a record is handed out.
    if (!walked) return std::unexpected("walk: " + walked.error().message());
  }
  return d;
}

// A document of every list and both record forms, over many lines, with what a reader passes
// over (keys it does not know, deep values) inside records and around them.
const std::string kWideDocument = R"({
  "version": "0.1.0",
  "extra": {"records": [{"a": [1, {"b": null}]}, [true, false]], "n": -1.5e3},
  "exported_at": "2026-03-01 14:05:09",
  "sessions": [
    {"id": "s1", "project": "p", "directory": "/d", "started_at": "t", "summary": "caf\u00e9 \ud83d\ude00"},
    ["s2", "p", "/d", "t", null, null]
  ],
  "observations": [
    {
      "id": 1, "sync_id": "o1", "session_id": "s1", "type": "bugfix", "title": "t\"q\"", "content": "line\nnext",
      "scope": "project", "revision_count": 2, "duplicate_count": 1, "pinned": true,
      "created_at": "c", "updated_at": "u", "ignored": {"deep": [[[{"x": "y"}]]]}
    },
    [2, "o2", "s2", "decision", "t", "c", null, "p", "project", null, 1, 1, null, null, null, "/w", false, "c", "u", null]
  ],
  "prompts": null,
  "relations": [{"sync_id": "r", "source_id": "o1", "target_id": "o2", "relation": "supersedes",
                 "confidence": 1, "judgment_status": "judged", "created_at": "c", "updated_at": "u"}],
  "observation_versions": [["o1", 1, "old", "older body", "r"]],
  "prompt_tombstones": [{"sync_id": "p1", "deleted_at": "d", "project": null}]
}
)";

// The record-by-record reader is the whole-document reader over again: for every text the same
// records, or the same refusal at the same place. The texts: the wide document cut short at every
// byte and with each byte changed to each of a few that break the text somewhere, refusals
// inside records, nesting past the limit inside a record, and every input the fuzzers kept.
TEST(ExportReader, ReadsEveryTextAsTheWholeDocumentReaderDoes) {
  // If the document itself were refused, its altered copies would prove little, so this is settled
  // first.
  ASSERT_TRUE(read_export_data(kWideDocument)) << read_export_data(kWideDocument).error().message();
  std::vector<std::string> texts;
  // Runs from the empty text up to and including the full one. The document ends in a newline, so
  // the cut just before it is still complete.
  for (std::size_t n = 0; n <= kWideDocument.size(); ++n) texts.push_back(kWideDocument.substr(0, n));
  for (std::size_t at = 0; at < kWideDocument.size(); ++at) {
    // The length 6 is given because the last character is a NUL, at which a plain C string would
    // end.
    for (char c : std::string_view(",]}\"x\0", 6)) {
      std::string changed = kWideDocument;
      changed[at] = c;
      texts.push_back(std::move(changed));
    }
  }
  const std::string head = R"({"version": "0.1.0", "exported_at": "e", )";
  // The line break inside the literal puts the repeated title on the second line, so the line
  // number in the message is compared as well.
  texts.push_back(head + R"("observations": [{"title": "a",
      "title": tru]})");
  // Three levels enclose the brackets: the document, the list and the record. So 126 brackets
  // reach 129 levels and the 125 of the next text reach 128. A record reader that counted from the
  // start of its record would disagree with the other near the limit.
  texts.push_back(head + R"("sessions": [{"id": "s", "x": )" + std::string(126, '[') + std::string(126, ']') + "}]}");
  texts.push_back(head + R"("sessions": [{"id": "s", "x": )" + std::string(125, '[') + std::string(125, ']') +
                  R"(, "project": "p", "directory": "/d", "started_at": "t"}]})");
  // A byte order mark in front: whether it is accepted is not fixed here, only that both readers
  // treat it alike.
  texts.push_back("\xEF\xBB\xBF" + kWideDocument);
  for (const char* dir :
       {"fuzz/corpus/records", "fuzz/corpus/import_file", "fuzz/regressions/records", "fuzz/regressions/import_file"}) {
    // The iterator throws if a directory is missing, so the test then fails instead of quietly
    // comparing fewer texts. Files added to these directories are picked up without a change here.
    for (const auto& e : std::filesystem::directory_iterator(testing::source_dir() / dir))
      texts.push_back(testing::read_file(e.path()));
  }

  std::size_t read = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    auto whole = read_export_data(text);
    auto by_record = read_record_by_record(text);
    if (whole) {
      ++read;
      ASSERT_TRUE(by_record) << by_record.error();
      EXPECT_EQ(*by_record, *whole);
    } else {
      ASSERT_FALSE(by_record);
      // The message includes the position, so equal text means the same refusal at the same place.
      EXPECT_EQ(by_record.error(), whole.error().message());
    }
  }
  // The changes leave some texts readable, so both outcomes are compared.
  EXPECT_GT(read, 100u);
}

}  // namespace export_file_test
}  // namespace velto::transfer
