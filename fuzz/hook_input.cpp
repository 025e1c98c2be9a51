// The hook payload reader: whatever an agent pipes in, the reader answers a payload or an
// error with its causes, and the names a hook derives from a payload stay usable.

#include "hooks/input.hpp"
#include "support.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  const std::string_view text = fuzz::as_text(data, size);
  auto input = hooks::parse_hook_input(text);
  if (!input) {
    fuzz::check(!input.error().message.empty(), "a refused payload says why");
    (void)hooks::payload_warning(input.error());
    return 0;
  }
  const bool blank = util::is_blank(text);
  fuzz::check(blank || util::is_json_document(text), "only JSON or a blank input reads as a payload");
  fuzz::check(!blank || input->empty(), "a blank input is the empty payload");
  const std::string session =
      hooks::hook_session_id(input->session_id, rules::ProjectName::normalize(input->project.value_or("")));
  fuzz::check(!session.empty(), "a hook always has a session id");
  return 0;
}
