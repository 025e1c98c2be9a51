// The error report the program ends with, and the store failure it recognises beneath context.

#include "cli/report.hpp"

#include <gtest/gtest.h>

namespace velto::cli {
namespace report_test {

TEST(ErrorReport, CausesAreIndentedOrNumbered) {
  EXPECT_EQ(error_report(CliError("cannot determine the current project; pass --project PROJECT")),
            "Error: cannot determine the current project; pass --project PROJECT\n");
  EXPECT_EQ(error_report(CliError("parse /d/cloud.json", {"EOF while parsing a value at line 1 column 0"})),
            "Error: parse /d/cloud.json\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n");
  EXPECT_EQ(error_report(CliError("outer", {"first\nsecond line", "root"})),
            "Error: outer\n\nCaused by:\n    0: first\n       second line\n    1: root\n");
  EXPECT_EQ(error_report(CliError("outer", {"only\nmore"})), "Error: outer\n\nCaused by:\n    only\n    more\n");
}

// Messages quote names, paths and texts that came from outside: none of their control characters
// reaches the terminal raw, while the report's own line breaks, tabs and printable UTF-8 stay.
TEST(ErrorReport, ControlCharactersInMessagesAreEscaped) {
  using namespace std::string_literals;
  EXPECT_EQ(error_report(CliError("session not found: x\x1b]0;pwned\x07")),
            "Error: session not found: x\\u{1b}]0;pwned\\u{7}\n");
  EXPECT_EQ(error_report(CliError("bad \r\x7f\xC2\x9B\0 end"s, {"caf\xC3\xA9\tok\nnext \x1b[2J"})),
            "Error: bad \\u{d}\\u{7f}\\u{9b}\\u{0} end\n\nCaused by:\n    caf\xC3\xA9\tok\n    next \\u{1b}[2J\n");
  EXPECT_EQ(error_report(CliError("outer", {"a\x1b", "b\x9b"})),
            "Error: outer\n\nCaused by:\n    0: a\\u{1b}\n    1: b\xEF\xBF\xBD\n");
}

TEST(ErrorReport, StoreErrorKeepsItsRootUnderContext) {
  auto busy = CliError::from_store(store::StoreError::database(store::SqliteError{5, "database is locked"}))
                  .with_context("open Velto store");
  ASSERT_NE(busy.store_root(), nullptr);
  EXPECT_TRUE(store::is_store_busy(*busy.store_root()));
  EXPECT_EQ(error_report(busy),
            "Error: open Velto store\n\nCaused by:\n    0: database error: database is locked\n"
            "    1: database is locked\n");
  EXPECT_EQ(CliError::from_store(store::StoreError::session_not_found("s1")).chain(),
            std::vector<std::string>{"session not found: s1"});
}

}  // namespace report_test
}  // namespace velto::cli
