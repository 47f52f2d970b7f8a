// Minimum spanning trees of the complete distance graph of n points.
//
// - `prim_tree`: Prim's algorithm grown from vertex 0 over a row provider. Among the edges from
//   the tree to the vertices outside it, the next one is the smallest (weight, vertex, parent)
//   triple; that is what a binary heap of such triples with lazy deletion pops first, since its
//   live entries are exactly those edges. Keeping, for every outside vertex, its best edge into
//   the tree and scanning them costs O(n^2) time and O(n) memory. The row provider relaxes the
//   outside vertices against the vertex that joined last: from a distance matrix, or by computing
//   the distances on demand, over threads (`relax_in_blocks`).
// - `EuclideanBoruvka`: the Euclidean tree by Borůvka rounds with nearest-foreign-neighbour
//   searches in a k-d tree, O(n log n) in low dimension. Edges are compared by (weight, smaller
//   end, larger end), a total order, so simultaneous merges never close a cycle; where all
//   distances are distinct the tree is the unique minimum spanning tree, the one Prim finds.
//
// Distances are those of the caller's distance function, bit for bit: the search bounds work on
// boxes with a safety margin and never decide between two candidate edges.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels {

// A tree edge: `vertex` joined through `parent` (for Borůvka: the two ends), with its distance.
struct TreeEdge {
    std::int64_t vertex;
    std::int64_t parent;
    double weight;
};

// ---- Prim ------------------------------------------------------------------------------------------

// A vertex outside the tree with its smallest (weight, parent) edge into the tree so far.
// Vertices are 32-bit: Prim's O(n^2) time keeps n far below that limit.
struct PrimCandidate {
    double weight;
    std::int32_t vertex;
    std::int32_t parent;
};

// The first smallest candidate of a range after relaxing it (candidates are kept in ascending
// vertex order, so that is the smallest (weight, vertex)); `nan` when a NaN distance was read (the
// order of the triples is then no longer total, see treleck_mst).
struct PrimPick {
    std::size_t index = 0;
    double weight = std::numeric_limits<double>::infinity();
    bool nan = false;

    // Combines with the pick of a later range.
    void consider(const PrimPick& later) {
        if (later.weight < weight) {
            index = later.index;
            weight = later.weight;
        }
        nan = nan || later.nan;
    }
};

// Relaxes candidates [begin, end) with the edges from `u`; `distance_to(v)` is d(u, v).
template <typename DistanceTo>
PrimPick relax_range(std::span<PrimCandidate> outside, std::size_t begin, std::size_t end, std::int32_t u,
                     DistanceTo&& distance_to) {
    PrimPick pick{begin};
    for (std::size_t i = begin; i < end; ++i) {
        PrimCandidate& c = outside[i];
        const double d = distance_to(c.vertex);
        if (!(d > c.weight)) {  // rarely: a lighter or equal edge, or a NaN
            if (std::isnan(d)) {
                pick.nan = true;
                return pick;
            }
            if (d < c.weight || u < c.parent) c = {d, c.vertex, u};
        }
        if (c.weight < pick.weight) {
            pick.index = i;
            pick.weight = c.weight;
        }
    }
    return pick;
}

// Prim's loop over n < 2^31 vertices. `relax(u, outside)` relaxes every candidate with the edges
// from `u` and returns the first smallest one (for instance `relax_range` over all of them).
// Edges come out in joining order. Returns false, with `edges` incomplete, when a NaN distance
// was read.
template <typename Relax>
bool prim_tree(std::int32_t n, Relax&& relax, std::vector<TreeEdge>& edges) {
    if (n <= 1) return true;
    std::vector<PrimCandidate> outside;
    outside.reserve(static_cast<std::size_t>(n - 1));
    for (std::int32_t v = 1; v < n; ++v) {
        outside.push_back({std::numeric_limits<double>::infinity(), v, std::numeric_limits<std::int32_t>::max()});
    }
    std::int32_t u = 0;
    while (!outside.empty()) {
        const PrimPick pick = relax(u, std::span<PrimCandidate>(outside));
        if (pick.nan) return false;
        const PrimCandidate joined = outside[pick.index];
        edges.push_back({joined.vertex, joined.parent, joined.weight});
        outside.erase(outside.begin() + static_cast<std::ptrdiff_t>(pick.index));  // keeps vertex order
        u = joined.vertex;
    }
    return true;
}

// Calls `poll` at most every `interval` (it may take the interpreter lock, which costs).
template <typename Poll>
class ThrottledPoll {
public:
    explicit ThrottledPoll(Poll& poll, std::chrono::milliseconds interval = std::chrono::milliseconds(20))
        : poll_(poll), interval_(interval), last_(std::chrono::steady_clock::now()) {}

    bool operator()(std::size_t done, std::size_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < interval_) return true;
        last_ = now;
        return poll_(done, total);
    }

private:
    Poll& poll_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_;
};

// A relax step for `prim_tree` that computes the distances on demand, blocks of candidates over
// `threads` threads. `distance(u, v)` must be safe to call from several threads at once. A step
// too small to pay for the threads runs on the calling thread. `poll(step, n)` as for
// `parallel_blocks`; when it asks to stop, `Stopped` is thrown.
template <typename Distance, typename Poll>
class RelaxInBlocks {
public:
    RelaxInBlocks(Distance& distance, unsigned threads, std::size_t work_per_distance, Poll& poll, std::int64_t n)
        : distance_(distance), threads_(std::max(1u, threads)), work_(std::max<std::size_t>(1, work_per_distance)),
          poll_(poll), n_(static_cast<std::size_t>(n)) {}

    PrimPick operator()(std::int32_t u, std::span<PrimCandidate> outside) {
        auto distance_to = [&](std::int32_t v) { return distance_(u, v); };
        const std::size_t m = outside.size();
        const std::size_t step = n_ - m;
        constexpr std::size_t kSerialWork = 1 << 16;  // distances x features below which threads cost more
        if (threads_ == 1 || m * work_ < kSerialWork) {
            if (!poll_(step, n_)) throw Stopped{};
            return relax_range(outside, 0, m, u, distance_to);
        }
        const std::size_t block = std::max<std::size_t>(1024, m / (4 * threads_) + 1);
        picks_.assign(block_count(m, block), PrimPick{});
        parallel_blocks(
            m, block, threads_,
            [&](std::size_t begin, std::size_t end, unsigned) {
                picks_[begin / block] = relax_range(outside, begin, end, u, distance_to);
            },
            [&](std::size_t, std::size_t) { return poll_(step, n_); });
        PrimPick best;
        for (const PrimPick& p : picks_) best.consider(p);
        return best;
    }

private:
    Distance& distance_;
    unsigned threads_;
    std::size_t work_;
    Poll& poll_;
    std::size_t n_;
    std::vector<PrimPick> picks_;
};

// ---- Borůvka over a k-d tree ----------------------------------------------------------------------

// Euclidean distance with the terms summed in feature order, as pdist sums them.
inline double euclidean_distance(const double* a, const double* b, std::size_t dim) {
    double sum = 0.0;
    for (std::size_t k = 0; k < dim; ++k) {
        const double diff = a[k] - b[k];
        sum += diff * diff;
    }
    return std::sqrt(sum);
}

// Minimum spanning tree of the rows of an n x dim row-major matrix under the Euclidean distance.
class EuclideanBoruvka {
public:
    EuclideanBoruvka(const double* points, std::int64_t n, std::size_t dim, std::size_t leaf_size = 16)
        : input_(points), n_(static_cast<std::size_t>(n)), dim_(dim), leaf_size_(std::max<std::size_t>(1, leaf_size)) {}

    // The n - 1 edges (n >= 1), by rounds. `poll(round_done, rounds_bound)` as for parallel_blocks;
    // when it asks to stop, `Stopped` is thrown.
    template <typename Poll>
    std::vector<TreeEdge> run(unsigned threads, Poll& poll) {
        std::vector<TreeEdge> edges;
        if (n_ <= 1) return edges;
        ThrottledPoll throttled(poll);
        build(throttled);
        edges.reserve(n_ - 1);
        parent_.resize(n_);
        std::iota(parent_.begin(), parent_.end(), std::size_t{0});
        component_.assign(n_, 0);
        candidate_.assign(n_, Candidate{});
        nearest_lower_.assign(n_, 0.0);
        const std::size_t rounds_bound = std::bit_width(n_);
        std::size_t components = n_;
        for (std::size_t round = 0; components > 1; ++round) {
            if (!poll(round, rounds_bound)) throw Stopped{};
            label_components();
            mark_nodes();
            seed_bounds();
            search_all(threads, poll, round, rounds_bound);
            components -= merge_best_edges(edges);
        }
        return edges;
    }

private:
    struct Node {
        std::size_t begin, end;  // positions in the permuted order
        std::size_t left = 0, right = 0;  // children (0: leaf; the root is node 0)
        std::int64_t component = -1;      // the one component of all its points, or -1
    };

    // Nearest point of another component found for a point: distance and original index.
    struct Candidate {
        double weight = std::numeric_limits<double>::infinity();
        std::int64_t other = -1;
    };

    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    template <typename Poll>
    void build(Poll& poll) {
        const double* points = input_;
        order_.resize(n_);
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
        nodes_.clear();
        lower_.clear();
        upper_.clear();
        if (n_ == 0) return;
        std::vector<std::size_t> pending{new_node(0, n_)};
        while (!pending.empty()) {
            if (!poll(0, n_)) throw Stopped{};
            const std::size_t id = pending.back();
            pending.pop_back();
            const std::size_t begin = nodes_[id].begin, end = nodes_[id].end;
            // bounding box
            double* lo = &lower_[id * dim_];
            double* hi = &upper_[id * dim_];
            for (std::size_t k = 0; k < dim_; ++k) {
                lo[k] = kInfinity;
                hi[k] = -kInfinity;
            }
            for (std::size_t i = begin; i < end; ++i) {
                const double* p = points + static_cast<std::size_t>(order_[i]) * dim_;
                for (std::size_t k = 0; k < dim_; ++k) {
                    lo[k] = std::min(lo[k], p[k]);
                    hi[k] = std::max(hi[k], p[k]);
                }
            }
            if (end - begin <= leaf_size_) continue;
            std::size_t split = 0;
            for (std::size_t k = 1; k < dim_; ++k) {
                if (hi[k] - lo[k] > hi[split] - lo[split]) split = k;
            }
            if (!(hi[split] > lo[split])) continue;  // all points equal: one leaf
            const std::size_t middle = begin + (end - begin) / 2;
            std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                             order_.begin() + static_cast<std::ptrdiff_t>(middle),
                             order_.begin() + static_cast<std::ptrdiff_t>(end), [&](std::int64_t a, std::int64_t b) {
                                 return points[static_cast<std::size_t>(a) * dim_ + split] <
                                        points[static_cast<std::size_t>(b) * dim_ + split];
                             });
            const std::size_t left = new_node(begin, middle);
            const std::size_t right = new_node(middle, end);
            nodes_[id].left = left;
            nodes_[id].right = right;
            pending.push_back(right);
            pending.push_back(left);
        }
        // The points in tree order, contiguous, for cache-friendly leaves.
        points_.resize(n_ * dim_);
        for (std::size_t i = 0; i < n_; ++i) {
            std::copy_n(points + static_cast<std::size_t>(order_[i]) * dim_, dim_, &points_[i * dim_]);
        }
        position_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i) position_[static_cast<std::size_t>(order_[i])] = i;
    }

    std::size_t new_node(std::size_t begin, std::size_t end) {
        nodes_.push_back({begin, end});
        lower_.resize(lower_.size() + dim_);
        upper_.resize(upper_.size() + dim_);
        return nodes_.size() - 1;
    }

    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // component_[position] = root of the point at that position in tree order.
    void label_components() {
        for (std::size_t i = 0; i < n_; ++i) {
            component_[i] = static_cast<std::int64_t>(find(static_cast<std::size_t>(order_[i])));
        }
    }

    // Children always come after their parent, so a backward pass sees children first.
    void mark_nodes() {
        for (std::size_t id = nodes_.size(); id-- > 0;) {
            Node& node = nodes_[id];
            if (node.left == 0) {
                std::int64_t c = component_[node.begin];
                for (std::size_t i = node.begin + 1; i < node.end && c != -1; ++i) {
                    if (component_[i] != c) c = -1;
                }
                node.component = c;
            } else {
                const std::int64_t c = nodes_[node.left].component;
                node.component = (c != -1 && c == nodes_[node.right].component) ? c : -1;
            }
        }
    }

    // A component's bound starts at the best still-foreign candidate of its points: a point's
    // nearest foreign point stays its nearest while it stays foreign, since the foreign set only
    // shrinks. Stale candidates are dropped and searched again.
    void seed_bounds() {
        bound_ = std::vector<std::atomic<std::uint64_t>>(n_);
        for (auto& b : bound_) b.store(std::bit_cast<std::uint64_t>(kInfinity), std::memory_order_relaxed);
        for (std::size_t i = 0; i < n_; ++i) {
            Candidate& c = candidate_[i];
            if (c.other < 0) continue;
            if (component_[position_[static_cast<std::size_t>(c.other)]] == component_[i]) {
                c = Candidate{};
                continue;
            }
            tighten_bound(static_cast<std::size_t>(component_[i]), c.weight);
        }
    }

    // Non-negative doubles order like their bit patterns, so an atomic minimum is an integer one.
    void tighten_bound(std::size_t component, double weight) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(weight);
        std::atomic<std::uint64_t>& b = bound_[component];
        std::uint64_t current = b.load(std::memory_order_relaxed);
        while (bits < current && !b.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
        }
    }

    double bound(std::size_t component) const {
        return std::bit_cast<double>(bound_[component].load(std::memory_order_relaxed));
    }

    // Points whose nearest foreign point is unknown are searched most promising first: the
    // distance a point found last time (or the bound it searched under) is a lower bound of its
    // next one, since the foreign set only shrinks, and a point whose lower bound exceeds its
    // component's bound cannot give that component's lightest edge.
    template <typename Poll>
    void search_all(unsigned threads, Poll& poll, std::size_t round, std::size_t rounds_bound) {
        pending_.clear();
        for (std::size_t i = 0; i < n_; ++i) {
            if (candidate_[i].other < 0) pending_.push_back(i);
        }
        std::stable_sort(pending_.begin(), pending_.end(),
                         [&](std::size_t a, std::size_t b) { return nearest_lower_[a] < nearest_lower_[b]; });
        std::vector<std::vector<std::size_t>> stacks(std::max(1u, threads));
        parallel_blocks(
            pending_.size(), 256, threads,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                for (std::size_t k = begin; k < end; ++k) {
                    const std::size_t i = pending_[k];
                    if (nearest_lower_[i] > bound(static_cast<std::size_t>(component_[i]))) continue;
                    search(i, stacks[worker]);
                }
            },
            [&](std::size_t, std::size_t) { return poll(round, rounds_bound); });
    }

    // Squared distance from point p to the box of node `id`, a lower bound.
    double box_distance_squared(const double* p, std::size_t id) const {
        const double* lo = &lower_[id * dim_];
        const double* hi = &upper_[id * dim_];
        double sum = 0.0;
        for (std::size_t k = 0; k < dim_; ++k) {
            const double gap = p[k] < lo[k] ? lo[k] - p[k] : (p[k] > hi[k] ? p[k] - hi[k] : 0.0);
            sum += gap * gap;
        }
        return sum;
    }

    // The nearest point of another component to the point at position i, among those within the
    // component's bound (inclusive); ties go to the smaller original index, which orders the edges
    // of one point as (weight, smaller end, larger end) does.
    void search(std::size_t i, std::vector<std::size_t>& stack) {
        const double* p = &points_[i * dim_];
        const std::int64_t own = component_[i];
        const auto own_index = static_cast<std::size_t>(own);
        double best = bound(own_index);
        std::int64_t best_other = std::numeric_limits<std::int64_t>::max();
        // Prune a box only when it is clearly farther than `best`: the margin covers rounding.
        auto beyond = [&](double box_squared) { return box_squared > best * best * (1.0 + 1e-9); };
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const std::size_t id = stack.back();
            stack.pop_back();
            const Node& node = nodes_[id];
            if (node.component == own) continue;
            if (beyond(box_distance_squared(p, id))) continue;
            if (node.left == 0) {
                const double shared = bound(own_index);
                if (shared < best) {  // another point of the component has a lighter edge
                    best = shared;
                    best_other = std::numeric_limits<std::int64_t>::max();
                }
                if (beyond(box_distance_squared(p, id))) continue;
                for (std::size_t j = node.begin; j < node.end; ++j) {
                    if (component_[j] == own) continue;
                    const double d = euclidean_distance(p, &points_[j * dim_], dim_);
                    const std::int64_t other = order_[j];
                    if (d < best || (d == best && other < best_other)) {
                        best = d;
                        best_other = other;
                    }
                }
                continue;
            }
            // nearer child last, so it is searched first
            const double left = box_distance_squared(p, node.left);
            const double right = box_distance_squared(p, node.right);
            if (left <= right) {
                stack.push_back(node.right);
                stack.push_back(node.left);
            } else {
                stack.push_back(node.left);
                stack.push_back(node.right);
            }
        }
        nearest_lower_[i] = best;  // the distance found, or a bound all foreign points exceed
        if (best_other == std::numeric_limits<std::int64_t>::max()) return;
        candidate_[i] = {best, best_other};
        tighten_bound(own_index, best);
    }

    static bool edge_less(const TreeEdge& a, const TreeEdge& b) {
        if (a.weight != b.weight) return a.weight < b.weight;
        const auto a_low = std::min(a.vertex, a.parent), b_low = std::min(b.vertex, b.parent);
        if (a_low != b_low) return a_low < b_low;
        return std::max(a.vertex, a.parent) < std::max(b.vertex, b.parent);
    }

    // Adds every component's lightest outgoing edge; returns the number of merges.
    std::size_t merge_best_edges(std::vector<TreeEdge>& edges) {
        std::vector<TreeEdge> best(n_, TreeEdge{-1, -1, kInfinity});
        for (std::size_t i = 0; i < n_; ++i) {
            const Candidate& c = candidate_[i];
            if (c.other < 0) continue;
            const TreeEdge edge{order_[i], c.other, c.weight};
            TreeEdge& slot = best[static_cast<std::size_t>(component_[i])];
            if (slot.vertex < 0 || edge_less(edge, slot)) slot = edge;
        }
        std::size_t merges = 0;
        for (std::size_t c = 0; c < n_; ++c) {
            const TreeEdge& edge = best[c];
            if (edge.vertex < 0) continue;
            const std::size_t a = find(static_cast<std::size_t>(edge.vertex));
            const std::size_t b = find(static_cast<std::size_t>(edge.parent));
            if (a == b) continue;  // the same edge, chosen by the component at its other end
            parent_[std::max(a, b)] = std::min(a, b);
            edges.push_back(edge);
            ++merges;
        }
        if (merges == 0) throw std::runtime_error("spanning tree: a Borůvka round found no edge");
        return merges;
    }

    const double* input_;                 // n_ x dim_, row-major
    std::size_t n_;
    std::size_t dim_;
    std::size_t leaf_size_;
    std::vector<std::int64_t> order_;     // original index of the point at each tree position
    std::vector<std::size_t> position_;   // tree position of each original index
    std::vector<double> points_;          // points in tree order
    std::vector<Node> nodes_;
    std::vector<double> lower_, upper_;   // boxes, dim_ per node
    std::vector<std::size_t> parent_;     // union-find over original indices
    std::vector<std::int64_t> component_; // by tree position
    std::vector<Candidate> candidate_;    // by tree position
    std::vector<double> nearest_lower_;   // by tree position: lower bound of the nearest foreign distance
    std::vector<std::size_t> pending_;    // tree positions to search this round
    std::vector<std::atomic<std::uint64_t>> bound_;
};

}  // namespace sorvane::kernels
