#pragma once
// Capturing the learnings of a session summary as memories.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "rules/project_name.hpp"
#include "store/error.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

struct CaptureRequest {
  std::string session_id;
  std::string content;
  rules::ProjectName project;
  std::string source;  // stored as the tool name
};

struct CaptureOutcome {
  std::uint64_t extracted = 0;
  std::uint64_t saved = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t dropped = 0;

  bool operator==(const CaptureOutcome&) const = default;
};

struct CaptureFailure {
  store::StoreError error;
  CaptureOutcome counted;  // up to the failure
};

inline constexpr std::size_t kLearningsPerCapture = 80;
inline constexpr std::size_t kLearningTitleChars = 140;

// Saves each learning of the text's "Key Learnings" section that the project does not
// already hold, all in one write transaction: a failure leaves nothing of the call behind.
std::expected<CaptureOutcome, CaptureFailure> capture_observation(store::Store& store, const CaptureRequest& request,
                                                                  std::optional<std::string_view> directory);

}  // namespace velto::memory
