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
#include <span>
#include <utility>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels {

// A C-contiguous row-major matrix of float64 samples.
struct Samples {
    const double* data = nullptr;
    std::size_t rows = 0;
    std::size_t dims = 0;

    const double* row(std::size_t i) const { return data + i * dims; }
};

// Squared Euclidean distance in the tree's summation order (see the file comment). Each product
// is a statement of its own, so that no compiler fuses it with the sum.
inline double squared_distance(const double* a, const double* b, std::size_t dims) {
    double partial[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= dims; i += 4) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            const double difference = a[i + lane] - b[i + lane];
            const double square = difference * difference;
            partial[lane] += square;
        }
    }
    double sum = partial[0] + partial[1];
    sum += partial[2];
    sum += partial[3];
    for (; i < dims; ++i) {
        const double difference = a[i] - b[i];
        const double square = difference * difference;
        sum += square;
    }
    return sum;
}

// `squared_distance` as a function object: the exact distance of the searches by default.
struct TreeOrderSquared {
    double operator()(const double* a, const double* b, std::size_t dims) const { return squared_distance(a, b, dims); }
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

// Screening: float32 scores |y_r|^2 - 2 y_q . y_r of the centred samples y, for blocks of
// kGroup query rows against panels of kLanes reference rows stored dimension by dimension.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kGroup = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// scores[g * stride + p * kLanes + lane] for panels [0, panel_count), and lowest[g] the smallest
// score of query row g (so that rows without a promising reference are passed over quickly);
// every query row g of the group is `queries + g * dims`.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void panel_scores_body(const float* queries, const float* panels, const float* norms, std::size_t panel_count,
                              std::size_t dims, float* scores, std::size_t stride, float* lowest) {
    Lanes smallest[kGroup];
    for (Lanes& lanes : smallest) lanes = Lanes{} + std::numeric_limits<float>::infinity();
    std::size_t p = 0;
    // Two panels at a time: twice the independent sums, each query value loaded once for both.
    for (; p + 2 <= panel_count; p += 2) {
        const float* first = panels + p * dims * kLanes;
        const float* second = first + dims * kLanes;
        Lanes sums[2][kGroup] = {};
        for (std::size_t dim = 0; dim < dims; ++dim) {
            Lanes references[2];
            std::memcpy(&references[0], first + dim * kLanes, sizeof(Lanes));
            std::memcpy(&references[1], second + dim * kLanes, sizeof(Lanes));
            for (std::size_t g = 0; g < kGroup; ++g) {
                const float query = queries[g * dims + dim];
                sums[0][g] += query * references[0];
                sums[1][g] += query * references[1];
            }
        }
        for (std::size_t half = 0; half < 2; ++half) {
            Lanes squared_norms;
            std::memcpy(&squared_norms, norms + (p + half) * kLanes, sizeof(Lanes));
            for (std::size_t g = 0; g < kGroup; ++g) {
                const Lanes score = squared_norms - 2.0f * sums[half][g];
                std::memcpy(scores + g * stride + (p + half) * kLanes, &score, sizeof(Lanes));
                smallest[g] = score < smallest[g] ? score : smallest[g];
            }
        }
    }
    for (; p < panel_count; ++p) {
        const float* panel = panels + p * dims * kLanes;
        Lanes sums[kGroup] = {};
        for (std::size_t dim = 0; dim < dims; ++dim) {
            Lanes references;
            std::memcpy(&references, panel + dim * kLanes, sizeof(Lanes));
            for (std::size_t g = 0; g < kGroup; ++g) sums[g] += queries[g * dims + dim] * references;
        }
        Lanes squared_norms;
        std::memcpy(&squared_norms, norms + p * kLanes, sizeof(Lanes));
        for (std::size_t g = 0; g < kGroup; ++g) {
            const Lanes score = squared_norms - 2.0f * sums[g];
            std::memcpy(scores + g * stride + p * kLanes, &score, sizeof(Lanes));
            smallest[g] = score < smallest[g] ? score : smallest[g];
        }
    }
    for (std::size_t g = 0; g < kGroup; ++g) {
        float least = smallest[g][0];
        for (std::size_t lane = 1; lane < kLanes; ++lane) least = std::min(least, smallest[g][lane]);
        lowest[g] = least;
    }
}

using PanelScores = void (*)(const float*, const float*, const float*, std::size_t, std::size_t, float*, std::size_t,
                             float*);

inline void panel_scores_portable(const float* queries, const float* panels, const float* norms,
                                  std::size_t panel_count, std::size_t dims, float* scores, std::size_t stride, float* lowest) {
    panel_scores_body(queries, panels, norms, panel_count, dims, scores, stride, lowest);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512f"))) inline void panel_scores_avx512(const float* queries, const float* panels,
                                                                   const float* norms, std::size_t panel_count,
                                                                   std::size_t dims, float* scores,
                                                                   std::size_t stride, float* lowest) {
    panel_scores_body(queries, panels, norms, panel_count, dims, scores, stride, lowest);
}
__attribute__((target("avx2"))) inline void panel_scores_avx2(const float* queries, const float* panels,
                                                              const float* norms, std::size_t panel_count,
                                                              std::size_t dims, float* scores, std::size_t stride, float* lowest) {
    panel_scores_body(queries, panels, norms, panel_count, dims, scores, stride, lowest);
}
#endif

// The widest kernel this processor runs.
inline PanelScores panel_scores() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx512f")) return panel_scores_avx512;
    if (__builtin_cpu_supports("avx2")) return panel_scores_avx2;
#endif
    return panel_scores_portable;
}

}  // namespace detail

// Rows in an order where every run of `leaf` consecutive positions (the last run may be
// shorter) is compact in space: ranges are halved, at a multiple of `leaf`, by the median of
// their widest coordinate, as a k-d tree's leaves would be. Iterative, with an explicit stack.
// `check()` is called between steps (see `CheckEvery`).
template <typename Check>
std::vector<std::int64_t> spatial_order(const Samples& samples, std::size_t leaf, Check&& check) {
    std::vector<std::int64_t> order(samples.rows);
    for (std::size_t r = 0; r < samples.rows; ++r) order[r] = static_cast<std::int64_t>(r);
    std::vector<std::pair<std::size_t, std::size_t>> pending{{0, samples.rows}};
    std::vector<double> low(samples.dims);
    std::vector<double> high(samples.dims);
    while (!pending.empty()) {
        check();
        auto [first, last] = pending.back();
        pending.pop_back();
        if (last - first <= leaf || samples.dims == 0) continue;
        std::fill(low.begin(), low.end(), std::numeric_limits<double>::infinity());
        std::fill(high.begin(), high.end(), -std::numeric_limits<double>::infinity());
        for (std::size_t i = first; i < last; ++i) {
            const double* row = samples.row(static_cast<std::size_t>(order[i]));
            for (std::size_t dim = 0; dim < samples.dims; ++dim) {
                low[dim] = std::min(low[dim], row[dim]);
                high[dim] = std::max(high[dim], row[dim]);
            }
        }
        std::size_t widest = 0;
        for (std::size_t dim = 1; dim < samples.dims; ++dim) {
            if (high[dim] - low[dim] > high[widest] - low[widest]) widest = dim;
        }
        const std::size_t middle = first + block_count(last - first, leaf) / 2 * leaf;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(middle),
                         order.begin() + static_cast<std::ptrdiff_t>(last), [&](std::int64_t a, std::int64_t b) {
                             const double x = samples.row(static_cast<std::size_t>(a))[widest];
                             const double y = samples.row(static_cast<std::size_t>(b))[widest];
                             return x < y || (x == y && a < b);
                         });
        pending.emplace_back(first, middle);
        pending.emplace_back(middle, last);
    }
    return order;
}

// Calls `poll(0, 1)` (a poll of `parallel_blocks`) at most every 20 ms, for steps on the calling
// thread; throws `Stopped` when it says stop.
template <typename Poll>
class CheckEvery {
public:
    explicit CheckEvery(Poll& poll) : poll_(poll) {}
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(20)) return;
        last_ = now;
        if (!poll_(0, 1)) throw Stopped{};
    }

private:
    Poll& poll_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// A ball around a set of rows: centre (in coordinates relative to the samples' mean) and radius.
struct Ball {
    std::vector<double> centre;
    double radius = 0.0;
    double centre_norm = 0.0;
};

// The samples prepared for the brute-force search: in spatial order, cut into chunks of whole
// panels, each chunk with its ball; centred and scaled (in float64, then rounded to float32) and stored in
// panels of 16 rows, dimension by dimension, with their squared norms. The last, partial panel is
// padded with rows of infinite norm that no screen lets through.
class ScreeningPanels {
public:
    // `check()` is called between steps of the preparation (see `CheckEvery`).
    template <typename Check>
    ScreeningPanels(const Samples& samples, Check&& check)
        : samples_(samples),
          chunk_panels_(std::clamp<std::size_t>((std::size_t{1} << 15) / (std::max<std::size_t>(samples.dims, 1) * detail::kLanes * sizeof(float)), 1, 16)),
          mean_(samples.dims, 0.0) {
        const std::size_t n = samples.rows;
        const std::size_t dims = samples.dims;
        // Means as sums of shares, which cannot overflow.
        for (std::size_t r = 0; r < n; ++r) {
            if (r % 4096 == 0) check();
            for (std::size_t dim = 0; dim < dims; ++dim) mean_[dim] += samples.row(r)[dim] / static_cast<double>(n);
        }
        // Scaled by a power of two to at most 1 in magnitude, so that float32 squares neither
        // overflow nor lose more than the error bound allows.
        double largest = 0.0;
        for (std::size_t i = 0; i < n * dims; ++i) largest = std::max(largest, std::abs(samples.data[i] - mean_[i % dims]));
        if (!std::isfinite(largest)) {
            std::fill(mean_.begin(), mean_.end(), 0.0);
            largest = 0.0;
            for (std::size_t i = 0; i < n * dims; ++i) largest = std::max(largest, std::abs(samples.data[i]));
        }
        int exponent = 0;
        std::frexp(largest, &exponent);
        scale_ = largest > 0.0 ? std::ldexp(1.0, -exponent) : 1.0;
        order_ = spatial_order(samples, chunk_rows(), check);
        position_.resize(n);
        for (std::size_t p = 0; p < n; ++p) position_[static_cast<std::size_t>(order_[p])] = static_cast<std::int64_t>(p);
        const std::size_t panels = block_count(n, detail::kLanes);
        values_.assign(panels * dims * detail::kLanes, 0.0f);
        norms_.assign(panels * detail::kLanes, std::numeric_limits<float>::infinity());
        root_norms_.assign(n, 0.0);
        for (std::size_t p = 0; p < n; ++p) {
            if (p % 4096 == 0) check();
            const double* row = samples.row(static_cast<std::size_t>(order_[p]));
            float* panel = values_.data() + (p / detail::kLanes) * dims * detail::kLanes + p % detail::kLanes;
            double squared = 0.0;
            for (std::size_t dim = 0; dim < dims; ++dim) {
                const auto value = static_cast<float>((row[dim] - mean_[dim]) * scale_);
                panel[dim * detail::kLanes] = value;
                squared += static_cast<double>(value) * value;
            }
            norms_[p] = static_cast<float>(squared);
            root_norms_[p] = std::sqrt(squared);
        }
        chunks_.resize(block_count(n, chunk_rows()));
        chunk_norms_.assign(chunks_.size(), 0.0);
        for (std::size_t c = 0; c < chunks_.size(); ++c) {
            if (c % 16 == 0) check();
            const std::size_t first = c * chunk_rows();
            chunks_[c] = ball(std::span(order_).subspan(first, std::min(n, first + chunk_rows()) - first));
            for (std::size_t p = first; p < std::min(n, first + chunk_rows()); ++p) {
                chunk_norms_[c] = std::max(chunk_norms_[c], root_norms_[p]);
            }
        }
    }

    const Samples& samples() const { return samples_; }
    std::size_t dims() const { return samples_.dims; }
    std::size_t panel_count() const { return block_count(samples_.rows, detail::kLanes); }
    std::size_t chunk_panels() const { return chunk_panels_; }
    std::size_t chunk_rows() const { return chunk_panels_ * detail::kLanes; }
    std::size_t chunk_count() const { return chunks_.size(); }
    const Ball& chunk_ball(std::size_t c) const { return chunks_[c]; }
    // Largest centred norm in chunk c, in scaled units (see `error_bound`).
    double chunk_norm(std::size_t c) const { return chunk_norms_[c]; }

    // The row at spatial position p, and the position of row r.
    std::int64_t row_at(std::size_t p) const { return order_[p]; }
    std::int64_t position_of(std::size_t r) const { return position_[r]; }

    const float* panel(std::size_t p) const { return values_.data() + p * dims() * detail::kLanes; }
    const float* norms(std::size_t p) const { return norms_.data() + p * detail::kLanes; }
    // Euclidean norm of the centred float32 row at position p, in scaled units.
    double root_norm(std::size_t p) const { return root_norms_[p]; }
    // The centred float32 row at position p into `out` (dims values).
    void copy_row(std::size_t p, float* out) const {
        const float* panel = values_.data() + (p / detail::kLanes) * dims() * detail::kLanes + p % detail::kLanes;
        for (std::size_t dim = 0; dim < dims(); ++dim) out[dim] = panel[dim * detail::kLanes];
    }

    // A bound on |score + |y_q|^2 - exact squared distance| for rows of centred norms at most
    // `a` and `b`: float32 rounding of the samples and of the d-term sums, with room to spare.
    // An absolute term covers values that underflow float32. In scaled units.
    double error_bound(double a, double b) const {
        constexpr double kUnit = 1.0 / (1 << 24);
        constexpr double kUnderflow = 1e-37;
        const auto d = static_cast<double>(dims());
        return (2.0 * d + 16.0) * kUnit * (a + b) * (a + b) + (d + 1.0) * kUnderflow;
    }
    // A squared distance in scaled units (exact: the scale is a power of two).
    double scaled(double squared) const { return squared * scale_ * scale_; }

    // The ball (in float64, relative to the mean) around the given rows.
    Ball ball(std::span<const std::int64_t> rows) const {
        Ball result;
        result.centre.assign(dims(), 0.0);
        for (std::int64_t r : rows) {
            for (std::size_t dim = 0; dim < dims(); ++dim) result.centre[dim] += samples_.row(static_cast<std::size_t>(r))[dim] - mean_[dim];
        }
        for (double& value : result.centre) value /= static_cast<double>(std::max<std::size_t>(rows.size(), 1));
        for (std::int64_t r : rows) {
            double squared = 0.0;
            for (std::size_t dim = 0; dim < dims(); ++dim) {
                const double difference = samples_.row(static_cast<std::size_t>(r))[dim] - mean_[dim] - result.centre[dim];
                squared += difference * difference;
            }
            result.radius = std::max(result.radius, std::sqrt(squared));
        }
        double squared = 0.0;
        for (double value : result.centre) squared += value * value;
        result.centre_norm = std::sqrt(squared);
        return result;
    }

    // No two rows of the balls are nearer than this (never more than the true smallest distance,
    // float64 rounding included).
    static double gap(const Ball& a, const Ball& b) {
        double squared = 0.0;
        for (std::size_t dim = 0; dim < a.centre.size(); ++dim) {
            const double difference = a.centre[dim] - b.centre[dim];
            squared += difference * difference;
        }
        const double slack = 1e-9 * (a.centre_norm + b.centre_norm + a.radius + b.radius);
        return std::sqrt(squared) - a.radius - b.radius - slack;
    }

private:
    const Samples& samples_;
    std::size_t chunk_panels_;
    std::vector<double> mean_;
    double scale_ = 1.0;
    std::vector<std::int64_t> order_;
    std::vector<std::int64_t> position_;
    std::vector<float> values_;
    std::vector<float> norms_;
    std::vector<double> root_norms_;
    std::vector<Ball> chunks_;
    std::vector<double> chunk_norms_;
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
// score serves both rows of a pair, which halves the screening.
template <typename Tables, typename Poll, typename Exact = TreeOrderSquared>
void brute_force_neighbours(const ScreeningPanels& panels, std::size_t k, std::size_t begin, std::size_t end,
                            Tables out, unsigned threads, Poll&& poll, Exact exact = Exact{}) {
    const std::size_t n = panels.samples().rows;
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
    std::vector<std::size_t> slot(panels.samples().rows, 0);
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
    const Samples& samples = panels.samples();
    const std::size_t n = samples.rows;
    const std::size_t dims = samples.dims;
    const std::size_t panel_total = panels.panel_count();
    const std::size_t chunk_panels = panels.chunk_panels();
    const std::size_t chunk_count = panels.chunk_count();
    constexpr std::size_t kQueryBlock = 64;
    const detail::PanelScores scores_of = detail::panel_scores();
    struct Scratch {
        std::vector<float> queries;
        std::vector<float> scores;
        std::vector<Candidate> slots;
        std::vector<std::pair<double, std::size_t>> chunk_queue;
        std::vector<std::pair<float, std::size_t>> ranked;
        std::vector<std::int64_t> rows;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));
    parallel_blocks(
        queries.size(), kQueryBlock, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            const std::size_t groups = block_count(rows, kGroup);
            const std::size_t stride = chunk_panels * kLanes;
            own.queries.resize(groups * kGroup * dims);
            own.scores.resize(kGroup * stride);
            own.slots.resize(rows * k);
            std::vector<NearestK> nearest;
            nearest.reserve(rows);
            for (std::size_t q = 0; q < rows; ++q) nearest.emplace_back(std::span(own.slots).subspan(q * k, k));
            // Rows past the block's end repeat its last row; their scores are not read.
            for (std::size_t q = 0; q < groups * kGroup; ++q) {
                panels.copy_row(static_cast<std::size_t>(queries[block_begin + std::min(q, rows - 1)]), own.queries.data() + q * dims);
            }
            own.rows.clear();
            for (std::size_t q = 0; q < rows; ++q) own.rows.push_back(panels.row_at(static_cast<std::size_t>(queries[block_begin + q])));
            const Ball block_ball = panels.ball(own.rows);
            // Chunks nearest first (a min-heap on the gap, popped as far as needed).
            own.chunk_queue.clear();
            for (std::size_t c = 0; c < chunk_count; ++c) own.chunk_queue.emplace_back(ScreeningPanels::gap(block_ball, panels.chunk_ball(c)), c);
            const auto farther = [](const auto& a, const auto& b) { return a > b; };
            std::make_heap(own.chunk_queue.begin(), own.chunk_queue.end(), farther);
            while (!own.chunk_queue.empty()) {
                std::pop_heap(own.chunk_queue.begin(), own.chunk_queue.end(), farther);
                const auto [gap, chunk] = own.chunk_queue.back();
                own.chunk_queue.pop_back();
                double farthest = 0.0;  // the largest k-th nearest squared distance of the block's rows
                for (const NearestK& heap : nearest) {
                    farthest = heap.full() ? std::max(farthest, heap.worst().squared) : std::numeric_limits<double>::infinity();
                    if (!heap.full()) break;
                }
                if (gap > 0 && gap * gap > farthest) break;
                const std::size_t first_panel = chunk * chunk_panels;
                const std::size_t panel_count = std::min(chunk_panels, panel_total - first_panel);
                const std::size_t first_position = first_panel * kLanes;
                const std::size_t last_position = std::min(n, first_position + panel_count * kLanes);
                for (std::size_t group = 0; group < groups; ++group) {
                    float lowest[kGroup];
                    scores_of(own.queries.data() + group * kGroup * dims, panels.panel(first_panel),
                              panels.norms(first_panel), panel_count, dims, own.scores.data(), stride, lowest);
                    for (std::size_t g = 0; g < kGroup && group * kGroup + g < rows; ++g) {
                        const std::size_t local = group * kGroup + g;
                        const auto self_position = static_cast<std::size_t>(queries[block_begin + local]);
                        const auto self = static_cast<std::size_t>(own.rows[local]);
                        NearestK& heap = nearest[local];
                        const double own_norm = panels.root_norm(self_position);
                        const double slack = panels.error_bound(own_norm, panels.chunk_norm(chunk));
                        const float* row_scores = own.scores.data() + g * stride;
                        const auto offer = [&](std::size_t p) {
                            const auto r = static_cast<std::size_t>(panels.row_at(p));
                            heap.offer({exact(samples.row(self), samples.row(r), dims), static_cast<std::int64_t>(r)});
                        };
                        // score + |y_q|^2 <= (k-th exact distance so far) + slack
                        const auto limit = [&] { return panels.scaled(heap.worst().squared) + slack - own_norm * own_norm; };
                        if (!heap.full()) {
                            // The first chunk: the best-scored references fill the heap, the rest are screened.
                            own.ranked.clear();
                            for (std::size_t p = first_position; p < last_position; ++p) {
                                if (p != self_position) own.ranked.emplace_back(row_scores[p - first_position], p);
                            }
                            const std::size_t fill = std::min(own.ranked.size(), k - heap.size());
                            std::nth_element(own.ranked.begin(), own.ranked.begin() + static_cast<std::ptrdiff_t>(fill), own.ranked.end());
                            for (std::size_t j = 0; j < fill; ++j) offer(own.ranked[j].second);
                            if (!heap.full()) continue;
                            const double bound = limit();
                            for (std::size_t j = fill; j < own.ranked.size(); ++j) {
                                if (static_cast<double>(own.ranked[j].first) <= bound) offer(own.ranked[j].second);
                            }
                            continue;
                        }
                        const double bound = limit();
                        if (static_cast<double>(lowest[g]) > bound) continue;
                        for (std::size_t p = first_position; p < last_position; ++p) {
                            if (static_cast<double>(row_scores[p - first_position]) <= bound && p != self_position) offer(p);
                        }
                    }
                }
            }
            for (std::size_t q = 0; q < rows; ++q) out.write(slot_of(static_cast<std::size_t>(own.rows[q])), k, nearest[q]);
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
// balls lie farther apart than the k-th distances of all their rows is passed over.
template <typename Tables, typename Poll, typename Exact>
void symmetric_search(const ScreeningPanels& panels, std::size_t k, Tables out, unsigned threads, Poll&& poll,
                      Exact exact) {
    const Samples& samples = panels.samples();
    const std::size_t n = samples.rows;
    const std::size_t dims = samples.dims;
    constexpr std::size_t kBlock = 64;
    static_assert(kBlock % kLanes == 0 && kBlock % kGroup == 0);
    const std::size_t blocks = block_count(n, kBlock);
    const PanelScores scores_of = panel_scores();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();

    std::vector<Candidate> slots(n * k);
    std::vector<NearestK> heaps;  // by spatial position
    heaps.reserve(n);
    for (std::size_t p = 0; p < n; ++p) heaps.emplace_back(std::span(slots).subspan(p * k, k));
    // Each block's ball and largest centred norm, and the float32 rows one after the other (the
    // last block's padded with copies of its last row, whose scores are not read).
    std::vector<Ball> balls(blocks);
    std::vector<double> block_norm(blocks, 0.0);
    std::vector<float> queries(blocks * kBlock * dims);
    parallel_blocks(
        blocks, 16, threads,
        [&](std::size_t first, std::size_t last, unsigned) {
            for (std::size_t b = first; b < last; ++b) {
                const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
                std::vector<std::int64_t> rows(end - begin);
                for (std::size_t p = begin; p < end; ++p) {
                    rows[p - begin] = panels.row_at(p);
                    block_norm[b] = std::max(block_norm[b], panels.root_norm(p));
                }
                for (std::size_t p = begin; p < begin + kBlock; ++p) panels.copy_row(std::min(p, end - 1), queries.data() + p * dims);
                balls[b] = panels.ball(rows);
            }
        },
        [&](std::size_t, std::size_t) { return poll(0, 1); });

    struct Scratch {
        std::vector<float> scores;
        std::vector<double> column_limit;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));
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
    const auto pair_blocks = [&](std::size_t a, std::size_t b, Scratch& own) {
        const double gap = ScreeningPanels::gap(balls[a], balls[b]);
        if (gap > 0 && gap * gap > std::max(farthest_of(a), farthest_of(b))) return;
        const std::size_t a_first = a * kBlock, a_last = std::min(n, a_first + kBlock);
        const std::size_t b_first = b * kBlock, b_last = std::min(n, b_first + kBlock);
        const std::size_t groups = block_count(a_last - a_first, kGroup);
        const std::size_t panel_count = block_count(b_last - b_first, kLanes);
        const double slack = panels.error_bound(block_norm[a], block_norm[b]);
        own.scores.resize(kGroup * kBlock);
        own.column_limit.resize(kBlock);
        double column_ceiling = 0.0;  // limits only fall: an upper bound of them all
        for (std::size_t p = b_first; p < b_last; ++p) {
            own.column_limit[p - b_first] = limit_of(heaps[p], slack);
            column_ceiling = std::max(column_ceiling, own.column_limit[p - b_first]);
        }
        for (std::size_t group = 0; group < groups; ++group) {
            float lowest[kGroup];
            scores_of(queries.data() + (a_first + group * kGroup) * dims, panels.panel(b_first / kLanes),
                      panels.norms(b_first / kLanes), panel_count, dims, own.scores.data(), kBlock, lowest);
            for (std::size_t g = 0; g < kGroup && a_first + group * kGroup + g < a_last; ++g) {
                const std::size_t query = a_first + group * kGroup + g;
                const double own_norm = panels.root_norm(query);
                const double squared_norm = own_norm * own_norm;
                // score + |y_q|^2 <= (k-th exact distance so far) + slack, for the row or the reference
                double row_limit = limit_of(heaps[query], slack) - squared_norm;
                if (static_cast<double>(lowest[g]) > std::max(row_limit, column_ceiling - squared_norm)) continue;
                const float* row_scores = own.scores.data() + g * kBlock;
                const auto query_row = static_cast<std::size_t>(panels.row_at(query));
                for (std::size_t p = a == b ? query + 1 : b_first; p < b_last; ++p) {
                    const auto score = static_cast<double>(row_scores[p - b_first]);
                    if (score > row_limit && score + squared_norm > own.column_limit[p - b_first]) continue;
                    const auto reference = static_cast<std::size_t>(panels.row_at(p));
                    const double squared = exact(samples.row(query_row), samples.row(reference), dims);
                    heaps[query].offer({squared, static_cast<std::int64_t>(reference)});
                    heaps[p].offer({squared, static_cast<std::int64_t>(query_row)});
                    row_limit = limit_of(heaps[query], slack) - squared_norm;
                    own.column_limit[p - b_first] = limit_of(heaps[p], slack);
                }
            }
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
