// Huffman code lengths with deterministic tie rules.
#include "imagestore/codec/huffman_lengths.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMaxSymbols = 336;
constexpr uint32_t kDepthLimit = 15; // a merge reaching this depth forces halving

struct Node {
    uint64_t count;
    uint32_t depth; // height of the subtree, 0 for a leaf
    uint32_t order; // leaf: symbol; merged: creation index
    bool merged;
    int32_t left = -1;
    int32_t right = -1;
};

constexpr uint32_t kMaxNodes = 2 * kMaxSymbols;

// The tree under construction: leaves first, then merged nodes in the order
// they were made.
struct Tree {
    Node nodes[kMaxNodes];
    uint32_t size = 0;
};

// Builds the tree; false when a merge reaches kDepthLimit. Nodes are merged
// two at a time, always the two that come first in this order: smaller count;
// at equal counts leaves before merged nodes, leaves in symbol order, merged
// nodes the shallower first and, at equal depth, the one made later first.
// The leaves are sorted once. Merged nodes are made with counts that never
// decrease (each is the sum of the two smallest), so they stay sorted in a
// queue where a new node only passes the nodes of its own count that it
// precedes.
bool BuildTree(const uint64_t* counts, uint32_t symbols, Tree& tree) {
    tree.size = 0;
    for (uint32_t s = 0; s < symbols; ++s) {
        if (counts[s] != 0) {
            tree.nodes[tree.size++] = Node{counts[s], 0, s, false};
        }
    }
    if (tree.size == 1) {
        uint32_t used = tree.nodes[0].order;
        tree.nodes[tree.size++] = Node{0, 0, (used % 2 == 0) ? 1u : 0u, false};
    }
    const uint32_t leafCount = tree.size;
    int32_t leaves[kMaxSymbols];
    for (uint32_t i = 0; i < leafCount; ++i) {
        leaves[i] = static_cast<int32_t>(i);
    }
    const Node* nodes = tree.nodes;
    std::sort(leaves, leaves + leafCount, [nodes](int32_t a, int32_t b) {
        return nodes[a].count != nodes[b].count ? nodes[a].count < nodes[b].count
                                                : nodes[a].order < nodes[b].order;
    });
    int32_t merged[kMaxSymbols];
    uint32_t leafAt = 0, mergedAt = 0, mergedEnd = 0;
    // The next node in merge order.
    auto take = [&]() {
        if (mergedAt == mergedEnd ||
            (leafAt < leafCount && nodes[leaves[leafAt]].count <= nodes[merged[mergedAt]].count)) {
            return leaves[leafAt++];
        }
        return merged[mergedAt++];
    };
    for (uint32_t made = 0; made + 1 < leafCount; ++made) {
        int32_t a = take();
        int32_t b = take();
        uint32_t depth = std::max(tree.nodes[a].depth, tree.nodes[b].depth) + 1;
        if (depth >= kDepthLimit) {
            return false;
        }
        const uint64_t count = tree.nodes[a].count + tree.nodes[b].count;
        const auto node = static_cast<int32_t>(tree.size);
        tree.nodes[tree.size++] = Node{count, depth, made, true, a, b};
        // Made last, it precedes the queued nodes of its count at its depth
        // or deeper.
        uint32_t at = mergedEnd++;
        while (at > mergedAt && nodes[merged[at - 1]].count == count &&
               nodes[merged[at - 1]].depth >= depth) {
            merged[at] = merged[at - 1];
            --at;
        }
        merged[at] = node;
    }
    return true;
}

void AssignLengths(const Tree& tree, uint8_t* lengths) {
    // Merged nodes come after their children, so walking backwards from the
    // root hands every child its parent's depth + 1.
    uint8_t depth[kMaxNodes] = {};
    for (uint32_t i = tree.size; i-- > 0;) {
        const Node& n = tree.nodes[i];
        if (n.merged) {
            depth[n.left] = depth[n.right] = static_cast<uint8_t>(depth[i] + 1);
        } else {
            lengths[n.order] = depth[i];
        }
    }
}

} // namespace

void BuildCodeLengths(const uint32_t* counts, uint32_t symbols, uint8_t* lengths) {
    uint64_t work[kMaxSymbols];
    for (uint32_t s = 0; s < symbols; ++s) {
        work[s] = counts[s];
    }
    std::memset(lengths, 0, symbols);
    Tree tree;
    while (!BuildTree(work, symbols, tree)) {
        for (uint32_t s = 0; s < symbols; ++s) {
            work[s] = (work[s] + 1) / 2;
        }
    }
    AssignLengths(tree, lengths);
}
