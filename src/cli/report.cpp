#include "cli/report.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "util/escape.hpp"
#include "util/json_reader.hpp"

namespace velto::cli {

namespace {

void write_all(std::FILE* stream, std::string_view text) {
  // A closed pipe is the reader's choice to stop reading; nothing useful can be said about it.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Every line of a cause after its first, indented so it stands under the cause's text.
std::string indent_following_lines(std::string_view text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

CliError::CliError(std::string message, std::vector<std::string> causes) {
  chain_.reserve(causes.size() + 1);
  chain_.push_back(std::move(message));
  for (auto& cause : causes) chain_.push_back(std::move(cause));
}

CliError CliError::from_store(store::StoreError error) {
  std::vector<std::string> causes;
  if (auto inner = error.source()) causes.push_back(std::move(*inner));
  CliError out(error.message(), std::move(causes));
  out.store_ = std::move(error);
  return out;
}

CliError CliError::with_context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string error_report(const CliError& error) {
  // Messages quote what the user, a file or a peer gave; none of it may drive the terminal.
  std::vector<std::string> chain;
  chain.reserve(error.chain().size());
  for (const auto& message : error.chain()) chain.push_back(util::escape_control_characters(message));
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      out += "    " + indent_following_lines(chain[1], "    ") + "\n";
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i)
        out += fmt::format("{:>5}: {}\n", i - 1, indent_following_lines(chain[i], "       "));
    }
  }
  return out;
}

int finish(const CliOutcome& outcome) {
  if (outcome) return *outcome;
  const store::StoreError* root = outcome.error().store_root();
  if (root && store::is_store_busy(*root)) {
    write_all(stderr, std::string(kStoreBusyLine) + "\n");
  } else {
    write_all(stderr, error_report(outcome.error()));
  }
  return 1;
}

CliResult print_json_value(const nlohmann::ordered_json& value) {
  // Through the one writer, which escapes the controls a terminal would act on.
  write_all(stdout, util::json_text(value, 2) + '\n');
  return {};
}

void notice(std::string_view command, std::string_view text) {
  std::string line = "velto";
  if (!command.empty()) {
    line += ' ';
    line += command;
  }
  line += ": ";
  line += util::escape_control_characters(text);
  line += '\n';
  write_all(stderr, line);
}

}  // namespace velto::cli
