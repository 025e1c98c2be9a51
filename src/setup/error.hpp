#pragma once
// The one failure of every setup operation: a message, the failures beneath it, and whether a
// file changed under the edit.

#include <expected>
#include <string>
#include <vector>

namespace velto::setup {

struct SetupError {
  std::string message;
  // What went wrong beneath the message, outermost first; printed as its causes, never as part
  // of the message itself.
  std::vector<std::string> causes = {};
  // Someone else rewrote the file between our read and our write; the caller may recompute once.
  bool changed_on_disk = false;

  // This failure as the cause of a new outermost message.
  SetupError under(std::string context) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(context);
    return std::move(*this);
  }
  // The message and its causes on one line, joined by ": ".
  std::string one_line() const {
    std::string text = message;
    for (const auto& cause : causes) text += ": " + cause;
    return text;
  }
};

template <typename T>
using SetupResult = std::expected<T, SetupError>;

}  // namespace velto::setup
