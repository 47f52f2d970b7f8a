// Informative picks found through a tree over the labeled samples: the picks of the exhaustive
// selection (every vertex against every labeled sample), without visiting every pair.
//
// A vertex with neighbours v_j and edge weights w_j gives labeled sample c to the first j with the
// smallest float32 sum s_j(c) = w_j + d(v_j, c). Over a ball of labeled samples (centre m, radius
// r), the difference s_j(c) - s_i(c) strays from its value at m by at most
//     r * g(|v_j - v_i| / (max(d(v_j, m), d(v_i, m)) - r)),  g(x) = 2 sin(asin(x) / 2) for x <= 1, else 2,
// since a difference of two distances moves by at most 2 r, and its gradient u_j - u_i (unit
// vectors from v_j and v_i) has length 2 sin(a/2), where the angle a between them has
// sin(a) <= |v_j - v_i| / max(|c - v_j|, |c - v_i|) (law of sines; a is acute while that is <= 1). A
// neighbour whose sum at m exceeds another's by more than that, plus the rounding of both float32
// sums, is the pick of no sample in the ball. A ball left with one candidate gives it to all its
// samples; a ball whose candidates are all picked already can add nothing; the others are split,
// down to leaves whose sums are computed exactly as the exhaustive selection computes them
// (Euclidean in double over the features in order, rounded to float32, plus the weight in float32).
// Since only neighbours that cannot be a minimum are ever dropped, the picks are the same, ties
// included. Only neighbours not picked yet can add anything, so the work goes into them: each is
// first tried against the neighbour that last beat it (mostly one beside it, whose small gap bounds
// their difference tightly), at a node and for a labeled sample alike.
//
// It needs finite sums and a bit per neighbour: `pruning_applies` says whether the inputs allow it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels::informative {

// float32(sqrt(sum over features in order of (sample[f] - labeled[f])^2)), one rounding per operation.
inline float exact_distance(const double* sample, const double* labeled, std::size_t features) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    double sum = 0.0;
    for (std::size_t f = 0; f < features; ++f) {
        const double difference = sample[f] - labeled[f];
        const double square = difference * difference;
        sum = sum + square;
    }
    return static_cast<float>(std::sqrt(sum));
}

inline double euclidean(const double* a, const double* b, std::size_t features) {
    double sum = 0.0;
    for (std::size_t f = 0; f < features; ++f) sum += (a[f] - b[f]) * (a[f] - b[f]);
    return std::sqrt(sum);
}

// ---- the tree over the labeled samples ---------------------------------------------------------------

// Balls nested by halving the samples along their widest feature. `points` holds the labeled
// samples' rows in leaf order; a node covers points [begin, end), all within `radius` of its centre.
struct LabeledTree {
    struct Node {
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::int32_t left = -1;  // -1: a leaf
        std::int32_t right = -1;
        double radius = 0.0;
    };

    std::size_t features = 0;
    std::vector<double> points;
    std::vector<Node> nodes;
    std::vector<double> centres;  // nodes x features

    const double* point(std::size_t p) const { return points.data() + p * features; }
    const double* centre(std::size_t node) const { return centres.data() + node * features; }
};

inline constexpr std::size_t kLeafSize = 64;

// rows x features, row-major; fewer than 2^31 rows.
inline LabeledTree build_labeled_tree(const double* rows, std::size_t count, std::size_t features) {
    LabeledTree tree;
    tree.features = features;
    std::vector<std::uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    auto coordinate = [&](std::uint32_t row, std::size_t f) { return rows[static_cast<std::size_t>(row) * features + f]; };

    struct Work {
        std::int32_t node;
        std::uint32_t begin, end;
    };
    std::vector<Work> pending{{0, 0, static_cast<std::uint32_t>(count)}};
    tree.nodes.push_back({});
    std::vector<double> low(features), high(features);
    while (!pending.empty()) {
        const Work work = pending.back();
        pending.pop_back();
        const auto members = std::span(order).subspan(work.begin, work.end - work.begin);
        // Centre: the mean; radius: the farthest member, widened beyond any rounding of the distances.
        std::vector<double> centre(features, 0.0);
        for (std::uint32_t row : members) {
            for (std::size_t f = 0; f < features; ++f) centre[f] += coordinate(row, f);
        }
        for (double& value : centre) value /= static_cast<double>(members.size());
        double radius = 0.0;
        for (std::uint32_t row : members) {
            radius = std::max(radius, euclidean(rows + static_cast<std::size_t>(row) * features, centre.data(), features));
        }
        LabeledTree::Node& node = tree.nodes[static_cast<std::size_t>(work.node)];
        node.begin = work.begin;
        node.end = work.end;
        node.radius = radius * (1.0 + 1e-9) + std::numeric_limits<double>::min();
        tree.centres.resize(tree.nodes.size() * features);
        std::copy(centre.begin(), centre.end(), tree.centres.begin() + static_cast<std::ptrdiff_t>(work.node) * features);
        if (members.size() <= kLeafSize) continue;

        std::fill(low.begin(), low.end(), std::numeric_limits<double>::infinity());
        std::fill(high.begin(), high.end(), -std::numeric_limits<double>::infinity());
        for (std::uint32_t row : members) {
            for (std::size_t f = 0; f < features; ++f) {
                low[f] = std::min(low[f], coordinate(row, f));
                high[f] = std::max(high[f], coordinate(row, f));
            }
        }
        std::size_t widest = 0;
        for (std::size_t f = 1; f < features; ++f) {
            if (high[f] - low[f] > high[widest] - low[widest]) widest = f;
        }
        const std::size_t half = members.size() / 2;
        std::nth_element(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(half), members.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return coordinate(a, widest) < coordinate(b, widest); });
        const auto left = static_cast<std::int32_t>(tree.nodes.size());
        tree.nodes[static_cast<std::size_t>(work.node)].left = left;
        tree.nodes[static_cast<std::size_t>(work.node)].right = left + 1;
        tree.nodes.emplace_back();
        tree.nodes.emplace_back();
        const auto middle = work.begin + static_cast<std::uint32_t>(half);
        pending.push_back({left, work.begin, middle});
        pending.push_back({left + 1, middle, work.end});
    }
    tree.centres.resize(tree.nodes.size() * features);
    tree.points.resize(count * features);
    for (std::size_t p = 0; p < count; ++p) {
        std::copy_n(rows + static_cast<std::size_t>(order[p]) * features, features, tree.points.begin() + static_cast<std::ptrdiff_t>(p * features));
    }
    return tree;
}

// ---- one vertex ----------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPrunedList = 64;
inline constexpr std::size_t kWitnesses = 64;

// Scratch room of one thread.
struct PruningScratch {
    struct Visit {
        std::int32_t node;
        std::uint64_t candidates;
    };
    std::vector<Visit> stack;
    std::vector<double> gaps;       // distances between neighbours, < 0 until computed
    std::vector<double> to_centre;  // d(v_j, centre) of the node at hand
    std::vector<double> sums;       // weight + d(v_j, centre)
    // Labeled samples (points of the tree) that gave the vertices just before their picks: vertices
    // visited one after another are neighbours, which mostly pick for the same samples, and picks
    // found first prune more. Tried first, at the cost of one sum per neighbour each.
    std::vector<std::uint32_t> witnesses;
    std::vector<std::uint32_t> next_witnesses;
    std::size_t evaluations = 0;  // sums and bounds computed, a measure of the work done
    // The neighbour that last beat neighbour j for some labeled sample: tried first next time.
    std::uint8_t beaten_by[kMaxPrunedList] = {};
};

// The first position among `candidates` with the smallest sum for labeled sample `labeled`, as a bit.
inline std::uint64_t first_minimum(const double* labeled, const double* const* rows, const float* weights,
                                   std::uint64_t candidates, std::size_t features) {
    // All sums first, then the minimum without branches: the sums are independent, so their square
    // roots overlap, and which one wins is too random for branch prediction.
    float sums[kMaxPrunedList];
    int positions[kMaxPrunedList];
    int count = 0;
    for (std::uint64_t rest = candidates; rest != 0; rest &= rest - 1) {
        const int j = std::countr_zero(rest);
        positions[count] = j;
        sums[count++] = exact_distance(rows[j], labeled, features) + weights[j];
    }
    float minimum = std::numeric_limits<float>::infinity();
    int first = -1;
    for (int at = 0; at < count; ++at) {
        const bool lower = sums[at] < minimum;
        minimum = lower ? sums[at] : minimum;
        first = lower ? positions[at] : first;
    }
    return first < 0 ? 0 : std::uint64_t{1} << first;
}

// The positions among `open` (bits of `candidates`) that are the first minimum for labeled sample
// `labeled`, as bits: at most one. Each open position is checked against the others, the one that
// beat it last first, so that a position that loses is mostly settled by two sums.
inline std::uint64_t open_minimum(const double* labeled, const double* const* rows, const float* weights,
                                  std::uint64_t candidates, std::uint64_t open, std::size_t features,
                                  PruningScratch& scratch) {
    for (; open != 0; open &= open - 1) {
        const int j = std::countr_zero(open);
        const float own = exact_distance(rows[j], labeled, features) + weights[j];
        scratch.evaluations += 1;
        auto beats = [&](int k) {
            scratch.evaluations += 1;
            const float other = exact_distance(rows[k], labeled, features) + weights[k];
            return other < own || (other == own && k < j);
        };
        const int last = scratch.beaten_by[j];
        std::uint64_t others = candidates & ~(std::uint64_t{1} << j);
        bool beaten = false;
        if ((others >> last) & 1) {
            beaten = beats(last);
            others &= ~(std::uint64_t{1} << last);
        }
        for (; !beaten && others != 0; others &= others - 1) {
            const int k = std::countr_zero(others);
            if (beats(k)) {
                scratch.beaten_by[j] = static_cast<std::uint8_t>(k);
                beaten = true;
            }
        }
        if (!beaten) return std::uint64_t{1} << j;
    }
    return 0;
}

// For labeled sample `labeled`, the first minimum among `candidates` as a bit, where it matters only
// if it is one of `open` (the result may then be 0 otherwise): all sums while many are open, else
// `open_minimum`.
inline std::uint64_t open_or_first_minimum(const double* labeled, const double* const* rows, const float* weights,
                                           std::uint64_t candidates, std::uint64_t open, std::size_t features,
                                           PruningScratch& scratch) {
    const int candidate_count = std::popcount(candidates);
    if (2 * std::popcount(open) < candidate_count) {
        return open_minimum(labeled, rows, weights, candidates, open, features, scratch);
    }
    scratch.evaluations += static_cast<std::size_t>(candidate_count);
    return first_minimum(labeled, rows, weights, candidates, features);
}

// The set of positions (bit j: neighbour j) that some labeled sample of `tree` picks, for a vertex
// with `rows[j]` the coordinates of neighbour j and `weights[j]` its edge weight (count <= 64).
inline std::uint64_t pruned_picks(const LabeledTree& tree, const double* const* rows, const float* weights,
                                  std::size_t count, PruningScratch& scratch) {
    if (count == 0 || tree.nodes.empty() || tree.nodes[0].end == 0) return 0;
    const std::size_t features = tree.features;
    const std::uint64_t all = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (count == 1) return all;
    scratch.gaps.assign(count * count, -1.0);
    scratch.to_centre.resize(count);
    scratch.sums.resize(count);
    auto gap = [&](std::size_t a, std::size_t b) {
        double& value = scratch.gaps[a * count + b];
        if (value < 0.0) value = scratch.gaps[b * count + a] = euclidean(rows[a], rows[b], features);
        return value;
    };
    // Rounding of a float32 sum of weight and distance, with room to spare: a few units in the
    // last place of each operand and the result, and the double arithmetic of the bounds.
    constexpr double kRounding = 0x1p-21;

    std::uint64_t picked = 0;
    scratch.next_witnesses.clear();
    auto pick = [&](std::uint64_t bit, std::uint32_t witness) {
        if ((bit & ~picked) == 0) return;
        picked |= bit;
        scratch.next_witnesses.push_back(witness);
    };
    for (std::size_t j = 0; j < count; ++j) scratch.beaten_by[j] = static_cast<std::uint8_t>(j == 0 ? 1 : j - 1);
    for (std::uint32_t witness : scratch.witnesses) {
        if (picked == all) break;
        pick(open_or_first_minimum(tree.point(witness), rows, weights, all, all & ~picked, features, scratch), witness);
    }
    scratch.stack.clear();
    scratch.stack.push_back({0, all});
    while (!scratch.stack.empty()) {
        const auto [node_index, candidates] = scratch.stack.back();
        scratch.stack.pop_back();
        if ((candidates & ~picked) == 0) continue;
        const LabeledTree::Node& node = tree.nodes[static_cast<std::size_t>(node_index)];
        const double radius = node.radius;
        const double* centre = tree.centre(static_cast<std::size_t>(node_index));
        std::uint64_t known = 0;  // neighbours whose sums at this centre are computed
        auto sum_at_centre = [&](std::size_t j) {
            if (((known >> j) & 1) == 0) {
                known |= std::uint64_t{1} << j;
                scratch.to_centre[j] = euclidean(rows[j], centre, features);
                scratch.sums[j] = static_cast<double>(weights[j]) + scratch.to_centre[j];
                scratch.evaluations += 1;
            }
            return scratch.sums[j];
        };
        // Whether neighbour k's sum is below neighbour j's for every labeled sample in the ball.
        auto beats = [&](std::size_t k, std::size_t j) {
            const double excess = sum_at_centre(j) - sum_at_centre(k);
            const double rounding = kRounding * (scratch.to_centre[j] + scratch.to_centre[k] + 2.0 * radius +
                                                 std::abs(static_cast<double>(weights[j])) +
                                                 std::abs(static_cast<double>(weights[k])));
            if (excess > 2.0 * radius + rounding) return true;
            const double clearance = std::max(scratch.to_centre[j], scratch.to_centre[k]) - radius;
            if (excess <= rounding || clearance <= 0.0) return false;
            const double sine = gap(j, k) / clearance;
            return sine <= 1.0 &&
                   excess > radius * sine * std::sqrt(2.0 / (1.0 + std::sqrt(1.0 - sine * sine))) + rounding;
        };
        // Only a candidate not picked yet can add anything: first try each against the neighbour
        // that beat it last (mostly one beside it, whose small gap bounds their difference tightly).
        std::uint64_t beaten = 0;
        for (std::uint64_t rest = candidates & ~picked; rest != 0; rest &= rest - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(rest));
            const std::size_t last = scratch.beaten_by[j];
            if (((candidates >> last) & 1) != 0 && beats(last, j)) beaten |= std::uint64_t{1} << j;
        }
        if ((candidates & ~picked & ~beaten) == 0) continue;

        // The best neighbour at the centre, then every candidate that it does not beat all over the ball.
        std::size_t best = 0;
        double best_sum = std::numeric_limits<double>::infinity();
        for (std::uint64_t rest = candidates; rest != 0; rest &= rest - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(rest));
            if (sum_at_centre(j) < best_sum) {
                best_sum = scratch.sums[j];
                best = j;
            }
        }
        std::uint64_t survivors = std::uint64_t{1} << best;
        for (std::uint64_t rest = candidates & ~survivors & ~beaten; rest != 0; rest &= rest - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(rest));
            if (!beats(best, j)) survivors |= std::uint64_t{1} << j;
        }
        if ((survivors & ~picked) == 0) continue;
        if (std::has_single_bit(survivors)) {
            pick(survivors, node.begin);
            continue;
        }
        if (node.left >= 0) {
            scratch.stack.push_back({node.right, survivors});
            scratch.stack.push_back({node.left, survivors});
            continue;
        }
        // A leaf: each labeled sample's first minimum among the survivors, as the exhaustive selection finds it.
        for (std::uint32_t p = node.begin; p < node.end && (survivors & ~picked) != 0; ++p) {
            pick(open_or_first_minimum(tree.point(p), rows, weights, survivors, survivors & ~picked, features, scratch), p);
        }
    }
    // This vertex's witnesses first, then those of the vertices before it, up to kWitnesses.
    for (std::uint32_t witness : scratch.witnesses) {
        if (scratch.next_witnesses.size() >= kWitnesses) break;
        if (std::find(scratch.next_witnesses.begin(), scratch.next_witnesses.end(), witness) ==
            scratch.next_witnesses.end()) {
            scratch.next_witnesses.push_back(witness);
        }
    }
    scratch.witnesses.swap(scratch.next_witnesses);
    return picked;
}

// ---- the selection ---------------------------------------------------------------------------------------

// Whether the tree finds the picks: every list of at most 64 neighbours, every weight and every
// coordinate finite and far below float32's overflow (so that every sum is finite).
inline constexpr double kPruningBound = 1e30;

template <typename Lists>
bool pruning_applies(const Lists& lists, std::size_t limit, const double* samples, std::size_t sample_values,
                     const double* labeled, std::size_t labeled_values) {
    auto bounded = [](double value) { return std::abs(value) <= kPruningBound; };  // false for NaN
    for (std::size_t i = 0; i < limit; ++i) {
        const std::size_t count = lists.neighbours(i).size();
        if (count > kMaxPrunedList) return false;
        for (float weight : lists.weights(i).first(count)) {
            if (!bounded(weight)) return false;
        }
    }
    return std::all_of(samples, samples + sample_values, bounded) &&
           std::all_of(labeled, labeled + labeled_values, bounded);
}

}  // namespace sorvane::kernels::informative
