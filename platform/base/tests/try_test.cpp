/*
 * Checks that TARNELO_TRY hands a failed tl::expected's error to the caller of the enclosing
 * function and otherwise lets that function run on. Small helpers put the macro in functions with
 * differing value and error types, and the tests compare the results, the steps reached and the
 * state of the source value.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Outcome = tl::expected<int, std::string>;

Outcome halve(int n) {
  if (n % 2 != 0) return tl::unexpected("odd: " + std::to_string(n));
  return n / 2;
}

// Each step's failure ends the chain with that step's error.
tl::expected<int, std::string> quarter(int n, int& steps) {
  auto half = halve(n);
  TARNELO_TRY(half);
  // Counts the checks passed, which shows where the chain stopped: 7 fails at once and leaves 0, 6
  // halves to 3 and leaves 1, 8 leaves 2.
  ++steps;
  TARNELO_TRY(halve(*half));
  ++steps;
  return *half / 2;
}

struct Wider {
  std::string text;
  Wider(std::string t) : text(std::move(t)) {}  // NOLINT: converts as tl::expected would
};

tl::expected<void, Wider> widened(int n) {
  TARNELO_TRY(halve(n));
  return {};
}

tl::expected<void, std::unique_ptr<int>> moved_out(tl::expected<int, std::unique_ptr<int>> value) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the error out of an
  // rvalue.
  TARNELO_TRY(std::move(value));
  return {};
}

}  // namespace

TEST(Try, ReturnsTheFirstFailureUnchanged) {
  int steps = 0;
  EXPECT_EQ(quarter(8, steps), Outcome(2));
  EXPECT_EQ(steps, 2);
  steps = 0;
  EXPECT_EQ(quarter(7, steps), Outcome(tl::unexpected(std::string("odd: 7"))));
  EXPECT_EQ(steps, 0);
  steps = 0;
  EXPECT_EQ(quarter(6, steps), Outcome(tl::unexpected(std::string("odd: 3"))));
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(widened(3).error().text, "odd: 3");
  EXPECT_TRUE(widened(4));
}

TEST(Try, CopiesFromANamedValueAndMovesFromATemporary) {
  tl::expected<void, std::string> named_kept = [] () -> tl::expected<void, std::string> {
    Outcome named = tl::unexpected(std::string("kept"));
    // Captures by reference, so the original outlives the early return and can be inspected
    // afterwards.
    auto inner = [&]() -> tl::expected<void, std::string> {
      TARNELO_TRY(named);
      return {};
    };
    auto r = inner();
    // The value handed up is a copy: the named one still holds its error.
    if (named.has_value() || named.error() != "kept") return tl::unexpected(std::string("named lost its error"));
    return r;
  }();
  ASSERT_FALSE(named_kept);
  EXPECT_EQ(named_kept.error(), "kept");
  // A move-only error passes up from a temporary.
  auto moved = moved_out(tl::unexpected(std::make_unique<int>(5)));
  ASSERT_FALSE(moved);
  ASSERT_TRUE(moved.error());
  EXPECT_EQ(*moved.error(), 5);
  EXPECT_TRUE(moved_out(1));
}
