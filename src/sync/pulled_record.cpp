/*
 * Turns the array of changes in a pull page into records, and a record into the row the applier
 * takes. The text overload parses and then hands its cursor to the cursor overload, which does the
 * reading for both. Each payload is kept as compact text and as a cursor standing at its start.
 */
#include "sync/pulled_record.hpp"

#include "sync/journal.hpp"

namespace velto::sync {

using util::JsonError;

namespace {

// The returned reader holds references to both arguments, so the record it fills must stay in
// place until the read is done.
util::JsonFieldReader payload_text(std::string& target, std::optional<util::JsonCursor>& tokens) {
  return [&target, &tokens](util::JsonCursor& in, std::string_view) -> std::expected<void, JsonError> {
    // Copied before read_value_text moves the cursor past the payload; a later copy would miss it.
    tokens = in;
    auto text = in.read_value_text();
    if (!text) return std::unexpected(std::move(text.error()));
    target = std::move(*text);
    return {};
  };
}

}  // namespace

std::expected<std::vector<StoredMutation>, JsonError> read_stored_mutations(util::JsonCursor& in) {
  if (auto entered = in.enter_array("a sequence"); !entered) return std::unexpected(std::move(entered.error()));
  std::vector<StoredMutation> out;
  while (in.next_element()) {
    StoredMutation m;
    auto read = util::read_record(
        in, {"struct StoredMutation", util::JsonArrayForm::ExactlyAll},
        {util::required(util::field("seq", m.seq)), util::required(util::field("project", m.project)),
         util::required(util::field("entity", m.entity)), util::required(util::field("entity_key", m.entity_key)),
         util::required(util::field("op", m.op)),
         util::required(util::field("payload", payload_text(m.payload, m.payload_tokens))),
         util::required(util::field("occurred_at", m.occurred_at))});
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<StoredMutation>, JsonError> read_stored_mutations(std::string_view text) {
  auto in = util::JsonCursor::parse(text);
  if (!in) return std::unexpected(std::move(in.error()));
  auto list = read_stored_mutations(*in);
  if (!list) return list;
  // The cursor overload stops after the closing bracket, so `[] 1` reads as an empty list and is
  // refused only here.
  if (in->peek() != util::JsonKind::End) return std::unexpected(in->error("trailing characters"));
  return list;
}

// seq stays the server's number, which sent_as compares with server_seq; payload_tokens is not
// carried over.
store::SyncMutationRow pulled_change_row(const StoredMutation& record) {
  store::SyncMutationRow row;
  row.seq = record.seq;
  row.project = record.project;
  row.entity = record.entity;
  row.entity_key = record.entity_key;
  row.op = record.op;
  row.payload = record.payload;
  row.source = std::string(kSourceRemote);
  row.occurred_at = record.occurred_at;
  return row;
}

}  // namespace velto::sync
