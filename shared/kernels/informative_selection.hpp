// Informative edges: for every vertex i and labeled sample c, the neighbour v of i with the smallest
// weight(i, v) + distance(v, c) (a float32 sum; the earliest position on ties; a NaN or +inf sum is
// never picked). A vertex keeps the union of its picks over all labeled samples; the kept edges,
// made symmetric, are the informative graph.
//
// The distances from every sample to the labeled samples are never held all at once: they are made
// for one block of labeled samples at a time (Euclidean in double over the features in order,
// rounded to float32, as `scipy.spatial.distance.cdist` makes them), and each vertex ORs the picks
// of every block into one flag per list position. Since a vertex's picks are a union over labeled
// samples, neither the order of the labeled samples nor the blocking changes them. Memory: the flags
// (one byte per list entry) and one block of (rows x width) float32 distances.
//
// No Python here. Graphs are read through a `Lists` type with
//   std::size_t count() const;                          // number of vertices with a list
//   std::span<const std::int64_t> neighbours(i) const;  // list i
//   std::span<const float> weights(i) const;            // at least as long as list i
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "informative_pruning.hpp"
#include "parallel.hpp"

namespace sorvane::kernels::informative {

// The hot loops also get an AVX2 version, picked at load time where the processor has it (AVX2
// alone: no fused multiply-add, so sums round exactly as in the portable version).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_ADDRESS__)
#define SORVANE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SORVANE_VECTOR_CLONES
#endif

// Prefetch hint for data read soon; no effect on results.
inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// ---- graphs ----------------------------------------------------------------------------------------

// A graph in compressed rows: list i is [indptr[i], indptr[i + 1]) of `targets` and `edge_weights`.
struct CompressedLists {
    std::span<const std::int64_t> indptr;
    std::span<const std::int64_t> targets;
    std::span<const float> edge_weights;

    std::size_t count() const { return indptr.empty() ? 0 : indptr.size() - 1; }
    std::span<const std::int64_t> neighbours(std::size_t i) const {
        return targets.subspan(static_cast<std::size_t>(indptr[i]), static_cast<std::size_t>(indptr[i + 1] - indptr[i]));
    }
    std::span<const float> weights(std::size_t i) const {
        return edge_weights.subspan(static_cast<std::size_t>(indptr[i]),
                                    static_cast<std::size_t>(indptr[i + 1] - indptr[i]));
    }
};

// Row-major matrix of float64 values (`data`), or of float32 values (`single`, `data` null) read as
// doubles: float32 samples give the same picks as float64 samples of the same values.
struct Matrix {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    const float* single = nullptr;

    const double* row(std::size_t r) const { return data + r * columns; }
    // Row r as doubles: in place for float64 values, else converted into `scratch` (`columns` doubles).
    const double* row(std::size_t r, double* scratch) const {
        if (single == nullptr) return row(r);
        const float* values = single + r * columns;
        for (std::size_t c = 0; c < columns; ++c) scratch[c] = static_cast<double>(values[c]);
        return scratch;
    }
    // Whether every value lies within [-bound, bound] (false for NaN).
    bool bounded(double bound) const {
        const auto within = [bound](double value) { return std::abs(value) <= bound; };
        const std::size_t count = rows * columns;
        return single == nullptr ? std::all_of(data, data + count, within) : std::all_of(single, single + count, within);
    }
};

// ---- visiting order --------------------------------------------------------------------------------

// Where the distances of each sample are kept (sample order[r] in row r, sample v in row rank[v]),
// which vertices are visited and in which order, and how many leading rows their lists read.
struct RowOrder {
    std::vector<std::int32_t> order;
    std::vector<std::int32_t> rank;
    std::vector<std::int32_t> vertices;  // in visiting order
    std::size_t vertex_end = 0;          // every vertex of [vertex start, vertex_end) is in `vertices`
    std::size_t needed = 0;              // rows [0, needed) hold every neighbour of those vertices
};

// The vertices [first, limit) breadth first from each unvisited vertex in turn, entering only
// neighbours in [first, limit): vertices visited one after another share most of the neighbours
// they read.
template <typename Lists>
std::vector<std::int32_t> breadth_first_order(const Lists& lists, std::size_t first, std::size_t limit) {
    std::vector<std::int32_t> order;
    order.reserve(limit - first);
    std::vector<char> seen(limit - first, 0);
    for (std::size_t root = first; root < limit; ++root) {
        if (seen[root - first]) continue;
        seen[root - first] = 1;
        order.push_back(static_cast<std::int32_t>(root));
        for (std::size_t head = order.size() - 1; head < order.size(); ++head) {
            // The lists a few places ahead are known already: fetch them while this one is read.
            if (head + 8 < order.size()) prefetch(lists.neighbours(static_cast<std::size_t>(order[head + 8])).data());
            for (std::int64_t next : lists.neighbours(static_cast<std::size_t>(order[head]))) {
                if (next < static_cast<std::int64_t>(first) || static_cast<std::uint64_t>(next) >= limit ||
                    seen[static_cast<std::size_t>(next) - first]) {
                    continue;
                }
                seen[static_cast<std::size_t>(next) - first] = 1;
                order.push_back(static_cast<std::int32_t>(next));
            }
        }
    }
    return order;
}

inline void rank_rows(RowOrder& result, std::size_t rows) {
    result.rank.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) result.rank[static_cast<std::size_t>(result.order[r])] = static_cast<std::int32_t>(r);
}

// Rows for `rows` samples: the breadth-first order of the vertices [0, limit) (so that the rows one
// vertex reads lie close together, and close to those of the vertices visited just before), then
// the other samples. `limit` <= rows < 2^31.
template <typename Lists>
RowOrder visiting_row_order(const Lists& lists, std::size_t limit, std::size_t rows) {
    RowOrder result;
    result.vertices = breadth_first_order(lists, 0, limit);
    result.vertex_end = limit;
    result.needed = rows;
    result.order = result.vertices;
    for (std::size_t v = result.order.size(); v < rows; ++v) result.order.push_back(static_cast<std::int32_t>(v));
    rank_rows(result, rows);
    return result;
}

// Rows for the vertices `vertices` alone, visited in the order given (distinct lists of `lists`;
// neighbours checked to be among the `rows` samples): their neighbours, each where it is first
// read (`needed` rows), then the other samples. `limit`: the number of lists.
template <typename Lists>
RowOrder listed_row_order(const Lists& lists, std::span<const std::int64_t> vertices, std::size_t limit,
                          std::size_t rows) {
    RowOrder result;
    result.vertices.assign(vertices.begin(), vertices.end());
    result.vertex_end = limit;
    std::vector<char> placed(rows, 0);
    for (std::int64_t vertex : vertices) {
        for (std::int64_t v : lists.neighbours(static_cast<std::size_t>(vertex))) {
            if (placed[static_cast<std::size_t>(v)]) continue;
            placed[static_cast<std::size_t>(v)] = 1;
            result.order.push_back(static_cast<std::int32_t>(v));
        }
    }
    result.needed = result.order.size();
    for (std::size_t v = 0; v < rows; ++v) {
        if (!placed[v]) result.order.push_back(static_cast<std::int32_t>(v));
    }
    rank_rows(result, rows);
    return result;
}

// ---- distances -------------------------------------------------------------------------------------

// Labeled samples [first, first + width) with the features as rows: transposed[j * width + c].
inline std::vector<double> transposed_block(const Matrix& labeled, std::size_t first, std::size_t width) {
    std::vector<double> transposed(labeled.columns * width);
    for (std::size_t c = 0; c < width; ++c) {
        const double* row = labeled.row(first + c);
        for (std::size_t j = 0; j < labeled.columns; ++j) transposed[j * width + c] = row[j];
    }
    return transposed;
}

// out[c] = float32(sqrt(sum over j in order of (sample[j] - labeled[c][j])^2)) for c < width, with
// `transposed` from `transposed_block` and `sums` scratch room for `width` doubles. Each sum runs
// over the features in order from 0.0, one rounding per operation, as cdist computes it.
SORVANE_VECTOR_CLONES inline void distance_row(const double* __restrict sample, std::size_t features,
                                               const double* __restrict transposed, std::size_t width,
                                               double* __restrict sums, float* __restrict out) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    for (std::size_t c = 0; c < width; ++c) sums[c] = 0.0;
    for (std::size_t j = 0; j < features; ++j) {
        const double x = sample[j];
        const double* column = transposed + j * width;
        for (std::size_t c = 0; c < width; ++c) {
            const double difference = x - column[c];
            const double square = difference * difference;
            sums[c] = sums[c] + square;
        }
    }
    std::size_t c = 0;
#if defined(__SSE2__)
    // std::sqrt may set errno, which keeps compilers from vectorising it; the square root
    // instruction rounds exactly as std::sqrt does.
    for (; c + 2 <= width; c += 2) _mm_storeu_pd(sums + c, _mm_sqrt_pd(_mm_loadu_pd(sums + c)));
#endif
    for (; c < width; ++c) sums[c] = std::sqrt(sums[c]);
    for (c = 0; c < width; ++c) out[c] = static_cast<float>(sums[c]);
}

// ---- picking ---------------------------------------------------------------------------------------

// At most this many rows per vertex fit the bit set of `pick_rows`.
inline constexpr std::size_t kMaskRows = 32;

// Running minimum: best[c] = min(best[c], row[c] + weight), remembering the position of the first
// minimum. The strict comparison keeps the earliest position on ties and never takes a NaN or +inf sum.
SORVANE_VECTOR_CLONES inline void fold_contiguous(const float* __restrict row, std::size_t width, float weight,
                                                  int position, float* __restrict best, int* __restrict best_position) {
    for (std::size_t c = 0; c < width; ++c) {
        const float sum = row[c] + weight;
        const float current = best[c];
        // Branch-free (a mask, not a conditional store), so that the loop vectorises.
        const std::int32_t better = -static_cast<std::int32_t>(sum < current);
        best[c] = sum < current ? sum : current;
        best_position[c] = (position & better) | (best_position[c] & ~better);
    }
}

// The same over the columns `columns` of a row with any column stride (in bytes).
inline void fold_gathered(const char* row, std::ptrdiff_t column_stride, std::span<const std::int64_t> columns,
                          float weight, int position, float* __restrict best, int* __restrict best_position) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
        float value;
        std::memcpy(&value, row + columns[j] * column_stride, sizeof value);
        const float sum = value + weight;
        if (sum < best[j]) {
            best[j] = sum;
            best_position[j] = position;
        }
    }
}

#if defined(__GNUC__) || defined(__clang__)
using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// The columns [c0, c0 + 8 * V) of `pick_rows`, the minima held in registers over all rows.
// Always inlined, so that each processor-specific version of the caller gets its own copy.
template <int V>
__attribute__((always_inline)) inline std::uint32_t pick_block(const float* const* rows, const float* weights,
                                                               std::size_t count, std::size_t c0) {
    Floats8 best[V];
    Ints8 picked[V];
    for (int v = 0; v < V; ++v) {
        best[v] = Floats8{} + std::numeric_limits<float>::infinity();
        picked[v] = Ints8{};
    }
    for (std::size_t i = 0; i < count; ++i) {
        const float* row = rows[i] + c0;
        const float weight = weights[i];
        const Ints8 bit = Ints8{} + static_cast<std::int32_t>(1u << i);
        for (int v = 0; v < V; ++v) {
            Floats8 values;
            std::memcpy(&values, row + 8 * v, sizeof values);
            const Floats8 sum = values + weight;
            const Ints8 better = sum < best[v];
            best[v] = better ? sum : best[v];
            picked[v] = better ? bit : picked[v];
        }
    }
    Ints8 all = picked[0];
    for (int v = 1; v < V; ++v) all |= picked[v];
    std::uint32_t result = 0;
    for (int lane = 0; lane < 8; ++lane) result |= static_cast<std::uint32_t>(all[lane]);
    return result;
}
#endif

// The running minimum of `fold_contiguous` over rows[0 .. count) (count <= kMaskRows), all rows at
// once and a block of columns at a time, so that the minima stay in registers: returns the set of
// rows (bit i = row i) that are the first minimum of some column.
SORVANE_VECTOR_CLONES inline std::uint32_t pick_rows(const float* const* rows, const float* weights, std::size_t count,
                                                     std::size_t width) {
    std::uint32_t picked_rows = 0;
    std::size_t c0 = 0;
#if defined(__GNUC__) || defined(__clang__)
    for (; c0 + 32 <= width; c0 += 32) picked_rows |= pick_block<4>(rows, weights, count, c0);
    for (; c0 + 8 <= width; c0 += 8) picked_rows |= pick_block<1>(rows, weights, count, c0);
#endif
    for (std::size_t c = c0; c < width; ++c) {
        float best = std::numeric_limits<float>::infinity();
        std::uint32_t picked = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const float sum = rows[i][c] + weights[i];
            if (sum < best) {
                best = sum;
                picked = 1u << i;
            }
        }
        picked_rows |= picked;
    }
    return picked_rows;
}

// Scratch room of one thread for lists longer than kMaskRows.
struct PickScratch {
    std::vector<float> best;
    std::vector<int> best_position;
    std::vector<const float*> rows;
};

// Marks in `picked` (one flag per position of `neighbours`) the positions that are the first minimum
// of some column of a block of distances: the distances of sample v are the `width` floats at
// block + rank[v] * width. Neighbours must be valid samples.
inline void pick_in_block(std::span<const std::int64_t> neighbours, std::span<const float> weights, const float* block,
                          std::size_t width, const std::int32_t* rank, char* picked, PickScratch& scratch) {
    const std::size_t count = neighbours.size();
    if (count == 0 || width == 0) return;
    auto row_of = [&](std::int64_t v) { return block + static_cast<std::size_t>(rank[v]) * width; };
    if (count <= kMaskRows) {
        const float* rows[kMaskRows];
        for (std::size_t i = 0; i < count; ++i) rows[i] = row_of(neighbours[i]);
        for (std::uint32_t mask = pick_rows(rows, weights.data(), count, width); mask != 0; mask &= mask - 1) {
            picked[std::countr_zero(mask)] = 1;
        }
        return;
    }
    scratch.best.assign(width, std::numeric_limits<float>::infinity());
    scratch.best_position.assign(width, -1);
    for (std::size_t i = 0; i < count; ++i) {
        fold_contiguous(row_of(neighbours[i]), width, weights[i], static_cast<int>(i), scratch.best.data(),
                        scratch.best_position.data());
    }
    for (int position : scratch.best_position) {
        if (position >= 0) picked[position] = 1;
    }
}

// ---- the selection over blocks of labeled samples -----------------------------------------------------

// Width of a block of labeled samples for `rows` samples: about 128 MiB of float32 distances, a
// multiple of 32 columns (the register blocks of `pick_rows`), at least 64 (so that the work per
// vertex outweighs finding its rows), at most 1024.
inline std::size_t default_block_width(std::size_t rows) {
    const std::size_t budget = (std::size_t{128} << 20) / sizeof(float);
    const std::size_t width = rows == 0 ? 1024 : budget / rows;
    return std::clamp<std::size_t>(width / 32 * 32, 64, 1024);
}

// Where the flags of each vertex's list start: offsets[i] .. offsets[i + 1] for i < limit.
template <typename Lists>
std::vector<std::int64_t> pick_offsets(const Lists& lists, std::size_t limit) {
    std::vector<std::int64_t> offsets(limit + 1, 0);
    for (std::size_t i = 0; i < limit; ++i) {
        offsets[i + 1] = offsets[i] + static_cast<std::int64_t>(lists.neighbours(i).size());
    }
    return offsets;
}

// What the selection reads: the samples (the rows of the distance blocks), the labeled samples
// (their columns), the graph's vertices [0, limit), checked by the caller (every neighbour of
// those lists a row of `samples`, every weight list at least as long as its list; a vertex need
// not be a row itself), and the rows' order: from `visiting_row_order` over the same lists, with
// the limit min(limit, samples.rows), and the samples; or from `listed_row_order` to visit some
// vertices alone. Fewer than 2^31 rows and vertices.
template <typename Lists>
struct Selection {
    const Lists& lists;
    std::size_t limit;
    Matrix samples;
    Matrix labeled;
    const RowOrder& rows;
};

// `pruning_applies` over the samples and labeled samples of a selection.
template <typename Lists>
bool pruning_applies(const Lists& lists, std::size_t limit, const Matrix& samples, const Matrix& labeled) {
    return pruning_applies(lists, limit, static_cast<const double*>(nullptr), 0, static_cast<const double*>(nullptr), 0) &&
           samples.bounded(kPruningBound) && labeled.bounded(kPruningBound);
}

// The vertices to visit, in the order of the row order, then any up to `limit` without a row of
// their own.
template <typename Lists>
std::vector<std::int32_t> vertex_sequence(const Selection<Lists>& s) {
    std::vector<std::int32_t> sequence = s.rows.vertices;
    for (std::size_t v = s.rows.vertex_end; v < s.limit; ++v) sequence.push_back(static_cast<std::int32_t>(v));
    return sequence;
}

// ORs into `picked` the picks of the vertices [0, limit) for every labeled sample, vertex by vertex
// through a tree over the labeled samples (see informative_pruning.hpp; `pruning_applies` must
// hold), on `threads` threads; `poll` as for `select_informative`. The tree wins where each vertex
// needs far fewer evaluations than there are labeled samples (many labeled samples, few features):
// a probe of about a thousand vertices measures that first, and when the tree does not win the
// function returns false, leaving the rest to the exhaustive selection.
template <typename Lists, typename Poll>
bool select_pruned(const Selection<Lists>& s, std::span<const std::int64_t> offsets, std::span<char> picked,
                   unsigned threads, Poll&& poll) {
    const std::size_t total = s.labeled.rows;
    if (total == 0 || s.limit == 0) return true;
    threads = std::max(1u, threads);
    const LabeledTree tree = build_labeled_tree(s.labeled.data, s.labeled.rows, s.labeled.columns);
    const std::vector<std::int32_t> sequence = vertex_sequence(s);
    std::vector<PruningScratch> scratch(threads);
    // Room for a list's rows as doubles, per thread (float32 samples only).
    std::vector<std::vector<double>> converted(threads, std::vector<double>(s.samples.single ? kMaxPrunedList * s.samples.columns : 0));
    auto pick_vertices = [&](std::span<const std::int32_t> vertices, auto&& report) {
        constexpr std::size_t kVerticesPerPiece = 1024;
        parallel_blocks(
            vertices.size(), kVerticesPerPiece, threads,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                const double* rows[kMaxPrunedList];
                for (std::size_t at = begin; at < end; ++at) {
                    const auto vertex = static_cast<std::size_t>(vertices[at]);
                    const std::span<const std::int64_t> neighbours = s.lists.neighbours(vertex);
                    for (std::size_t j = 0; j < neighbours.size(); ++j) {
                        rows[j] = s.samples.row(static_cast<std::size_t>(neighbours[j]),
                                                converted[worker].data() + j * s.samples.columns);
                    }
                    char* flags = picked.data() + offsets[vertex];
                    for (std::uint64_t mask = pruned_picks(tree, rows, s.lists.weights(vertex).data(),
                                                           neighbours.size(), scratch[worker]);
                         mask != 0; mask &= mask - 1) {
                        flags[std::countr_zero(mask)] = 1;
                    }
                }
            },
            report);
    };

    // The probe: runs of consecutive vertices (which share witnesses) spread over the sequence. An
    // evaluation costs about what two labeled samples cost a vertex in the exhaustive selection.
    constexpr std::size_t kProbeRuns = 8, kProbeRun = 128, kEvaluationCost = 2;
    if (sequence.size() >= 4 * kProbeRuns * kProbeRun) {
        std::vector<std::int32_t> probe;
        for (std::size_t run = 0; run < kProbeRuns; ++run) {
            const auto first = sequence.begin() + static_cast<std::ptrdiff_t>(run * sequence.size() / kProbeRuns);
            probe.insert(probe.end(), first, first + kProbeRun);
        }
        pick_vertices(probe, [&](std::size_t, std::size_t) { return poll(0, total); });
        std::size_t evaluations = 0;
        for (PruningScratch& worker : scratch) evaluations += std::exchange(worker.evaluations, 0);
        if (evaluations * kEvaluationCost > total * probe.size()) return false;
    }
    pick_vertices(sequence, [&](std::size_t done, std::size_t pieces) {
        const double share = pieces == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(pieces);
        return poll(static_cast<std::size_t>(share * static_cast<double>(total)), total);
    });
    if (!poll(total, total)) throw Stopped{};
    return true;
}

// ORs into `picked` (flags from `pick_offsets`) the picks of the vertices [0, limit) for every
// labeled sample, a block of `width` labeled samples at a time, on `threads` threads. A width of 0
// lets the selection choose: the tree of `select_pruned` where it applies, else blocks of
// `default_block_width`.
// `poll(done, total)` (labeled samples done so far, all of them) runs on the calling thread between
// pieces of work; when it returns false the work stops by throwing `Stopped`.
template <typename Lists, typename Poll>
void select_informative(const Selection<Lists>& s, std::span<const std::int64_t> offsets, std::span<char> picked,
                        unsigned threads, std::size_t width, Poll&& poll) {
    const std::size_t total = s.labeled.rows;
    if (total == 0 || s.limit == 0) return;
    if (width == 0) {
        if (pruning_applies(s.lists, s.limit, s.samples, s.labeled)) {
            if (select_pruned(s, offsets, picked, threads, poll)) return;
        }
        width = default_block_width(s.rows.needed);
    }
    width = std::clamp<std::size_t>(width, 1, total);
    const std::size_t rows = s.rows.needed;
    threads = std::max(1u, threads);
    // Not zeroed: every entry is written before it is read, and untouched pages cost nothing until then.
    const auto block = std::make_unique_for_overwrite<float[]>(rows * width);
    std::vector<std::vector<double>> sums(threads, std::vector<double>(width));
    std::vector<std::vector<double>> converted(threads, std::vector<double>(s.samples.single ? s.samples.columns : 0));
    std::vector<PickScratch> scratch(threads);

    const std::vector<std::int32_t> sequence = vertex_sequence(s);

    constexpr std::size_t kRowsPerPiece = 4096;
    constexpr std::size_t kVerticesPerPiece = 2048;
    for (std::size_t first = 0; first < total; first += width) {
        const std::size_t columns = std::min(width, total - first);
        // Progress inside the block: the distances count for half of it, the picks for the other half.
        auto block_poll = [&](int half) {
            return [&, half](std::size_t done, std::size_t pieces) {
                const double share = (half + (pieces == 0 ? 1.0 : static_cast<double>(done) / pieces)) / 2.0;
                return poll(first + static_cast<std::size_t>(share * static_cast<double>(columns)), total);
            };
        };
        const std::vector<double> transposed = transposed_block(s.labeled, first, columns);
        parallel_blocks(
            rows, kRowsPerPiece, threads,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                for (std::size_t r = begin; r < end; ++r) {
                    distance_row(s.samples.row(static_cast<std::size_t>(s.rows.order[r]), converted[worker].data()),
                                 s.samples.columns,
                                 transposed.data(), columns, sums[worker].data(), block.get() + r * columns);
                }
            },
            block_poll(0));
        parallel_blocks(
            sequence.size(), kVerticesPerPiece, threads,
            [&](std::size_t begin, std::size_t end, unsigned worker) {
                for (std::size_t at = begin; at < end; ++at) {
                    const auto vertex = static_cast<std::size_t>(sequence[at]);
                    const std::span<const std::int64_t> neighbours = s.lists.neighbours(vertex);
                    pick_in_block(neighbours, s.lists.weights(vertex).first(neighbours.size()), block.get(), columns,
                                  s.rows.rank.data(), picked.data() + offsets[vertex], scratch[worker]);
                }
            },
            block_poll(1));
    }
    if (!poll(total, total)) throw Stopped{};
}

// ---- the kept edges ------------------------------------------------------------------------------------

enum class KeepOutcome { Kept, FullList, MissingList };

// Adds the edges picked by the vertices [0, limit) to `kept` and `kept_weights` (empty containers of
// `kept.count()` lists, with `full(list)`, `ints(list)`, `push_int`, `push_float`) exactly as the
// vertex-by-vertex rule adds them: for every vertex i in order and every picked position in
// ascending order, with v the neighbour and w the weight there, v joins list i unless it is there,
// then i joins list v unless it is there, each with w. So every edge is kept in both directions,
// with the weight of the vertex that picked it first.
//
// Stops at the first addition that cannot be made: one to a full list (FullList) or to a list that
// does not exist (MissingList); the additions before it are made. The additions are grouped by
// target list and made list after list, so that each list is built in one go instead of being
// revisited in random order, one cache miss after another. `poll()` is called between lists; when
// it returns false the work stops by throwing `Stopped`.
template <typename Kept, typename Lists, typename Poll>
KeepOutcome keep_picked_edges(Kept& kept, Kept& kept_weights, const Lists& lists, std::size_t limit,
                              std::span<const std::int64_t> offsets, std::span<const char> picked, Poll&& poll) {
    struct Addition {
        std::int64_t value;
        float weight;
    };
    const std::size_t count = kept.count();
    // Visits the additions in sequence order: i gets v, then v gets i, for every pick (i, v). Stops
    // before the first addition to a list that does not exist and returns whether there is one.
    auto for_each_addition = [&](auto&& add) -> bool {
        for (std::size_t i = 0; i < limit; ++i) {
            const std::span<const std::int64_t> neighbours = lists.neighbours(i);
            const std::span<const float> weights = lists.weights(i);
            const char* flags = picked.data() + offsets[i];
            for (std::size_t p = 0; p < neighbours.size(); ++p) {
                if (!flags[p]) continue;
                const std::int64_t v = neighbours[p];
                if (i >= count) return true;
                add(i, Addition{v, weights[p]});
                if (v < 0 || static_cast<std::uint64_t>(v) >= count) return true;
                add(static_cast<std::size_t>(v), Addition{static_cast<std::int64_t>(i), weights[p]});
            }
        }
        return false;
    };

    std::vector<std::int64_t> begin(count + 1, 0);
    const bool missing_list = for_each_addition([&](std::size_t list, const Addition&) { ++begin[list + 1]; });
    for (std::size_t list = 0; list < count; ++list) begin[list + 1] += begin[list];
    std::vector<Addition> additions(static_cast<std::size_t>(begin[count]));
    {
        std::vector<std::int64_t> fill(begin.begin(), begin.end() - 1);
        for_each_addition([&](std::size_t list, const Addition& addition) {
            additions[static_cast<std::size_t>(fill[list]++)] = addition;
        });
    }

    bool full_list = false;
    for (std::size_t list = 0; list < count; ++list) {
        if ((list & 0xFFFF) == 0 && !poll()) throw Stopped{};
        for (std::int64_t a = begin[list]; a < begin[list + 1]; ++a) {
            const Addition& addition = additions[static_cast<std::size_t>(a)];
            // Nothing is removed during the call, so the list holds exactly what its lookup set holds,
            // and a short scan of it is cheaper than a hash lookup.
            const std::span<const std::int64_t> held = kept.ints(list);
            if (std::find(held.begin(), held.end(), addition.value) != held.end()) continue;
            if (kept.full(list)) {
                full_list = true;
                break;  // nothing after it happens in this list
            }
            kept.push_int(list, addition.value);
            kept_weights.push_float(list, addition.weight);
        }
    }
    // Only additions before a missing list were made, so a full list, if any, came first.
    if (full_list) return KeepOutcome::FullList;
    if (missing_list) return KeepOutcome::MissingList;
    return KeepOutcome::Kept;
}

}  // namespace sorvane::kernels::informative
