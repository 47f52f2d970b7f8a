// Screening for exact searches by brute force in many dimensions: the samples centred, scaled
// and rounded to float32 in panels of 16 rows (`ScreeningPanels`), spatial chunks of them with
// their balls, the float32 score kernel with its error bound, and the two ways searches walk
// them: a block of query rows against chunks nearest first (`QueryBlock`), or every pair of
// blocks of 64 rows (`PairedBlocks`). A search scores pairs in float32 and computes the exact
// distance only for the pairs whose score, less the error bound, may still matter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "cpu_features.hpp"
#include "parallel.hpp"

namespace sorvane::kernels {

// C-contiguous rows of float32 or float64 samples.
template <typename T>
struct SampleRows {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t dims = 0;

    const T* row(std::size_t i) const { return data + i * dims; }
};

// A C-contiguous row-major matrix of float64 samples.
using Samples = SampleRows<double>;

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
    if (may_use_avx512() && __builtin_cpu_supports("avx512f")) return panel_scores_avx512;
    if (may_use_avx2() && __builtin_cpu_supports("avx2")) return panel_scores_avx2;
#endif
    return panel_scores_portable;
}

}  // namespace detail

// Rows in an order where every run of `leaf` consecutive positions (the last run may be
// shorter) is compact in space: ranges are halved, at a multiple of `leaf`, by the median of
// their widest coordinate, as a k-d tree's leaves would be. Iterative, with an explicit stack.
// `check()` is called between steps (see `CheckEvery`).
template <typename T, typename Check>
std::vector<std::int64_t> spatial_order(const SampleRows<T>& samples, std::size_t leaf, Check&& check) {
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
            const T* row = samples.row(static_cast<std::size_t>(order[i]));
            for (std::size_t dim = 0; dim < samples.dims; ++dim) {
                low[dim] = std::min(low[dim], static_cast<double>(row[dim]));
                high[dim] = std::max(high[dim], static_cast<double>(row[dim]));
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
// padded with rows of infinite norm that no screen lets through. The samples are float64 or
// float32 rows, read as doubles (the same panels and distances for float32 rows as for float64
// rows of the same values); `exact` measures two of them.
class ScreeningPanels {
public:
    // `check()` is called between steps of the preparation (see `CheckEvery`).
    template <typename T, typename Check>
    ScreeningPanels(const SampleRows<T>& samples, Check&& check)
        : rows_(samples.rows),
          dims_(samples.dims),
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
        for (std::size_t i = 0; i < n * dims; ++i) largest = std::max(largest, std::abs(static_cast<double>(samples.data[i]) - mean_[i % dims]));
        if (!std::isfinite(largest)) {
            std::fill(mean_.begin(), mean_.end(), 0.0);
            largest = 0.0;
            for (std::size_t i = 0; i < n * dims; ++i) largest = std::max(largest, std::abs(static_cast<double>(samples.data[i])));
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
        if constexpr (std::is_same_v<T, float>) {
            single_ = samples;
        } else {
            double_ = samples;
        }
        for (std::size_t p = 0; p < n; ++p) {
            if (p % 4096 == 0) check();
            const T* row = samples.row(static_cast<std::size_t>(order_[p]));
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

    // The float64 samples (only when made from float64 rows).
    const Samples& samples() const { return double_; }
    std::size_t rows() const { return rows_; }
    std::size_t dims() const { return dims_; }
    std::size_t panel_count() const { return block_count(rows_, detail::kLanes); }
    // `measure(a, b, dims)` of rows a and b, on float64 or float32 rows as given (a measure of
    // float64 rows only serves panels made from float64 rows).
    template <typename Exact>
    double exact(std::size_t a, std::size_t b, const Exact& measure) const {
        if constexpr (std::is_invocable_v<const Exact&, const float*, const float*, std::size_t>) {
            if (single_.data != nullptr) return measure(single_.row(a), single_.row(b), dims_);
        } else if (single_.data != nullptr) {
            throw std::logic_error("a measure of float64 rows on float32 samples");
        }
        return measure(double_.row(a), double_.row(b), dims_);
    }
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
            for (std::size_t dim = 0; dim < dims(); ++dim) result.centre[dim] += value(static_cast<std::size_t>(r), dim) - mean_[dim];
        }
        for (double& value : result.centre) value /= static_cast<double>(std::max<std::size_t>(rows.size(), 1));
        for (std::int64_t r : rows) {
            double squared = 0.0;
            for (std::size_t dim = 0; dim < dims(); ++dim) {
                const double difference = value(static_cast<std::size_t>(r), dim) - mean_[dim] - result.centre[dim];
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

    // Feature `dim` of row `row`, as a double.
    double value(std::size_t row, std::size_t dim) const {
        return single_.data != nullptr ? static_cast<double>(single_.row(row)[dim]) : double_.row(row)[dim];
    }

private:

    std::size_t rows_;
    std::size_t dims_;
    Samples double_;
    SampleRows<float> single_;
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

// One block of query rows screened chunk by chunk against the panels, for searches that take
// the query rows in blocks: the rows' float32 copies in groups of kGroup (the last group padded
// with the block's last row, whose scores are not read), the block's ball, and per chunk the
// scores of every row. One per thread, loaded block after block.
class QueryBlock {
public:
    explicit QueryBlock(const ScreeningPanels& panels) : panels_(panels), scores_of_(detail::panel_scores()) {}

    // The query rows at spatial positions position_of(0 .. count - 1) (count >= 1).
    template <typename PositionOf>
    void load(std::size_t count, PositionOf&& position_of) {
        const std::size_t dims = panels_.dims();
        positions_.resize(count);
        rows_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            positions_[i] = static_cast<std::size_t>(position_of(i));
            rows_[i] = panels_.row_at(positions_[i]);
        }
        queries_.resize(block_count(count, detail::kGroup) * detail::kGroup * dims);
        for (std::size_t q = 0; q < queries_.size() / std::max<std::size_t>(dims, 1); ++q) {
            panels_.copy_row(positions_[std::min(q, count - 1)], queries_.data() + q * dims);
        }
        scores_.resize(detail::kGroup * panels_.chunk_rows());
        ball_ = panels_.ball(rows_);
    }

    std::size_t size() const { return rows_.size(); }
    std::span<const std::int64_t> rows() const { return rows_; }
    // The gap between the block's ball and chunk c's (see `ScreeningPanels::gap`).
    double gap(std::size_t chunk) const { return ScreeningPanels::gap(ball_, panels_.chunk_ball(chunk)); }

    // `visit(gap, chunk)` for the chunks nearest first, while it returns true.
    template <typename Visit>
    void nearest_chunks(Visit&& visit) {
        queue_.clear();
        for (std::size_t c = 0; c < panels_.chunk_count(); ++c) queue_.emplace_back(gap(c), c);
        const auto farther = [](const auto& a, const auto& b) { return a > b; };
        std::make_heap(queue_.begin(), queue_.end(), farther);
        while (!queue_.empty()) {
            std::pop_heap(queue_.begin(), queue_.end(), farther);
            const auto [gap, chunk] = queue_.back();
            queue_.pop_back();
            if (!visit(gap, chunk)) return;
        }
    }

    // What a query row sees of a chunk: its scores (scores[p - first] for the positions p in
    // [first, last)), the smallest of them, and its own position, row and centred norm.
    struct Screened {
        const ScreeningPanels* panels;
        const float* scores;
        std::size_t first, last;
        float lowest;
        std::size_t position;
        std::size_t row;
        double norm;
        double slack;

        float score(std::size_t p) const { return scores[p - first]; }
        // The largest score of a reference whose exact squared distance may be at most
        // `squared`: score + |y_q|^2 <= squared + slack (scaled).
        double limit(double squared) const { return panels->scaled(squared) + slack - norm * norm; }
    };

    // Scores every query row against chunk c: `visit(i, screened)` for the rows i of the block.
    template <typename Visit>
    void screen(std::size_t chunk, Visit&& visit) {
        const std::size_t dims = panels_.dims();
        const std::size_t first_panel = chunk * panels_.chunk_panels();
        const std::size_t panel_count = std::min(panels_.chunk_panels(), panels_.panel_count() - first_panel);
        const std::size_t first = first_panel * detail::kLanes;
        const std::size_t last = std::min(panels_.rows(), first + panel_count * detail::kLanes);
        const std::size_t stride = panels_.chunk_rows();
        for (std::size_t group = 0; group * detail::kGroup < size(); ++group) {
            float lowest[detail::kGroup];
            scores_of_(queries_.data() + group * detail::kGroup * dims, panels_.panel(first_panel), panels_.norms(first_panel),
                       panel_count, dims, scores_.data(), stride, lowest);
            for (std::size_t g = 0; g < detail::kGroup && group * detail::kGroup + g < size(); ++g) {
                const std::size_t i = group * detail::kGroup + g;
                const double norm = panels_.root_norm(positions_[i]);
                visit(i, Screened{&panels_, scores_.data() + g * stride, first, last, lowest[g], positions_[i],
                                  static_cast<std::size_t>(rows_[i]), norm, panels_.error_bound(norm, panels_.chunk_norm(chunk))});
            }
        }
    }

private:
    const ScreeningPanels& panels_;
    detail::PanelScores scores_of_;
    std::vector<std::size_t> positions_;
    std::vector<std::int64_t> rows_;
    std::vector<float> queries_;
    std::vector<float> scores_;
    Ball ball_;
    std::vector<std::pair<double, std::size_t>> queue_;
};

// Per-thread scratch for a search over the panels: one `T(panels)` for each of `threads` threads.
template <typename T>
std::vector<T> per_thread(const ScreeningPanels& panels, unsigned threads) {
    std::vector<T> result;
    result.reserve(std::max(threads, 1u));
    for (unsigned t = 0; t < std::max(threads, 1u); ++t) result.emplace_back(panels);
    return result;
}

// The samples cut into blocks of 64 spatial positions, for searches that pair whole blocks: each
// block's ball and largest centred norm, and the float32 rows one after the other (the last
// block padded with copies of its last row, whose scores are not read).
struct PairedBlocks {
    static constexpr std::size_t kBlock = 64;
    static_assert(kBlock % detail::kLanes == 0 && kBlock % detail::kGroup == 0);

    std::vector<Ball> balls;
    std::vector<double> norms;
    std::vector<float> rows;
    std::size_t dims;

    // `poll` as for `parallel_blocks` (its figures are not progress). Without `float_rows` the
    // blocks hold their balls and norms only (for a search that scores pairs otherwise).
    template <typename Poll>
    PairedBlocks(const ScreeningPanels& panels, unsigned threads, Poll&& poll, bool float_rows = true) : dims(panels.dims()) {
        const std::size_t n = panels.rows();
        const std::size_t blocks = block_count(n, kBlock);
        balls.resize(blocks);
        norms.assign(blocks, 0.0);
        if (float_rows) rows.resize(blocks * kBlock * dims);
        parallel_blocks(
            blocks, 16, threads,
            [&](std::size_t first, std::size_t last, unsigned) {
                std::vector<std::int64_t> members;
                for (std::size_t b = first; b < last; ++b) {
                    const std::size_t begin = b * kBlock, end = std::min(n, begin + kBlock);
                    members.clear();
                    for (std::size_t p = begin; p < end; ++p) {
                        members.push_back(panels.row_at(p));
                        norms[b] = std::max(norms[b], panels.root_norm(p));
                    }
                    if (float_rows) {
                        for (std::size_t p = begin; p < begin + kBlock; ++p) panels.copy_row(std::min(p, end - 1), rows.data() + p * dims);
                    }
                    balls[b] = panels.ball(members);
                }
            },
            [&](std::size_t, std::size_t) { return poll(0, 1); });
    }

    std::size_t count() const { return balls.size(); }
    // The float32 row at spatial position p.
    const float* row(std::size_t p) const { return rows.data() + p * dims; }

    // Scores of the rows of block a against those of block b (block b's panels): for every
    // query position q of block a, `visit(q, scores, lowest)` with scores[p - first of b] for
    // every position p of block b, and the smallest of them. `scores` holds kBlock * kBlock.
    // Block b's panels go a few at a time, as many as stay in the first-level cache (32 KiB)
    // while every group of query rows passes over them.
    template <typename Visit>
    void screen(const ScreeningPanels& panels, std::size_t a, std::size_t b, float* scores, Visit&& visit) const {
        const std::size_t n = panels.rows();
        const std::size_t a_first = a * kBlock, a_last = std::min(n, a_first + kBlock);
        const std::size_t b_first = b * kBlock, b_last = std::min(n, b_first + kBlock);
        const std::size_t panel_total = block_count(b_last - b_first, detail::kLanes);
        const std::size_t step = std::clamp<std::size_t>(
            (std::size_t{1} << 15) / (std::max<std::size_t>(dims, 1) * detail::kLanes * sizeof(float)), 1, kBlock / detail::kLanes);
        const detail::PanelScores scores_of = detail::panel_scores();
        float lowest[kBlock];
        std::fill(std::begin(lowest), std::end(lowest), std::numeric_limits<float>::infinity());
        for (std::size_t first_panel = 0; first_panel < panel_total; first_panel += step) {
            const std::size_t panel = b_first / detail::kLanes + first_panel;
            for (std::size_t group = 0; a_first + group < a_last; group += detail::kGroup) {
                float group_lowest[detail::kGroup];
                scores_of(row(a_first + group), panels.panel(panel), panels.norms(panel), std::min(step, panel_total - first_panel),
                          dims, scores + group * kBlock + first_panel * detail::kLanes, kBlock, group_lowest);
                for (std::size_t g = 0; g < detail::kGroup; ++g) lowest[group + g] = std::min(lowest[group + g], group_lowest[g]);
            }
        }
        for (std::size_t q = a_first; q < a_last; ++q) visit(q, scores + (q - a_first) * kBlock, lowest[q - a_first]);
    }
};

}  // namespace sorvane::kernels
