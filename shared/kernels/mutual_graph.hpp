// The mutual k-nearest-neighbour graph from plain neighbour lists.
//
// j is a mutual neighbour of i when j is in row i and i is in row j. List i keeps the order of
// row i and takes neighbour j (with row i's distance to it) once for every time i occurs in row j;
// rows of a neighbour search hold distinct indices, so that is once.
//
// Rows are not looked up one by one (each lookup would be a cache miss somewhere in the table):
// a reverse index records, for every vertex, the rows it occurs in, and list i is then built from
// row i and that short collection alone. Every stage runs over blocks (see parallel.hpp) and gives
// the same result for any number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels {

// A read-only two-dimensional table with strides counted in elements.
template <typename T>
struct Table {
    const T* data = nullptr;
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t column_stride = 1;

    const T& operator()(std::size_t i, std::size_t j) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * column_stride];
    }
};

// A neighbour entry outside [0, rows): where it is (row-major first) and what it holds.
struct BadNeighbour {
    std::size_t row;
    std::size_t column;
    std::int64_t value;
};

class MutualGraph {
public:
    // `neighbours`: row i holds the neighbours of vertex i; `distances`: the same shape, row i's
    // distance to each. Both must outlive this object.
    MutualGraph(Table<std::int64_t> neighbours, Table<float> distances) : neighbours_(neighbours), distances_(distances) {
        if (distances.rows != neighbours.rows || distances.columns != neighbours.columns) {
            throw std::invalid_argument("neighbour and distance tables differ in shape");
        }
        if (neighbours.rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::length_error("too many rows for a mutual graph");
        }
    }

    std::size_t vertices() const { return neighbours_.rows; }

    // The row-major first neighbour outside [0, rows), if any (check before `index`).
    template <typename Poll>
    std::optional<BadNeighbour> first_out_of_range(unsigned threads, Poll&& poll) const {
        const std::size_t n = neighbours_.rows;
        const std::size_t k = neighbours_.columns;
        std::atomic<std::size_t> first{std::numeric_limits<std::size_t>::max()};
        parallel_blocks(
            n, row_block(), threads,
            [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t i = begin; i < end; ++i) {
                    for (std::size_t j = 0; j < k; ++j) {
                        if (!in_range(neighbours_(i, j))) {
                            std::size_t position = i * k + j;
                            std::size_t seen = first.load(std::memory_order_relaxed);
                            while (position < seen && !first.compare_exchange_weak(seen, position)) {
                            }
                            return;
                        }
                    }
                }
            },
            poll);
        const std::size_t position = first.load();
        if (position == std::numeric_limits<std::size_t>::max()) return std::nullopt;
        return BadNeighbour{position / k, position % k, neighbours_(position / k, position % k)};
    }

    // Builds the reverse index. Every neighbour must be in range (see `first_out_of_range`).
    // Vertices are split into one range per thread; each range's pass reads the whole table and
    // keeps its own vertices, so no two threads write the same entry.
    template <typename Poll>
    void index(unsigned threads, Poll&& poll) {
        const std::size_t n = neighbours_.rows;
        first_.assign(n + 1, 0);
        const std::size_t ranges = std::max<unsigned>(threads, 1);
        const std::size_t width = std::max<std::size_t>(block_count(n, ranges), 1);
        parallel_blocks(
            n, width, threads,
            [&](std::size_t low, std::size_t high, unsigned) {
                for_each_entry_in(low, high, [&](std::size_t, std::size_t v) { ++first_[v + 1]; });
            },
            poll);
        for (std::size_t v = 0; v < n; ++v) first_[v + 1] += first_[v];
        occurs_in_.assign(static_cast<std::size_t>(first_.back()), 0);
        std::vector<std::int64_t> next(first_.begin(), first_.end() - 1);
        parallel_blocks(
            n, width, threads,
            [&](std::size_t low, std::size_t high, unsigned) {
                for_each_entry_in(low, high, [&](std::size_t r, std::size_t v) {
                    occurs_in_[static_cast<std::size_t>(next[v]++)] = static_cast<std::int32_t>(r);
                });
            },
            poll);
    }

    // Calls `emit(neighbour, distance)` for every entry of list i, in order (after `index`).
    template <typename Emit>
    void for_each(std::size_t i, Emit&& emit) const {
        const auto rows = std::span(occurs_in_).subspan(static_cast<std::size_t>(first_[i]),
                                                        static_cast<std::size_t>(first_[i + 1] - first_[i]));
        for (std::size_t j = 0; j < neighbours_.columns; ++j) {
            const std::int64_t neighbour = neighbours_(i, j);
            for (std::int32_t row : rows) {
                if (row == neighbour) emit(neighbour, distances_(i, j));
            }
        }
    }

    // Length of list i (after `index`).
    std::size_t degree(std::size_t i) const {
        std::size_t count = 0;
        for_each(i, [&](std::int64_t, float) { ++count; });
        return count;
    }

    // Compressed rows, first step: offsets[0] = 0 and offsets[i + 1] = offsets[i] + degree(i)
    // (`offsets` has vertices + 1 entries; after `index`).
    template <typename Poll>
    void row_offsets(std::span<std::int64_t> offsets, unsigned threads, Poll&& poll) const {
        const std::size_t n = neighbours_.rows;
        offsets[0] = 0;
        parallel_blocks(
            n, row_block(), threads,
            [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t i = begin; i < end; ++i) offsets[i + 1] = static_cast<std::int64_t>(degree(i));
            },
            poll);
        for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    }

    // Compressed rows, second step: list i into positions [offsets[i], offsets[i + 1]) of
    // `out_neighbours` and `out_weights` (offsets[vertices] entries each).
    template <typename Poll>
    void fill_rows(std::span<const std::int64_t> offsets, std::int64_t* out_neighbours, float* out_weights,
                   unsigned threads, Poll&& poll) const {
        parallel_blocks(
            neighbours_.rows, row_block(), threads,
            [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t i = begin; i < end; ++i) {
                    auto position = static_cast<std::size_t>(offsets[i]);
                    for_each(i, [&](std::int64_t neighbour, float distance) {
                        out_neighbours[position] = neighbour;
                        out_weights[position] = distance;
                        ++position;
                    });
                }
            },
            poll);
    }

private:
    // `visit(row, vertex)` for every entry whose vertex is in [low, high), in row-major order.
    template <typename Visit>
    void for_each_entry_in(std::size_t low, std::size_t high, Visit&& visit) const {
        for (std::size_t r = 0; r < neighbours_.rows; ++r) {
            for (std::size_t m = 0; m < neighbours_.columns; ++m) {
                const auto v = static_cast<std::size_t>(neighbours_(r, m));
                if (v >= low && v < high) visit(r, v);
            }
        }
    }

    bool in_range(std::int64_t v) const { return v >= 0 && static_cast<std::uint64_t>(v) < neighbours_.rows; }

    // Rows per block: about 64k table entries.
    std::size_t row_block() const { return std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(neighbours_.columns, 1)); }

    Table<std::int64_t> neighbours_;
    Table<float> distances_;
    std::vector<std::int64_t> first_;       // occurs_in_[first_[v] .. first_[v + 1]) = the rows holding v
    std::vector<std::int32_t> occurs_in_;
};

}  // namespace sorvane::kernels
