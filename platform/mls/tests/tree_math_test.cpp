#include <gtest/gtest.h>

#include "mls/tree_math.hpp"
#include "vectors.hpp"

namespace tarnelo::platform::mls {
namespace {

std::optional<std::uint32_t> opt(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::uint32_t>();
}

TEST(MlsTreeMath, Vectors) {
  MLS_VECTORS(v, "tree-math.json");
  ASSERT_EQ(v.size(), 10u);
  using namespace tree_math;
  for (const auto& c : v) {
    std::uint32_t n = c["n_leaves"];
    std::uint32_t w = c["n_nodes"];
    ASSERT_EQ(node_width(n), w);
    EXPECT_EQ(root(n), c["root"].get<std::uint32_t>());
    for (std::uint32_t x = 0; x < w; ++x) {
      auto l = opt(c["left"][x]), r = opt(c["right"][x]), p = opt(c["parent"][x]), s = opt(c["sibling"][x]);
      EXPECT_EQ(is_leaf(x) ? std::nullopt : std::optional(left(x)), l) << x;
      EXPECT_EQ(is_leaf(x) ? std::nullopt : std::optional(right(x)), r) << x;
      EXPECT_EQ(x == root(n) ? std::nullopt : std::optional(parent(x)), p) << x;
      EXPECT_EQ(x == root(n) ? std::nullopt : std::optional(sibling(x)), s) << x;
    }
  }
}

TEST(MlsTreeMath, PathsAndAncestors) {
  using namespace tree_math;
  EXPECT_EQ(direct_path(0, 8), (std::vector<NodeIndex>{1, 3, 7}));
  EXPECT_EQ(copath(0, 8), (std::vector<NodeIndex>{2, 5, 11}));
  EXPECT_EQ(direct_path(7, 8), (std::vector<NodeIndex>{}));
  EXPECT_EQ(common_ancestor(0, 6), 3u);
  EXPECT_EQ(common_ancestor(2, 12), 7u);
  EXPECT_EQ(common_ancestor(5, 4), 5u);
  EXPECT_TRUE(in_subtree(6, 3));
  EXPECT_FALSE(in_subtree(8, 3));
}

}  // namespace
}  // namespace tarnelo::platform::mls
