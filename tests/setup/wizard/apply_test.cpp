/*
 * Checks what apply_setup_choices does with a finished wizard state: the text it prints, the files
 * it writes and whether it reports a failure. Each test plants agent files in a temporary home,
 * builds a state with done(), adjusts its fields and hands it to apply(), which collects the
 * output in one string. The order matters, because done() reads the agents' configuration from
 * disk and ticks those already configured. Several tests apply more than once on purpose, so that
 * a later state starts from what the earlier run installed.
 */
#include "setup/wizard/apply.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ulvrax_fixture.hpp"

namespace velto::setup::wizard {
namespace apply_test {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using settings::Language;
using testing::ScopedEnv;

using testing::read_file;

// An existing file is replaced, which one test uses to turn broken settings into valid ones
// halfway through.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The layout of one printed line, an indent of two spaces and a newline, so that expectations can
// be built from the voice functions themselves.
std::string persona(const std::string& line) { return "  " + line + "\n"; }

// A home of its own with the agents' real paths, and a data directory beside it.
class ApplyAnswers : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path data() const { return dir_.path() / "data"; }

  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(data());
  }

  // The wizard as it stands at Done with these agents ticked (configured ones start ticked).
  WizardState done(const std::vector<std::string>& tick, bool hooks = true,
                   const std::vector<std::string>& untick = {}) {
    // The model is built from the file system at this moment. Agent files planted after this call
    // would not show up as configured in the state.
    WizardState st = new_wizard_state(build_wizard_model((data() / "velto.db").string(), false, std::nullopt, {}),
                                      settings::Settings{}, std::nullopt);
    // Ticks are appended without a check for duplicates, so tick is for agents that are not
    // configured yet; configured ones are in the list already and can only be unticked.
    for (const auto& id : tick) st.selected.push_back(index(st, id));
    for (const auto& id : untick) std::erase(st.selected, index(st, id));
    st.hooks = hooks;
    st.step = WizardStep::Done;
    return st;
  }
  static std::size_t index(const WizardState& st, const std::string& id) {
    for (std::size_t i = 0; i < st.agents.size(); ++i)
      if (st.agents[i].id == id) return i;
    // A fatal assertion cannot be used in a function that returns a value, so an unknown id is
    // recorded as a failure and index 0 is returned to let the test go on.
    ADD_FAILURE() << id;
    return 0;
  }

  // The lines printed, and whether a step failed.
  std::pair<std::string, bool> apply(const WizardState& st) {
    std::string out;
    // This sink accepts everything, so an error from the call itself is unexpected here. Steps
    // that fail are a different matter: they leave the call successful and set failed, which is
    // returned next to the text.
    auto r = apply_setup_choices(st, [&](std::string_view text) -> std::expected<void, std::string> {
      out += text;
      return {};
    });
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return {out, r && r->failed};
  }

  std::string claude_entry_args() {
    return ordered_json::parse(read_file(home() / ".claude.json"))["mcpServers"]["velto"]["args"].dump();
  }

  // Declared first because the HOME guard below reads its path while the members are being
  // constructed.
  testing::TempDir dir_;
  ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv claude_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

TEST_F(ApplyAnswers, CancelledChangesNothingAndNothingToDoSaysSoAlone) {
  auto cancelled = done({"cursor"});
  cancelled.step = WizardStep::Cancelled;
  // Cursor is ticked, yet a cancelled state prints nothing, saves no preferences and creates no
  // agent directory.
  EXPECT_EQ(apply(cancelled), std::make_pair(std::string(), false));
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_FALSE(fs::exists(home() / ".cursor"));

  auto nothing = done({});
  nothing.voice = settings::Voice::Quiet;
  nothing.memory_language = "Deutsch";
  nothing.voice_language = Language::Fr;
  // With no agent to change, the preferences are still saved and the only line is in the persona's
  // language, here French, though the interface language was never set.
  EXPECT_EQ(apply(nothing), std::make_pair(persona(settings::voice_nothing_to_do(Language::Fr)), false));
  const auto saved = ordered_json::parse(read_file(data() / "settings.json"));
  EXPECT_EQ(saved["voice"], "quiet");
  EXPECT_EQ(saved["language"], "Deutsch");
  // Languages are stored under their own names, not as codes. The interface key is absent because
  // the state gave no choice for it.
  EXPECT_EQ(saved["voice_language"], "français");
  EXPECT_FALSE(saved.contains("interface"));
}

TEST_F(ApplyAnswers, InstallsWithHooksWhereTheyFitAndRemovesWhatWasUnticked) {
  // Cursor is configured already, and gets unticked.
  put(home() / ".cursor/mcp.json", "{\n  \"mcpServers\": {\n    \"velto\": {\"command\": \"v\"}\n  }\n}\n");
  // Cursor's file is already there, so done() starts with it ticked; unticking it is what asks for
  // the removal.
  auto st = done({"claude-code", "gemini-cli"}, true, {"cursor"});
  auto [out, failed] = apply(st);
  EXPECT_FALSE(failed);
  // Ready lines come first, then removals, then one closing hint after a blank line. The last
  // argument says whether hooks went in: true for Claude Code and false for Gemini CLI, although
  // hooks were asked for in both.
  EXPECT_EQ(out, persona(settings::voice_agent_ready(Language::En, "Claude Code", true)) +
                     persona(settings::voice_agent_ready(Language::En, "Gemini CLI", false)) +
                     "  removed from Cursor\n\n  restart them to pick it up\n");
  EXPECT_NE(read_file(home() / ".claude/settings.json").find("velto"), std::string::npos);
  EXPECT_NE(read_file(home() / ".gemini/settings.json").find("velto"), std::string::npos);
  EXPECT_EQ(read_file(home() / ".cursor/mcp.json").find("velto"), std::string::npos);

  // Hooks answered no: nothing registers them, a configured agent is left alone.
  auto codex = done({"codex"}, false);
  // Claude Code and Gemini CLI are configured from the run above and start ticked, yet only Codex
  // is printed: an agent that needs no change gets no line.
  EXPECT_EQ(apply(codex).first,
            persona(settings::voice_agent_ready(Language::En, "Codex", false)) + "\n  restart them to pick it up\n");
  EXPECT_EQ(read_file(home() / ".codex/config.toml").find("hooks"), std::string::npos);
  // Three agents are configured and ticked by now, but with hooks declined there is nothing left
  // to change for them.
  EXPECT_EQ(apply(done({}, false)).first, persona(settings::voice_nothing_to_do(Language::En)));
}

TEST_F(ApplyAnswers, AddingHooksLaterKeepsTheToolSelection) {
  // Claude Code configured by hand with its own selection, no hooks yet; Codex the same.
  put(home() / ".claude.json",
      "{\n  \"mcpServers\": {\n    \"velto\": {\"command\": \"v\", \"args\": [\"mcp\", \"--tools=admin\"]}\n  }\n}\n");
  put(home() / ".codex/config.toml", "[mcp_servers.velto]\ncommand = \"v\"\nargs = [\"mcp\", \"--tools=all\"]\n");
  // Nothing is ticked by hand. Both agents are selected because they are configured, and they are
  // worked on again only because hooks are wanted and not there yet.
  auto st = done({}, true);
  auto [out, failed] = apply(st);
  EXPECT_FALSE(failed);
  EXPECT_EQ(out, persona(settings::voice_agent_ready(Language::En, "Claude Code", true)) +
                     persona(settings::voice_agent_ready(Language::En, "Codex", true)) +
                     "\n  restart them to pick it up\n");
  // Adding hooks must not rewrite the entry with default arguments: the selection made by hand has
  // to survive, in JSON here and in TOML below.
  EXPECT_EQ(claude_entry_args(), R"(["mcp","--tools=admin"])");
  EXPECT_NE(read_file(home() / ".claude/settings.json").find("velto"), std::string::npos);
  const auto codex = read_file(home() / ".codex/config.toml");
  EXPECT_NE(codex.find("args = [\"mcp\", \"--tools=all\"]"), std::string::npos) << codex;
  EXPECT_NE(codex.find("hooks"), std::string::npos);
}

TEST_F(ApplyAnswers, HooksSwitchedOffInZcodeInstallItWithoutThem) {
  put(home() / ".zcode/cli/config.json", "{\n  \"hooks\": {\"enabled\": false}\n}\n");
  // Hooks are asked for, but the agent's own file has them disabled. That setting wins, the line
  // reports an installation without hooks, and it does not count as a failure.
  auto [out, failed] = apply(done({"zcode"}, true));
  EXPECT_FALSE(failed);
  EXPECT_EQ(out,
            persona(settings::voice_agent_ready(Language::En, "ZCode", false)) + "\n  restart them to pick it up\n");
}

// Failed steps say why on their line, the others still run, and the run reports a failure.
TEST_F(ApplyAnswers, FailuresAreReportedAndTheRestRuns) {
  put(data() / "settings.json", "{not json");
  // Valid JSON with the wrong shape, an array where an object is needed, so the step fails on
  // structure and not on parsing.
  put(home() / ".cursor/mcp.json", "{\"mcpServers\": [1]}");
  auto st = done({"cursor", "qwen"});
  st.interface = Language::En;
  auto [out, failed] = apply(st);
  EXPECT_TRUE(failed);
  // Preferences are saved before any agent is handled, so their failure has to be the first line
  // of the output.
  const auto settings_line = out.substr(0, out.find('\n'));
  EXPECT_TRUE(settings_line.starts_with("  could not save preferences: ")) << out;
  EXPECT_NE(settings_line.find("settings.json was left as it is"), std::string::npos) << out;
  EXPECT_NE(out.find("  could not configure Cursor: mcpServers in "), std::string::npos) << out;
  EXPECT_NE(out.find(settings::voice_agent_ready(Language::En, "Qwen", false)), std::string::npos);
  // A file that cannot be parsed is left byte for byte as it was, so the user can still repair it.
  EXPECT_EQ(read_file(data() / "settings.json"), "{not json");
  EXPECT_TRUE(fs::exists(home() / ".qwen/settings.json"));

  // A sink that fails stops the run at once: no agent is touched after it.
  put(data() / "settings.json", "{}");
  auto stop = done({"kiro"});
  stop.voice_language = Language::De;
  std::string seen;
  // Called directly because the sink in apply() never fails. A sink error comes back as the error
  // of the whole call, not as the failed flag, and seen holds the single line that was offered
  // before the stop.
  auto r = apply_setup_choices(stop, [&](std::string_view text) -> std::expected<void, std::string> {
    seen += text;
    return std::unexpected(std::string("console gone"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "console gone");
  EXPECT_EQ(seen, persona(settings::voice_agent_ready(Language::De, "Kiro", false)));
}

TEST_F(ApplyAnswers, PreferencesOnlySavesAndSaysSoInOneLine) {
  auto st = done({"cursor"});
  // This switch limits the run to the preferences: Cursor stays ticked in the state, but its
  // directory is never created.
  st.preferences_only = true;
  st.interface = Language::De;
  st.interface_setting = Language::De;
  auto [out, failed] = apply(st);
  EXPECT_FALSE(failed);
  EXPECT_EQ(out, "  " + std::string(settings::ui_text(Language::De, settings::UiText::PreferencesSaved)) + "\n");
  EXPECT_EQ(ordered_json::parse(read_file(data() / "settings.json"))["interface"], "Deutsch");
  EXPECT_FALSE(fs::exists(home() / ".cursor"));
}

TEST_F(ApplyAnswers, AdoptionKeepsTheMemoriesOrSaysWhyNot) {
  const fs::path source = dir_.path() / "ulvrax.db";
  testing::build_ulvrax_database(source);
  auto st = done({});
  // value() throws if the fixture database cannot be read, which ends the test here instead of
  // applying a state without a source.
  st.ulvrax = transfer::inspect_ulvrax_database(source).value();
  st.adopt = true;
  // The adoption line is the last one when no agent changed.
  EXPECT_EQ(apply(st), std::make_pair(persona(settings::voice_kept_memories(Language::En, 6)), false));
  EXPECT_TRUE(fs::exists(data() / "velto.db"));

  // A second adoption meets a store that holds memories; the agents still run.
  auto again = done({"qwen"});
  // adopt is not set here, yet an adoption is attempted below, so a state with a source adopts
  // unless told otherwise.
  again.ulvrax = st.ulvrax;
  auto [out, failed] = apply(again);
  EXPECT_TRUE(failed);
  // Adoption runs ahead of the agents, so its failure opens the output, and Qwen is still
  // configured after it.
  EXPECT_TRUE(out.starts_with("  could not adopt: ")) << out;
  EXPECT_NE(out.find(settings::voice_agent_ready(Language::En, "Qwen", false)), std::string::npos);

  // Answered no: nothing is adopted and nothing is said about it.
  auto declined = done({}, true, {"qwen"});
  // Qwen was configured by the run before, so it begins ticked and unticking it gives this run one
  // change to report.
  declined.ulvrax = st.ulvrax;
  declined.adopt = false;
  EXPECT_EQ(apply(declined),
            std::make_pair(std::string("  removed from Qwen\n\n  restart them to pick it up\n"), false));
}

}  // namespace apply_test
}  // namespace velto::setup::wizard
