// Handing a failure up unchanged, the way most fallible steps end:
//
//   auto copy = open_copy(path);
//   TARNELO_TRY(copy);                         // if (!copy) return tl::unexpected(copy.error());
//   TARNELO_TRY(write_file_atomic(p, bytes));  // a result wanted only for its failure
//
// The argument is a tl::expected (or anything with operator bool and
// error()). When it holds an error, the enclosing function returns that error
// as tl::unexpected, converted only as its own return type converts it; a
// named value is copied from, a temporary moved from. A step whose error
// must be turned into another kind, or logged, keeps its own `if`.
#pragma once

#include <tl/expected.hpp>

#include <utility>

#define TARNELO_TRY(...)                                                                               \
  do {                                                                                                 \
    auto&& tarnelo_try_result_ = (__VA_ARGS__);                                                        \
    if (!tarnelo_try_result_)                                                                          \
      return ::tl::unexpected(std::forward<decltype(tarnelo_try_result_)>(tarnelo_try_result_).error()); \
  } while (false)
