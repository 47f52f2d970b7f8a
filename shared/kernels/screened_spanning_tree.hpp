// The Euclidean minimum spanning tree in high dimension, where a k-d tree prunes nothing.
//
// Borůvka rounds whose nearest foreign neighbours (nearest points of another component) come
// first from exact k-nearest-neighbour lists and otherwise from a screened search:
//
// - the lists: the k nearest neighbours of every point by the brute-force search of
//   `neighbour_search.hpp` (float32 scores of bounded error, then exact distances for the
//   references the scores cannot rule out, summed in its own order), then summed again in
//   feature order and ranked by (distance, index); the entries nearer than any point off the
//   list can be, given the margin between the two orders, are certain (`rank_in_feature_order`).
//   While a point's certain entries hold a point of another component, the first such point is
//   its nearest foreign neighbour: every point past them is at least as far.
// - the search: a point whose list lies inside its own component is searched among all the
//   others by the same screening, one nearest neighbour under a filter (another component) and a
//   bound (its component's lightest edge so far, inclusive). A point whose lower bound (the
//   distance past its certain entries, or what it found last time: the foreign set only shrinks) exceeds its
//   component's lightest edge cannot give that edge and is not searched at all; a neighbour found
//   by search stays the nearest while it stays foreign.
//
// In 48 or more dimensions the last 512 components or fewer are joined at once, by one pass over
// every pair of row blocks (`finish`).
//
// Distances are summed in feature order, as pdist sums them, and the weights are their square
// roots: the edges and weights are those of Prim's loop over pdist's distances wherever all
// distances are distinct. Edges are compared by (squared distance, smaller end, larger end), a
// total order, so that the simultaneous merges of a round never close a cycle.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "neighbour_search.hpp"
#include "parallel.hpp"
#include "quantized_screening.hpp"
#include "spanning_tree.hpp"

namespace sorvane::kernels {

// Squared Euclidean distance with the terms summed in feature order, as pdist sums them (its
// square root is `euclidean_distance`, bit for bit).
struct FeatureOrderSquared {
    template <typename T>
    double operator()(const T* a, const T* b, std::size_t dims) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < dims; ++k) {
            const double difference = static_cast<double>(a[k]) - static_cast<double>(b[k]);
            sum += difference * difference;
        }
        return sum;
    }
};

// The same sum of squares in eight interleaved partial sums (a few times faster than one chain of
// additions): a sum of the same non-negative terms in another order, so within a relative
// `kUnorderedMargin(dims)` of `FeatureOrderSquared`'s, for a cheap test before that one.
inline double unordered_squared(const double* a, const double* b, std::size_t dims) {
    double partial[8] = {};
    std::size_t k = 0;
    for (; k + 8 <= dims; k += 8) {
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const double difference = a[k + lane] - b[k + lane];
            partial[lane] += difference * difference;
        }
    }
    for (; k < dims; ++k) partial[0] += (a[k] - b[k]) * (a[k] - b[k]);
    return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}
// Any two sums of the same d non-negative terms, each within one rounding of its square, differ by
// at most about 2 d units of rounding of their size; four times that, with room for the terms.
inline double unordered_margin(std::size_t dims) { return 4.0 * (static_cast<double>(dims) + 8.0) * 0x1p-52; }

// For each query row, its nearest row of another component within its bound (inclusive).
// `component_at[p]` is the component of the row at spatial position p, `chunk_component[c]` the
// component of all rows of chunk c (or -1 when they differ). `queries` are row numbers sorted by
// spatial position; `found[i]` holds on entry {bound, INT64_MAX} for queries[i] and on return
// the nearest foreign (squared distance, row), or the same entry when no row lies within the
// bound. Blocks of queries run on `threads` threads.
template <typename Poll, typename Exact>
void nearest_foreign(const ScreeningPanels& panels, std::span<const std::int64_t> component_at,
                     std::span<const std::int64_t> chunk_component, std::span<const std::int64_t> queries,
                     std::span<Candidate> found, unsigned threads, Poll&& poll, Exact exact) {
    const Samples& samples = panels.samples();
    constexpr std::size_t kQueryBlock = 64;
    struct Scratch {
        explicit Scratch(const ScreeningPanels& panels) : block(panels) {}
        QueryBlock block;
        std::vector<std::int64_t> components;
    };
    std::vector<Scratch> scratch = per_thread<Scratch>(panels, threads);
    parallel_blocks(
        queries.size(), kQueryBlock, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            own.block.load(rows, [&](std::size_t i) { return panels.position_of(static_cast<std::size_t>(queries[block_begin + i])); });
            own.components.clear();
            for (std::int64_t row : own.block.rows()) {
                own.components.push_back(component_at[static_cast<std::size_t>(panels.position_of(static_cast<std::size_t>(row)))]);
            }
            std::span<Candidate> best = found.subspan(block_begin, rows);
            own.block.nearest_chunks([&](double gap, std::size_t chunk) {
                double farthest = 0.0;
                for (const Candidate& c : best) farthest = std::max(farthest, c.squared);
                if (gap > 0 && gap * gap > farthest) return false;
                const std::int64_t shared = chunk_component[chunk];
                bool any = false;
                for (std::int64_t c : own.components) any = any || c != shared;
                if (!any) return true;  // the whole chunk lies in the component of every query
                own.block.screen(chunk, [&](std::size_t local, const QueryBlock::Screened& seen) {
                    const std::int64_t component = own.components[local];
                    if (component == shared) return;
                    Candidate& nearest = best[local];
                    const auto offer = [&](std::size_t p) {
                        const auto r = static_cast<std::int64_t>(panels.row_at(p));
                        const Candidate candidate{exact(samples.row(seen.row), samples.row(static_cast<std::size_t>(r)), samples.dims), r};
                        if (candidate < nearest) nearest = candidate;
                    };
                    if (!std::isfinite(nearest.squared)) {
                        // No bound yet: the best-scored foreign reference sets one.
                        std::size_t pick = seen.last;
                        for (std::size_t p = seen.first; p < seen.last; ++p) {
                            if (component_at[p] == component) continue;
                            if (pick == seen.last || seen.score(p) < seen.score(pick)) pick = p;
                        }
                        if (pick == seen.last) return;
                        offer(pick);
                    }
                    // score + |y_q|^2 <= (nearest exact distance so far) + slack
                    double bound = seen.limit(nearest.squared);
                    if (static_cast<double>(seen.lowest) > bound) return;
                    for (std::size_t p = seen.first; p < seen.last; ++p) {
                        if (static_cast<double>(seen.score(p)) <= bound && component_at[p] != component) {
                            offer(p);
                            bound = seen.limit(nearest.squared);
                        }
                    }
                });
                return true;
            });
        },
        poll);
}

// The Euclidean minimum spanning tree of the samples (all finite) by Borůvka rounds over
// neighbour lists and screened searches (see the file comment). `neighbours`: the length of the
// lists. `poll(round, rounds_bound)` as for `parallel_blocks`; when it asks to stop, `Stopped`
// is thrown.
class ScreenedBoruvka {
public:
    // 8 neighbours: the lists are searched by the exact kNN search and cost in proportion to
    // their length, and longer ones settled no more (50k x 384 embeddings: 10.8 CPU s with 8,
    // 11.8 with 16; 20k x 48: 0.75 and 0.86; 50k x 8 and 16 alike).
    ScreenedBoruvka(const Samples& samples, std::size_t neighbours = 8) : samples_(samples), k_(neighbours) {}

    template <typename Poll>
    std::vector<TreeEdge> run(unsigned threads, Poll& poll) {
        const std::size_t n = samples_.rows;
        std::vector<TreeEdge> edges;
        if (n <= 1) return edges;
        edges.reserve(n - 1);
        const ScreeningPanels panels(samples_, CheckEvery(poll));
        const std::size_t k = std::min(k_, n - 1);
        std::vector<std::int64_t> list(n * k);
        std::vector<double> list_squared(n * k);
        brute_force_neighbours(panels, k, 0, n, ExactNeighbourTables{list.data(), list_squared.data()}, threads, poll,
                               TreeOrderSquared{});
        // `certain[r]` first entries of row r's list are its nearest rows for pdist's distances;
        // every other row lies at least `beyond[r]` away (squared).
        std::vector<std::size_t> certain(n, k);
        std::vector<double> beyond(n, kInfinity);
        rank_in_feature_order(list, list_squared, k, certain, beyond, threads, poll);

        parent_.resize(n);
        std::iota(parent_.begin(), parent_.end(), std::int64_t{0});
        std::vector<std::int64_t> component(n);          // by row
        std::vector<std::int64_t> component_at(n);       // by spatial position
        std::vector<std::int64_t> chunk_component(panels.chunk_count());
        std::vector<std::size_t> next(n, 0);             // first list entry not known to be in the own component
        std::vector<Candidate> searched(n, Candidate{kInfinity, -1});  // nearest foreign found by search
        std::vector<double> lower(n, 0.0);               // lower bound of the nearest foreign squared distance
        std::vector<Candidate> nearest(n);               // this round's nearest foreign, or index -1
        std::vector<TreeEdge> lightest(n);
        std::vector<std::int64_t> pending, batch;
        std::vector<Candidate> batch_found;
        const std::size_t rounds_bound = std::bit_width(n);
        std::size_t components = n;
        for (std::size_t round = 0; components > 1; ++round) {
            if (!poll(round, rounds_bound)) throw Stopped{};
            for (std::size_t r = 0; r < n; ++r) component[r] = find(static_cast<std::int64_t>(r));
            if (components <= kFinishFrom && panels.dims() >= detail::kSymmetricFromDims) {
                finish(panels, component, components, list, list_squared, k, searched, threads, [&](std::size_t, std::size_t) { return poll(round, rounds_bound); }, edges);
                break;
            }
            for (std::size_t p = 0; p < n; ++p) component_at[p] = component[static_cast<std::size_t>(panels.row_at(p))];
            for (std::size_t c = 0; c < chunk_component.size(); ++c) {
                const std::size_t first = c * panels.chunk_rows(), last = std::min(n, first + panels.chunk_rows());
                std::int64_t shared = component_at[first];
                for (std::size_t p = first + 1; p < last && shared >= 0; ++p) {
                    if (component_at[p] != shared) shared = -1;
                }
                chunk_component[c] = shared;
            }
            // Nearest foreign neighbours from the lists, or from last round's searches.
            std::fill(lightest.begin(), lightest.end(), TreeEdge{-1, -1, kInfinity});
            for (std::size_t r = 0; r < n; ++r) {
                const std::int64_t own = component[r];
                std::size_t& j = next[r];
                while (j < certain[r] && component[static_cast<std::size_t>(list[r * k + j])] == own) ++j;
                nearest[r] = Candidate{kInfinity, -1};
                if (j < certain[r]) {
                    nearest[r] = Candidate{list_squared[r * k + j], list[r * k + j]};
                } else if (searched[r].index >= 0 && component[static_cast<std::size_t>(searched[r].index)] != own) {
                    nearest[r] = searched[r];
                } else {
                    lower[r] = std::max(lower[r], beyond[r]);
                    continue;
                }
                consider(lightest[static_cast<std::size_t>(own)], static_cast<std::int64_t>(r), nearest[r]);
            }
            // The others, most promising first, while they can still beat their component's edge.
            pending.clear();
            for (std::size_t r = 0; r < n; ++r) {
                if (nearest[r].index < 0 && lower[r] <= lightest[static_cast<std::size_t>(component[r])].weight) {
                    pending.push_back(static_cast<std::int64_t>(r));
                }
            }
            std::stable_sort(pending.begin(), pending.end(), [&](std::int64_t a, std::int64_t b) {
                return lower[static_cast<std::size_t>(a)] < lower[static_cast<std::size_t>(b)];
            });
            const std::size_t batch_size = std::max<std::size_t>(1024, n / 16);
            for (std::size_t start = 0; start < pending.size(); start += batch_size) {
                batch.clear();
                for (std::size_t i = start; i < std::min(pending.size(), start + batch_size); ++i) {
                    const auto r = static_cast<std::size_t>(pending[i]);
                    if (lower[r] <= lightest[static_cast<std::size_t>(component[r])].weight) batch.push_back(pending[i]);
                }
                std::sort(batch.begin(), batch.end(),
                          [&](std::int64_t a, std::int64_t b) { return panels.position_of(static_cast<std::size_t>(a)) < panels.position_of(static_cast<std::size_t>(b)); });
                batch_found.clear();
                for (std::int64_t r : batch) {
                    batch_found.push_back({lightest[static_cast<std::size_t>(component[static_cast<std::size_t>(r)])].weight,
                                           std::numeric_limits<std::int64_t>::max()});
                }
                nearest_foreign(panels, component_at, chunk_component, batch, batch_found, threads,
                                [&](std::size_t, std::size_t) { return poll(round, rounds_bound); }, FeatureOrderSquared{});
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    const auto r = static_cast<std::size_t>(batch[i]);
                    lower[r] = std::max(lower[r], batch_found[i].squared);
                    if (batch_found[i].index == std::numeric_limits<std::int64_t>::max()) continue;
                    searched[r] = batch_found[i];
                    nearest[r] = batch_found[i];
                    consider(lightest[static_cast<std::size_t>(component[r])], static_cast<std::int64_t>(r), nearest[r]);
                }
            }
            components -= merge(lightest, edges);
        }
        for (TreeEdge& edge : edges) edge.weight = std::sqrt(edge.weight);
        return edges;
    }

private:
    static constexpr double kInfinity = std::numeric_limits<double>::infinity();

    // The lists come from the neighbour search in its own summation order (`TreeOrderSquared`,
    // four partial sums: faster than one chain of additions), ranked by those sums. Here their
    // distances are summed again in feature order, four entries at a time (four independent
    // chains, each added in feature order), and each list ranked by (those, index). A row off
    // the list had a sum of at least the list's last, so its feature-order sum is at least that
    // less the margin of two summation orders: the entries below that bound are certain, and the
    // bound is the row's `beyond`. Sums of zero are zero in any order, so a list of duplicates
    // stays certain whole.
    template <typename Poll>
    void rank_in_feature_order(std::vector<std::int64_t>& list, std::vector<double>& list_squared, std::size_t k,
                               std::vector<std::size_t>& certain, std::vector<double>& beyond, unsigned threads,
                               Poll& poll) const {
        const std::size_t n = samples_.rows, dims = samples_.dims;
        const double margin = unordered_margin(dims);
        parallel_blocks(
            n, 256, threads,
            [&](std::size_t first, std::size_t last, unsigned) {
                std::vector<Candidate> ranked(k);
                for (std::size_t r = first; r < last; ++r) {
                    const double* row = samples_.row(r);
                    const double searched_last = list_squared[r * k + k - 1];
                    for (std::size_t j = 0; j < k; j += 4) {
                        double sums[4] = {0.0, 0.0, 0.0, 0.0};
                        const double* others[4];
                        const std::size_t lanes = std::min<std::size_t>(4, k - j);
                        for (std::size_t lane = 0; lane < 4; ++lane) {
                            others[lane] = samples_.row(static_cast<std::size_t>(list[r * k + j + std::min(lane, lanes - 1)]));
                        }
                        for (std::size_t dim = 0; dim < dims; ++dim) {
                            for (std::size_t lane = 0; lane < 4; ++lane) {
                                const double difference = row[dim] - others[lane][dim];
                                sums[lane] += difference * difference;
                            }
                        }
                        for (std::size_t lane = 0; lane < lanes; ++lane) ranked[j + lane] = Candidate{sums[lane], list[r * k + j + lane]};
                    }
                    std::sort(ranked.begin(), ranked.end());
                    const bool whole = k == n - 1 || searched_last == 0.0;
                    const double bound = whole ? kInfinity : searched_last * (1.0 - margin);
                    std::size_t count = 0;
                    for (std::size_t j = 0; j < k; ++j) {
                        list[r * k + j] = ranked[j].index;
                        list_squared[r * k + j] = ranked[j].squared;
                        if (whole || ranked[j].squared < bound) count = j + 1;
                    }
                    certain[r] = count;
                    beyond[r] = searched_last == 0.0 ? 0.0 : bound;
                }
            },
            poll);
    }
    // Components few enough for a table of the lightest edge between every two of them.
    static constexpr std::size_t kFinishFrom = 512;

    // The rest of the tree at once, for few components of samples in many dimensions (where the
    // rounds' searches would each score nearly every pair again): one pass over every pair of row
    // blocks keeps the lightest edge between every two components (a table per thread, merged),
    // and joining those edges lightest first (Kruskal) completes the tree, as a minimum spanning
    // tree of the graph whose vertices are the components. A pair is scored by its int8 product
    // (`QuantizedBlocks`: a quarter of the float32 kernel's work per pair, since most pairs here
    // lie far above the lightest edge known between their components) and its exact distance
    // computed only where the product's lower bound, then the distance summed in any order less
    // its rounding margin, can still beat that edge's limit (inclusive). The limit of two
    // components is the heaviest edge on the lightest path between them through edges already
    // known (the lists' and the searches'): an edge heavier than every edge of a path between its
    // ends is in no minimum spanning tree. The rows are taken component by component, so that
    // most blocks lie inside one component and share one limit with another block.
    template <typename Poll>
    void finish(const ScreeningPanels& panels, const std::vector<std::int64_t>& component, std::size_t components,
                const std::vector<std::int64_t>& list, const std::vector<double>& list_squared, std::size_t k,
                const std::vector<Candidate>& searched, unsigned threads, Poll&& poll, std::vector<TreeEdge>& edges) {
        const Samples& samples = panels.samples();
        const std::size_t n = samples.rows, dims = samples.dims;
        constexpr std::size_t kBlock = QuantizedBlocks::kBlock;
        const std::size_t c = components;
        // Components numbered 0 .. c - 1 by row; the rows ordered by component, in spatial order
        // within one (`order[p]`: the row at position p; `id_at[p]`: its component).
        std::vector<std::int64_t> number(n, -1), id(n), id_at(n), order(n);
        std::vector<std::size_t> first_of(c + 1, 0);
        std::int64_t next_number = 0;
        for (std::size_t r = 0; r < n; ++r) {
            auto& slot = number[static_cast<std::size_t>(component[r])];
            if (slot < 0) slot = next_number++;
            id[r] = slot;
            ++first_of[static_cast<std::size_t>(slot) + 1];
        }
        std::partial_sum(first_of.begin(), first_of.end(), first_of.begin());
        for (std::size_t p = 0; p < n; ++p) {
            const std::int64_t row = panels.row_at(p);
            const auto slot = first_of[static_cast<std::size_t>(id[static_cast<std::size_t>(row)])]++;
            order[slot] = row;
            id_at[slot] = id[static_cast<std::size_t>(row)];
        }
        // tables[t][min * c + max]: the lightest edge known between two components, and
        // limits[t][a * c + b] the limit of their pair, both ways round (a row of it per component).
        std::vector<std::vector<TreeEdge>> tables(std::max(threads, 1u));
        std::vector<std::vector<double>> limits(tables.size());
        const auto consider_pair = [&](std::size_t t, std::size_t r, std::size_t s, double squared) {
            const auto a = static_cast<std::size_t>(id[r]), b = static_cast<std::size_t>(id[s]);
            TreeEdge& slot = tables[t][std::min(a, b) * c + std::max(a, b)];
            consider(slot, static_cast<std::int64_t>(r), Candidate{squared, static_cast<std::int64_t>(s)});
            limits[t][a * c + b] = limits[t][b * c + a] = std::min(limits[t][a * c + b], slot.weight);
        };
        tables[0].assign(c * c, TreeEdge{-1, -1, kInfinity});
        limits[0].assign(c * c, kInfinity);
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t j = 0; j < k; ++j) {
                const auto s = static_cast<std::size_t>(list[r * k + j]);
                if (id[r] != id[s]) consider_pair(0, r, s, list_squared[r * k + j]);
            }
            const Candidate& found = searched[r];
            if (found.index >= 0 && id[r] != id[static_cast<std::size_t>(found.index)]) {
                consider_pair(0, r, static_cast<std::size_t>(found.index), found.squared);
            }
        }
        path_limits(tables[0], c, limits[0]);
        for (std::size_t i = 0; i < c; ++i) limits[0][i * c + i] = -kInfinity;  // pairs within a component never count
        for (std::size_t t = 1; t < tables.size(); ++t) {
            tables[t] = tables[0];
            limits[t] = limits[0];
        }
        const QuantizedBlocks quantized(panels, [&](std::size_t p) { return order[p]; }, threads, poll);
        const std::size_t blocks = quantized.count();
        // The component of all rows of a block, or -1.
        std::vector<std::int64_t> block_id(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            block_id[b] = id_at[b * kBlock];
            for (std::size_t p = b * kBlock; p < std::min(n, (b + 1) * kBlock); ++p) {
                if (id_at[p] != block_id[b]) block_id[b] = -1;
            }
        }
        // Pairs of blocks (a, a + offset), offset 0 first: tile t of offset d is the t-th of them.
        std::vector<std::size_t> offset_start(blocks + 1, 0);
        for (std::size_t d = 0; d < blocks; ++d) offset_start[d + 1] = offset_start[d] + (blocks - d);
        std::vector<std::vector<std::int32_t>> dots(tables.size(), std::vector<std::int32_t>(kBlock * kBlock));
        std::vector<std::vector<double>> lower(tables.size(), std::vector<double>(kBlock));
        std::vector<std::vector<double>> block_limits(tables.size(), std::vector<double>(kBlock));
        const double margin = unordered_margin(dims);
        // The pairs of rows of one tile whose lower bound is within their components' limit.
        const auto scan_tile = [&](std::size_t tile, unsigned worker) {
            const std::vector<double>& limit = limits[worker];
            const auto d = static_cast<std::size_t>(
                std::upper_bound(offset_start.begin(), offset_start.end(), tile) - offset_start.begin() - 1);
            const std::size_t a = tile - offset_start[d], b = a + d;
            if (block_id[a] >= 0 && block_id[a] == block_id[b]) return;
            const std::size_t a_first = a * kBlock, a_last = std::min(n, a_first + kBlock);
            const std::size_t b_first = b * kBlock, b_last = std::min(n, b_first + kBlock);
            quantized.products(a, b, dots[worker].data());
            double* bounds = lower[worker].data();
            // Each query row's limits against the block's rows (-infinity within its own
            // component, past the last row and, in a block with itself, up to the row):
            // a row none of whose bounds is within them is passed over at once. Two
            // blocks each inside one component share one limit.
            double* column_limits = block_limits[worker].data();
            const bool one_limit = block_id[a] >= 0 && block_id[b] >= 0;
            if (one_limit) {
                const double shared = limit[static_cast<std::size_t>(block_id[a]) * c + static_cast<std::size_t>(block_id[b])];
                std::fill(column_limits, column_limits + kBlock, shared);
                std::fill(column_limits + (b_last - b_first), column_limits + kBlock, -kInfinity);
            }
            std::size_t filled_for = c;  // the component whose limits column_limits holds
            for (std::size_t query = a_first; query < a_last; ++query) {
                const auto own = static_cast<std::size_t>(id_at[query]);
                const double* own_limits = limit.data() + own * c;
                const std::int32_t* query_dots = dots[worker].data() + (query - a_first) * kBlock;
                const std::size_t from = a == b ? query + 1 : b_first;
                // Rows taken component by component mostly share their component with the row before.
                if (!one_limit && (a == b || own != filled_for)) {
                    filled_for = own;
                    for (std::size_t j = 0; j < kBlock; ++j) {
                        const std::size_t p = b_first + j;
                        column_limits[j] = p < from || p >= b_last ? -kInfinity : own_limits[static_cast<std::size_t>(id_at[p])];
                    }
                }
                if (!quantized.lower_bounds_within(query, b, query_dots, -kInfinity, column_limits, bounds)) continue;
                for (std::size_t p = from; p < b_last; ++p) {
                    const auto other = static_cast<std::size_t>(id_at[p]);
                    if (bounds[p - b_first] > own_limits[other] || other == own) continue;
                    const auto r = static_cast<std::size_t>(order[query]), s = static_cast<std::size_t>(order[p]);
                    if (unordered_squared(samples.row(r), samples.row(s), dims) * (1.0 - margin) > own_limits[other]) continue;
                    consider_pair(worker, r, s, FeatureOrderSquared{}(samples.row(r), samples.row(s), dims));
                }
            }
        };
        // The tiles in three sweeps, each followed by the limits of the paths through every edge
        // found so far: one tile in 64, then one in 8 of the rest, then the rest. Whenever a sweep
        // meets an edge lighter than its components' limit, that record costs exact distances;
        // after a sample of the tiles the paths' limits are close to the last record of most pairs.
        const std::size_t tiles = offset_start[blocks];
        const std::size_t sweep_sizes[3] = {(tiles + 63) / 64, (tiles + 7) / 8 - (tiles + 63) / 64, tiles - (tiles + 7) / 8};
        const auto tile_of = [](std::size_t sweep, std::size_t i) -> std::size_t {
            if (sweep == 0) return 64 * i;                               // multiples of 64
            if (sweep == 1) return 64 * (i / 7) + 8 * (i % 7 + 1);       // other multiples of 8
            return 8 * (i / 7) + i % 7 + 1;                              // the others
        };
        for (std::size_t sweep = 0; sweep < 3; ++sweep) {
            if (sweep > 0) tighten_limits(tables, limits, c);
            parallel_blocks(
                sweep_sizes[sweep], 16, threads,
                [&](std::size_t first, std::size_t last, unsigned worker) {
                    for (std::size_t i = first; i < last; ++i) scan_tile(tile_of(sweep, i), worker);
                },
                poll);
        }
        // Every pair's lightest edge over the threads, then Kruskal over the components.
        std::vector<TreeEdge> between;
        for (const TreeEdge& edge : lightest_over_threads(tables, c)) {
            if (edge.vertex >= 0) between.push_back(edge);
        }
        std::sort(between.begin(), between.end(), edge_less);
        std::vector<std::int64_t> joined(c);
        std::iota(joined.begin(), joined.end(), std::int64_t{0});
        const auto root = [&](std::int64_t x) { return root_in(joined, x); };
        for (const TreeEdge& edge : between) {
            const std::int64_t a = root(id[static_cast<std::size_t>(edge.vertex)]), b = root(id[static_cast<std::size_t>(edge.parent)]);
            if (a == b) continue;
            joined[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            edges.push_back(edge);
        }
        if (edges.size() != n - 1) throw std::runtime_error("spanning tree: the components were not all joined");
    }

    // Every thread's limits: the least of all threads', and of the paths through every edge that
    // any thread's table holds.
    static void tighten_limits(const std::vector<std::vector<TreeEdge>>& tables, std::vector<std::vector<double>>& limits,
                               std::size_t c) {
        for (std::size_t t = 1; t < limits.size(); ++t) {
            for (std::size_t i = 0; i < c * c; ++i) limits[0][i] = std::min(limits[0][i], limits[t][i]);
        }
        path_limits(lightest_over_threads(tables, c), c, limits[0]);
        for (std::size_t t = 1; t < limits.size(); ++t) limits[t] = limits[0];
    }

    // The lightest edge of every pair of components over all threads' tables (vertex -1: none).
    static std::vector<TreeEdge> lightest_over_threads(const std::vector<std::vector<TreeEdge>>& tables, std::size_t c) {
        std::vector<TreeEdge> merged = tables[0];
        for (std::size_t t = 1; t < tables.size(); ++t) {
            for (std::size_t i = 0; i < c * c; ++i) {
                const TreeEdge& edge = tables[t][i];
                if (edge.vertex >= 0 && (merged[i].vertex < 0 || edge_less(edge, merged[i]))) merged[i] = edge;
            }
        }
        return merged;
    }

    // limits[a * c + b] = min(limits[a * c + b], the heaviest edge on the path between a and b in a
    // minimum spanning forest of the edges `table` holds): an edge heavier than every edge of some
    // path between its ends is in no minimum spanning tree, and the forest's paths give the least
    // such bound of every pair. Each component's paths are walked from it, without recursion.
    static void path_limits(const std::vector<TreeEdge>& table, std::size_t c, std::vector<double>& limits) {
        std::vector<TreeEdge> known;
        for (std::size_t i = 0; i < c; ++i) {
            for (std::size_t j = i + 1; j < c; ++j) {
                if (table[i * c + j].vertex >= 0) known.push_back(TreeEdge{static_cast<std::int64_t>(i), static_cast<std::int64_t>(j), table[i * c + j].weight});
            }
        }
        std::sort(known.begin(), known.end(), [](const TreeEdge& a, const TreeEdge& b) { return a.weight < b.weight; });
        std::vector<std::int64_t> joined(c);
        std::iota(joined.begin(), joined.end(), std::int64_t{0});
        const auto root = [&](std::int64_t x) { return root_in(joined, x); };
        std::vector<std::vector<std::pair<std::size_t, double>>> forest(c);
        for (const TreeEdge& edge : known) {
            const std::int64_t a = root(edge.vertex), b = root(edge.parent);
            if (a == b) continue;
            joined[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            forest[static_cast<std::size_t>(edge.vertex)].emplace_back(static_cast<std::size_t>(edge.parent), edge.weight);
            forest[static_cast<std::size_t>(edge.parent)].emplace_back(static_cast<std::size_t>(edge.vertex), edge.weight);
        }
        std::vector<double> heaviest(c);
        std::vector<std::size_t> stack, from(c);
        for (std::size_t start = 0; start < c; ++start) {
            heaviest[start] = -kInfinity;
            from[start] = start;
            stack.assign(1, start);
            while (!stack.empty()) {
                const std::size_t at = stack.back();
                stack.pop_back();
                double& limit = limits[start * c + at];
                limit = std::min(limit, heaviest[at]);
                for (const auto& [to, weight] : forest[at]) {
                    if (to == from[at]) continue;
                    from[to] = at;
                    heaviest[to] = std::max(heaviest[at], weight);
                    stack.push_back(to);
                }
            }
        }
    }

    // The root of x in a union-find forest (`parent[i] == i` at a root), halving the path on the way.
    static std::int64_t root_in(std::vector<std::int64_t>& parent, std::int64_t x) {
        while (parent[static_cast<std::size_t>(x)] != x) {
            parent[static_cast<std::size_t>(x)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(x)])];
            x = parent[static_cast<std::size_t>(x)];
        }
        return x;
    }

    std::int64_t find(std::int64_t x) { return root_in(parent_, x); }

    // (squared weight, smaller end, larger end)
    static bool edge_less(const TreeEdge& a, const TreeEdge& b) {
        if (a.weight != b.weight) return a.weight < b.weight;
        const auto a_low = std::min(a.vertex, a.parent), b_low = std::min(b.vertex, b.parent);
        if (a_low != b_low) return a_low < b_low;
        return std::max(a.vertex, a.parent) < std::max(b.vertex, b.parent);
    }

    static void consider(TreeEdge& slot, std::int64_t row, const Candidate& nearest) {
        const TreeEdge edge{row, nearest.index, nearest.squared};
        if (slot.vertex < 0 || edge_less(edge, slot)) slot = edge;
    }

    // Joins every component's lightest edge (squared weights); returns the number of merges.
    std::size_t merge(const std::vector<TreeEdge>& lightest, std::vector<TreeEdge>& edges) {
        std::size_t merges = 0;
        for (const TreeEdge& edge : lightest) {
            if (edge.vertex < 0) continue;
            const std::int64_t a = find(edge.vertex), b = find(edge.parent);
            if (a == b) continue;  // the same edge, chosen by the component at its other end
            parent_[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
            edges.push_back(edge);
            ++merges;
        }
        if (merges == 0) throw std::runtime_error("spanning tree: a Borůvka round found no edge");
        return merges;
    }

    const Samples& samples_;
    std::size_t k_;
    std::vector<std::int64_t> parent_;
};

}  // namespace sorvane::kernels
