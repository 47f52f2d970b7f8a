// Poisson learning on a k-nearest-neighbour graph: every labeled sample is a source of its own
// class and a sink of the labels' mean, and the graph Poisson equation spreads them (Calder,
// Cook, Thorpe, Slepčev, "Poisson Learning", ICML 2020).
//
// Graph. Row i of the neighbour tables gives the k nearest neighbours of sample i with their
// distances; r_i is the largest of them (the k-th). The edge i -> j weighs exp(-4 d_ij^2 / r_i^2),
// and W = (A + A^T) / 2 of those directed weights, degrees d_i = sum_j w_ij, L = D - W. A distance
// of 0 weighs 1, the kernel's value at zero distance: so duplicated samples (and a sample whose k
// neighbours are all its duplicates, r_i = 0) get the full weight of their copies and never a 0/0.
// With `Bandwidth::Pair` the edge weighs exp(-4 d_ij^2 / (r_i r_j)) instead, scaled by both ends
// (the local scaling of Zelnik-Manor and Perona, "Self-tuning spectral clustering", NIPS 2004): an
// edge from a dense region into a sparse one is not judged by the dense end's scale alone. A
// neighbour with r_j = 0 (its k neighbours all its copies) lends r_i instead.
// An entry of row i naming i itself adds nothing (a loop cancels out of L).
//
// Problem. On each connected component C of W holding labeled samples of at least two classes,
// with ybar_C the mean of the one-hot labels of C's labeled samples, solve L U = B with
// B_i = e_{y_i} - ybar_C at a labeled sample and 0 elsewhere, normalised so that
// sum_{i in C} d_i U_ic = 0. The sources of a component sum to zero there, which is what makes its
// equation solvable; one mean over the whole graph would not, once the graph falls apart. A sample
// takes argmax_c s_c U_ic over the classes labeled in its component, with the paper's class
// weighting s_c = b_c / ybar_C,c (b the assumed class proportions: equal proportions undo uneven
// label counts; b = ybar leaves U as it is). A component labeled with one class only takes that
// class; a component without a labeled sample is left at -1 for the caller, who knows the samples.
//
// Solvers. Conjugate gradients preconditioned by D, one class column at a time in lockstep (a
// column stops when its residual falls below `tolerance` times its sources' norm), or the paper's
// iteration U <- U + D^-1 (B - L U) from U = 0, stopped when a random walk started at the labeled
// samples is within 1/n of its stationary distribution (or at the tolerance on the change).
// Both keep the degree-weighted mean at zero on every component.
//
// Every parallel pass runs over fixed blocks of rows and sums its partial results in block order,
// so the result is the same for any number of threads. No Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels::poisson {

// Rows per parallel block: fixed, so that sums over blocks never depend on the thread count.
inline constexpr std::size_t kRowBlock = 2048;

// Row-major neighbour tables: `rows` x `k` indices and their distances.
struct NeighbourRows {
    const std::int64_t* indices = nullptr;
    const float* distances = nullptr;
    std::size_t rows = 0;
    std::size_t k = 0;

    std::int64_t index(std::size_t i, std::size_t j) const { return indices[i * k + j]; }
    double distance(std::size_t i, std::size_t j) const { return static_cast<double>(distances[i * k + j]); }
};

// The symmetrised weights in compressed rows (columns ascending within a row) with the degrees.
struct WeightGraph {
    std::vector<std::int64_t> indptr;
    std::vector<std::int32_t> columns;
    std::vector<double> weights;
    std::vector<double> degrees;

    std::size_t vertices() const { return degrees.size(); }
};

// Weight of an edge at distance `d` from a sample whose k-th neighbour is at `r` (d <= r).
inline double edge_weight(double d, double r) {
    if (d == 0.0) return 1.0;  // also covers r == 0: the kernel's value at zero distance
    const double ratio = d / r;
    return std::exp(-4.0 * ratio * ratio);
}

// The scale of an edge i -> j: r_i alone (Row), or the geometric mean of r_i and r_j (Pair).
enum class Bandwidth { Row, Pair };

// Weight of an edge at distance `d` from a sample with k-th neighbour at `r` (d <= r) to one
// with k-th neighbour at `r_other`, scaled by sqrt(r * r_other); `r` alone when r_other is 0.
inline double edge_weight(double d, double r, double r_other) {
    if (d == 0.0) return 1.0;
    if (!(r_other > 0.0)) return edge_weight(d, r);
    return std::exp(-4.0 * d * d / (r * r_other));
}

// Checks the tables: indices within the rows, distances finite and >= 0, rows within int32.
// Throws std::out_of_range / std::invalid_argument naming the first bad entry.
inline void check_rows(const NeighbourRows& rows) {
    if (rows.rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many samples for a weight graph");
    }
    for (std::size_t i = 0; i < rows.rows; ++i) {
        for (std::size_t j = 0; j < rows.k; ++j) {
            const std::int64_t v = rows.index(i, j);
            if (v < 0 || static_cast<std::uint64_t>(v) >= rows.rows) {
                throw std::out_of_range("indices[" + std::to_string(i) + ", " + std::to_string(j) + "] = " +
                                        std::to_string(v) + " is not one of the " + std::to_string(rows.rows) +
                                        " samples");
            }
            const double d = rows.distance(i, j);
            if (!(d >= 0.0) || !std::isfinite(d)) {
                throw std::invalid_argument("distances[" + std::to_string(i) + ", " + std::to_string(j) +
                                            "] must be finite and >= 0");
            }
        }
    }
}

// Builds W from checked tables (see `check_rows`). `poll(done, total)` as in parallel_blocks.
template <typename Poll>
WeightGraph build_graph(const NeighbourRows& rows, unsigned threads, Poll&& poll,
                        Bandwidth bandwidth = Bandwidth::Row) {
    const std::size_t n = rows.rows;
    const std::size_t k = rows.k;
    // r_i: the largest distance of row i.
    std::vector<double> radius(n, 0.0);
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = 0; j < k; ++j) radius[i] = std::max(radius[i], rows.distance(i, j));
            }
        },
        poll);
    // Directed weights, halved: each direction contributes half of a symmetric entry.
    std::vector<double> half(n * k);
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t i = begin; i < end; ++i) {
                for (std::size_t j = 0; j < k; ++j) {
                    const double d = rows.distance(i, j);
                    half[i * k + j] = 0.5 * (bandwidth == Bandwidth::Row
                                                 ? edge_weight(d, radius[i])
                                                 : edge_weight(d, radius[i],
                                                               radius[static_cast<std::size_t>(rows.index(i, j))]));
                }
            }
        },
        poll);

    // Reverse index: the rows naming vertex v, ascending. One range of vertices per thread; each
    // range's pass reads the whole table and writes only its own vertices' entries.
    std::vector<std::int64_t> first(n + 1, 0);
    std::vector<std::int32_t> named_by;
    {
        const std::size_t ranges = std::max<unsigned>(threads, 1);
        const std::size_t width = std::max<std::size_t>(block_count(n, ranges), 1);
        auto each_entry_in = [&](std::size_t low, std::size_t high, auto&& visit) {
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < k; ++j) {
                    const auto v = static_cast<std::size_t>(rows.index(i, j));
                    if (v >= low && v < high && v != i) visit(i, v);
                }
            }
        };
        parallel_blocks(
            n, width, threads,
            [&](std::size_t low, std::size_t high, unsigned) {
                each_entry_in(low, high, [&](std::size_t, std::size_t v) { ++first[v + 1]; });
            },
            poll);
        for (std::size_t v = 0; v < n; ++v) first[v + 1] += first[v];
        named_by.resize(static_cast<std::size_t>(first[n]));
        std::vector<std::int64_t> next(first.begin(), first.end() - 1);
        parallel_blocks(
            n, width, threads,
            [&](std::size_t low, std::size_t high, unsigned) {
                each_entry_in(low, high, [&](std::size_t i, std::size_t v) {
                    named_by[static_cast<std::size_t>(next[v]++)] = static_cast<std::int32_t>(i);
                });
            },
            poll);
    }

    // Row i: its own entries and the entries naming it, merged by column with equal columns summed.
    auto merged_row = [&](std::size_t i, std::vector<std::pair<std::int32_t, double>>& out) {
        out.clear();
        for (std::size_t j = 0; j < k; ++j) {
            const auto v = static_cast<std::size_t>(rows.index(i, j));
            if (v != i) out.emplace_back(static_cast<std::int32_t>(v), half[i * k + j]);
        }
        for (auto e = first[i]; e < first[i + 1]; ++e) {
            const auto source = static_cast<std::size_t>(named_by[static_cast<std::size_t>(e)]);
            // The weight of source's entry for i (the first one, should a table repeat an index).
            for (std::size_t j = 0; j < k; ++j) {
                if (static_cast<std::size_t>(rows.index(source, j)) == i) {
                    out.emplace_back(static_cast<std::int32_t>(source), half[source * k + j]);
                    break;
                }
            }
        }
        std::sort(out.begin(), out.end());  // by column, then weight: a fixed order of summation
        std::size_t kept = 0;
        for (std::size_t e = 0; e < out.size(); ++e) {
            if (kept > 0 && out[kept - 1].first == out[e].first) {
                out[kept - 1].second += out[e].second;
            } else {
                out[kept++] = out[e];
            }
        }
        out.resize(kept);
    };

    WeightGraph graph;
    graph.indptr.assign(n + 1, 0);
    graph.degrees.assign(n, 0.0);
    std::vector<std::vector<std::pair<std::int32_t, double>>> scratch(std::max<unsigned>(threads, 1));
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned worker) {
            for (std::size_t i = begin; i < end; ++i) {
                merged_row(i, scratch[worker]);
                graph.indptr[i + 1] = static_cast<std::int64_t>(scratch[worker].size());
            }
        },
        poll);
    for (std::size_t i = 0; i < n; ++i) graph.indptr[i + 1] += graph.indptr[i];
    graph.columns.resize(static_cast<std::size_t>(graph.indptr[n]));
    graph.weights.resize(graph.columns.size());
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned worker) {
            for (std::size_t i = begin; i < end; ++i) {
                merged_row(i, scratch[worker]);
                auto position = static_cast<std::size_t>(graph.indptr[i]);
                double degree = 0.0;
                for (const auto& [column, weight] : scratch[worker]) {
                    graph.columns[position] = column;
                    graph.weights[position] = weight;
                    degree += weight;
                    ++position;
                }
                graph.degrees[i] = degree;
            }
        },
        poll);
    return graph;
}

// Connected components of W, numbered in the order of their smallest vertex. Breadth first with
// an explicit queue; `poll(done, n)` every few thousand vertices, throwing `Stopped` on false.
// `visit_order`, if given, receives the vertices in the order visited.
template <typename Poll>
std::vector<std::int32_t> components(const WeightGraph& graph, std::size_t& count, Poll&& poll,
                                     std::vector<std::int32_t>* visit_order = nullptr) {
    const std::size_t n = graph.vertices();
    std::vector<std::int32_t> component(n, -1);
    std::vector<std::int32_t> queue(n);
    count = 0;
    std::size_t visited = 0;
    std::size_t head = 0, tail = 0;  // one queue for all components: it ends holding every vertex
    for (std::size_t start = 0; start < n; ++start) {
        if (component[start] != -1) continue;
        const auto id = static_cast<std::int32_t>(count++);
        queue[tail++] = static_cast<std::int32_t>(start);
        component[start] = id;
        while (head < tail) {
            const auto v = static_cast<std::size_t>(queue[head++]);
            if ((++visited & 0x3FFF) == 0 && !poll(visited, n)) throw Stopped{};
            for (auto e = graph.indptr[v]; e < graph.indptr[v + 1]; ++e) {
                const auto u = static_cast<std::size_t>(graph.columns[static_cast<std::size_t>(e)]);
                if (component[u] == -1) {
                    component[u] = id;
                    queue[tail++] = static_cast<std::int32_t>(u);
                }
            }
        }
    }
    if (visit_order != nullptr) *visit_order = std::move(queue);
    return component;
}

// W with vertex order[r] renamed r; every row keeps its entries in their order, so each row's sums
// are the same as before the renaming.
template <typename Poll>
WeightGraph renumbered(const WeightGraph& graph, std::span<const std::int32_t> order, unsigned threads,
                       Poll&& poll) {
    const std::size_t n = graph.vertices();
    std::vector<std::int32_t> rank(n);
    for (std::size_t r = 0; r < n; ++r) rank[static_cast<std::size_t>(order[r])] = static_cast<std::int32_t>(r);
    WeightGraph local;
    local.indptr.assign(n + 1, 0);
    local.degrees.resize(n);
    for (std::size_t r = 0; r < n; ++r) {
        const auto v = static_cast<std::size_t>(order[r]);
        local.indptr[r + 1] = local.indptr[r] + (graph.indptr[v + 1] - graph.indptr[v]);
        local.degrees[r] = graph.degrees[v];
    }
    local.columns.resize(graph.columns.size());
    local.weights.resize(graph.weights.size());
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t r = begin; r < end; ++r) {
                const auto v = static_cast<std::size_t>(order[r]);
                auto to = static_cast<std::size_t>(local.indptr[r]);
                for (auto e = graph.indptr[v]; e < graph.indptr[v + 1]; ++e, ++to) {
                    const auto from = static_cast<std::size_t>(e);
                    local.columns[to] = rank[static_cast<std::size_t>(graph.columns[from])];
                    local.weights[to] = graph.weights[from];
                }
            }
        },
        poll);
    return local;
}

enum class Solver { ConjugateGradient, Jacobi };

// The equation solved: Poisson learning, Laplace learning on the graph reweighted by a Poisson
// solution, or both with their distributions averaged (see `solve_laplace` and `solve_both` at the
// end of this file; the last two by conjugate gradients only).
enum class Equation { Poisson, Laplace, Both };

struct Settings {
    Solver solver = Solver::ConjugateGradient;
    double tolerance = 1e-6;          // relative residual (CG) or largest change (Jacobi; <= 0: walk rule)
    std::size_t max_iterations = 100000;
    Equation equation = Equation::Poisson;
};

// What the solve gives back; U and the distributions are row-major n x classes.
struct Result {
    std::vector<double> scores;          // U, degree-weighted mean 0 on every solved component
    std::vector<double> distributions;   // per sample, a distribution over the classes
    std::vector<std::int64_t> labels;    // -1 on components without a labeled sample
    std::vector<std::int32_t> component;
    std::size_t component_count = 0;
    std::size_t iterations = 0;
};

namespace detail {

// Runs `body(begin, end, block)` over the fixed row blocks; `poll()` decides whether to go on.
template <typename Body, typename Poll>
void over_blocks(std::size_t n, unsigned threads, Body&& body, Poll&& poll) {
    parallel_blocks(
        n, kRowBlock, threads,
        [&](std::size_t begin, std::size_t end, unsigned) { body(begin, end, begin / kRowBlock); },
        [&](std::size_t, std::size_t) { return poll(); });
}

// The class of a component labeled with one class (its count row's only nonzero entry), written
// one-hot into `row`.
inline std::int64_t only_class(const double* counts, double* row) {
    std::size_t only = 0;
    while (counts[only] == 0.0) ++only;
    row[only] = 1.0;
    return static_cast<std::int64_t>(only);
}

// Sums per-block partial rows (blocks x columns) in block order into `total`.
inline void sum_blocks(const std::vector<double>& partial, std::size_t columns, std::vector<double>& total) {
    std::fill(total.begin(), total.end(), 0.0);
    for (std::size_t b = 0; b * columns < partial.size(); ++b) {
        for (std::size_t c = 0; c < columns; ++c) total[c] += partial[b * columns + c];
    }
}

// Conjugate gradients for (diag - W) x = rhs over the rows marked in `free`, K columns in
// lockstep, preconditioned by diag. `x` and `r` (the right-hand side on entry) are n x K and zero
// on the other rows, so that W x reads the free rows only. A column stops when its residual is at
// most `tolerance` times its right-hand side's norm. Sums run over fixed blocks in block order.
// Adds the iterations run to `iteration` (which `keep_going` reads).
template <typename KeepGoing>
void grounded_conjugate_gradients(const WeightGraph& graph, std::span<const double> diag,
                                  const std::vector<char>& free, std::vector<double>& r, std::vector<double>& x,
                                  std::size_t K, double tolerance, std::size_t max_iterations, unsigned threads,
                                  std::size_t& iteration, KeepGoing&& keep_going) {
    const std::size_t n = graph.vertices();
    const std::size_t blocks = block_count(n, kRowBlock);
    std::vector<double> p(n * K, 0.0), q(n * K, 0.0);
    std::vector<double> partial(blocks * K), partial_rr(blocks * K);
    std::vector<double> rz(K), rz_next(K), rr(K), pq(K), target(K), alpha(K), beta(K);
    std::vector<char> active(K, 0);
    auto column_sums = [&](auto&& term, std::vector<double>& total) {
        over_blocks(n, threads, [&](std::size_t begin, std::size_t end, std::size_t b) {
            double* part = &partial[b * K];
            std::fill(part, part + K, 0.0);
            for (std::size_t i = begin; i < end; ++i) {
                if (!free[i]) continue;
                for (std::size_t c = 0; c < K; ++c) part[c] += term(i, c);
            }
        }, keep_going);
        sum_blocks(partial, K, total);
    };
    column_sums([&](std::size_t i, std::size_t c) { return r[i * K + c] * r[i * K + c]; }, target);
    column_sums([&](std::size_t i, std::size_t c) {
        p[i * K + c] = r[i * K + c] / diag[i];
        return r[i * K + c] * p[i * K + c];
    }, rz);
    bool any = false;
    for (std::size_t c = 0; c < K; ++c) {
        target[c] = tolerance * std::sqrt(target[c]);
        active[c] = rz[c] > 0.0;
        any = any || active[c];
    }
    const std::size_t stop_at = iteration + max_iterations;
    std::vector<std::vector<double>> sums(std::max<unsigned>(threads, 1), std::vector<double>(K));
    while (any && iteration < stop_at) {
        ++iteration;
        // q = (diag - W) p on the free rows, <p, q>
        parallel_blocks(
            n, kRowBlock, threads,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                double* part = &partial[(begin / kRowBlock) * K];
                std::fill(part, part + K, 0.0);
                double* acc = sums[worker].data();
                for (std::size_t i = begin; i < end; ++i) {
                    if (!free[i]) continue;
                    std::fill(acc, acc + K, 0.0);
                    for (auto e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) {
                        const auto idx = static_cast<std::size_t>(e);
                        const double* row = &p[static_cast<std::size_t>(graph.columns[idx]) * K];
                        for (std::size_t c = 0; c < K; ++c) acc[c] += graph.weights[idx] * row[c];
                    }
                    for (std::size_t c = 0; c < K; ++c) {
                        const double value = diag[i] * p[i * K + c] - acc[c];
                        q[i * K + c] = value;
                        part[c] += p[i * K + c] * value;
                    }
                }
            },
            [&](std::size_t, std::size_t) { return keep_going(); });
        sum_blocks(partial, K, pq);
        for (std::size_t c = 0; c < K; ++c) {
            alpha[c] = active[c] && pq[c] > 0.0 ? rz[c] / pq[c] : 0.0;
            if (active[c] && !(pq[c] > 0.0)) active[c] = 0;  // breakdown: nothing left to gain
        }
        // x += alpha p, r -= alpha q, <r, diag^-1 r>, <r, r>
        over_blocks(n, threads, [&](std::size_t begin, std::size_t end, std::size_t b) {
            double* part = &partial[b * K];
            double* part_rr = &partial_rr[b * K];
            std::fill(part, part + K, 0.0);
            std::fill(part_rr, part_rr + K, 0.0);
            for (std::size_t i = begin; i < end; ++i) {
                if (!free[i]) continue;
                for (std::size_t c = 0; c < K; ++c) {
                    if (!active[c]) continue;
                    x[i * K + c] += alpha[c] * p[i * K + c];
                    const double value = r[i * K + c] - alpha[c] * q[i * K + c];
                    r[i * K + c] = value;
                    part[c] += value * value / diag[i];
                    part_rr[c] += value * value;
                }
            }
        }, keep_going);
        sum_blocks(partial, K, rz_next);
        sum_blocks(partial_rr, K, rr);
        any = false;
        for (std::size_t c = 0; c < K; ++c) {
            if (!active[c]) continue;
            if (std::sqrt(rr[c]) <= target[c] || !(rz_next[c] > 0.0)) {
                active[c] = 0;
                continue;
            }
            beta[c] = rz_next[c] / rz[c];
            rz[c] = rz_next[c];
            any = true;
        }
        if (!any) break;
        over_blocks(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
            for (std::size_t i = begin; i < end; ++i) {
                if (!free[i]) continue;
                for (std::size_t c = 0; c < K; ++c) {
                    if (active[c]) p[i * K + c] = r[i * K + c] / diag[i] + beta[c] * p[i * K + c];
                }
            }
        }, keep_going);
    }
}

}  // namespace detail

template <typename Poll>
Result solve_laplace(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
                     std::span<const double> proportions, const Settings& settings, unsigned threads, Poll&& poll);
template <typename Poll>
Result solve_both(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
                  std::span<const double> proportions, const Settings& settings, unsigned threads, Poll&& poll);


// `solve` below, on the graph's own numbering (whose memory order decides the passes' speed).
template <typename Poll>
Result solve_in_order(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
                      std::span<const double> proportions, const Settings& settings, unsigned threads,
                      Poll&& poll) {
    const std::size_t n = graph.vertices();
    const std::size_t K = classes;
    if (labels.size() != n) throw std::invalid_argument("labels must hold one entry per sample");
    if (proportions.size() != K) throw std::invalid_argument("proportions must hold one entry per class");
    for (std::int64_t label : labels) {
        if (label < -1 || label >= static_cast<std::int64_t>(K)) throw std::out_of_range("label outside the classes");
    }
    if (settings.equation == Equation::Laplace) {
        return solve_laplace(graph, labels, classes, proportions, settings, threads, poll);
    }
    if (settings.equation == Equation::Both) return solve_both(graph, labels, classes, proportions, settings, threads, poll);
    Result result;
    std::size_t iteration = 0;
    auto keep_going = [&] { return poll(iteration, settings.max_iterations); };
    result.component = components(graph, result.component_count,
                                  [&](std::size_t, std::size_t) { return keep_going(); });
    const std::size_t C = result.component_count;

    // Label counts per component (only components holding labels get a row).
    std::vector<std::int32_t> slot(C, -1);
    std::vector<double> counts;  // slots x K
    std::vector<double> labeled_in;
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] < 0) continue;
        auto& s = slot[static_cast<std::size_t>(result.component[i])];
        if (s == -1) {
            s = static_cast<std::int32_t>(labeled_in.size());
            labeled_in.push_back(0.0);
            counts.resize(counts.size() + K, 0.0);
        }
        counts[static_cast<std::size_t>(s) * K + static_cast<std::size_t>(labels[i])] += 1.0;
        labeled_in[static_cast<std::size_t>(s)] += 1.0;
    }
    const std::size_t slots = labeled_in.size();
    // A component is solved when two or more classes are labeled in it.
    std::vector<char> solved(slots, 0);
    for (std::size_t s = 0; s < slots; ++s) {
        std::size_t present = 0;
        for (std::size_t c = 0; c < K; ++c) present += counts[s * K + c] > 0.0;
        solved[s] = present >= 2;
    }
    auto slot_of = [&](std::size_t i) { return slot[static_cast<std::size_t>(result.component[i])]; };
    auto is_solved = [&](std::size_t i) {
        const std::int32_t s = slot_of(i);
        return s >= 0 && solved[static_cast<std::size_t>(s)];
    };

    // Sources.
    std::vector<double> B(n * K, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] < 0 || !is_solved(i)) continue;
        const auto s = static_cast<std::size_t>(slot_of(i));
        for (std::size_t c = 0; c < K; ++c) B[i * K + c] = -counts[s * K + c] / labeled_in[s];
        B[i * K + static_cast<std::size_t>(labels[i])] += 1.0;
    }

    const std::size_t blocks = block_count(n, kRowBlock);
    std::vector<double>& U = result.scores;
    U.assign(n * K, 0.0);
    const std::vector<double>& d = graph.degrees;

    // out = W x restricted to row i, for all K columns.
    auto weighted_sum = [&](const std::vector<double>& x, std::size_t i, double* out) {
        std::fill(out, out + K, 0.0);
        for (auto e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) {
            const auto idx = static_cast<std::size_t>(e);
            const double w = graph.weights[idx];
            const double* row = &x[static_cast<std::size_t>(graph.columns[idx]) * K];
            for (std::size_t c = 0; c < K; ++c) out[c] += w * row[c];
        }
    };

    if (settings.solver == Solver::ConjugateGradient) {
        std::vector<double> r = std::move(B);
        const std::vector<char> every_row(n, 1);
        detail::grounded_conjugate_gradients(graph, d, every_row, r, U, K, settings.tolerance, settings.max_iterations,
                                             threads, iteration, keep_going);
    } else {
        // U <- D^-1 (B + W U), with the walk p <- W D^-1 p from the labeled samples of solved components.
        // `walk` holds D^-1 p, what the next step reads.
        std::vector<double> next(n * K);
        std::vector<double> walk(n, 0.0), walk_next(n), stationary(n, 0.0);
        std::vector<double> volume(slots, 0.0);
        double walkers = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_solved(i)) continue;
            volume[static_cast<std::size_t>(slot_of(i))] += d[i];
            if (labels[i] >= 0) walkers += 1.0;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_solved(i)) continue;
            const auto s = static_cast<std::size_t>(slot_of(i));
            if (labels[i] >= 0) walk[i] = 1.0 / walkers / d[i];
            stationary[i] = labeled_in[s] / walkers * d[i] / volume[s];
        }
        const double walk_target = 1.0 / static_cast<double>(n);
        std::vector<double> partial(blocks), partial_change(blocks);
        std::vector<std::vector<double>> sums(std::max<unsigned>(threads, 1), std::vector<double>(K));
        while (iteration < settings.max_iterations) {
            ++iteration;
            parallel_blocks(
                n, kRowBlock, threads,
                [&](std::size_t begin, std::size_t end, unsigned worker) {
                    const std::size_t b = begin / kRowBlock;
                    double* acc = sums[worker].data();
                    double gap = 0.0, change = 0.0;
                    for (std::size_t i = begin; i < end; ++i) {
                        weighted_sum(U, i, acc);
                        for (std::size_t c = 0; c < K; ++c) {
                            const double value = (B[i * K + c] + acc[c]) / d[i];
                            change = std::max(change, std::fabs(value - U[i * K + c]));
                            next[i * K + c] = value;
                        }
                        double mass = 0.0;
                        for (auto e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) {
                            const auto idx = static_cast<std::size_t>(e);
                            mass += graph.weights[idx] * walk[static_cast<std::size_t>(graph.columns[idx])];
                        }
                        walk_next[i] = d[i] > 0.0 ? mass / d[i] : 0.0;
                        gap = std::max(gap, std::fabs(mass - stationary[i]));
                    }
                    partial[b] = gap;
                    partial_change[b] = change;
                },
                [&](std::size_t, std::size_t) { return keep_going(); });
            U.swap(next);
            walk.swap(walk_next);
            const double gap = *std::max_element(partial.begin(), partial.end());
            const double change = *std::max_element(partial_change.begin(), partial_change.end());
            if (settings.tolerance > 0.0 ? change <= settings.tolerance : gap <= walk_target) break;
        }
    }

    // Degree-weighted mean zero on every solved component.
    std::vector<double> mean(slots * K, 0.0), volume(slots, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_solved(i)) continue;
        const auto s = static_cast<std::size_t>(slot_of(i));
        volume[s] += d[i];
        for (std::size_t c = 0; c < K; ++c) mean[s * K + c] += d[i] * U[i * K + c];
    }
    for (std::size_t s = 0; s < slots; ++s) {
        for (std::size_t c = 0; c < K; ++c) mean[s * K + c] = volume[s] > 0.0 ? mean[s * K + c] / volume[s] : 0.0;
    }
    // Temperature per component: the mean absolute weighted score.
    std::vector<double> temperature(slots, 0.0), entries(slots, 0.0);
    auto weight_of = [&](std::size_t s, std::size_t c) {
        return proportions[c] * labeled_in[s] / counts[s * K + c];  // b_c / ybar_C,c
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_solved(i)) continue;
        const auto s = static_cast<std::size_t>(slot_of(i));
        for (std::size_t c = 0; c < K; ++c) {
            U[i * K + c] -= mean[s * K + c];
            if (counts[s * K + c] == 0.0) continue;
            temperature[s] += std::fabs(weight_of(s, c) * U[i * K + c]);
            entries[s] += 1.0;
        }
    }
    for (std::size_t s = 0; s < slots; ++s) temperature[s] = entries[s] > 0.0 ? temperature[s] / entries[s] : 0.0;

    result.labels.assign(n, -1);
    result.distributions.assign(n * K, 0.0);
    std::vector<double> weighted(K);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t s_signed = slot_of(i);
        if (s_signed < 0) continue;
        const auto s = static_cast<std::size_t>(s_signed);
        double* row = &result.distributions[i * K];
        if (!solved[s]) {
            result.labels[i] = detail::only_class(&counts[s * K], row);
            continue;
        }
        std::int64_t best = -1;
        for (std::size_t c = 0; c < K; ++c) {
            if (counts[s * K + c] == 0.0) continue;
            weighted[c] = weight_of(s, c) * U[i * K + c];
            if (best < 0 || weighted[c] > weighted[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(c);
        }
        result.labels[i] = best;
        const double top = weighted[static_cast<std::size_t>(best)];
        if (!(temperature[s] > 0.0)) {
            row[static_cast<std::size_t>(best)] = 1.0;
            continue;
        }
        double total = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
            if (counts[s * K + c] == 0.0) continue;
            row[c] = std::exp((weighted[c] - top) / temperature[s]);
            total += row[c];
        }
        for (std::size_t c = 0; c < K; ++c) row[c] /= total;
    }
    result.iterations = iteration;
    return result;
}

// ---- Laplace learning on the graph reweighted by a Poisson solution ------------------------------
//
// Laplace learning holds U at the labeled samples to their one-hot labels and makes it harmonic
// elsewhere, L_uu U_u = W_ul Y_l. With few labels its solution flattens to a constant with spikes
// at the labels. Reweighting the graph first lets the labels' values spread before they flatten
// (Calder and Slepčev, "Properly-weighted graph Laplacian for semi-supervised learning", 2019;
// Calder, Slepčev and Thorpe, "Rates of convergence for Laplacian semi-supervised learning with
// low labeling rates", 2020): gamma solves L gamma = sum over the labeled j of (delta_j - m_C / n_C)
// on every component C with labels of two or more classes (m_C labels among its n_C samples), so
// it peaks at the labels; scaled on each component to [kGammaFloor, 1 + kGammaFloor], it weighs
// the edges as w_ij gamma_i gamma_j. The floor keeps every edge of the graph.
//
// A sample takes argmax_c s_c U_ic with the class weighting of Poisson learning; its distribution
// is s_c U_ic normalised (U's rows already sum to one). Components labeled with one class, or with
// none, are treated as in `solve`.

inline constexpr double kGammaFloor = 1e-3;


// Laplace learning with the Poisson reweighting above; same inputs and result as `solve`.
template <typename Poll>
Result solve_laplace(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
                     std::span<const double> proportions, const Settings& settings, unsigned threads, Poll&& poll) {
    const std::size_t n = graph.vertices();
    const std::size_t K = classes;
    Result result;
    std::size_t iteration = 0;
    auto keep_going = [&] { return poll(iteration, settings.max_iterations); };
    result.component = components(graph, result.component_count,
                                  [&](std::size_t, std::size_t) { return keep_going(); });
    const std::size_t C = result.component_count;

    // Label counts per component, and the components solved (labels of two or more classes).
    std::vector<double> counts(C * K, 0.0), labeled_in(C, 0.0), size(C, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<std::size_t>(result.component[i]);
        size[s] += 1.0;
        if (labels[i] < 0) continue;
        counts[s * K + static_cast<std::size_t>(labels[i])] += 1.0;
        labeled_in[s] += 1.0;
    }
    std::vector<char> solved(C, 0);
    for (std::size_t s = 0; s < C; ++s) {
        std::size_t present = 0;
        for (std::size_t c = 0; c < K; ++c) present += counts[s * K + c] > 0.0;
        solved[s] = present >= 2;
    }
    auto component_of = [&](std::size_t i) { return static_cast<std::size_t>(result.component[i]); };
    std::vector<char> free(n, 0);
    for (std::size_t i = 0; i < n; ++i) free[i] = solved[component_of(i)];

    // gamma: L gamma = sources at the labels, a uniform sink; then scaled per component.
    std::vector<double> gamma(n, 0.0), rhs(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!free[i]) continue;
        const std::size_t s = component_of(i);
        rhs[i] = (labels[i] >= 0 ? 1.0 : 0.0) - labeled_in[s] / size[s];
    }
    detail::grounded_conjugate_gradients(graph, graph.degrees, free, rhs, gamma, 1, settings.tolerance,
                                         settings.max_iterations, threads, iteration, keep_going);
    std::vector<double> low(C, std::numeric_limits<double>::infinity()), high(C, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = component_of(i);
        low[s] = std::min(low[s], gamma[i]);
        high[s] = std::max(high[s], gamma[i]);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = component_of(i);
        gamma[i] = high[s] > low[s] ? (gamma[i] - low[s]) / (high[s] - low[s]) + kGammaFloor : 1.0;
    }

    // The reweighted graph, and Laplace learning on it with the labeled samples held.
    WeightGraph reweighted;
    reweighted.indptr = graph.indptr;
    reweighted.columns = graph.columns;
    reweighted.weights.resize(graph.weights.size());
    reweighted.degrees.assign(n, 0.0);
    detail::over_blocks(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            double degree = 0.0;
            for (auto e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) {
                const auto idx = static_cast<std::size_t>(e);
                const double w = graph.weights[idx] * gamma[i] * gamma[static_cast<std::size_t>(graph.columns[idx])];
                reweighted.weights[idx] = w;
                degree += w;
            }
            reweighted.degrees[i] = degree;
        }
    }, keep_going);
    std::vector<double>().swap(gamma);
    std::vector<double>().swap(rhs);
    std::vector<double> R(n * K, 0.0);
    std::vector<double>& U = result.scores;
    U.assign(n * K, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!free[i] || labels[i] < 0) continue;
        free[i] = 0;
        U[i * K + static_cast<std::size_t>(labels[i])] = 1.0;
    }
    detail::over_blocks(n, threads, [&](std::size_t begin, std::size_t end, std::size_t) {
        for (std::size_t i = begin; i < end; ++i) {
            if (!free[i]) continue;
            for (auto e = reweighted.indptr[i]; e < reweighted.indptr[i + 1]; ++e) {
                const auto idx = static_cast<std::size_t>(e);
                const std::int64_t label = labels[static_cast<std::size_t>(reweighted.columns[idx])];
                if (label >= 0) R[i * K + static_cast<std::size_t>(label)] += reweighted.weights[idx];
            }
        }
    }, keep_going);
    std::vector<double> V(n * K, 0.0);  // the free rows' solution, zero elsewhere as the solver needs
    detail::grounded_conjugate_gradients(reweighted, reweighted.degrees, free, R, V, K, settings.tolerance,
                                         settings.max_iterations, threads, iteration, keep_going);
    for (std::size_t i = 0; i < n; ++i) {
        if (!free[i]) continue;
        for (std::size_t c = 0; c < K; ++c) U[i * K + c] = V[i * K + c];
    }

    result.labels.assign(n, -1);
    result.distributions.assign(n * K, 0.0);
    std::vector<double> weighted(K);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = component_of(i);
        if (labeled_in[s] == 0.0) continue;
        double* row = &result.distributions[i * K];
        if (!solved[s]) {
            result.labels[i] = detail::only_class(&counts[s * K], row);
            continue;
        }
        std::int64_t best = -1;
        double total = 0.0;
        for (std::size_t c = 0; c < K; ++c) {
            if (counts[s * K + c] == 0.0) continue;
            weighted[c] = std::max(U[i * K + c], 0.0) * proportions[c] * labeled_in[s] / counts[s * K + c];
            total += weighted[c];
            if (best < 0 || weighted[c] > weighted[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(c);
        }
        result.labels[i] = best;
        if (!(total > 0.0)) {
            row[static_cast<std::size_t>(best)] = 1.0;
            continue;
        }
        for (std::size_t c = 0; c < K; ++c) {
            if (counts[s * K + c] > 0.0) row[c] = weighted[c] / total;
        }
    }
    result.iterations = iteration;
    return result;
}

// Poisson learning and the Laplace learning above on one graph, their distributions averaged: each
// is the more accurate on other data (Laplace on iris and digits, Poisson on breast cancer and a
// noisy classification, at 3 and 10 labels per class), the average within a point of the better
// on all of them. A sample takes the class of the largest average (the first on a tie); the
// scores are Poisson learning's U; the iterations those of the three solves.
template <typename Poll>
Result solve_both(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
                  std::span<const double> proportions, const Settings& settings, unsigned threads, Poll&& poll) {
    Settings one = settings;
    one.equation = Equation::Poisson;
    Result result = solve_in_order(graph, labels, classes, proportions, one, threads, poll);
    const Result laplace = solve_laplace(graph, labels, classes, proportions, settings, threads, poll);
    const std::size_t K = classes;
    for (std::size_t i = 0; i < result.labels.size(); ++i) {
        if (result.labels[i] < 0) continue;  // no label in the component: the same for both
        double* row = &result.distributions[i * K];
        std::size_t best = 0;
        for (std::size_t c = 0; c < K; ++c) {
            row[c] = 0.5 * (row[c] + laplace.distributions[i * K + c]);
            if (row[c] > row[best]) best = c;
        }
        result.labels[i] = static_cast<std::int64_t>(best);
    }
    result.iterations += laplace.iterations;
    return result;
}

// Solves the problem above. `labels`: n class codes in [0, classes) or -1. `proportions`: the
// assumed class proportions b (classes entries > 0). `poll(iteration, max_iterations)` is called
// between blocks; false stops the solve by throwing `Stopped`. Components are numbered in the
// order of their smallest vertex.
//
// The solvers' passes gather the scores of every row's neighbours; in the samples' own order those
// are scattered over all of memory (a cache miss per edge on a large graph). So the solve runs on a
// renumbered copy of W, in breadth-first order, where neighbours sit a few rows apart, and the
// result is put back in the samples' order. Rows sum their entries in the same order either way;
// only the solvers' block sums (conjugate gradients' inner products) and the mean and temperature
// per component add up in another order.
template <typename Poll>
Result solve(const WeightGraph& graph, std::span<const std::int64_t> labels, std::size_t classes,
             std::span<const double> proportions, const Settings& settings, unsigned threads, Poll&& poll) {
    const std::size_t n = graph.vertices();
    if (labels.size() != n) throw std::invalid_argument("labels must hold one entry per sample");
    std::vector<std::int32_t> order;
    {
        std::size_t count = 0;
        components(graph, count, [&](std::size_t, std::size_t) { return poll(0, settings.max_iterations); }, &order);
    }
    std::vector<std::int64_t> local_labels(n);
    for (std::size_t r = 0; r < n; ++r) local_labels[r] = labels[static_cast<std::size_t>(order[r])];
    Result local;
    {
        const WeightGraph renamed =
            renumbered(graph, order, threads, [&](std::size_t, std::size_t) { return poll(0, settings.max_iterations); });
        local = solve_in_order(renamed, local_labels, classes, proportions, settings, threads, poll);
    }
    const std::size_t K = classes;
    auto back = [&](auto& values, std::size_t width) {
        if (values.size() != n * width) throw std::logic_error("a result of the wrong size");
        std::remove_reference_t<decltype(values)> sorted(values.size());
        for (std::size_t r = 0; r < n; ++r) {
            const auto v = static_cast<std::size_t>(order[r]);
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * width), width,
                        sorted.begin() + static_cast<std::ptrdiff_t>(v * width));
        }
        values.swap(sorted);
    };
    back(local.scores, K);
    back(local.distributions, K);
    back(local.labels, 1);
    back(local.component, 1);
    // Renumber the components by their smallest vertex in the samples' order.
    std::vector<std::int32_t> renamed(local.component_count, -1);
    std::int32_t next = 0;
    for (auto& c : local.component) {
        auto& name = renamed[static_cast<std::size_t>(c)];
        if (name == -1) name = next++;
        c = name;
    }
    return local;
}

}  // namespace sorvane::kernels::poisson
