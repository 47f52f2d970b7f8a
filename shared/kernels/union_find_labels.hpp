// Labels of a spanning tree cut between differently labeled vertices, by a union-find.
//
// The tree's edges are joined lightest first, except an edge whose two sides already carry two
// different labels; then every vertex takes the label of its set (-1 for a set without one).
// O(n log n) for the sort, O(n) memory, any number of labels.
//
// Why this is the labelling of the cutting loop (cut the heaviest edge among those on paths
// between differently labeled vertices with no labeled vertex between them, until there is none;
// then every piece takes its label), when the tree's weights are distinct. Write UF(T) and CL(T)
// for the two labellings of a tree T; induction on the edges of T (one vertex: both keep its
// label). Let e = {u, v} be the heaviest edge and T1 (holding u), T2 the trees without it.
//  (a) UF on T joins the edges of T1 and T2 exactly as UF on T1 and on T2 (no set spans both
//      before e, and each decision looks only at the two sets of an edge); e comes last.
//  (b) A final UF set without a label is a whole tree: an edge leaving a set was refused, and a
//      refused edge has labeled sets on both sides. So in UF(T1) u's set is labeled unless T1
//      holds no label at all.
//  (c) The loop's candidate edges only ever shrink (a cut removes paths and makes none), so e,
//      the heaviest, is cut exactly when it is a candidate at the start, and then first. A path
//      within T1 is a candidate path of T exactly when it is one of T1, so apart from e the loop
//      on T cuts what the loops on T1 and T2 cut (their cuts interleave but do not interact).
// Cases:
//  - T1 holds no label (T2 likewise). e is never a candidate (a candidate path has labeled ends,
//    so it stays in T2); CL gives T1 the label of v's piece in CL(T2), UF by (a) joins T1's
//    unlabeled set to v's set of UF(T2). Equal by induction on T2.
//  - Both hold labels and e is cut. CL(T) = CL(T1) and CL(T2) side by side; by (a) and (b) the
//    sets of u and v are labeled, so UF either refuses e or joins two sets of one label: no
//    vertex changes its label, and UF(T) = UF(T1) and UF(T2) side by side.
//  - Both hold labels and e is never cut. The pieces of u and v merge; by induction and (b) both
//    carry a label, and the loop ends with no two labels connected, so it is the same label:
//    again CL(T) = CL(T1) and CL(T2), and UF likewise by (a) and (b).
// With tied weights the two may differ: the loop then cuts by its scan order, this by edge order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels {

// Fills `labels` (in: the partial labelling, negative for unlabeled; out: the completed one) from the tree
// edges {tail[i], head[i]} of weight weight[i]. Equal weights are joined in edge order.
// `poll(done, total)` is called every few thousand edges; when it returns false, `Stopped` is
// thrown and `labels` is left as it was.
template <typename Label, typename Weight, typename Poll>
void union_find_labels(std::span<const std::int64_t> tail, std::span<const std::int64_t> head,
                       std::span<const Weight> weight, std::span<Label> labels, Poll&& poll) {
    const std::size_t n = labels.size();
    const std::size_t m = tail.size();
    if (head.size() != m || weight.size() != m) throw std::invalid_argument("tree edges: arrays of different lengths");
    for (std::size_t i = 0; i < m; ++i) {
        if (tail[i] < 0 || static_cast<std::size_t>(tail[i]) >= n || head[i] < 0 ||
            static_cast<std::size_t>(head[i]) >= n) {
            throw std::out_of_range("tree edges: a vertex outside the labels");
        }
    }
    std::vector<std::size_t> order(m);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // NaN weights go last, so that the order stays strict and weak.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return weight[a] < weight[b] || (!std::isnan(weight[a]) && std::isnan(weight[b]));
    });

    std::vector<std::size_t> parent(n);
    std::iota(parent.begin(), parent.end(), std::size_t{0});
    std::vector<std::uint32_t> rank(n, 0);
    std::vector<Label> set_label(n);  // valid at roots; -1: no label
    for (std::size_t x = 0; x < n; ++x) set_label[x] = labels[x] >= 0 ? labels[x] : Label{-1};
    auto find = [&](std::size_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    constexpr std::size_t kPollEvery = 1 << 14;
    for (std::size_t k = 0; k < m; ++k) {
        if (k % kPollEvery == 0 && !poll(k, m)) throw Stopped{};
        const std::size_t e = order[k];
        std::size_t a = find(static_cast<std::size_t>(tail[e]));
        std::size_t b = find(static_cast<std::size_t>(head[e]));
        if (a == b) continue;
        const Label la = set_label[a], lb = set_label[b];
        if (la >= 0 && lb >= 0 && la != lb) continue;  // would connect two labels
        if (rank[a] < rank[b]) std::swap(a, b);
        parent[b] = a;
        if (rank[a] == rank[b]) ++rank[a];
        set_label[a] = la >= 0 ? la : lb;
    }
    for (std::size_t x = 0; x < n; ++x) labels[x] = set_label[find(x)];
}

}  // namespace sorvane::kernels
