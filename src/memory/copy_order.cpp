// The order of a memory's copies, the times local writers stamp, and the held row.

#include "memory/copy_order.hpp"

#include <tuple>

#include "memory/review.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace velto::memory {

using store::Row;
using store::StoreError;

namespace {

// The column order is a contract with held_memory, which reads these by position from 0 to 19. A
// column added in the middle shifts every index after it.
constexpr std::string_view kHeldMemorySql =
    "SELECT id, sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, normalized_hash, "
    "revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, created_at, updated_at, "
    "deleted_at FROM observations WHERE sync_id = ?1 ORDER BY id DESC LIMIT 1";

std::string text_or_empty(std::optional<std::string> text) { return std::move(text).value_or(std::string()); }

}  // namespace

ComparableTime comparable_time(std::string_view text) {
  const std::string_view trimmed = util::trim(text);
  // Bringing times to one fixed-width UTC form makes text order the same as time order:
  // "2024-05-01T12:00:00+02:00" becomes "2024-05-01 10:00:00". The flag is compared before the
  // text, and false sorts below true, which puts non-times under every time.
  if (auto at = parse_store_time(trimmed)) return ComparableTime{true, store_time_text(*at)};
  return ComparableTime{false, std::string(trimmed)};
}

bool is_time(std::string_view text) { return parse_store_time(util::trim(text)).has_value(); }

std::string text_hash(std::string_view title, std::string_view content) {
  std::string both(title);
  // The zero byte marks where the title ends, so title "ab" with content "c" hashes differently
  // from title "a" with content "bc".
  both += '\0';
  both += content;
  return util::sha256_hex(both);
}

std::strong_ordering compare_copies(const MemoryRow& a, const MemoryRow& b) {
  // Revision 3 beats revision 2 even when its edit time is earlier.
  if (auto c = a.revision_count <=> b.revision_count; c != 0) return c;
  // Two spellings of the same instant tie here. Their raw texts are told apart only at the end,
  // through updated_at below.
  if (auto c = comparable_time(a.updated_at) <=> comparable_time(b.updated_at); c != 0) return c;
  // Equal in both: a tie the fields break, the text first, then everything else a copy carries,
  // the raw edit time and the deletion last.
  const auto rest = [](const MemoryRow& r) {
    // std::tie holds references, so nothing is copied. The order of the fields decides ties, and
    // machines that list them differently would keep different copies.
    return std::tie(r.title, r.content, r.session_id, r.type, r.project, r.scope, r.topic_key, r.tool_name,
                    r.duplicate_count, r.last_seen_at, r.prompt_sync_id, r.directory, r.created_at, r.updated_at,
                    r.deleted_at);
  };
  // Settles identical copies before any hashing is done.
  if (rest(a) == rest(b)) return std::strong_ordering::equal;
  // Differing texts are ordered by hash, not alphabetically. Equal hashes leave the decision to
  // the remaining fields.
  if (auto c = text_hash(a.title, a.content) <=> text_hash(b.title, b.content); c != 0) return c;
  return rest(a) <=> rest(b);
}

std::string stamp_after(std::string_view stored, std::chrono::sys_seconds now) {
  const std::string at_now = store_time_text(now);
  const auto held = parse_store_time(util::trim(stored));
  if (!held) return at_now;
  const std::string held_text = store_time_text(*held);
  // Must come before the second is added: a five-digit year would sort below "9999" as text. The
  // stored text is returned trimmed but in its own spelling.
  if (held_text >= kLastStoreTime) return std::string(util::trim(stored));
  const std::string next = store_time_text(*held + std::chrono::seconds(1));
  // With now at 10:00:03, a stored 10:00:05 gives 10:00:06, a stored 10:00:03 gives 10:00:04, and
  // a stored 09:59:00 gives 10:00:03.
  return next > at_now ? next : at_now;
}

std::string stamp_after(std::string_view stored) {
  // Rounded down to whole seconds, the finest step the store's time text can show.
  return stamp_after(stored, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

MemoryRow HeldMemory::row() const {
  // The views stay valid only while this HeldMemory lives and its strings are unchanged, so keep
  // it in a variable as long as the row is used. Designated initializers must follow the order in
  // which MemoryRow declares its members.
  return MemoryRow{.sync_id = sync_id,
                   .session_id = session_id,
                   .type = type,
                   .title = title,
                   .content = content,
                   .tool_name = util::view_of(tool_name),
                   .project = util::view_of(project),
                   .scope = scope,
                   .topic_key = util::view_of(topic_key),
                   .normalized_hash = normalized_hash,
                   .revision_count = revision_count,
                   .duplicate_count = duplicate_count,
                   .last_seen_at = util::view_of(last_seen_at),
                   .review_after = util::view_of(review_after),
                   .prompt_sync_id = util::view_of(prompt_sync_id),
                   .directory = util::view_of(directory),
                   .created_at = created_at,
                   .updated_at = updated_at,
                   .deleted_at = util::view_of(deleted_at)};
}

std::expected<std::optional<HeldMemory>, StoreError> held_memory(store::Db& db, std::string_view sync_id) {
  return store::query_row(db, kHeldMemorySql, {sync_id}, [](const Row& r) -> std::expected<HeldMemory, StoreError> {
    HeldMemory m;
    std::optional<std::string> text;
    VELTO_TRY(m.id, r.integer(0));
    // Columns with a plain string member pass through `text`, where NULL becomes an empty string.
    // Those with an optional member are read directly, so an absent value stays distinct from an
    // empty one.
    VELTO_TRY(text, r.lenient_text(1));
    m.sync_id = text_or_empty(std::move(text));
    VELTO_TRY(text, r.lenient_text(2));
    m.session_id = text_or_empty(std::move(text));
    VELTO_TRY(text, r.lenient_text(3));
    m.type = text_or_empty(std::move(text));
    VELTO_TRY(text, r.lenient_text(4));
    m.title = text_or_empty(std::move(text));
    VELTO_TRY(text, r.lenient_text(5));
    m.content = text_or_empty(std::move(text));
    VELTO_TRY(m.tool_name, r.lenient_text(6));
    VELTO_TRY(m.project, r.lenient_text(7));
    VELTO_TRY(text, r.lenient_text(8));
    m.scope = text_or_empty(std::move(text));
    VELTO_TRY(m.topic_key, r.lenient_text(9));
    VELTO_TRY(text, r.lenient_text(10));
    m.normalized_hash = text_or_empty(std::move(text));
    VELTO_TRY(m.revision_count, r.integer(11));
    VELTO_TRY(m.duplicate_count, r.integer(12));
    VELTO_TRY(m.last_seen_at, r.lenient_text(13));
    VELTO_TRY(m.review_after, r.lenient_text(14));
    VELTO_TRY(m.prompt_sync_id, r.lenient_text(15));
    VELTO_TRY(m.directory, r.lenient_text(16));
    VELTO_TRY(text, r.lenient_text(17));
    m.created_at = text_or_empty(std::move(text));
    VELTO_TRY(text, r.lenient_text(18));
    m.updated_at = text_or_empty(std::move(text));
    VELTO_TRY(m.deleted_at, r.lenient_text(19));
    return m;
  });
}

}  // namespace velto::memory
