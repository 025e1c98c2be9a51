/*
 * Exercises reading, checking and saving of settings.json, together with the parsers and fallback
 * rules built on it. There are three readers: load_settings falls back to defaults where it cannot
 * read an answer, read_settings_strict refuses a file that a rewrite could damage, and
 * check_settings_file lists the problems. A change to the settings goes through the strict reader
 * and then save_settings, which carries over members it does not know. Each file test works in its
 * own TempDir, so no state passes from one to the next.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::settings {
namespace settings_test {

namespace fs = std::filesystem;

// Binary mode and an explicit length put the bytes on disk exactly as given, including the invalid
// UTF-8 and byte-order mark that some tests need.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testing::read_file;

Settings defaults() { return Settings{}; }

Settings voice_only(Voice voice) {
  Settings s;
  s.voice = voice;
  return s;
}

TEST(SettingsFile, ReadersOverATableOfFiles) {
  // One file content with what each of the three readers must make of it.
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    // What load_settings returns. It has no way to refuse, so an answer that cannot be read simply
    // keeps its default.
    Settings lenient;
    // none: the strict reader accepts and gives `lenient`; else the start of its refusal reason.
    std::optional<std::string> strict_refusal;
    // The exact list from check_settings_file. It can hold entries for a file that the strict
    // reader accepts, such as one with an unknown member.
    std::vector<std::string> problems;
  };
  // Used by two cases. With "loud" as the voice, the voice stays at its default while the
  // interface language beside it is still taken.
  Settings loud_german;
  loud_german.interface = Language::De;
  Settings capitals;
  capitals.voice = Voice::Quiet;
  capitals.interface = Language::Es;
  capitals.context_size = ContextSize::Deep;
  // An empty string is an answer of its own and compares unequal to a language that was never set.
  Settings empty_language;
  empty_language.language = "";
  Settings everything;
  everything.voice = Voice::All;
  everything.language = "português do Brasil";
  everything.interface = Language::Sv;
  everything.voice_language = Language::Pl;
  everything.context_size = ContextSize::Slim;
  everything.semantic_search = false;

  // An empty or blank file is accepted by the strict reader, as there is nothing in it to lose,
  // yet the check still reports it. A value of the wrong type costs the lenient reader that one
  // answer, but makes the strict one refuse the file. A null counts as unset. Problems follow the
  // order of the settings, not of the file: voice is named before context_size although it stands
  // second. The 100000 nested brackets must not exhaust the stack of the lenient reader, which
  // skips the unknown member.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, defaults(), std::nullopt, {}},
      {"empty file", "", defaults(), std::nullopt, {"the file is not JSON"}},
      {"blanks only", " \n\t\u00A0 ", defaults(), std::nullopt, {"the file is not JSON"}},
      {"every key",
       R"({"voice":"all","language":"português do Brasil","interface":"svenska",
        "voice_language":"Polish","context_size":"slim","semantic_search":false})",
       everything,
       std::nullopt,
       {}},
      {"loud voice",
       R"({"voice": "loud", "interface": "Deutsch"})",
       loud_german,
       R"(these answers cannot be read: voice is "loud")",
       {R"(voice is "loud")"}},
      {"capitals and blanks",
       R"({"voice": " QUIET ", "interface": "castellano", "context_size": "Deep"})",
       capitals,
       std::nullopt,
       {}},
      {"semantic_search as a string",
       R"({"semantic_search": "false"})",
       defaults(),
       R"(these answers cannot be read: semantic_search is "false")",
       {R"(semantic_search is "false")"}},
      {"language as a number",
       R"({"language": 12})",
       defaults(),
       "these answers cannot be read: language is 12",
       {"language is 12"}},
      {"two bad keys in key order",
       R"({"context_size": 3, "voice": "loud"})",
       defaults(),
       R"(these answers cannot be read: voice is "loud", context_size is 3)",
       {R"(voice is "loud")", "context_size is 3"}},
      {"nulls",
       R"({"voice": null, "language": null, "interface": null, "voice_language": null,
        "context_size": null, "semantic_search": null})",
       defaults(),
       std::nullopt,
       {}},
      {"empty language", R"({"language": ""})", empty_language, std::nullopt, {}},
      {"unknown member",
       R"({"theme": {"dark": true}, "interface": "de"})",
       loud_german,
       std::nullopt,
       {"theme is not a setting"}},
      {"top-level array", R"(["all"])", defaults(), "it is not a JSON object", {"the file is not a JSON object"}},
      {"top-level string", R"("voice")", defaults(), "it is not a JSON object", {"the file is not a JSON object"}},
      {"top-level number", "7", defaults(), "it is not a JSON object", {"the file is not a JSON object"}},
      {"byte-order mark",
       "\xEF\xBB\xBF{\"voice\": \"all\"}",
       defaults(),
       "it is not valid JSON (",
       {"the file is not JSON"}},
      {"text after the object",
       R"({"voice": "all"} x)",
       defaults(),
       "it is not valid JSON (",
       {"the file is not JSON"}},
      {"comma before the brace",
       "{\"voice\": \"all\",}",
       defaults(),
       "it is not valid JSON (",
       {"the file is not JSON"}},
      // The lenient reader sets the whole file aside; the strict one keeps the last value.
      {"voice twice",
       R"({"interface": "de", "voice": "all", "voice": "quiet"})",
       defaults(),
       std::nullopt,
       {"voice occurs more than once, so every answer in the file is read past"}},
      // A rewrite would keep one of the two, so the strict reader refuses; everyday reading passes over it.
      {"repeated key inside an unknown member",
       R"({"theme": {"a": 1, "a": 2}, "voice": "all"})",
       voice_only(Voice::All),
       "it is not valid JSON (duplicate field `a` at line 1 column",
       {"theme is not a setting"}},
      {"deeply nested unknown member",
       R"({"voice": "all", "theme": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       voice_only(Voice::All),
       "it is not valid JSON (recursion limit exceeded",
       {"theme is not a setting"}},
      {"unknown member twice",
       R"({"theme": 1, "theme": 2, "voice": "all"})",
       voice_only(Voice::All),
       std::nullopt,
       {"theme is not a setting"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // Without content no file is created, which is different from the case of an empty file.
    if (c.content) write_file(dir / "settings.json", *c.content);
    EXPECT_EQ(load_settings(dir.path()), c.lenient);
    const auto strict = read_settings_strict(dir.path());
    if (c.strict_refusal) {
      ASSERT_FALSE(strict.has_value());
      // A refusal is the path, a fixed phrase, the reason and a closing sentence. The start and
      // the end are compared separately, so a reason in the table may stop early, as in "it is not
      // valid JSON (", and leave the parser's details open.
      const std::string prefix = (dir / "settings.json").string() + " was left as it is: ";
      const std::string& message = strict.error().message;
      EXPECT_TRUE(message.starts_with(prefix + *c.strict_refusal)) << message;
      EXPECT_TRUE(message.ends_with(". Fix it, or delete it to start over.")) << message;
    } else if (std::string_view(c.what) == "voice twice") {
      // The case is chosen by its text in the table. If it were renamed there, it would reach the
      // last branch and fail, because the strict reader gives Quiet and De where the lenient one
      // gives the defaults.
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(strict->voice, Voice::Quiet);
      EXPECT_EQ(strict->interface, Language::De);
    } else {
      ASSERT_TRUE(strict.has_value()) << strict.error().message;
      EXPECT_EQ(*strict, c.lenient);
    }
    const auto problems = check_settings_file(dir.path());
    // The check succeeds even for a file that is not JSON, which it reports as a problem in the
    // list. It returns an error when the file's text cannot be obtained at all, as the test of
    // unreadable files shows.
    ASSERT_TRUE(problems.has_value());
    EXPECT_EQ(*problems, c.problems);
  }
}

TEST(SettingsFile, NotJsonNamesLineAndColumn) {
  testing::TempDir dir;
  write_file(dir / "settings.json", "{\n  \"voice\": \"all\"\n  \"language\": \"x\"\n}\n");
  const auto strict = read_settings_strict(dir.path());
  ASSERT_FALSE(strict.has_value());
  const std::string& m = strict.error().message;
  EXPECT_NE(m.find("it is not valid JSON ("), std::string::npos) << m;
  EXPECT_NE(m.find(" at line 3 column "), std::string::npos) << m;
  // The JSON library begins its messages with its own "[json.exception" tag, which must not reach
  // the user.
  EXPECT_EQ(m.find("[json.exception"), std::string::npos) << m;
}

TEST(SettingsFile, UnreadableFilesAreReportedByTheStrictReaderAndTheCheck) {
  testing::TempDir dir;
  // The byte \xFF never occurs in valid UTF-8. That makes this a failure to read the file and not
  // a syntax error.
  write_file(dir / "settings.json", "{\"voice\": \"all\xFF\"}");
  EXPECT_EQ(load_settings(dir.path()), defaults());
  const auto strict = read_settings_strict(dir.path());
  ASSERT_FALSE(strict.has_value());
  // The strict reader names the file in the message and puts the reason in causes, whereas the
  // check returns the reason itself as its message.
  EXPECT_EQ(strict.error().message, "read " + (dir / "settings.json").string());
  ASSERT_EQ(strict.error().causes.size(), 1u);
  EXPECT_EQ(strict.error().causes[0], "the file is not valid UTF-8");
  const auto check = check_settings_file(dir.path());
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message, "the file is not valid UTF-8");

  // A directory in place of the file.
  testing::TempDir other;
  // The path exists but cannot be read as a file, so it must not be mistaken for a missing file,
  // which the strict reader accepts.
  fs::create_directory(other / "settings.json");
  EXPECT_EQ(load_settings(other.path()), defaults());
  EXPECT_FALSE(read_settings_strict(other.path()).has_value());
  EXPECT_FALSE(check_settings_file(other.path()).has_value());
}

TEST(SaveSettings, WritesTheExactFormAndKeepsUnknownMembersInOrder) {
  testing::TempDir dir;
  // Known and unknown members are mixed on purpose, so that the saved file shows how they are
  // sorted apart.
  write_file(dir / "settings.json",
             R"({"zeta": [1, 2.5, "ü"], "voice": "all", "theme": {"dark": true, "size": 12}, "context_size": "deep",
                 "alpha": null})");
  Settings s = *read_settings_strict(dir.path());
  EXPECT_EQ(s.context_size, ContextSize::Deep);
  // Clearing a setting has to remove its key from the file. If save_settings treated the old
  // context_size as a member to carry over, the cleared answer would come back.
  s.context_size.reset();
  s.language = "español";
  s.interface = Language::Ro;
  s.semantic_search = true;
  ASSERT_TRUE(save_settings(dir.path(), s).has_value());
  // Settings come first in a fixed order, whatever their place in the old file, and then the
  // unknown members in the order they had: zeta, theme, alpha. Non-ASCII letters are written as
  // they are, not as escapes, and the file ends with a newline.
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n"
            "  \"voice\": \"all\",\n"
            "  \"language\": \"español\",\n"
            "  \"interface\": \"română\",\n"
            "  \"semantic_search\": true,\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    \"ü\"\n"
            "  ],\n"
            "  \"theme\": {\n"
            "    \"dark\": true,\n"
            "    \"size\": 12\n"
            "  },\n"
            "  \"alpha\": null\n"
            "}\n");
  EXPECT_EQ(load_settings(dir.path()), s);
  // No temporary file is left beside it.
  int files = 0;
  // Counts the directory's entries. A temporary file left over from the save would make it 2.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(SaveSettings, DefaultsCreateAFileWithTheVoiceOnly) {
  testing::TempDir dir;
  // With no file the strict reader gives the defaults, so a first save needs no special path.
  ASSERT_TRUE(save_settings(dir.path(), *read_settings_strict(dir.path())).has_value());
  // The voice is written even when it was never chosen, while the unset settings are left out.
  EXPECT_EQ(read_file(dir / "settings.json"), "{\n  \"voice\": \"reminders\"\n}\n");
  EXPECT_EQ(check_settings_file(dir.path())->size(), 0u);
}

TEST(SaveSettings, RoundTripsCapitalsAndWritesARepeatedKeyOnce) {
  testing::TempDir dir;
  // Both voice values parse to quiet, so keeping the last one loses nothing. The other answers use
  // spellings that are accepted but not the written form: "SUECO" is read as Swedish and saved as
  // "svenska", and "castellano" becomes "español".
  write_file(dir / "settings.json", R"({"voice": " QUIET ", "interface": "castellano", "context_size": "Deep",
    "voice_language": "SUECO", "voice": "quiet"})");
  const auto s = read_settings_strict(dir.path());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(save_settings(dir.path(), *s).has_value());
  EXPECT_EQ(read_file(dir / "settings.json"),
            "{\n  \"voice\": \"quiet\",\n  \"interface\": \"español\",\n  \"voice_language\": \"svenska\",\n"
            "  \"context_size\": \"deep\"\n}\n");
}

TEST(SaveSettings, AMissingDirectoryFailsAndCreatesNothing) {
  testing::TempDir dir;
  const auto missing = dir / "absent";
  const auto saved = save_settings(missing, Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "write " + (missing / "settings.json").string());
  EXPECT_EQ(saved.error().causes.size(), 1u);
  // Saving must not create the directory as a side effect, so a mistyped path leaves nothing
  // behind.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(SaveSettings, FollowsASymbolicLinkAndReplacesItsTarget) {
  testing::TempDir dir;
  fs::create_directory(dir / "real");
  write_file(dir / "real" / "target.json", R"({"extra": 1})");
  fs::create_symlink(dir / "real" / "target.json", dir / "settings.json");
  // The settings passed in hold just a voice, yet "extra" survives below. So save_settings itself
  // reads the existing file, through the link, to find the members to keep.
  ASSERT_TRUE(save_settings(dir.path(), voice_only(Voice::All)).has_value());
  // Replacing settings.json directly would turn the link into a plain file and leave the real
  // target with its old content.
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_EQ(read_file(dir / "real" / "target.json"), "{\n  \"voice\": \"all\",\n  \"extra\": 1\n}\n");

  testing::TempDir dangling;
  // The link points into a directory that does not exist. The save has to fail here and say so,
  // not put a new file in place of the link.
  fs::create_symlink(dangling / "nowhere" / "x.json", dangling / "settings.json");
  const auto saved = save_settings(dangling.path(), Settings{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().causes.at(0).find("cannot be followed"), std::string::npos);
}

TEST(SettingsValues, ParsersAndLimits) {
  // U+2003 is a blank outside ASCII, so trimming covers more characters than the lower-casing of
  // voices does.
  EXPECT_EQ(parse_voice("  Quiet\u2003"), Voice::Quiet);
  EXPECT_EQ(parse_voice("ALL"), Voice::All);
  EXPECT_EQ(parse_voice("loud"), std::nullopt);
  EXPECT_EQ(parse_voice("rem\u0130nders"), std::nullopt);  // voice lower-cases ASCII only
  EXPECT_EQ(parse_context_size(" DEEP "), ContextSize::Deep);
  EXPECT_EQ(parse_context_size("Slim"), ContextSize::Slim);
  EXPECT_EQ(parse_context_size("huge"), std::nullopt);
  EXPECT_EQ(context_limits(ContextSize::Slim).memories, 20u);
  EXPECT_EQ(context_limits(ContextSize::Slim).recall_bytes, 3000u);
  // No choice gives limits of its own, 30 memories and 4000 bytes, which lie between Slim and
  // Deep.
  EXPECT_EQ(context_limits(std::nullopt).memories, 30u);
  EXPECT_EQ(context_limits(std::nullopt).recall_bytes, 4000u);
  EXPECT_EQ(context_limits(ContextSize::Deep).memories, 80u);
  EXPECT_EQ(context_limits(ContextSize::Deep).recall_bytes, 49000u);
  // These take one JSON value. A value that is not a string is refused, and a string goes by the
  // same loose matching as typed text, so "EN" is accepted.
  EXPECT_FALSE(deserialize_voice_setting(nlohmann::ordered_json(1)).has_value());
  EXPECT_EQ(deserialize_language_setting(nlohmann::ordered_json("EN")), Language::En);
}

TEST(SettingsValues, LoadSettingsForDatabaseUsesTheParentDirectory) {
  testing::TempDir dir;
  write_file(dir / "settings.json", R"({"language": "galego"})");
  // This setting is kept as free text, so it is compared with a string and not with a Language
  // value.
  EXPECT_EQ(load_settings_for_database(dir / "velto.db").language, "galego");
  // A bare file name has an empty parent path, which gives the defaults.
  EXPECT_EQ(load_settings_for_database("velto.db"), defaults());
}

TEST(LanguageRules, ScreenAndPersonaFallbacks) {
  Settings none;
  // The screen uses the interface setting, then the detected system language, then English.
  EXPECT_EQ(screen_language(none, std::nullopt), Language::En);
  EXPECT_EQ(screen_language(none, "français"), Language::Fr);
  EXPECT_EQ(persona_language(none, "français"), Language::Fr);
  Settings dutch;
  dutch.interface = Language::Nl;
  EXPECT_EQ(screen_language(dutch, "français"), Language::Nl);
  EXPECT_EQ(persona_language(dutch, "français"), Language::Nl);
  // The persona puts voice_language ahead of that same chain. Setting it to Basque changes the
  // persona's language, while the screen stays Dutch.
  dutch.voice_language = Language::Eu;
  EXPECT_EQ(persona_language(dutch, "français"), Language::Eu);
  EXPECT_EQ(screen_language(dutch, "français"), Language::Nl);
}

}  // namespace settings_test
}  // namespace velto::settings
