// Radius neighbourhoods: for every sample, the samples within eps of it (itself included).
//
// A pair is within eps when its distance, computed in the same order of operations as the
// reference tree queries compute it, is at most the radius in the same reduced form (squared for
// the Euclidean metrics, p-th power for Minkowski): the sets found are those of the reference
// wherever no distance equals eps up to rounding. Candidates come from a k-d tree (nodes whose
// bounding boxes are farther apart than eps are skipped) or from plain blocks of rows (brute
// force); in many dimensions the Euclidean candidates are screened first by dot products (a
// matrix product given by the caller) and only the pairs near or inside the radius are computed
// exactly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "neighbour_search.hpp"
#include "parallel.hpp"

namespace sorvane::kernels {

// How a distance is reduced before it is compared with the radius.
enum class Reduction {
    GroupedSquares,  // squared_distance of neighbour_search.hpp (k-d tree, p = 2)
    Squares,         // sum of squares in order (ball tree, Euclidean)
    Absolute,        // sum of absolute differences (Manhattan)
    Maximum,         // largest absolute difference (Chebyshev)
    Powers,          // sum of |difference|^p (Minkowski)
};

struct RadiusRule {
    Reduction reduction;
    double power;  // for Powers
    double bound;  // eps in reduced form

    static RadiusRule make(Reduction reduction, double eps, double power) {
        double bound = eps;
        if (reduction == Reduction::GroupedSquares || reduction == Reduction::Squares) bound = eps * eps;
        if (reduction == Reduction::Powers) bound = std::pow(eps, power);
        return {reduction, power, bound};
    }

    bool euclidean() const {
        return reduction == Reduction::GroupedSquares || reduction == Reduction::Squares;
    }
};

// The reduced distance between rows x and y of `dims` values, float64 or float32 (read as doubles:
// the distance of float64 rows of the same values). Rounding is monotone, so a box gap (every
// coordinate difference at least the gap's) reduces to at most the reduced distance of any pair
// across the boxes: the same function bounds boxes and decides pairs.
template <Reduction R, typename A, typename B>
inline double reduced_distance(const A* x, const B* y, std::size_t dims, double power) {
    if constexpr (R == Reduction::GroupedSquares) {
        return squared_distance(x, y, dims);
    } else if constexpr (R == Reduction::Squares) {
        // Each product a statement of its own, so that no compiler fuses it with the sum.
        double s = 0.0;
        for (std::size_t i = 0; i < dims; ++i) {
            const double d = static_cast<double>(x[i]) - static_cast<double>(y[i]);
            const double square = d * d;
            s += square;
        }
        return s;
    } else if constexpr (R == Reduction::Absolute) {
        double s = 0.0;
        for (std::size_t i = 0; i < dims; ++i) s += std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i]));
        return s;
    } else if constexpr (R == Reduction::Maximum) {
        double s = 0.0;
        for (std::size_t i = 0; i < dims; ++i) s = std::fmax(s, std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i])));
        return s;
    } else {
        double s = 0.0;
        for (std::size_t i = 0; i < dims; ++i) s += std::pow(std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i])), power);
        return s;
    }
}

// Calls `f` with the reduction as a compile-time constant.
template <typename F>
decltype(auto) with_reduction(Reduction reduction, F&& f) {
    switch (reduction) {
        case Reduction::GroupedSquares: return f.template operator()<Reduction::GroupedSquares>();
        case Reduction::Squares: return f.template operator()<Reduction::Squares>();
        case Reduction::Absolute: return f.template operator()<Reduction::Absolute>();
        case Reduction::Maximum: return f.template operator()<Reduction::Maximum>();
        case Reduction::Powers: break;
    }
    return f.template operator()<Reduction::Powers>();
}

// ---- candidate blocks -----------------------------------------------------------------------------

// The samples cut into leaves of consecutive positions, either as a k-d tree (rows reordered so
// that each node is a range, with its bounding box) or as plain blocks of rows in sample order.
class RowBlocks {
public:
    struct Node {
        std::size_t begin, end;
        std::size_t left, right;  // children; 0 for a leaf (the root is never a child)
    };

    // A k-d tree: split at the median of the widest coordinate until `leaf_size` rows remain.
    // `check()` is called between steps of the build (see `CheckEvery`), so a build of millions
    // of rows answers Ctrl-C.
    template <typename Check>
    static RowBlocks tree(std::span<const double> data, std::size_t dims, std::size_t leaf_size, Check&& check) {
        RowBlocks blocks(data, dims, true);
        blocks.build(leaf_size, check);
        return blocks;
    }

    // The same tree built on `threads` threads: the top levels on the calling thread, then the
    // subtrees below them side by side (each subtree splits its own disjoint range of positions,
    // so the positions and the boxes are those of `tree`; only the node numbering differs).
    // `poll` as for parallel_blocks; the calling thread also polls from inside its subtrees.
    template <typename Poll>
    static RowBlocks parallel_tree(std::span<const double> data, std::size_t dims, std::size_t leaf_size,
                                   unsigned threads, Poll&& poll) {
        RowBlocks blocks(data, dims, true);
        blocks.build_parallel(leaf_size, std::max(1u, threads), poll);
        return blocks;
    }

    // Consecutive rows `block` at a time, every block a candidate of every other.
    static RowBlocks brute(std::span<const double> data, std::size_t dims, std::size_t block) {
        RowBlocks blocks(data, dims, false);
        const std::size_t n = dims == 0 ? 0 : data.size() / dims;
        blocks.rows_ = data.data();
        for (std::size_t begin = 0; begin < n; begin += block) {
            blocks.leaves_.push_back(blocks.nodes_.size());
            blocks.nodes_.push_back({begin, std::min(n, begin + block), 0, 0});
        }
        return blocks;
    }

    std::size_t size() const noexcept { return n_; }
    std::size_t dims() const noexcept { return dims_; }
    bool is_tree() const noexcept { return is_tree_; }
    // Row of position `pos` (tree order for a tree, sample order otherwise).
    const double* row(std::size_t pos) const noexcept { return rows_ + pos * dims_; }
    std::size_t sample(std::size_t pos) const noexcept { return is_tree_ ? order_[pos] : pos; }
    const std::vector<std::size_t>& leaves() const noexcept { return leaves_; }
    const Node& node(std::size_t id) const noexcept { return nodes_[id]; }

    // The leaves that may hold a sample within the bound of some sample of leaf `query`, in
    // increasing position order; `stack` is scratch space.
    template <Reduction R>
    void candidates(std::size_t query, const RadiusRule& rule, std::vector<std::size_t>& stack,
                    std::vector<double>& gaps, std::vector<std::size_t>& out) const {
        if (!is_tree_) {
            out = leaves_;
            return;
        }
        leaves_near<R>(&lo_[query * dims_], &hi_[query * dims_], rule.bound, rule.power, stack, gaps, out);
    }

    // The leaves that may hold a row within reduced distance `bound` of some point of the box
    // [lo, hi] (a tree only), in increasing position order.
    template <Reduction R>
    void leaves_near(const double* lo, const double* hi, double bound, double power, std::vector<std::size_t>& stack,
                     std::vector<double>& gaps, std::vector<std::size_t>& out) const {
        out.clear();
        gaps.resize(dims_);
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const std::size_t id = stack.back();
            stack.pop_back();
            if (box_bound<R>(lo, hi, id, power, gaps) > bound) continue;
            const Node& nd = nodes_[id];
            if (nd.left == 0) {
                out.push_back(id);
            } else {  // right first, so that leaves come out left to right
                stack.push_back(nd.right);
                stack.push_back(nd.left);
            }
        }
    }

    // A lower bound of the reduced distance between row `pos` and any row of node `id`.
    template <Reduction R>
    double point_bound(const double* x, std::size_t id, const RadiusRule& rule, std::vector<double>& gaps) const {
        const double* lo = &lo_[id * dims_];
        const double* hi = &hi_[id * dims_];
        for (std::size_t j = 0; j < dims_; ++j) {
            gaps[j] = x[j] < lo[j] ? lo[j] - x[j] : (x[j] > hi[j] ? x[j] - hi[j] : 0.0);
        }
        return reduced_distance<R>(gaps.data(), zeros_.data(), dims_, rule.power);
    }

    // The leaf a descent towards row x ends in: at every node the child whose box is nearer
    // (the left one on a tie). A leaf near x, not always the nearest.
    template <Reduction R>
    std::size_t leaf_towards(const double* x, double power, std::vector<double>& gaps) const {
        gaps.resize(dims_);
        std::size_t id = 0;
        while (nodes_[id].left != 0) {
            const RadiusRule rule{R, power, 0.0};
            const double left = point_bound<R>(x, nodes_[id].left, rule, gaps);
            const double right = point_bound<R>(x, nodes_[id].right, rule, gaps);
            id = left <= right ? nodes_[id].left : nodes_[id].right;
        }
        return id;
    }

    // A lower bound of the reduced distance between any point of box [alo, ahi] and any row of node b.
    template <Reduction R>
    double box_bound(const double* alo, const double* ahi, std::size_t b, double power, std::vector<double>& gaps) const {
        const double* blo = &lo_[b * dims_];
        const double* bhi = &hi_[b * dims_];
        for (std::size_t j = 0; j < dims_; ++j) {
            gaps[j] = blo[j] > ahi[j] ? blo[j] - ahi[j] : (alo[j] > bhi[j] ? alo[j] - bhi[j] : 0.0);
        }
        return reduced_distance<R>(gaps.data(), zeros_.data(), dims_, power);
    }

private:
    RowBlocks(std::span<const double> data, std::size_t dims, bool is_tree)
        : source_(data), dims_(dims), n_(dims == 0 ? 0 : data.size() / dims), is_tree_(is_tree) {}

    // Nodes (with their boxes) of a part of the build: the whole tree, or one subtree built
    // apart and grafted in afterwards.
    struct Growth {
        std::vector<Node> nodes;
        std::vector<double> lo, hi;
    };

    // Splits the nodes on `pending` (ids into `g`) and their children until every node is a leaf,
    // except that a node of at most `defer_up_to` rows (and more than a leaf's) is left unsplit,
    // without its box, and listed in `deferred`. Iterative: depth never grows the call stack.
    template <typename Check>
    void grow(Growth& g, std::vector<std::size_t> pending, std::size_t leaf_size, std::size_t defer_up_to,
              std::vector<std::size_t>& deferred, Check& check) {
        const double* x = source_.data();
        while (!pending.empty()) {
            check();
            const std::size_t id = pending.back();
            pending.pop_back();
            const std::size_t begin = g.nodes[id].begin, end = g.nodes[id].end;
            if (end - begin > leaf_size && end - begin <= defer_up_to) {
                deferred.push_back(id);
                continue;
            }
            g.lo.resize(g.nodes.size() * dims_);
            g.hi.resize(g.nodes.size() * dims_);
            double* lo = &g.lo[id * dims_];
            double* hi = &g.hi[id * dims_];
            for (std::size_t j = 0; j < dims_; ++j) {
                lo[j] = HUGE_VAL;
                hi[j] = -HUGE_VAL;
            }
            for (std::size_t pos = begin; pos < end; ++pos) {
                if ((pos - begin) % 65536 == 65535) check();
                const double* r = x + order_[pos] * dims_;
                for (std::size_t j = 0; j < dims_; ++j) {
                    lo[j] = std::min(lo[j], r[j]);
                    hi[j] = std::max(hi[j], r[j]);
                }
            }
            std::size_t split = 0;
            double widest = 0.0;
            for (std::size_t j = 0; j < dims_; ++j) {
                if (hi[j] - lo[j] > widest) {
                    widest = hi[j] - lo[j];
                    split = j;
                }
            }
            if (end - begin <= leaf_size || !(widest > 0.0)) continue;  // a leaf
            const std::size_t mid = begin + (end - begin) / 2;
            std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                             order_.begin() + static_cast<std::ptrdiff_t>(mid),
                             order_.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](std::size_t a, std::size_t b) { return x[a * dims_ + split] < x[b * dims_ + split]; });
            const std::size_t left = g.nodes.size();
            g.nodes.push_back({begin, mid, 0, 0});
            g.nodes.push_back({mid, end, 0, 0});
            g.nodes[id].left = left;
            g.nodes[id].right = left + 1;
            pending.push_back(left + 1);
            pending.push_back(left);
        }
        g.lo.resize(g.nodes.size() * dims_);
        g.hi.resize(g.nodes.size() * dims_);
    }

    void start_build() {
        order_.resize(n_);
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        zeros_.assign(dims_, 0.0);
    }

    template <typename Check>
    void build(std::size_t leaf_size, Check& check) {
        leaf_size = std::max<std::size_t>(leaf_size, 1);
        start_build();
        Growth whole;
        whole.nodes.push_back({0, n_, 0, 0});
        std::vector<std::size_t> none;
        grow(whole, {0}, leaf_size, 0, none, check);
        nodes_ = std::move(whole.nodes);
        lo_ = std::move(whole.lo);
        hi_ = std::move(whole.hi);
        finish_build([&](std::size_t count, std::size_t block, auto&& body) {
            for (std::size_t begin = 0; begin < count; begin += block) {
                check();
                body(begin, std::min(count, begin + block), 0u);
            }
        });
    }

    // Top levels on this thread until the nodes hold at most n / (4 threads) rows, then those
    // subtrees over the threads, each grown apart and grafted in the order they were deferred (so
    // the numbering does not depend on which thread built which).
    template <typename Poll>
    void build_parallel(std::size_t leaf_size, unsigned threads, Poll& poll) {
        leaf_size = std::max<std::size_t>(leaf_size, 1);
        start_build();
        // Workers stop at their next node once a poll has asked to stop.
        std::atomic<bool> abandon{false};
        auto watched = [&](std::size_t done, std::size_t total) {
            if (abandon.load(std::memory_order_relaxed)) return false;
            if (poll(done, total)) return true;
            abandon.store(true, std::memory_order_relaxed);
            return false;
        };
        CheckEvery<decltype(watched)> check(watched);
        const std::size_t defer_up_to = threads > 1 ? std::max<std::size_t>(n_ / (4 * std::size_t{threads}), 1024) : 0;
        Growth top;
        top.nodes.push_back({0, n_, 0, 0});
        std::vector<std::size_t> deferred;
        grow(top, {0}, leaf_size, defer_up_to, deferred, check);
        std::vector<Growth> parts(deferred.size());
        parallel_blocks(
            deferred.size(), 1, threads,
            [&](std::size_t first, std::size_t, unsigned worker) {
                Growth& part = parts[first];
                part.nodes.push_back(top.nodes[deferred[first]]);
                std::vector<std::size_t> none;
                if (worker == 0) {  // the calling thread, which may poll
                    grow(part, {0}, leaf_size, 0, none, check);
                } else {
                    auto other = [&] {
                        if (abandon.load(std::memory_order_relaxed)) throw Stopped{};
                    };
                    grow(part, {0}, leaf_size, 0, none, other);
                }
            },
            watched);
        nodes_ = std::move(top.nodes);
        lo_ = std::move(top.lo);
        hi_ = std::move(top.hi);
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const Growth& part = parts[p];
            const std::size_t root = deferred[p];
            const std::size_t base = nodes_.size() - 1;  // part's node j > 0 becomes base + j
            const auto graft = [&](std::size_t j) { return j == 0 ? std::size_t{0} : base + j; };
            nodes_[root].left = graft(part.nodes[0].left);
            nodes_[root].right = graft(part.nodes[0].right);
            std::copy_n(&part.lo[0], dims_, &lo_[root * dims_]);
            std::copy_n(&part.hi[0], dims_, &hi_[root * dims_]);
            for (std::size_t j = 1; j < part.nodes.size(); ++j) {
                Node nd = part.nodes[j];
                nd.left = graft(nd.left);
                nd.right = graft(nd.right);
                nodes_.push_back(nd);
            }
            lo_.insert(lo_.end(), part.lo.begin() + static_cast<std::ptrdiff_t>(dims_), part.lo.end());
            hi_.insert(hi_.end(), part.hi.begin() + static_cast<std::ptrdiff_t>(dims_), part.hi.end());
        }
        finish_build([&](std::size_t count, std::size_t block, auto&& body) {
            parallel_blocks(count, block, threads, body, poll);
        });
    }

    // Leaves in position order, and the rows copied in tree order for locality; `blocks(count,
    // block, body)` runs body(begin, end, worker) over [0, count).
    template <typename Blocks>
    void finish_build(Blocks&& blocks) {
        for (std::size_t id = 0; id < nodes_.size(); ++id) {
            if (nodes_[id].left == 0) leaves_.push_back(id);
        }
        std::sort(leaves_.begin(), leaves_.end(),
                  [&](std::size_t a, std::size_t b) { return nodes_[a].begin < nodes_[b].begin; });
        reordered_.resize(n_ * dims_);
        const double* x = source_.data();
        blocks(n_, 65536, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t pos = begin; pos < end; ++pos) std::copy_n(x + order_[pos] * dims_, dims_, &reordered_[pos * dims_]);
        });
        rows_ = reordered_.data();
    }

    std::span<const double> source_;
    std::size_t dims_;
    std::size_t n_;
    bool is_tree_;
    const double* rows_ = nullptr;
    std::vector<double> reordered_;
    std::vector<std::size_t> order_;
    std::vector<Node> nodes_;
    std::vector<std::size_t> leaves_;
    std::vector<double> lo_, hi_, zeros_;
};

// ---- neighbourhoods ---------------------------------------------------------------------------------

// Every sample's neighbourhood as a run of sample indices, the runs kept in the chunks that the
// search blocks wrote (no copy into one array): about (Index + 12 bytes) per sample and Index per
// neighbour.
template <typename Index>
class RadiusNeighbourhoods {
public:
    explicit RadiusNeighbourhoods(std::size_t n) : starts_(n, nullptr), counts_(n, 0) {}

    std::size_t size(std::size_t i) const { return counts_[i]; }
    std::size_t samples() const noexcept { return counts_.size(); }
    std::span<const Index> of(std::size_t i) const { return {starts_[i], counts_[i]}; }

    template <typename Visit>
    void for_each(std::size_t i, Visit&& visit) const {
        const Index* p = starts_[i];
        for (std::uint32_t k = 0; k < counts_[i]; ++k) visit(static_cast<long long>(p[k]));
    }

    std::size_t total() const {
        std::size_t sum = 0;
        for (std::uint32_t c : counts_) sum += c;
        return sum;
    }

private:
    template <typename>
    friend class RadiusSearch;
    std::vector<const Index*> starts_;
    std::vector<std::uint32_t> counts_;
    std::vector<std::vector<Index>> chunks_;
};

// Dot products of the rows of a (m x k) with the rows of b (n x k) into c (m x n), all row-major.
struct NaiveGram {
    void operator()(const double* a, std::size_t m, const double* b, std::size_t n, std::size_t k, double* c) const {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (std::size_t l = 0; l < k; ++l) s += a[i * k + l] * b[j * k + l];
                c[i * n + j] = s;
            }
        }
    }
};

template <typename Index>
class RadiusSearch {
public:
    // Screening by dot products pays off from this many coordinates on.
    static constexpr std::size_t kScreenDims = 12;

    RadiusSearch(const RowBlocks& blocks, RadiusRule rule)
        : blocks_(blocks), rule_(rule) {}

    // All neighbourhoods, leaves `leaves_per_block` at a time over `threads` threads; `gram` as
    // NaiveGram (called concurrently from the threads), `poll` as for parallel_blocks.
    template <typename Gram, typename Poll>
    RadiusNeighbourhoods<Index> run(unsigned threads, std::size_t leaves_per_block, Gram&& gram, Poll&& poll) {
        const std::size_t n = blocks_.size();
        const std::size_t dims = blocks_.dims();
        RadiusNeighbourhoods<Index> result(n);
        const auto& leaves = blocks_.leaves();
        const std::size_t n_blocks = block_count(leaves.size(), leaves_per_block);
        result.chunks_.resize(n_blocks);
        std::vector<std::uint32_t> local(n, 0);
        const bool screen = rule_.euclidean() && dims >= kScreenDims;
        if (screen) prepare_screening();
        threads = std::max(1u, threads);
        std::vector<Scratch> scratch(threads);

        with_reduction(rule_.reduction, [&]<Reduction R>() {
            parallel_blocks(
                leaves.size(), leaves_per_block, threads,
                [&](std::size_t first, std::size_t last, unsigned worker) {
                    Scratch& s = scratch[worker];
                    std::vector<Index>& chunk = result.chunks_[first / leaves_per_block];
                    for (std::size_t l = first; l < last; ++l) {
                        blocks_.template candidates<R>(leaves[l], rule_, s.stack, s.gaps, s.candidates);
                        const auto& q = blocks_.node(leaves[l]);
                        if (screen) {
                            screen_leaf<R>(q.begin, q.end, s, gram, chunk, result.counts_, local);
                        } else {
                            direct_leaf_of<R>(q.begin, q.end, s, chunk, result.counts_, local);
                        }
                    }
                    chunk.shrink_to_fit();  // a growing vector's spare room would stay for the whole fit
                },
                poll);
        });
        for (std::size_t b = 0; b < n_blocks; ++b) {
            const std::size_t first_leaf = b * leaves_per_block;
            const std::size_t last_leaf = std::min(leaves.size(), first_leaf + leaves_per_block);
            const Index* base = result.chunks_[b].data();
            for (std::size_t l = first_leaf; l < last_leaf; ++l) {
                const auto& q = blocks_.node(leaves[l]);
                for (std::size_t pos = q.begin; pos < q.end; ++pos) {
                    const std::size_t i = blocks_.sample(pos);
                    result.starts_[i] = base + local[i];
                }
            }
        }
        return result;
    }

private:
    struct Scratch {
        std::vector<std::size_t> stack, candidates;
        std::vector<double> gaps, gram;
        std::vector<std::pair<std::size_t, std::size_t>> runs;
        std::vector<std::vector<Index>> rows;
    };

    // direct_leaf with the number of coordinates fixed when compiling for the common small ones,
    // so that each distance is a few straight-line operations (the same ones, in the same order).
    template <Reduction R>
    void direct_leaf_of(std::size_t begin, std::size_t end, Scratch& s, std::vector<Index>& chunk,
                        std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& local) const {
        switch (blocks_.dims()) {
            case 2: return direct_leaf<R, 2>(begin, end, s, chunk, counts, local);
            case 3: return direct_leaf<R, 3>(begin, end, s, chunk, counts, local);
            default: return direct_leaf<R, 0>(begin, end, s, chunk, counts, local);
        }
    }

    // `Dims`: the number of coordinates, or 0 to read it from the rows.
    template <Reduction R, std::size_t Dims>
    [[gnu::flatten]] void direct_leaf(std::size_t begin, std::size_t end, Scratch& s, std::vector<Index>& chunk,
                     std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& local) const {
        const std::size_t dims = Dims != 0 ? Dims : blocks_.dims();
        s.gaps.resize(dims);
        // A walk from the root costs about two bounds per level before it reaches a leaf.
        std::size_t walk_above = 2;
        for (std::size_t leaves = blocks_.leaves().size(); leaves > 1; leaves /= 2) walk_above += 2;
        for (std::size_t a = begin; a < end; ++a) {
            const double* x = blocks_.row(a);
            const std::size_t start = chunk.size();
            const auto scan = [&](const RowBlocks::Node& c) {
                for (std::size_t b = c.begin; b < c.end; ++b) {
                    if (reduced_distance<R>(x, blocks_.row(b), dims, rule_.power) <= rule_.bound) {
                        chunk.push_back(static_cast<Index>(blocks_.sample(b)));
                    }
                }
            };
            if (!blocks_.is_tree()) {
                for (std::size_t id : s.candidates) scan(blocks_.node(id));
            } else if (s.candidates.size() <= walk_above) {
                for (std::size_t id : s.candidates) {
                    if (blocks_.template point_bound<R>(x, id, rule_, s.gaps) <= rule_.bound) scan(blocks_.node(id));
                }
            } else {
                // Many candidate leaves (loose boxes in several dimensions): the row walks the tree
                // itself, so that its own bounds prune whole subtrees rather than leaf by leaf.
                s.stack.clear();
                s.stack.push_back(0);
                while (!s.stack.empty()) {
                    const std::size_t id = s.stack.back();
                    s.stack.pop_back();
                    if (blocks_.template point_bound<R>(x, id, rule_, s.gaps) > rule_.bound) continue;
                    const auto& c = blocks_.node(id);
                    if (c.left == 0) {
                        scan(c);
                    } else {
                        s.stack.push_back(c.right);
                        s.stack.push_back(c.left);
                    }
                }
            }
            finish(a, start, chunk, counts, local);
        }
    }

    template <Reduction R, typename Gram>
    void screen_leaf(std::size_t begin, std::size_t end, Scratch& s, Gram& gram, std::vector<Index>& chunk,
                     std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& local) const {
        const std::size_t dims = blocks_.dims();
        // Candidate leaves merged into runs of consecutive positions, each one matrix product.
        s.runs.clear();
        for (std::size_t id : s.candidates) {
            const auto& c = blocks_.node(id);
            if (!s.runs.empty() && s.runs.back().second == c.begin) {
                s.runs.back().second = c.end;
            } else {
                s.runs.emplace_back(c.begin, c.end);
            }
        }
        const std::size_t m = end - begin;
        // Neighbours are gathered per query row across the runs, then appended row by row, so
        // that each row's list stays contiguous.
        auto& rows = s.rows;
        if (rows.size() < m) rows.resize(m);
        for (const auto& [rb, re] : s.runs) {
            for (std::size_t cb = rb; cb < re; cb += kColumns) {
                const std::size_t ce = std::min(re, cb + kColumns);
                const std::size_t w = ce - cb;
                s.gram.resize(m * w);
                gram(&centred_[begin * dims], m, &centred_[cb * dims], w, dims, s.gram.data());
                for (std::size_t i = 0; i < m; ++i) {
                    const double na = norms_[begin + i];
                    const double* g = &s.gram[i * w];
                    const double* x = blocks_.row(begin + i);
                    for (std::size_t j = 0; j < w; ++j) {
                        const double nb = norms_[cb + j];
                        const double approx = na + nb - 2.0 * g[j];
                        if (approx > limit_ + slack_ * (na + nb)) continue;
                        if (reduced_distance<R>(x, blocks_.row(cb + j), dims, rule_.power) <= rule_.bound) {
                            rows[i].push_back(static_cast<Index>(blocks_.sample(cb + j)));
                        }
                    }
                }
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t start = chunk.size();
            chunk.insert(chunk.end(), rows[i].begin(), rows[i].end());
            rows[i].clear();
            finish(begin + i, start, chunk, counts, local);
        }
    }

    void finish(std::size_t pos, std::size_t start, const std::vector<Index>& chunk,
                std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& local) const {
        const std::size_t i = blocks_.sample(pos);
        if (chunk.size() - start > UINT32_MAX || start > UINT32_MAX) {
            throw std::length_error("a block of neighbourhoods exceeds 2^32 entries");
        }
        counts[i] = static_cast<std::uint32_t>(chunk.size() - start);
        local[i] = static_cast<std::uint32_t>(start);
    }

    // Rows shifted by their mean (smaller norms, smaller rounding in the screening) and their
    // squared norms. The screening keeps every pair whose squared distance may be within the
    // bound: the error of |a|^2 + |b|^2 - 2 a.b is below (2k + 8) u (|a|^2 + |b|^2), that of
    // the exact sum below k u times the bound; both are widened fourfold.
    void prepare_screening() {
        const std::size_t n = blocks_.size();
        const std::size_t dims = blocks_.dims();
        std::vector<double> mean(dims, 0.0);
        for (std::size_t pos = 0; pos < n; ++pos) {
            for (std::size_t j = 0; j < dims; ++j) mean[j] += blocks_.row(pos)[j];
        }
        for (double& v : mean) v /= static_cast<double>(std::max<std::size_t>(n, 1));
        centred_.resize(n * dims);
        norms_.resize(n);
        for (std::size_t pos = 0; pos < n; ++pos) {
            double s = 0.0;
            for (std::size_t j = 0; j < dims; ++j) {
                const double v = blocks_.row(pos)[j] - mean[j];
                centred_[pos * dims + j] = v;
                s += v * v;
            }
            norms_[pos] = s;
        }
        const double k = static_cast<double>(dims);
        slack_ = 4.0 * (2.0 * k + 8.0) * DBL_EPSILON;
        limit_ = rule_.bound * (1.0 + 4.0 * (k + 4.0) * DBL_EPSILON);
    }

    static constexpr std::size_t kColumns = 1024;

    const RowBlocks& blocks_;
    RadiusRule rule_;
    std::vector<double> centred_, norms_;
    double slack_ = 0.0, limit_ = 0.0;
};

// ---- k-th nearest distance --------------------------------------------------------------------------

// For each query row, the k-th smallest reduced distance to all rows (the query itself counted
// when it is one of them): through the tree (nodes bounded as in the radius search) or by
// blocks of rows, screened by matrix products in many dimensions like the radius search.
class KthNearest {
public:
    KthNearest(const RowBlocks& blocks, RadiusRule rule, std::size_t k) : blocks_(blocks), rule_(rule), k_(k) {}

    template <typename Gram, typename Poll>
    std::vector<double> run(std::span<const double> queries, unsigned threads, Gram&& gram, Poll&& poll) {
        const std::size_t dims = blocks_.dims();
        const std::size_t count = dims == 0 ? 0 : queries.size() / dims;
        std::vector<double> result(count, 0.0);
        if (blocks_.size() == 0 || k_ == 0) return result;
        const bool screen = rule_.euclidean() && dims >= RadiusSearch<std::int32_t>::kScreenDims;
        threads = std::max(1u, threads);
        std::vector<Scratch> scratch(threads);
        with_reduction(rule_.reduction, [&]<Reduction R>() {
            if (!screen) {
                parallel_blocks(
                    count, 16, threads,
                    [&](std::size_t first, std::size_t last, unsigned worker) {
                        for (std::size_t q = first; q < last; ++q) {
                            result[q] = direct<R>(&queries[q * dims], scratch[worker]);
                        }
                    },
                    poll);
                return;
            }
            group_queries<R>(queries, count, scratch[0]);
            prepare_screening(queries, count);
            parallel_blocks(
                groups_.size(), 1, threads,
                [&](std::size_t first, std::size_t last, unsigned worker) {
                    for (std::size_t g = first; g < last; ++g) screened<R>(queries, g, scratch[worker], gram, result);
                },
                poll);
        });
        return result;
    }

private:
    static constexpr std::size_t kQueryBlock = 64;
    static constexpr std::size_t kColumns = 2048;

    struct Scratch {
        std::vector<double> heap, gaps, gram, lo, hi;
        std::vector<std::size_t> stack, leaves;
        std::vector<std::vector<std::size_t>> kept;
        std::vector<std::vector<double>> bounds;
    };

    // Pushes `value` into the max-heap of the k smallest values so far.
    void offer(std::vector<double>& heap, double value) const {
        if (heap.size() < k_) {
            heap.push_back(value);
            std::push_heap(heap.begin(), heap.end());
        } else if (value < heap.front()) {
            std::pop_heap(heap.begin(), heap.end());
            heap.back() = value;
            std::push_heap(heap.begin(), heap.end());
        }
    }

    double kth(const std::vector<double>& heap) const {
        return heap.size() < k_ ? HUGE_VAL : heap.front();
    }

    template <Reduction R>
    double direct(const double* x, Scratch& s) const {
        const std::size_t dims = blocks_.dims();
        s.heap.clear();
        s.gaps.resize(dims);
        const auto scan = [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) offer(s.heap, reduced_distance<R>(x, blocks_.row(b), dims, rule_.power));
        };
        if (!blocks_.is_tree()) {
            scan(0, blocks_.size());
            return finish(s.heap);
        }
        // Depth first, the nearer child first; a node is skipped once its bound exceeds the k-th.
        s.stack.clear();
        s.stack.push_back(0);
        while (!s.stack.empty()) {
            const std::size_t id = s.stack.back();
            s.stack.pop_back();
            if (blocks_.template point_bound<R>(x, id, rule_, s.gaps) > kth(s.heap)) continue;
            const auto& nd = blocks_.node(id);
            if (nd.left == 0) {
                scan(nd.begin, nd.end);
                continue;
            }
            const double left = blocks_.template point_bound<R>(x, nd.left, rule_, s.gaps);
            const double right = blocks_.template point_bound<R>(x, nd.right, rule_, s.gaps);
            s.stack.push_back(left <= right ? nd.right : nd.left);
            s.stack.push_back(left <= right ? nd.left : nd.right);
        }
        return finish(s.heap);
    }

    double finish(const std::vector<double>& heap) const {
        if (heap.size() < k_) return heap.empty() ? HUGE_VAL : *std::max_element(heap.begin(), heap.end());
        return heap.front();
    }

    // Queries in groups of at most kQueryBlock, each screened as one block. Over a tree a group
    // holds queries whose descent ends in the same leaf: that leaf's rows give every query of the
    // group an upper bound of its k-th distance, and only the leaves within the largest of them
    // of the group's bounding box are screened after it. Without a tree, blocks in query order.
    template <Reduction R>
    void group_queries(std::span<const double> queries, std::size_t count, Scratch& s) {
        const std::size_t dims = blocks_.dims();
        std::vector<std::size_t> home(count, kNoLeaf);
        if (blocks_.is_tree()) {
            for (std::size_t q = 0; q < count; ++q) home[q] = blocks_.template leaf_towards<R>(&queries[q * dims], rule_.power, s.gaps);
        }
        order_.resize(count);
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return home[a] < home[b]; });
        groups_.clear();
        for (std::size_t begin = 0; begin < count;) {
            std::size_t end = begin + 1;
            while (end < count && end - begin < kQueryBlock && home[order_[end]] == home[order_[begin]]) ++end;
            groups_.push_back({begin, end, home[order_[begin]]});
            begin = end;
        }
    }

    // The k-th upper bound of the screened distances decides which rows may hold the k-th
    // exact distance: every row whose lower bound is not above it is computed exactly.
    template <Reduction R, typename Gram>
    void screened(std::span<const double> queries, std::size_t group, Scratch& s, Gram& gram,
                  std::vector<double>& result) const {
        const std::size_t dims = blocks_.dims();
        const std::size_t n = blocks_.size();
        const Group& g = groups_[group];
        const std::size_t m = g.end - g.begin;
        if (s.kept.size() < m) {
            s.kept.resize(m);
            s.bounds.resize(m);
        }
        for (std::size_t i = 0; i < m; ++i) {
            s.kept[i].clear();
            s.bounds[i].clear();
        }
        const auto scan = [&](std::size_t rb, std::size_t re) {
            for (std::size_t cb = rb; cb < re; cb += kColumns) {
                const std::size_t w = std::min(re, cb + kColumns) - cb;
                s.gram.resize(m * w);
                gram(&centred_queries_[g.begin * dims], m, &centred_[cb * dims], w, dims, s.gram.data());
                for (std::size_t i = 0; i < m; ++i) {
                    const double na = query_norms_[g.begin + i];
                    const double* gr = &s.gram[i * w];
                    auto& heap = s.bounds[i];
                    auto& kept = s.kept[i];
                    for (std::size_t j = 0; j < w; ++j) {
                        const double nb = norms_[cb + j];
                        const double approx = na + nb - 2.0 * gr[j];
                        const double error = slack_ * (na + nb) + relative_ * std::fabs(approx);
                        if (approx - error > kth(heap)) continue;
                        offer(heap, approx + error);
                        kept.push_back(cb + j);
                    }
                }
            }
        };
        if (g.leaf == kNoLeaf) {
            scan(0, n);
        } else {
            const auto& home = blocks_.node(g.leaf);
            scan(home.begin, home.end);
            double reach = 0.0;
            s.lo.assign(dims, HUGE_VAL);
            s.hi.assign(dims, -HUGE_VAL);
            for (std::size_t i = 0; i < m; ++i) {
                reach = std::max(reach, kth(s.bounds[i]));
                const double* x = &queries[order_[g.begin + i] * dims];
                for (std::size_t j = 0; j < dims; ++j) {
                    s.lo[j] = std::min(s.lo[j], x[j]);
                    s.hi[j] = std::max(s.hi[j], x[j]);
                }
            }
            blocks_.template leaves_near<R>(s.lo.data(), s.hi.data(), reach, rule_.power, s.stack, s.gaps, s.leaves);
            std::size_t run_begin = 0, run_end = 0;
            for (std::size_t id : s.leaves) {
                if (id == g.leaf) continue;
                const auto& c = blocks_.node(id);
                if (run_end != c.begin) {
                    scan(run_begin, run_end);
                    run_begin = c.begin;
                }
                run_end = c.end;
            }
            scan(run_begin, run_end);
        }
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t q = order_[g.begin + i];
            const double* x = &queries[q * dims];
            s.heap.clear();
            for (std::size_t b : s.kept[i]) offer(s.heap, reduced_distance<R>(x, blocks_.row(b), dims, rule_.power));
            result[q] = finish(s.heap);
        }
    }

    // Rows and queries (in group order) shifted by the rows' mean, with their squared norms.
    void prepare_screening(std::span<const double> queries, std::size_t count) {
        const std::size_t n = blocks_.size();
        const std::size_t dims = blocks_.dims();
        std::vector<double> mean(dims, 0.0);
        for (std::size_t pos = 0; pos < n; ++pos) {
            for (std::size_t j = 0; j < dims; ++j) mean[j] += blocks_.row(pos)[j];
        }
        for (double& v : mean) v /= static_cast<double>(n);
        const auto shift = [&](const double* row, double* out) {
            double s = 0.0;
            for (std::size_t j = 0; j < dims; ++j) {
                out[j] = row[j] - mean[j];
                s += out[j] * out[j];
            }
            return s;
        };
        centred_.resize(n * dims);
        norms_.resize(n);
        for (std::size_t pos = 0; pos < n; ++pos) norms_[pos] = shift(blocks_.row(pos), &centred_[pos * dims]);
        centred_queries_.resize(count * dims);
        query_norms_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            query_norms_[i] = shift(&queries[order_[i] * dims], &centred_queries_[i * dims]);
        }
        const double k = static_cast<double>(dims);
        slack_ = 4.0 * (2.0 * k + 8.0) * DBL_EPSILON;
        relative_ = 4.0 * (k + 4.0) * DBL_EPSILON;
    }

    static constexpr std::size_t kNoLeaf = SIZE_MAX;

    struct Group {
        std::size_t begin, end;  // positions in order_
        std::size_t leaf;        // the leaf the group's queries descend to, or kNoLeaf
    };

    const RowBlocks& blocks_;
    RadiusRule rule_;
    std::size_t k_;
    std::vector<double> centred_, norms_, centred_queries_, query_norms_;
    std::vector<std::size_t> order_;  // query indices, grouped
    std::vector<Group> groups_;
    double slack_ = 0.0, relative_ = 0.0;
};

}  // namespace sorvane::kernels
