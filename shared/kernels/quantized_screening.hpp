// Screening by int8 dot products, for a pass that only has to rule out pairs far from a bound.
//
// Every row y (the sample less the column means, in float64) is stored as y ~ step * q with q
// int8 in [-m, m] (step = max |y_i| / m), together with |y|, |y|^2 and the norm of its rounding
// error e = y - step * q. For two rows, with the integer product q_r . q_s exact in int32,
//
//     |y_r - y_s|^2 = |y_r|^2 + |y_s|^2 - 2 y_r . y_s, and
//     |y_r . y_s - step_r step_s q_r . q_s| <= |e_r| |y_s| + |e_s| |y_r| + |e_r| |e_s|,
//
// so `lower_bound` never exceeds the exact squared distance (float64 rounding covered by a
// relative margin). The products run four int8 pairs per 32-bit lane (`vpdpbusd` where the
// processor has AVX-512 VNNI, plain integer loops elsewhere: the same exact integers either way),
// four times the pairs of the float32 kernel per instruction; the bound is looser than the
// float32 one, which costs only a few more exact distances where the pass's bounds are far from
// most pairs.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include "cpu_features.hpp"
#include "parallel.hpp"
#include "screening.hpp"

namespace sorvane::kernels {

namespace detail {

constexpr std::size_t kQuantLanes = 16;  // reference rows per panel (one 32-bit lane each)

// dots[i * kBlock + j] = sum over the features of (query_i + 128) * reference_j, for the query
// rows (unsigned bytes: q + 128, `width` bytes each, a multiple of 4) and the reference panels
// (`panel_count` panels of kQuantLanes rows, laid out [quad][lane][4 bytes]).
using QuantizedDots = void (*)(const std::uint8_t* queries, std::size_t query_count, const std::int8_t* panels,
                               std::size_t panel_count, std::size_t width, std::int32_t* dots, std::size_t stride);

inline void quantized_dots_portable(const std::uint8_t* queries, std::size_t query_count, const std::int8_t* panels,
                                    std::size_t panel_count, std::size_t width, std::int32_t* dots, std::size_t stride) {
    const std::size_t quads = width / 4;
    for (std::size_t i = 0; i < query_count; ++i) {
        const std::uint8_t* query = queries + i * width;
        for (std::size_t panel = 0; panel < panel_count; ++panel) {
            const std::int8_t* references = panels + panel * quads * kQuantLanes * 4;
            std::int32_t sums[kQuantLanes] = {};
            for (std::size_t quad = 0; quad < quads; ++quad) {
                for (std::size_t lane = 0; lane < kQuantLanes; ++lane) {
                    for (std::size_t byte = 0; byte < 4; ++byte) {
                        sums[lane] += static_cast<std::int32_t>(query[quad * 4 + byte]) *
                                      static_cast<std::int32_t>(references[(quad * kQuantLanes + lane) * 4 + byte]);
                    }
                }
            }
            std::memcpy(dots + i * stride + panel * kQuantLanes, sums, sizeof(sums));
        }
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Eight query rows at a time against one panel: eight independent sums, one reference load per
// four features for all of them.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) inline void quantized_dots_vnni(
    const std::uint8_t* queries, std::size_t query_count, const std::int8_t* panels, std::size_t panel_count,
    std::size_t width, std::int32_t* dots, std::size_t stride) {
    const std::size_t quads = width / 4;
    constexpr std::size_t kRows = 8;
    std::size_t first_panel = 0;
    // Four panels by four query rows: sixteen sums, and per four features four reference loads
    // and four broadcasts for sixteen products (the loop below loads a broadcast per product);
    // measured 0.84 x the CPU time of the whole kNN search at 50k x 384.
    constexpr std::size_t kWide = 4;
    for (; first_panel + kWide <= panel_count; first_panel += kWide) {
        const std::int8_t* references = panels + first_panel * quads * kQuantLanes * 4;
        const std::size_t panel_bytes = quads * kQuantLanes * 4;
        std::size_t i = 0;
        for (; i + kWide <= query_count; i += kWide) {
            __m512i sums[kWide][kWide];
            for (auto& row : sums) {
                for (auto& sum : row) sum = _mm512_setzero_si512();
            }
            for (std::size_t quad = 0; quad < quads; ++quad) {
                __m512i reference[kWide];
                for (std::size_t w = 0; w < kWide; ++w) reference[w] = _mm512_loadu_si512(references + w * panel_bytes + quad * kQuantLanes * 4);
                for (std::size_t g = 0; g < kWide; ++g) {
                    std::int32_t four;
                    std::memcpy(&four, queries + (i + g) * width + quad * 4, 4);
                    const __m512i query = _mm512_set1_epi32(four);
                    for (std::size_t w = 0; w < kWide; ++w) sums[g][w] = _mm512_dpbusd_epi32(sums[g][w], query, reference[w]);
                }
            }
            for (std::size_t g = 0; g < kWide; ++g) {
                for (std::size_t w = 0; w < kWide; ++w) {
                    _mm512_storeu_si512(dots + (i + g) * stride + (first_panel + w) * kQuantLanes, sums[g][w]);
                }
            }
        }
        if (i < query_count) {
            quantized_dots_portable(queries + i * width, query_count - i, references, kWide, width,
                                    dots + i * stride + first_panel * kQuantLanes, stride);
        }
    }
    for (std::size_t panel = first_panel; panel < panel_count; ++panel) {
        const std::int8_t* references = panels + panel * quads * kQuantLanes * 4;
        std::size_t i = 0;
        for (; i + kRows <= query_count; i += kRows) {
            __m512i sums[kRows];
            for (auto& sum : sums) sum = _mm512_setzero_si512();
            for (std::size_t quad = 0; quad < quads; ++quad) {
                const __m512i reference = _mm512_loadu_si512(references + quad * kQuantLanes * 4);
                for (std::size_t g = 0; g < kRows; ++g) {
                    std::int32_t four;
                    std::memcpy(&four, queries + (i + g) * width + quad * 4, 4);
                    sums[g] = _mm512_dpbusd_epi32(sums[g], _mm512_set1_epi32(four), reference);
                }
            }
            for (std::size_t g = 0; g < kRows; ++g) _mm512_storeu_si512(dots + (i + g) * stride + panel * kQuantLanes, sums[g]);
        }
        if (i < query_count) {
            quantized_dots_portable(queries + i * width, query_count - i, references, 1, width,
                                    dots + i * stride + panel * kQuantLanes, stride);
        }
    }
}
#endif

// The lower bounds of `QuantizedBlocks::lower_bounds` for the row (step, norm, squared norm and
// error of the file comment; `step` doubled) against kQuantBlock rows given by their arrays, and
// whether any of them is at most max(row_limit, column_limits[j]).
constexpr std::size_t kQuantBlock = 64;
using BoundsWithin = bool (*)(const double* row, const double* steps, const double* norms, const double* squared_norms,
                              const double* errors, const std::int32_t* dots, double row_limit,
                              const double* column_limits, double* bounds);

inline bool bounds_within_portable(const double* row, const double* steps, const double* norms,
                                   const double* squared_norms, const double* errors, const std::int32_t* dots,
                                   double row_limit, const double* column_limits, double* bounds) {
    const double step = row[0], norm = row[1], squared = row[2], error = row[3];
    bool any = false;
    for (std::size_t j = 0; j < kQuantBlock; ++j) {
        const double approximate = squared + squared_norms[j] - step * steps[j] * static_cast<double>(dots[j]);
        const double bound = 2.0 * (error * norms[j] + errors[j] * norm + error * errors[j]);
        const double sum = norm + norms[j];
        // float64 rounding of the norms, steps and sums: far below this margin
        bounds[j] = approximate - bound * (1.0 + 1e-9) - 1e-10 * sum * sum;
        any |= bounds[j] <= std::max(row_limit, column_limits[j]);
    }
    return any;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same sums, eight lanes at a time (fused multiply-adds only lessen the rounding the margin
// covers; the compiler leaves the portable loop scalar).
__attribute__((target("avx512f"))) inline bool bounds_within_avx512(
    const double* row, const double* steps, const double* norms, const double* squared_norms, const double* errors,
    const std::int32_t* dots, double row_limit, const double* column_limits, double* bounds) {
    const __m512d step = _mm512_set1_pd(row[0]), norm = _mm512_set1_pd(row[1]), squared = _mm512_set1_pd(row[2]);
    const __m512d error = _mm512_set1_pd(row[3]), limit = _mm512_set1_pd(row_limit);
    const __m512d two = _mm512_set1_pd(2.0), relative = _mm512_set1_pd(1.0 + 1e-9), absolute = _mm512_set1_pd(1e-10);
    __mmask8 any = 0;
    for (std::size_t j = 0; j < kQuantBlock; j += 8) {
        const __m512d other_norm = _mm512_loadu_pd(norms + j), other_error = _mm512_loadu_pd(errors + j);
        const __m512d product = _mm512_maskz_cvtepi32_pd(0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dots + j)));
        const __m512d approximate = _mm512_fnmadd_pd(_mm512_mul_pd(step, _mm512_loadu_pd(steps + j)), product,
                                                     _mm512_add_pd(squared, _mm512_loadu_pd(squared_norms + j)));
        const __m512d cross = _mm512_fmadd_pd(
            error, other_norm, _mm512_fmadd_pd(other_error, norm, _mm512_mul_pd(error, other_error)));
        const __m512d sum = _mm512_add_pd(norm, other_norm);
        const __m512d bound = _mm512_fnmadd_pd(_mm512_mul_pd(absolute, sum), sum,
                                               _mm512_fnmadd_pd(_mm512_mul_pd(two, cross), relative, approximate));
        _mm512_storeu_pd(bounds + j, bound);
        any |= _mm512_cmp_pd_mask(bound, _mm512_maskz_max_pd(0xFF, limit, _mm512_loadu_pd(column_limits + j)), _CMP_LE_OQ);
    }
    return any != 0;
}
#endif

inline BoundsWithin bounds_within() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (may_use_avx512() && __builtin_cpu_supports("avx512f")) return bounds_within_avx512;
#endif
    return bounds_within_portable;
}

// Whether the processor computes the int8 products natively (AVX-512 VNNI): elsewhere the
// portable loops lose to float32 scores, and a search should keep those.
inline bool native_quantized_products() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return may_use_avx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vnni");
#else
    return false;
#endif
}

inline QuantizedDots quantized_dots() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (may_use_avx512() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni")) {
        return quantized_dots_vnni;
    }
#endif
    return quantized_dots_portable;
}

}  // namespace detail

// The samples in spatial order (positions of `ScreeningPanels`), rounded to int8 and cut into
// blocks of kBlock positions: each block's rows as query bytes and as reference panels, and per
// position the step, norm, squared norm and rounding-error norm (see the file comment).
class QuantizedBlocks {
public:
    static constexpr std::size_t kBlock = detail::kQuantBlock;
    static_assert(kBlock % detail::kQuantLanes == 0);

    // The rows in the panels' spatial order. `poll` as for `parallel_blocks` (its figures are not
    // progress).
    template <typename Poll>
    QuantizedBlocks(const ScreeningPanels& panels, unsigned threads, Poll&& poll)
        : QuantizedBlocks(panels, [&](std::size_t p) { return panels.row_at(p); }, threads, poll) {}

    // The rows in an order of the caller's: `row_at(p)` is the row at position p (a permutation).
    template <typename RowAt, typename Poll>
    QuantizedBlocks(const ScreeningPanels& panels, RowAt row_at, unsigned threads, Poll&& poll)
        : n_(panels.rows()), dims_(panels.dims()), width_(block_count(std::max<std::size_t>(dims_, 1), 4) * 4),
          dots_of_(detail::quantized_dots()), within_(detail::bounds_within()) {
        // (q + 128) * q summed over `width_` features must stay within int32.
        largest_ = static_cast<int>(std::clamp<std::size_t>(
            static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / (255 * width_), 1, 127));
        std::vector<double> mean(dims_, 0.0);
        for (std::size_t r = 0; r < n_; ++r) {
            if (r % 4096 == 0 && !poll(0, 1)) throw Stopped{};
            for (std::size_t dim = 0; dim < dims_; ++dim) mean[dim] += panels.value(r, dim) / static_cast<double>(n_);
        }
        const std::size_t blocks = block_count(n_, kBlock);
        queries_.assign(blocks * kBlock * width_, 128);
        references_.assign(blocks * kBlock * width_, 0);
        step_.assign(blocks * kBlock, 0.0);
        norm_.assign(blocks * kBlock, 0.0);
        squared_norm_.assign(blocks * kBlock, std::numeric_limits<double>::infinity());  // padding: never a candidate
        error_.assign(blocks * kBlock, 0.0);
        parallel_blocks(
            blocks, 16, threads,
            [&](std::size_t first, std::size_t last, unsigned) {
                std::vector<double> centred(dims_);
                for (std::size_t p = first * kBlock; p < std::min(n_, last * kBlock); ++p) {
                    const auto row = static_cast<std::size_t>(row_at(p));
                    double largest = 0.0, squared = 0.0;
                    for (std::size_t dim = 0; dim < dims_; ++dim) {
                        centred[dim] = panels.value(row, dim) - mean[dim];
                        largest = std::max(largest, std::abs(centred[dim]));
                        squared += centred[dim] * centred[dim];
                    }
                    const double step = largest > 0.0 ? largest / largest_ : 1.0;
                    double error = 0.0;
                    std::uint8_t* query = queries_.data() + p * width_;
                    std::int8_t* panel = references_.data() + (p / detail::kQuantLanes) * width_ * detail::kQuantLanes;
                    const std::size_t lane = p % detail::kQuantLanes;
                    for (std::size_t dim = 0; dim < dims_; ++dim) {
                        const double rounded = std::clamp(std::nearbyint(centred[dim] / step), -double(largest_), double(largest_));
                        const double difference = centred[dim] - step * rounded;
                        error += difference * difference;
                        const auto value = static_cast<int>(rounded);
                        query[dim] = static_cast<std::uint8_t>(value + 128);
                        panel[((dim / 4) * detail::kQuantLanes + lane) * 4 + dim % 4] = static_cast<std::int8_t>(value);
                    }
                    step_[p] = step;
                    norm_[p] = std::sqrt(squared);
                    squared_norm_[p] = squared;
                    error_[p] = std::sqrt(error);
                }
            },
            [&](std::size_t, std::size_t) { return poll(0, 1); });
        // The query's +128 adds 128 * (sum of the reference's values): taken off once per reference.
        offset_.assign(blocks * kBlock, 0);
        for (std::size_t p = 0; p < n_; ++p) {
            if (p % 4096 == 0 && !poll(0, 1)) throw Stopped{};
            std::int32_t sum = 0;
            for (std::size_t dim = 0; dim < dims_; ++dim) sum += static_cast<std::int32_t>(queries_[p * width_ + dim]) - 128;
            offset_[p] = 128 * sum;
        }
    }

    std::size_t count() const { return block_count(n_, kBlock); }

    // The integer products q_i . q_j of the rows of block a (i) with those of block b (j):
    // dots[(i - first of a) * kBlock + (j - first of b)] (kBlock x kBlock entries).
    void products(std::size_t a, std::size_t b, std::int32_t* dots) const {
        const std::size_t a_rows = std::min(n_, (a + 1) * kBlock) - a * kBlock;
        dots_of_(queries_.data() + a * kBlock * width_, a_rows, references_.data() + b * kBlock * width_,
                 kBlock / detail::kQuantLanes, width_, dots, kBlock);
        for (std::size_t i = 0; i < a_rows; ++i) {
            for (std::size_t j = 0; j < kBlock; ++j) dots[i * kBlock + j] -= offset_[b * kBlock + j];
        }
    }

    // Lower bounds of the exact squared distances of the row at position p to the rows of block
    // b, from their integer products `dots` (a row of `products`): bounds[j] for position
    // b * kBlock + j (infinite for padding).
    void lower_bounds(std::size_t p, std::size_t b, const std::int32_t* dots, double* bounds) const {
        static constexpr auto kNoLimits = [] {
            std::array<double, kBlock> limits{};
            limits.fill(-std::numeric_limits<double>::infinity());
            return limits;
        }();
        lower_bounds_within(p, b, dots, -std::numeric_limits<double>::infinity(), kNoLimits.data(), bounds);
    }

    // `lower_bounds`, and whether any of them is at most max(row_limit, column_limits[j]) (the
    // pairs a search has to look at; kBlock limits, -infinity where no pair is wanted).
    bool lower_bounds_within(std::size_t p, std::size_t b, const std::int32_t* dots, double row_limit,
                             const double* column_limits, double* bounds) const {
        const std::size_t first = b * kBlock;
        const double row[4] = {2.0 * step_[p], norm_[p], squared_norm_[p], error_[p]};
        return within_(row, step_.data() + first, norm_.data() + first, squared_norm_.data() + first, error_.data() + first,
                       dots, row_limit, column_limits, bounds);
    }

private:
    std::size_t n_, dims_, width_;
    int largest_ = 127;
    detail::QuantizedDots dots_of_;
    detail::BoundsWithin within_;
    std::vector<std::uint8_t> queries_;    // by position, width_ bytes: q + 128
    std::vector<std::int8_t> references_;  // panels of kQuantLanes positions: [quad][lane][4]
    std::vector<std::int32_t> offset_;
    std::vector<double> step_, norm_, squared_norm_, error_;
};

}  // namespace sorvane::kernels
