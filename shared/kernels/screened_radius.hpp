// Radius neighbourhoods by screened brute force, for Euclidean distances in many dimensions.
//
// The samples as the brute-force k-nearest-neighbour search prepares them (`ScreeningPanels`:
// spatial chunks with their balls, float32 panels): blocks of spatially close query rows skip
// every chunk whose ball lies beyond eps from the block's ball, score the others in float32 (of
// bounded error), and compute the reduced distance exactly, as the reference decides it, only
// for the pairs whose score may lie within the radius. So the sets are those of exact distances
// alone; each row's neighbours (itself included) come out in ascending sample order. Float32
// samples are measured as doubles: the sets of float64 samples of the same values.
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
// `exact` is a squared Euclidean distance in some summation order, of the rows as the panels hold
// them: see `ScreeningPanels::exact`), blocks of query rows over `threads` threads; `poll` as for
// `parallel_blocks`.
template <typename Index, typename Exact, typename Poll>
CompressedRows<Index> screened_radius_neighbourhoods(const ScreeningPanels& panels, double bound, Exact exact,
                                                     unsigned threads, Poll&& poll) {
    const std::size_t n = panels.rows();
    constexpr std::size_t kQueryBlock = 64;
    // Every float rounding of the exact sum stays far inside this relative margin.
    const double widened = bound * (1.0 + 1e-9);
    struct Scratch {
        explicit Scratch(const ScreeningPanels& panels) : block(panels) {}
        QueryBlock block;
        std::vector<std::vector<Index>> found;
    };
    std::vector<Scratch> scratch = per_thread<Scratch>(panels, threads);
    const std::size_t block_total = block_count(n, kQueryBlock);
    // Each block's rows' lists, concatenated in position order, and their lengths.
    std::vector<std::vector<Index>> block_lists(block_total);
    std::vector<std::uint32_t> counts(n, 0);
    parallel_blocks(
        n, kQueryBlock, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            own.found.resize(rows);
            for (auto& list : own.found) list.clear();
            own.block.load(rows, [block_begin](std::size_t i) { return block_begin + i; });
            for (std::size_t chunk = 0; chunk < panels.chunk_count(); ++chunk) {
                const double gap = own.block.gap(chunk);
                if (gap > 0 && gap * gap > widened) continue;
                own.block.screen(chunk, [&](std::size_t local, const QueryBlock::Screened& seen) {
                    const double limit = seen.limit(widened);
                    if (static_cast<double>(seen.lowest) > limit) return;
                    for (std::size_t p = seen.first; p < seen.last; ++p) {
                        if (static_cast<double>(seen.score(p)) > limit) continue;
                        const auto r = static_cast<std::size_t>(panels.row_at(p));
                        if (panels.exact(seen.row, r, exact) <= bound) own.found[local].push_back(static_cast<Index>(r));
                    }
                });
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
