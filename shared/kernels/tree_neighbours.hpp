// Exact k nearest neighbours of the samples among themselves, through a k-d tree over them.
//
// Queries go leaf by leaf: the rows of one leaf first search their own leaf, which gives every
// one of them a k-th nearest distance to beat, and then walk the tree once together, nearer child
// first, skipping every node whose box lies farther from their box than the largest of those
// distances, and every leaf farther from a row than that row's own. Distances are those of
// `squared_distance` and box gaps are bounded with the same function (rounding is monotone, so a
// gap never exceeds the distance of a pair across it): no neighbour is ever skipped, and the
// result is that of brute force, neighbours ranked by (squared distance, index).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "neighbour_search.hpp"
#include "parallel.hpp"
#include "radius_search.hpp"

namespace sorvane::kernels {

// Leaves of this many rows measured fastest for k = 5 .. 30 in 2 to 8 dimensions.
inline constexpr std::size_t kNeighbourLeafSize = 24;

// The k nearest neighbours of the rows [begin, end) (sample order) among all rows of `tree`, a
// k-d tree (`RowBlocks::tree`) over the samples, the row itself excluded (1 <= k < tree.size()),
// written to `out`; runs of leaves go to `threads` threads, `poll` between them.
template <typename Poll>
void tree_neighbours(const RowBlocks& tree, std::size_t k, std::size_t begin, std::size_t end, NeighbourTables out,
                     unsigned threads, Poll&& poll) {
    constexpr Reduction kSquares = Reduction::GroupedSquares;
    const RadiusRule rule{kSquares, 2.0, 0.0};
    const std::vector<std::size_t>& leaves = tree.leaves();
    const std::size_t dims = tree.dims();
    constexpr double kNone = std::numeric_limits<double>::infinity();

    struct Scratch {
        std::vector<std::size_t> queries;  // positions of the leaf's rows in [begin, end)
        std::vector<Candidate> slots;
        std::vector<NearestK> nearest;
        std::vector<std::size_t> stack;
        std::vector<double> gaps, lo, hi;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));

    // In many dimensions a leaf may meet most others: then one leaf a block, so that Ctrl-C is heard.
    const std::size_t leaves_per_block = dims <= 8 ? 16 : 1;
    parallel_blocks(
        leaves.size(), leaves_per_block, threads,
        [&](std::size_t first_leaf, std::size_t last_leaf, unsigned worker) {
            Scratch& s = scratch[worker];
            s.gaps.resize(dims);
            s.lo.resize(dims);
            s.hi.resize(dims);
            for (std::size_t leaf_at = first_leaf; leaf_at < last_leaf; ++leaf_at) {
                const std::size_t home = leaves[leaf_at];
                const RowBlocks::Node& home_node = tree.node(home);
                s.queries.clear();
                for (std::size_t p = home_node.begin; p < home_node.end; ++p) {
                    const std::size_t row = tree.sample(p);
                    if (row >= begin && row < end) s.queries.push_back(p);
                }
                const std::size_t m = s.queries.size();
                if (m == 0) continue;
                s.slots.resize(m * k);
                s.nearest.clear();
                for (std::size_t q = 0; q < m; ++q) s.nearest.emplace_back(std::span(s.slots).subspan(q * k, k));
                std::fill(s.lo.begin(), s.lo.end(), kNone);
                std::fill(s.hi.begin(), s.hi.end(), -kNone);
                for (std::size_t q : s.queries) {
                    const double* x = tree.row(q);
                    for (std::size_t j = 0; j < dims; ++j) {
                        s.lo[j] = std::min(s.lo[j], x[j]);
                        s.hi[j] = std::max(s.hi[j], x[j]);
                    }
                }
                const auto kth = [&](std::size_t q) { return s.nearest[q].full() ? s.nearest[q].worst().squared : kNone; };
                const auto scan = [&](const RowBlocks::Node& node, std::size_t q) {
                    const std::size_t self = s.queries[q];
                    const double* x = tree.row(self);
                    NearestK& heap = s.nearest[q];
                    for (std::size_t p = node.begin; p < node.end; ++p) {
                        if (p == self) continue;
                        const double squared = squared_distance(x, tree.row(p), dims);
                        if (!heap.full() || squared <= heap.worst().squared) {
                            heap.offer({squared, static_cast<std::int64_t>(tree.sample(p))});
                        }
                    }
                };
                for (std::size_t q = 0; q < m; ++q) scan(home_node, q);
                double reach = 0.0;  // the largest k-th distance of the leaf's queries
                for (std::size_t q = 0; q < m; ++q) reach = std::max(reach, kth(q));

                s.stack.assign(1, 0);
                while (!s.stack.empty()) {
                    const std::size_t id = s.stack.back();
                    s.stack.pop_back();
                    if (id == home || tree.template box_bound<kSquares>(s.lo.data(), s.hi.data(), id, rule.power, s.gaps) > reach) {
                        continue;
                    }
                    const RowBlocks::Node& node = tree.node(id);
                    if (node.left != 0) {
                        const double left = tree.template box_bound<kSquares>(s.lo.data(), s.hi.data(), node.left, rule.power, s.gaps);
                        const double right = tree.template box_bound<kSquares>(s.lo.data(), s.hi.data(), node.right, rule.power, s.gaps);
                        s.stack.push_back(left <= right ? node.right : node.left);
                        s.stack.push_back(left <= right ? node.left : node.right);
                        continue;
                    }
                    reach = 0.0;
                    for (std::size_t q = 0; q < m; ++q) {
                        if (tree.template point_bound<kSquares>(tree.row(s.queries[q]), id, rule, s.gaps) <= kth(q)) scan(node, q);
                        reach = std::max(reach, kth(q));
                    }
                }
                for (std::size_t q = 0; q < m; ++q) out.write(tree.sample(s.queries[q]) - begin, k, s.nearest[q]);
            }
        },
        poll);
}

}  // namespace sorvane::kernels
