#pragma once
// Early return for std::expected chains; include only in .cpp files.

#include <expected>
#include <utility>

// Assigns the value of `expr` to `target`, or returns its error from the enclosing function.
#define VELTO_TRY(target, expr)                                                 \
  do {                                                                          \
    auto velto_tried_ = (expr);                                                 \
    if (!velto_tried_) return std::unexpected(std::move(velto_tried_.error())); \
    target = std::move(*velto_tried_);                                          \
  } while (false)

// Returns the error of `expr` from the enclosing function; drops its value.
#define VELTO_CHECK(expr)                                                       \
  do {                                                                          \
    auto velto_tried_ = (expr);                                                 \
    if (!velto_tried_) return std::unexpected(std::move(velto_tried_.error())); \
  } while (false)
