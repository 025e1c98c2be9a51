// The import of an export file into a store: a file that cannot be read or imported changes
// nothing, and a file imported twice adds nothing the second time. Each input is imported
// into the store as it was before the first.

#include "support.hpp"
#include "transfer/import.hpp"

namespace {

struct Counts {
  std::int64_t sessions, observations, prompts;
  bool operator==(const Counts&) const = default;
};

velto::fuzz::StoreImage& empty_store() {
  static velto::fuzz::StoreImage image(velto::fuzz::scratch_store());
  return image;
}

Counts counts(velto::store::Store& s) {
  using velto::fuzz::count;
  return {count(s, "SELECT count(*) FROM sessions"), count(s, "SELECT count(*) FROM observations"),
          count(s, "SELECT count(*) FROM prompts")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  empty_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  empty_store().restore();
  store::Store& s = fuzz::scratch_store();
  const std::string_view text = fuzz::as_text(data, size);
  const Counts before = counts(s);
  auto report = transfer::import_export_file(s, text);
  if (!report) {
    fuzz::check(counts(s) == before, "a failed import changes nothing", report.error().debug());
    return 0;
  }
  const Counts after = counts(s);
  auto again = transfer::import_export_file(s, text);
  fuzz::check(again.has_value(), "a file that imported once imports again", again ? "" : again.error().debug());
  fuzz::check(again->sessions_imported == 0 && again->observations_imported == 0 && again->prompts_imported == 0,
              "a second import of the same file adds nothing");
  fuzz::check(counts(s) == after, "a second import of the same file adds no rows");
  return 0;
}
