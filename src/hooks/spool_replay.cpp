/*
 * Turns hook input into captures for the spool and later replays the waiting ones into the store.
 * drain_hook_spool prunes, takes back abandoned claims, then goes through the pending files oldest
 * first, claiming each by a lock and a rename so that two replayers do not work on the same one. A
 * claimed capture is deleted once stored, renamed back when the store is busy, or set aside under
 * "rejected" for other errors. The file's name is its state, so each rename here is a state change
 * that other processes see.
 */
#include "hooks/spool_replay.hpp"

#include "memory/capture.hpp"
#include "memory/sessions.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/private_files.hpp"
#include "platform/process_id.hpp"
#include "platform/small_file.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "util/text.hpp"

namespace velto::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "velto::hooks::spool";
constexpr std::string_view kDefaultSource = "subagent-stop";

std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  std::error_code ec;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(modified));
}

// Never deleted unseen: a capture the drain cannot store is set aside with a warning event.
void reject(const fs::path& claimed, const fs::path& spool, std::string_view pending_name, std::string_view why) {
  // The capture keeps its pending name, and with it the queuing time by which the drain prunes
  // this directory too. If the directory or the rename fails, the file stays under its claimed
  // name, where recover_abandoned_claims can find it later.
  const fs::path rejected = rejected_spool_dir(spool);
  std::error_code ec;
  if (auto made = platform::create_private_directory(rejected); made) {
    fs::rename(claimed, rejected / std::string(pending_name), ec);
  } else {
    ec = made.error().code;
  }
  platform::log_event(platform::LogLevel::Warn, kLogTarget, "hook capture rejected",
                      {{"file", pending_name},
                       {"error", why},
                       {"kept", ec ? std::string_view("no, left claimed") : std::string_view("spool/rejected")}});
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto read = platform::read_small_file(path, platform::kAnySize);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

fs::path rejected_spool_dir(const fs::path& spool) { return spool / "rejected"; }

SpoolCapture make_spool_entry(const HookInput& input, std::string session_id, std::string project) {
  SpoolCapture capture;
  capture.session_id = std::move(session_id);
  capture.project = std::move(project);
  capture.content = util::is_blank(input.last_assistant_message) ? input.stdout_text : input.last_assistant_message;
  // An agent_type that is set wins even when it is blank: with agent_type " " and source "x" the
  // result is the default source, not "x".
  const std::optional<std::string>& named = input.agent_type ? input.agent_type : input.source;
  const std::string_view source = named ? util::trim(*named) : std::string_view();
  capture.source = source.empty() ? std::string(kDefaultSource) : std::string(source);
  return capture;
}

std::optional<std::pair<SpoolCapture, std::string>> spool_entry_from_input(const HookInput& input) {
  // The same choice of text as in make_spool_entry; the two must agree, or the blank check would
  // judge a different text from the one queued.
  const std::string& content =
      util::is_blank(input.last_assistant_message) ? input.stdout_text : input.last_assistant_message;
  if (util::is_blank(content)) return std::nullopt;
  const fs::path directory = hook_directory(input.cwd);
  rules::ProjectName project;
  if (input.project) project = rules::ProjectName::normalize(*input.project);
  // A given project whose name normalizes to nothing is treated like a missing one.
  if (project.empty()) project = project::detect_project(directory).project;
  // The session id is worked out from the project, so this has to come before the project is moved
  // from below.
  std::string session_id = hook_session_id(input.session_id, project);
  return std::pair{make_spool_entry(input, std::move(session_id), std::move(project).str()),
                   platform::path_text(directory)};
}

std::uint64_t recover_abandoned_claims(const fs::path& spool, std::chrono::system_clock::time_point now) {
  std::uint64_t recovered = 0;
  std::error_code ec;
  fs::directory_iterator it(spool, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    const auto at = modified_at(path);
    if (name.ends_with(kSpoolClaimSuffix)) {
      // The drain holds a lock only around one rename, so an old one was left by a run that
      // stopped there; while it exists, its capture is skipped. A lock whose age cannot be read is
      // left alone.
      if (at && now - *at > kStaleLockAge) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
      continue;
    }
    const auto infix = name.rfind(kSpoolClaimedInfix);
    if (infix == std::string::npos) continue;
    const auto pid = platform::read_process_id(std::string_view(name).substr(infix + kSpoolClaimedInfix.size()));
    if (!pid) continue;
    // A living process id is not proof of a living replayer, since the system reuses ids, so a
    // claim past the age limit is taken back as well.
    const bool abandoned = !platform::process_exists(*pid) || (at && now - *at > kAbandonedClaimAge);
    if (!abandoned) continue;
    std::error_code rename_error;
    // Cutting the name at the infix restores the pending name, and so the capture's place in the
    // queue. If another process moved the file first, the rename fails and nothing is counted.
    fs::rename(path, spool / name.substr(0, infix), rename_error);
    if (!rename_error) ++recovered;
  }
  return recovered;
}

SpoolDrainReport drain_hook_spool(store::Store& store, store::Clock::time_point deadline) {
  SpoolDrainReport report;
  const fs::path spool = spool_dir(data_dir_of_database(store.options().database_path));
  const std::int64_t now_ms = platform::unix_millis_now();
  // Pruning comes before recovery so that an expired claim is deleted instead of queued again, and
  // recovery comes before the listing so that this run can replay what it took back.
  prune_old_hook_files(spool, now_ms);
  prune_old_hook_files(rejected_spool_dir(spool), now_ms);
  report.recovered = recover_abandoned_claims(spool, platform::wall_clock_now());

  const std::string own_pid = std::to_string(platform::current_process_id());
  // Serves both the replay loop and the final count. An unreadable spool looks empty to them, and
  // only the first failure is reported.
  const auto listed = [&]() -> std::vector<fs::path> {
    auto files = list_spool_files(spool);
    if (files) return std::move(*files);
    if (!report.unreadable) report.unreadable = unreadable_spool_warning(spool, files.error());
    return {};
  };
  for (const fs::path& pending : listed()) {
    // The deadline is checked between captures only; one already claimed is carried through.
    if (store::Clock::now() >= deadline) break;
    if (!pending.has_filename()) continue;
    const std::string name = pending.filename().string();
    const fs::path lock = spool / (name + std::string(kSpoolClaimSuffix));
    // Creation fails when the lock exists, which means another replayer is at this capture.
    if (!platform::create_exclusive_file(lock)) continue;
    const fs::path claimed = spool / (name + std::string(kSpoolClaimedInfix) + own_pid);
    std::error_code ec;
    fs::rename(pending, claimed, ec);
    std::error_code ignored;
    // The lock goes whether or not the rename worked: after success the claimed name guards the
    // capture, and after a failure a leftover lock would block it.
    fs::remove(lock, ignored);
    if (ec) continue;
    // The claim's age counts from now, so a live replayer's file is not taken back from it.
    fs::last_write_time(claimed, fs::file_time_type::clock::now(), ignored);
    ++report.claimed;

    auto text = read_whole(claimed);
    if (!text) {
      reject(claimed, spool, name, "the capture file could not be read");
      ++report.discarded;
      continue;
    }
    auto entry = parse_spool_entry(*text);
    if (!entry) {
      reject(claimed, spool, name, entry.error());
      ++report.discarded;
      continue;
    }
    // Puts the capture back under its pending name, so it keeps its queuing time and its turn.
    const auto release = [&] {
      std::error_code back;
      fs::rename(claimed, pending, back);
      ++report.released_busy;
    };
    // A spool file is read back from disk, so its project enters here.
    const auto project = rules::ProjectName::normalize(entry->project);
    auto session = memory::ensure_session(store, entry->session_id, project, entry->directory, false);
    if (!session) {
      if (store::is_store_busy(session.error())) {
        release();
        // A busy store would most likely refuse the next capture too, so the run ends here. Other
        // errors concern this capture alone and let the loop go on.
        break;
      }
      reject(claimed, spool, name, session.error().message());
      ++report.discarded;
      continue;
    }
    const memory::CaptureRequest request{entry->session_id, entry->content, project, entry->source};
    auto captured = memory::capture_observation(store, request, entry->directory);
    if (!captured) {
      // Some observations may have been saved before the error, so they count even though the
      // capture is not finished.
      report.captured += captured.error().counted.saved;
      if (store::is_store_busy(captured.error().error)) {
        release();
        break;
      }
      reject(claimed, spool, name, captured.error().error.message());
      ++report.discarded;
      continue;
    }
    report.captured += captured->saved;
    // Deleted only after the store has it. A run that stops in between leaves a claimed file to be
    // recovered and replayed, so the capture is not lost.
    fs::remove(claimed, ignored);
  }
  // Listed afresh, so captures put back by this run or queued meanwhile are included; claimed and
  // rejected ones are not.
  report.remaining = listed().size();
  return report;
}

}  // namespace velto::hooks
