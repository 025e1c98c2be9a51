// The record readers on the strict JSON reader: sync payloads, pulled mutations, the store's
// records, export files, cloud.json, settings and the tool parameter records. Records that
// are also written read back as themselves.

#include "store/records.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "cloud/config.hpp"
#include "mcp/params/params.hpp"
#include "settings/settings.hpp"
#include "support.hpp"
#include "sync/payloads.hpp"
#include "sync/pulled_record.hpp"
#include "transfer/export_file.hpp"
#include "util/json_reader.hpp"

namespace {

// The directory is made by the first call and its path kept for later ones. create_directories
// does not mind one that is already there.
const std::filesystem::path& files_dir() {
  static const std::filesystem::path dir = [] {
    auto made = velto::fuzz::scratch_dir() / "files";
    std::filesystem::create_directories(made);
    return made;
  }();
  return dir;
}

}  // namespace

// Calling this before the first input keeps the making of the directory out of any input's run,
// and children forked later share the finished path.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  files_dir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text = fuzz::as_text(data, size);

  (void)sync::read_observation_payload(text);
  (void)sync::read_observation_version_payload(text);
  (void)sync::read_prompt_payload(text);
  (void)sync::read_session_payload(text);
  (void)sync::read_project_rename_payload(text);
  (void)sync::read_relation_payload(text);
  // Only a text that reads as a list of mutations gets as far as the conversion. Its results are
  // dropped, as for the payload readers above: what is tried is that each call returns for any
  // text.
  if (auto mutations = sync::read_stored_mutations(text)) {
    for (const auto& m : *mutations) (void)sync::pulled_change_row(m);
  }

  if (auto cursor = util::JsonCursor::parse(text)) {
    // Each record reader has to start at the beginning of the text, and reading moves a cursor, so
    // the copies are taken before the first reader uses the original.
    util::JsonCursor a = *cursor, b = *cursor, c = *cursor;
    (void)store::read_observation(*cursor);
    (void)store::read_session(a);
    (void)store::read_prompt(b);
    (void)store::read_relation(c);
  }

  auto exported = transfer::read_export_data(text);
  if (exported) {
    // The comparison is between records, not texts, since the input may differ from the written
    // form in spacing alone and still hold the same data.
    const std::string written = transfer::write_export_data(*exported);
    auto again = transfer::read_export_data(written);
    fuzz::check(again && *again == *exported, "an export read, written and read again is unchanged", written);
  }
  // The import's record-by-record reader reads every text as the whole-document reader does.
  auto by_record = transfer::ExportReader::read(text);
  fuzz::check(by_record.has_value() == exported.has_value(), "both export readers accept or refuse a text alike");
  // After the check above, either both readers failed or neither did, so this block and the next
  // cover the two cases between them.
  if (!by_record && !exported) {
    fuzz::check(by_record.error().message() == exported.error().message(),
                "both export readers refuse a text with the same message", by_record.error().message());
  }
  if (by_record && exported) {
    // Each counter is the index of the next record expected from the whole read. It is tested
    // against the size before it is used and moves on only inside the comparison, so with two
    // sessions a third fails at 2 < 2 without reading past the end.
    std::size_t sessions = 0, observations = 0, relations = 0;
    (void)by_record->sessions([&](const store::Session& s) -> std::expected<void, store::StoreError> {
      fuzz::check(sessions < exported->sessions.size() && s == exported->sessions[sessions++],
                  "a session read record by record is the one read whole");
      // An empty expected is success, so the callback itself never gives the reader an error to
      // stop on.
      return {};
    });
    (void)by_record->observations([&](const store::Observation& o) -> std::expected<void, store::StoreError> {
      fuzz::check(observations < exported->observations.size() && o == exported->observations[observations++],
                  "a memory read record by record is the one read whole");
      return {};
    });
    (void)by_record->relations([&](const store::Relation& r) -> std::expected<void, store::StoreError> {
      fuzz::check(relations < exported->relations.size() && r == exported->relations[relations++],
                  "a relation read record by record is the one read whole");
      return {};
    });
    // The callbacks catch a record that is extra or different, but they are not called for one
    // that was left out. Reading one session of three would leave the counter at 1, which only
    // this check notices.
    fuzz::check(sessions == exported->sessions.size() && observations == exported->observations.size() &&
                    relations == exported->relations.size(),
                "both export readers read the same number of records");
  }

  if (auto config = cloud::deserialize_client_config(text)) {
    // Writing returns an expected as well, so its success is checked before the text is used for
    // the second read.
    auto written = cloud::serialize_client_config(*config);
    fuzz::check(written.has_value(), "a cloud config that reads also writes");
    auto again = cloud::deserialize_client_config(*written);
    fuzz::check(again && again->server == config->server && again->token == config->token &&
                    again->projects == config->projects &&
                    again->poll_interval_seconds == config->poll_interval_seconds && again->enabled == config->enabled,
                "a cloud config written reads back the same", *written);
  }

  // Arrays and plain values stop here, as settings are read from an object only. The raw settings
  // are converted first and then serialized, so the writer is tried on whatever values the
  // conversion lets through.
  if (auto value = util::parse_json(text); value && value->is_object()) {
    const settings::Settings s = settings::convert_raw_settings(settings::raw_settings(*value));
    (void)settings::invalid_settings_keys(*value);
    (void)util::json_text(settings::serialize_settings(s));
  }

  // The file readers over the same bytes.
  const std::filesystem::path& dir = files_dir();
  // The same file is written again for every input, so the three settings readers, which are given
  // the directory and not the file, find this input's bytes there.
  fuzz::write_file(dir / "settings.json", text);
  (void)settings::load_settings(dir);
  (void)settings::read_settings_strict(dir);
  (void)settings::check_settings_file(dir);
  fuzz::write_file(dir / "cloud.json", text);
  (void)cloud::read_cloud_config_file(dir / "cloud.json");

  // A text form reads as its parse does, so the text is parsed once for every record but one.
  (void)mcp::params::read_params_text<mcp::params::SaveParams>(text);
  // The parsed value is shared by every record read below, so a text that is not JSON skips them
  // all at the cost of one parse.
  if (auto arguments = util::parse_standard_json(text)) {
// VELTO_PARAM_RECORDS applies this macro to each record in its list, which gives one read_params
// call for each. The second argument is not used here. A record added to that list is fuzzed with
// no change to this code.
#define VELTO_FUZZ_PARAMS(Record, LIST) (void)mcp::params::read_params<mcp::params::Record>(*arguments);
    VELTO_PARAM_RECORDS(VELTO_FUZZ_PARAMS)
#undef VELTO_FUZZ_PARAMS
  }
  return 0;
}
