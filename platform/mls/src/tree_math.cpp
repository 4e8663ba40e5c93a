#include "mls/tree_math.hpp"

namespace tarnelo::platform::mls::tree_math {

std::uint32_t level(NodeIndex x) {
  std::uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t n) { return n == 0 ? 0 : 2 * (n - 1) + 1; }

NodeIndex root(std::uint32_t n) {
  std::uint32_t w = node_width(n);
  std::uint32_t k = 0;
  while ((1u << (k + 1)) <= w) ++k;
  return (1u << k) - 1;
}

NodeIndex left(NodeIndex x) {
  std::uint32_t k = level(x);
  return k == 0 ? x : x ^ (1u << (k - 1));
}

NodeIndex right(NodeIndex x) {
  std::uint32_t k = level(x);
  return k == 0 ? x : x ^ (3u << (k - 1));
}

NodeIndex parent(NodeIndex x) {
  std::uint32_t k = level(x);
  std::uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

NodeIndex sibling(NodeIndex x) {
  NodeIndex p = parent(x);
  return x < p ? right(p) : left(p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> d;
  NodeIndex r = root(n);
  while (x != r) {
    x = parent(x);
    d.push_back(x);
  }
  return d;
}

std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n) {
  std::vector<NodeIndex> c;
  NodeIndex r = root(n);
  while (x != r) {
    c.push_back(sibling(x));
    x = parent(x);
  }
  return c;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  std::uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (x >> ly) == (y >> ly)) return y;
  if (ly <= lx && (x >> lx) == (y >> lx)) return x;
  std::uint32_t k = 0;
  while (x != y) {
    x >>= 1;
    y >>= 1;
    ++k;
  }
  return (x << k) + (1u << (k - 1)) - 1;
}

bool in_subtree(NodeIndex x, NodeIndex a) {
  std::uint32_t k = level(a);
  return (x >> (k + 1)) == (a >> (k + 1));
}

}  // namespace tarnelo::platform::mls::tree_math
