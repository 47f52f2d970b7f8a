// Radius neighbourhoods by screened brute force, for Euclidean distances in many dimensions.
//
// The samples as the brute-force k-nearest-neighbour search prepares them (`ScreeningPanels`:
// spatial chunks with their balls, float32 panels): blocks of spatially close query rows skip
// every chunk whose ball lies beyond eps from the block's ball, score the others in float32 (of
// bounded error), and compute the reduced distance exactly, as the reference decides it, only
// for the pairs whose score may lie within the radius. So the sets are those of exact distances
// alone; each row's neighbours (itself included) come out in ascending sample order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

#include "neighbour_search.hpp"
#include "parallel.hpp"

namespace sorvane::kernels {

// Neighbourhoods as compressed rows: sample i's are neighbours[offsets[i] .. offsets[i + 1]).
template <typename Index>
struct CompressedRows {
    std::vector<std::int64_t> offsets;
    std::vector<Index> neighbours;

    std::size_t samples() const { return offsets.empty() ? 0 : offsets.size() - 1; }
    std::size_t size(std::size_t i) const { return static_cast<std::size_t>(offsets[i + 1] - offsets[i]); }
    std::span<const Index> of(std::size_t i) const {
        return {neighbours.data() + offsets[i], size(i)};
    }
    std::size_t total() const { return neighbours.size(); }

    template <typename Visit>
    void for_each(std::size_t i, Visit&& visit) const {
        for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) visit(static_cast<long long>(neighbours[static_cast<std::size_t>(k)]));
    }
};

// Every row's neighbours within `bound` (a reduced distance: `exact(a, b, dims) <= bound`, where
// `exact` is a squared Euclidean distance in some summation order), blocks of query rows over
// `threads` threads; `poll` as for `parallel_blocks`.
template <typename Index, typename Exact, typename Poll>
CompressedRows<Index> screened_radius_neighbourhoods(const ScreeningPanels& panels, double bound, Exact exact,
                                                     unsigned threads, Poll&& poll) {
    using detail::kGroup;
    using detail::kLanes;
    const Samples& samples = panels.samples();
    const std::size_t n = samples.rows;
    const std::size_t dims = samples.dims;
    const std::size_t panel_total = panels.panel_count();
    const std::size_t chunk_panels = panels.chunk_panels();
    const std::size_t chunk_count = panels.chunk_count();
    constexpr std::size_t kQueryBlock = 64;
    const detail::PanelScores scores_of = detail::panel_scores();
    // Every float rounding of the exact sum stays far inside this relative margin.
    const double widened = bound * (1.0 + 1e-9);
    struct Scratch {
        std::vector<float> queries;
        std::vector<float> scores;
        std::vector<std::int64_t> rows;
        std::vector<std::vector<Index>> found;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));
    const std::size_t block_total = block_count(n, kQueryBlock);
    // Each block's rows' lists, concatenated in position order, and their lengths.
    std::vector<std::vector<Index>> block_lists(block_total);
    std::vector<std::uint32_t> counts(n, 0);
    parallel_blocks(
        n, kQueryBlock, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            const std::size_t groups = block_count(rows, kGroup);
            const std::size_t stride = chunk_panels * kLanes;
            own.queries.resize(groups * kGroup * dims);
            own.scores.resize(kGroup * stride);
            own.found.resize(rows);
            for (auto& list : own.found) list.clear();
            for (std::size_t q = 0; q < groups * kGroup; ++q) {
                panels.copy_row(block_begin + std::min(q, rows - 1), own.queries.data() + q * dims);
            }
            own.rows.clear();
            for (std::size_t p = block_begin; p < block_end; ++p) own.rows.push_back(panels.row_at(p));
            const Ball block_ball = panels.ball(own.rows);
            for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
                const double gap = ScreeningPanels::gap(block_ball, panels.chunk_ball(chunk));
                if (gap > 0 && gap * gap > widened) continue;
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
                        const auto self = static_cast<std::size_t>(own.rows[local]);
                        const double own_norm = panels.root_norm(block_begin + local);
                        const double slack = panels.error_bound(own_norm, panels.chunk_norm(chunk));
                        // score + |y_q|^2 <= bound + slack
                        const double limit = panels.scaled(widened) + slack - own_norm * own_norm;
                        if (static_cast<double>(lowest[g]) > limit) continue;
                        const float* row_scores = own.scores.data() + g * stride;
                        for (std::size_t p = first_position; p < last_position; ++p) {
                            if (static_cast<double>(row_scores[p - first_position]) > limit) continue;
                            const auto r = static_cast<std::size_t>(panels.row_at(p));
                            if (exact(samples.row(self), samples.row(r), dims) <= bound) own.found[local].push_back(static_cast<Index>(r));
                        }
                    }
                }
            }
            std::vector<Index>& out = block_lists[block_begin / kQueryBlock];
            std::size_t total = 0;
            for (std::size_t q = 0; q < rows; ++q) total += own.found[q].size();
            out.reserve(total);
            for (std::size_t q = 0; q < rows; ++q) {
                std::sort(own.found[q].begin(), own.found[q].end());
                if (own.found[q].size() > std::numeric_limits<std::uint32_t>::max()) {
                    throw std::length_error("a neighbourhood exceeds 2^32 entries");
                }
                counts[block_begin + q] = static_cast<std::uint32_t>(own.found[q].size());
                out.insert(out.end(), own.found[q].begin(), own.found[q].end());
            }
        },
        poll);
    // Into compressed rows by sample order.
    CompressedRows<Index> result;
    result.offsets.assign(n + 1, 0);
    std::vector<std::int64_t> start_in_block(n, 0);
    for (std::size_t b = 0; b < block_total; ++b) {
        std::int64_t offset = 0;
        for (std::size_t p = b * kQueryBlock; p < std::min(n, (b + 1) * kQueryBlock); ++p) {
            start_in_block[p] = offset;
            offset += counts[p];
            result.offsets[static_cast<std::size_t>(panels.row_at(p)) + 1] = counts[p];
        }
    }
    for (std::size_t i = 0; i < n; ++i) result.offsets[i + 1] += result.offsets[i];
    result.neighbours.resize(static_cast<std::size_t>(result.offsets[n]));
    for (std::size_t b = 0; b < block_total; ++b) {
        for (std::size_t p = b * kQueryBlock; p < std::min(n, (b + 1) * kQueryBlock); ++p) {
            const auto row = static_cast<std::size_t>(panels.row_at(p));
            std::copy_n(block_lists[b].begin() + start_in_block[p], counts[p],
                        result.neighbours.begin() + result.offsets[row]);
        }
        std::vector<Index>().swap(block_lists[b]);
    }
    return result;
}

}  // namespace sorvane::kernels
