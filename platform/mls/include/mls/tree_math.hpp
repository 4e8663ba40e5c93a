// Array arithmetic of the left-balanced binary tree that MLS lays out flat.
//
/*
                              X
                      ________|________
                     /                 \
                    X                   X
                  __|__               __|__
                 /     \             /     \
                X       X           X       X
               / \     / \         / \     / \
              X   X   X   X       X   X   X   X
   node:      0 1 2 3 4 5 6 7     8 9 10 11 12 13 14
   leaf:      0   1   2   3       4   5   6   7
*/
//
// Leaves sit at even node indices (leaf i is node 2i), parents at odd ones.
// A node's level is the number of trailing 1 bits of its index; a parent
// 01x has children <00x, 10x> (for x the lower bits). Trees here always have
// a power-of-two number of leaves, so every parent has both children.
//
// All functions are pure; `n` is the leaf count.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnelo::platform::mls::tree_math {

using NodeIndex = std::uint32_t;
using LeafIndex = std::uint32_t;

inline NodeIndex leaf_node(LeafIndex l) { return 2 * l; }
inline bool is_leaf(NodeIndex x) { return (x & 1) == 0; }
std::uint32_t level(NodeIndex x);
// Number of nodes of a tree of n leaves (n > 0): 2n - 1.
std::uint32_t node_width(std::uint32_t n);
NodeIndex root(std::uint32_t n);
NodeIndex left(NodeIndex x);
NodeIndex right(NodeIndex x);
NodeIndex parent(NodeIndex x);
NodeIndex sibling(NodeIndex x);
// Parents from x's parent up to the root (empty for the root).
std::vector<NodeIndex> direct_path(NodeIndex x, std::uint32_t n);
// The siblings of x and of each node of its direct path but the root.
std::vector<NodeIndex> copath(NodeIndex x, std::uint32_t n);
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// Whether x is in the subtree under a (a itself included).
bool in_subtree(NodeIndex x, NodeIndex a);

}  // namespace tarnelo::platform::mls::tree_math
