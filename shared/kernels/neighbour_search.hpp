// Exact k-nearest-neighbour search over the rows of a float64 matrix (Euclidean).
//
// Distances are summed exactly as the k-d tree of the graph method sums them: four partial sums
// over the coordinates i, i + 4, i + 8, ... (i = 0 .. 3), added up in that order, then the
// coordinates past the last multiple of four one by one, then the square root, rounded to float32
// when kept. So a search here and a tree query rank neighbours by identical numbers and report
// identical distances.
//
// Neighbours of a row are ranked by (squared distance, index): at equal distances the lower
// index comes first. The row itself is never its own neighbour; its duplicates are (at distance 0).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "parallel.hpp"
#include "quantized_screening.hpp"
#include "screening.hpp"

namespace sorvane::kernels {

// Squared Euclidean distance in the tree's summation order (see the file comment). Each product
// is a statement of its own, so that no compiler fuses it with the sum. Rows of float32 values are
// read as doubles: the same operations, so the same result as for float64 rows of those values.
template <typename T>
inline double squared_distance(const T* a, const T* b, std::size_t dims) {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= dims; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const double difference = static_cast<double>(a[i + lane]) - static_cast<double>(b[i + lane]);
            const double square = difference * difference;
            partial[lane] += square;
        }
    }
    double sum = partial[0] + partial[1];
    sum += partial[2];
    sum += partial[3];
    for (; i < dims; ++i) {
        const double difference = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        const double square = difference * difference;
        sum += square;
    }
    return sum;
}

// `squared_distance` as a function object: the exact distance of the searches by default.
struct TreeOrderSquared {
    template <typename T>
    double operator()(const T* a, const T* b, std::size_t dims) const { return squared_distance(a, b, dims); }
};

// The distance as it is kept: the square root rounded to float32.
inline float kept_distance(double squared) { return static_cast<float>(std::sqrt(squared)); }

// Exact squared distances of the query rows [q_begin, q_end) to the reference rows [r_begin,
// r_end): out[(q - q_begin) * (r_end - r_begin) + (r - r_begin)]. The block routine of the
// brute-force search, for any search over the same samples (k nearest, or within a radius).
inline void squared_distance_block(const Samples& samples, std::size_t q_begin, std::size_t q_end, std::size_t r_begin,
                                   std::size_t r_end, double* out) {
    const std::size_t width = r_end - r_begin;
    for (std::size_t q = q_begin; q < q_end; ++q) {
        const double* query = samples.row(q);
        double* out_row = out + (q - q_begin) * width;
        for (std::size_t r = r_begin; r < r_end; ++r) out_row[r - r_begin] = squared_distance(query, samples.row(r), samples.dims);
    }
}

// A neighbour candidate, ordered by (squared distance, index).
struct Candidate {
    double squared;
    std::int64_t index;

    friend bool operator<(const Candidate& a, const Candidate& b) {
        return a.squared < b.squared || (a.squared == b.squared && a.index < b.index);
    }
};

// The k smallest candidates offered so far: a max-heap over a caller's span of k slots.
class NearestK {
public:
    explicit NearestK(std::span<Candidate> slots) : slots_(slots) {}

    void clear() { size_ = 0; }
    std::size_t size() const { return size_; }
    bool full() const { return size_ == slots_.size(); }
    // The worst candidate kept (only when full).
    const Candidate& worst() const { return slots_[0]; }

    void offer(const Candidate& candidate) {
        if (size_ < slots_.size()) {
            slots_[size_++] = candidate;
            std::push_heap(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_));
        } else if (candidate < slots_[0]) {
            std::pop_heap(slots_.begin(), slots_.end());
            slots_.back() = candidate;
            std::push_heap(slots_.begin(), slots_.end());
        }
    }

    // The kept candidates, nearest first (the heap is consumed).
    std::span<Candidate> sorted() {
        std::sort_heap(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(size_));
        return slots_.first(size_);
    }

private:
    std::span<Candidate> slots_;
    std::size_t size_ = 0;
};

// Where the neighbours of the query rows [begin, end) go: row q - begin of two C-contiguous
// (end - begin) x k tables.
struct NeighbourTables {
    std::int64_t* indices;
    float* distances;

    // Table row `row` from the k candidates kept for it (the heap is consumed), nearest first.
    void write(std::size_t row, std::size_t k, NearestK& nearest) const {
        const std::span<Candidate> found = nearest.sorted();
        for (std::size_t j = 0; j < found.size(); ++j) {
            indices[row * k + j] = found[j].index;
            distances[row * k + j] = kept_distance(found[j].squared);
        }
    }
};

// Neighbour tables that keep the exact squared distances (the same, unrounded).
struct ExactNeighbourTables {
    std::int64_t* indices;
    double* squared;

    void write(std::size_t row, std::size_t k, NearestK& nearest) const {
        const std::span<Candidate> found = nearest.sorted();
        for (std::size_t j = 0; j < found.size(); ++j) {
            indices[row * k + j] = found[j].index;
            squared[row * k + j] = found[j].squared;
        }
    }
};


namespace detail {
template <typename SlotOf, typename Tables, typename Poll, typename Exact>
void brute_force_search(const ScreeningPanels& panels, std::size_t k, const std::vector<std::int64_t>& queries,
                        SlotOf slot_of, Tables out, unsigned threads, Poll&& poll, Exact exact);
template <typename Tables, typename Poll, typename Exact>
void symmetric_search(const ScreeningPanels& panels, std::size_t k, Tables out, unsigned threads, Poll&& poll,
                      Exact exact);
// From this many features on, the whole search takes each pair of row blocks once.
constexpr std::size_t kSymmetricFromDims = 48;
// From this many features on (float64 rows, AVX-512 VNNI), that search screens pairs by int8
// products instead of float32 scores: measured on unit-normalised mixtures (20k rows, k = 10),
// the int8 pass took 0.70 x the CPU time of the float32 one at 48 features, 0.63 x at 64, 0.52 x
// at 128, 0.47 x at 768, 0.36 x at 50k x 384. Without VNNI the portable integer loops would lose:
// float32 stays.
constexpr std::size_t kQuantizedFromDims = 48;
}  // namespace detail

// Brute force: the k nearest neighbours of the query rows [begin, end) among all rows
// (1 <= k < samples.rows), written to `out`; blocks of query rows run on `threads` threads.
//
// Query rows go in blocks of spatial neighbours; each block visits the chunks of samples nearest
// first and stops at the first chunk whose ball lies farther from the block's ball than every
// block row's k-th nearest distance found so far. Within a chunk every pair is screened with
// float32 scores (fast, and of bounded error); a reference whose score, less the bound, can still
// beat the row's k-th nearest exact distance so far has its distance computed exactly, and the k
// nearest by exact distance are kept. Neither step drops a reference that belongs to the result,
// so the result is that of exact distances alone.
//
// `exact(a, b, dims)` is the squared distance that decides (by default the tree's summation
// order); `out.write(row, k, nearest)` takes each row's kept candidates (see `NeighbourTables`).
//
// A search of all rows in many dimensions (`kSymmetricFromDims` or more), where balls rarely rule
// out a chunk, takes every pair of row blocks once instead (`detail::symmetric_search`): one
// score serves both rows of a pair, which halves the screening; from `kQuantizedFromDims` on the
// scores are int8 products (`QuantizedBlocks`), a quarter of the float32 work per pair.
template <typename Tables, typename Poll, typename Exact = TreeOrderSquared>
void brute_force_neighbours(const ScreeningPanels& panels, std::size_t k, std::size_t begin, std::size_t end,
                            Tables out, unsigned threads, Poll&& poll, Exact exact = Exact{}) {
    const std::size_t n = panels.rows();
    if (begin == 0 && end == n && panels.dims() >= detail::kSymmetricFromDims) {
        detail::symmetric_search(panels, k, out, threads, poll, exact);
        return;
    }
    // The query rows by spatial position, so that a block of them is compact.
    std::vector<std::int64_t> queries;
    queries.reserve(end - begin);
    if (begin == 0 && end == n) {
        for (std::size_t p = 0; p < n; ++p) queries.push_back(static_cast<std::int64_t>(p));
    } else {
        for (std::size_t r = begin; r < end; ++r) queries.push_back(panels.position_of(r));
        std::sort(queries.begin(), queries.end());
    }
    detail::brute_force_search(panels, k, queries, [begin](std::size_t row) { return row - begin; }, out, threads, poll, exact);
}

// The same for the given rows (distinct): the neighbours of rows[i] go to table row i.
template <typename Tables, typename Poll, typename Exact = TreeOrderSquared>
void brute_force_neighbours_of(const ScreeningPanels& panels, std::size_t k, std::span<const std::int64_t> rows,
                               Tables out, unsigned threads, Poll&& poll, Exact exact = Exact{}) {
    std::vector<std::int64_t> queries;
    std::vector<std::size_t> slot(panels.rows(), 0);
    queries.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        queries.push_back(panels.position_of(static_cast<std::size_t>(rows[i])));
        slot[static_cast<std::size_t>(rows[i])] = i;
    }
    std::sort(queries.begin(), queries.end());
    detail::brute_force_search(panels, k, queries, [&slot](std::size_t row) { return slot[row]; }, out, threads, poll, exact);
}

namespace detail {

// The search of `brute_force_neighbours` for the query rows at the given spatial positions
// (ascending); row r's neighbours go to table row slot_of(r).
template <typename SlotOf, typename Tables, typename Poll, typename Exact>
void brute_force_search(const ScreeningPanels& panels, std::size_t k, const std::vector<std::int64_t>& queries,
                        SlotOf slot_of, Tables out, unsigned threads, Poll&& poll, Exact exact) {
    constexpr std::size_t kQueryBlock = 64;
    struct Scratch {
        explicit Scratch(const ScreeningPanels& panels) : block(panels) {}
        QueryBlock block;
        std::vector<Candidate> slots;
        std::vector<std::pair<float, std::size_t>> ranked;
    };
    std::vector<Scratch> scratch = per_thread<Scratch>(panels, threads);
    parallel_blocks(
        queries.size(), kQueryBlock, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            own.block.load(rows, [&](std::size_t i) { return queries[block_begin + i]; });
            own.slots.resize(rows * k);
            std::vector<NearestK> nearest;
            nearest.reserve(rows);
            for (std::size_t q = 0; q < rows; ++q) nearest.emplace_back(std::span(own.slots).subspan(q * k, k));
            own.block.nearest_chunks([&](double gap, std::size_t chunk) {
                double farthest = 0.0;  // the largest k-th nearest squared distance of the block's rows
                for (const NearestK& heap : nearest) {
                    farthest = heap.full() ? std::max(farthest, heap.worst().squared) : std::numeric_limits<double>::infinity();
                    if (!heap.full()) break;
                }
                if (gap > 0 && gap * gap > farthest) return false;
                own.block.screen(chunk, [&](std::size_t local, const QueryBlock::Screened& seen) {
                    NearestK& heap = nearest[local];
                    const auto offer = [&](std::size_t p) {
                        const auto r = static_cast<std::size_t>(panels.row_at(p));
                        heap.offer({panels.exact(seen.row, r, exact), static_cast<std::int64_t>(r)});
                    };
                    if (!heap.full()) {
                        // The first chunk: the best-scored references fill the heap, the rest are screened.
                        own.ranked.clear();
                        for (std::size_t p = seen.first; p < seen.last; ++p) {
                            if (p != seen.position) own.ranked.emplace_back(seen.score(p), p);
                        }
                        const std::size_t fill = std::min(own.ranked.size(), k - heap.size());
                        std::nth_element(own.ranked.begin(), own.ranked.begin() + static_cast<std::ptrdiff_t>(fill), own.ranked.end());
                        for (std::size_t j = 0; j < fill; ++j) offer(own.ranked[j].second);
                        if (!heap.full()) return;
                        const double bound = seen.limit(heap.worst().squared);
                        for (std::size_t j = fill; j < own.ranked.size(); ++j) {
                            if (static_cast<double>(own.ranked[j].first) <= bound) offer(own.ranked[j].second);
                        }
                        return;
                    }
                    const double bound = seen.limit(heap.worst().squared);
                    if (static_cast<double>(seen.lowest) > bound) return;
                    for (std::size_t p = seen.first; p < seen.last; ++p) {
                        if (static_cast<double>(seen.score(p)) <= bound && p != seen.position) offer(p);
                    }
                });
                return true;
            });
            for (std::size_t q = 0; q < rows; ++q) out.write(slot_of(static_cast<std::size_t>(own.block.rows()[q])), k, nearest[q]);
        },
        poll);
}


// The k nearest neighbours of every row, each pair of row blocks (64 spatial positions) scored
// once for the rows on both sides. Every row keeps a heap of its k nearest so far; a pair's
// exact distance is computed when its float32 score, less the error bound, can beat the k-th of
// either row, and is offered to both heaps (offering more than needed never changes a heap's
// result). Blocks are paired by their distance in spatial order, nearest first (so that heaps
// tighten early): a block with itself, then for offset 1, 2, ... the pairs (i, i + offset) in two
// rounds, those with i / offset even and those with it odd, so that no block appears twice in a
// round and the blocks of a round run in parallel without sharing a heap. A pair of blocks whose
// balls lie farther apart than the k-th distances of all their rows is passed over. From
// `kQuantizedFromDims` features on (float64 rows of moderate magnitude) a pair is screened by the
// lower bound of its int8 product instead: neither screen passes over a pair that belongs to the
// result, so the tables are the same.
template <typename Tables, typename Poll, typename Exact>
void symmetric_search(const ScreeningPanels& panels, std::size_t k, Tables out, unsigned threads, Poll&& poll,
                      Exact exact) {
    const std::size_t n = panels.rows();
    constexpr std::size_t kBlock = PairedBlocks::kBlock;
    const std::size_t blocks = block_count(n, kBlock);
    constexpr double kInfinity = std::numeric_limits<double>::infinity();

    std::vector<Candidate> slots(n * k);
    std::vector<NearestK> heaps;  // by spatial position
    heaps.reserve(n);
    for (std::size_t p = 0; p < n; ++p) heaps.emplace_back(std::span(slots).subspan(p * k, k));

    // The int8 bounds are summed in float64 from the rows' squared norms: only where those stay
    // far from overflow and underflow, and where the processor has the instructions that make
    // them cheap (float64 or float32 rows alike, read as doubles).
    double largest_norm = 0.0;
    for (std::size_t p = 0; p < n; ++p) largest_norm = std::max(largest_norm, panels.root_norm(p));
    const double largest_squared = largest_norm * largest_norm / panels.scaled(1.0);
    std::optional<QuantizedBlocks> quantized;
    if (panels.dims() >= kQuantizedFromDims && largest_squared > 1e-200 &&
        largest_squared < 1e200 && native_quantized_products()) {
        quantized.emplace(panels, threads, poll);
    }
    // The float32 rows only for the float32 scores.
    const PairedBlocks paired(panels, threads, poll, !quantized.has_value());

    struct Scratch {
        std::vector<float> scores;
        std::vector<double> column_limit;  // kBlock entries (-infinity past the last row)
        std::vector<std::int32_t> dots;
        std::vector<double> bounds;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));
    for (Scratch& own : scratch) {
        own.scores.resize(kBlock * kBlock);
        own.column_limit.resize(kBlock);
        own.dots.resize(kBlock * kBlock);
        own.bounds.resize(kBlock);
    }
    const auto limit_of = [&](const NearestK& heap, double slack) {
        return heap.full() ? panels.scaled(heap.worst().squared) + slack : kInfinity;
    };
    const auto farthest_of = [&](std::size_t block) {
        double farthest = 0.0;
        for (std::size_t p = block * kBlock; p < std::min(n, (block + 1) * kBlock); ++p) {
            if (!heaps[p].full()) return kInfinity;
            farthest = std::max(farthest, heaps[p].worst().squared);
        }
        return farthest;
    };
    // Block `a` (query rows) against block `b` (references); only pairs after the row itself
    // when they are the same block.
    const auto float_pair = [&](std::size_t a, std::size_t b, Scratch& own) {
        const std::size_t b_first = b * kBlock, b_last = std::min(n, b_first + kBlock);
        const double slack = panels.error_bound(paired.norms[a], paired.norms[b]);
        double column_ceiling = 0.0;  // limits only fall: an upper bound of them all
        for (std::size_t p = b_first; p < b_last; ++p) {
            own.column_limit[p - b_first] = limit_of(heaps[p], slack);
            column_ceiling = std::max(column_ceiling, own.column_limit[p - b_first]);
        }
        paired.screen(panels, a, b, own.scores.data(), [&](std::size_t query, const float* scores, float lowest) {
            const double own_norm = panels.root_norm(query);
            const double squared_norm = own_norm * own_norm;
            // score + |y_q|^2 <= (k-th exact distance so far) + slack, for the row or the reference
            double row_limit = limit_of(heaps[query], slack) - squared_norm;
            if (static_cast<double>(lowest) > std::max(row_limit, column_ceiling - squared_norm)) return;
            const auto query_row = static_cast<std::size_t>(panels.row_at(query));
            for (std::size_t p = a == b ? query + 1 : b_first; p < b_last; ++p) {
                const auto score = static_cast<double>(scores[p - b_first]);
                if (score > row_limit && score + squared_norm > own.column_limit[p - b_first]) continue;
                const auto reference = static_cast<std::size_t>(panels.row_at(p));
                const double squared = panels.exact(query_row, reference, exact);
                heaps[query].offer({squared, static_cast<std::int64_t>(reference)});
                heaps[p].offer({squared, static_cast<std::int64_t>(query_row)});
                row_limit = limit_of(heaps[query], slack) - squared_norm;
                own.column_limit[p - b_first] = limit_of(heaps[p], slack);
            }
        });
    };

    // The same by int8 products: a pair whose lower bound exceeds the k-th exact distance so far
    // of both its rows is passed over, any other has its exact distance computed.
    const auto quantized_pair = [&](std::size_t a, std::size_t b, Scratch& own) {
        const std::size_t a_first = a * kBlock, a_last = std::min(n, a_first + kBlock);
        const std::size_t b_first = b * kBlock, b_last = std::min(n, b_first + kBlock);
        for (std::size_t p = b_first; p < b_first + kBlock; ++p) {
            own.column_limit[p - b_first] = p >= b_last ? -kInfinity : heaps[p].full() ? heaps[p].worst().squared : kInfinity;
        }
        quantized->products(a, b, own.dots.data());
        double* bounds = own.bounds.data();
        for (std::size_t query = a_first; query < a_last; ++query) {
            double row_limit = heaps[query].full() ? heaps[query].worst().squared : kInfinity;
            // Most rows have no pair passing: one branch-free pass finds them.
            if (!quantized->lower_bounds_within(query, b, own.dots.data() + (query - a_first) * kBlock, row_limit,
                                                own.column_limit.data(), bounds)) {
                continue;
            }
            const auto query_row = static_cast<std::size_t>(panels.row_at(query));
            for (std::size_t p = a == b ? query + 1 : b_first; p < b_last; ++p) {
                const double bound = bounds[p - b_first];
                if (bound > row_limit && bound > own.column_limit[p - b_first]) continue;
                const auto reference = static_cast<std::size_t>(panels.row_at(p));
                const double squared = panels.exact(query_row, reference, exact);
                heaps[query].offer({squared, static_cast<std::int64_t>(reference)});
                heaps[p].offer({squared, static_cast<std::int64_t>(query_row)});
                if (heaps[query].full()) row_limit = heaps[query].worst().squared;
                if (heaps[p].full()) own.column_limit[p - b_first] = heaps[p].worst().squared;
            }
        }
    };
    const auto pair_blocks = [&](std::size_t a, std::size_t b, Scratch& own) {
        const double gap = ScreeningPanels::gap(paired.balls[a], paired.balls[b]);
        if (gap > 0 && gap * gap > std::max(farthest_of(a), farthest_of(b))) return;
        if (quantized) {
            quantized_pair(a, b, own);
        } else {
            float_pair(a, b, own);
        }
    };

    // Rounds: the blocks with themselves, then two rounds per offset.
    const std::size_t total = blocks * (blocks + 1) / 2;
    std::size_t done = 0;
    const auto round = [&](std::size_t count, auto&& pair_of) {
        parallel_blocks(
            count, 1, threads,
            [&](std::size_t i, std::size_t, unsigned worker) {
                const auto [a, b] = pair_of(i);
                pair_blocks(a, b, scratch[worker]);
            },
            [&](std::size_t finished, std::size_t) { return poll(done + finished, total); });
        done += count;
    };
    round(blocks, [](std::size_t i) { return std::pair{i, i}; });
    for (std::size_t offset = 1; offset < blocks; ++offset) {
        for (std::size_t parity = 0; parity < 2; ++parity) {
            // The i-th first block of the round: the i-th number whose quotient by offset has this parity.
            const auto first_of = [offset, parity](std::size_t i) { return (i / offset) * 2 * offset + parity * offset + i % offset; };
            std::size_t count = 0;
            while (first_of(count) + offset < blocks) ++count;
            if (count > 0) round(count, [&](std::size_t i) { return std::pair{first_of(i), first_of(i) + offset}; });
        }
    }
    if (!poll(total, total)) throw Stopped{};
    for (std::size_t p = 0; p < n; ++p) out.write(static_cast<std::size_t>(panels.row_at(p)), k, heaps[p]);
}

}  // namespace detail

}  // namespace sorvane::kernels
