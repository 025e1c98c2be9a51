#pragma once
// What a command shows: its JSON report on standard output, its notices on standard error, and
// the error that ends a run, with the chain of contexts the program prints beneath it.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/error.hpp"

namespace velto::cli {

// A failed run: the outermost message first, then each cause. A store failure keeps its
// StoreError at the root, so a busy store can be told apart however much context sits above it.
class CliError {
 public:
  explicit CliError(std::string message, std::vector<std::string> causes = {});
  // The store's message, then its inner error text when it has one.
  static CliError from_store(store::StoreError error);

  // This error as the cause of a new outermost message.
  CliError with_context(std::string message) &&;

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }
  const store::StoreError* store_root() const { return store_ ? &*store_ : nullptr; }

 private:
  std::vector<std::string> chain_;
  std::optional<store::StoreError> store_;
};

// A store call's result with its error as the run's error, unchanged.
template <class T>
std::expected<T, CliError> lift(std::expected<T, store::StoreError> result) {
  if (!result) return std::unexpected(CliError::from_store(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// A finished run: the exit status it asks for (0, or 1 after an unhealthy doctor report, which
// prints no error), or the error that ended it.
using CliOutcome = std::expected<int, CliError>;
using CliResult = std::expected<void, CliError>;

inline constexpr std::string_view kStoreBusyLine =
    "velto: another process is writing to the store, so this did nothing and nothing was half-written; try again "
    "in a moment";

// "Error: {message}", then a blank line, "Caused by:" and each cause; one cause is indented by
// four spaces, several are numbered from 0 in five columns with following lines under the text.
// Control characters in the messages but line feed and tab are written as "\u{1b}".
std::string error_report(const CliError& error);

// Prints what the outcome calls for on standard error and returns the exit status.
int finish(const CliOutcome& outcome);

// Writes the value as pretty JSON (two-space indent) and one line break on standard output, as
// `util::json_text` writes it: never failing, bytes that are not UTF-8 as U+FFFD.
CliResult print_json_value(const nlohmann::ordered_json& value);

// "velto {command}: {text}" on standard error; an empty command gives "velto: {text}". Control
// characters in the text are written as `error_report` writes them.
void notice(std::string_view command, std::string_view text);

}  // namespace velto::cli
