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
#include <cmath>
#include <cstddef>
#include <cstdint>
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
};

// Brute force: the k nearest neighbours of the query rows [begin, end) among all rows
// (1 <= k < samples.rows), written to `out`; blocks of query rows run on `threads` threads.
template <typename Poll>
void brute_force_neighbours(const Samples& samples, std::size_t k, std::size_t begin, std::size_t end,
                            NeighbourTables out, unsigned threads, Poll&& poll) {
    const std::size_t n = samples.rows;
    // Reference rows per block: a block of distances stays in the cache.
    constexpr std::size_t kReferenceBlock = 1024;
    // Query rows per block: about 2^25 coordinate differences, so that a block takes well under
    // 0.1 s and Ctrl-C is answered quickly.
    const std::size_t work_per_row = std::max<std::size_t>(n * std::max<std::size_t>(samples.dims, 1), 1);
    const std::size_t query_block = std::clamp<std::size_t>((std::size_t{1} << 25) / work_per_row, 1, 256);
    struct Scratch {
        std::vector<double> distances;
        std::vector<Candidate> slots;
    };
    std::vector<Scratch> scratch(std::max(threads, 1u));
    parallel_blocks(
        end - begin, query_block, threads,
        [&](std::size_t block_begin, std::size_t block_end, unsigned worker) {
            Scratch& own = scratch[worker];
            const std::size_t rows = block_end - block_begin;
            own.distances.resize(rows * kReferenceBlock);
            own.slots.resize(rows * k);
            std::vector<NearestK> nearest;
            nearest.reserve(rows);
            for (std::size_t q = 0; q < rows; ++q) nearest.emplace_back(std::span(own.slots).subspan(q * k, k));
            for (std::size_t r_begin = 0; r_begin < n; r_begin += kReferenceBlock) {
                const std::size_t r_end = std::min(n, r_begin + kReferenceBlock);
                const std::size_t width = r_end - r_begin;
                squared_distance_block(samples, begin + block_begin, begin + block_end, r_begin, r_end,
                                       own.distances.data());
                for (std::size_t q = 0; q < rows; ++q) {
                    const std::size_t self = begin + block_begin + q;
                    const double* row = own.distances.data() + q * width;
                    NearestK& heap = nearest[q];
                    for (std::size_t r = r_begin; r < r_end; ++r) {
                        if (r == self) continue;
                        heap.offer({row[r - r_begin], static_cast<std::int64_t>(r)});
                    }
                }
            }
            for (std::size_t q = 0; q < rows; ++q) {
                std::span<Candidate> found = nearest[q].sorted();
                std::int64_t* indices = out.indices + (block_begin + q) * k;
                float* distances = out.distances + (block_begin + q) * k;
                for (std::size_t j = 0; j < found.size(); ++j) {
                    indices[j] = found[j].index;
                    distances[j] = kept_distance(found[j].squared);
                }
            }
        },
        poll);
}

// One row of a tree query for k + 1 neighbours (`found`, nearest first, with the float64
// distances the tree reports) reduced to k neighbours without the query row `self`: the row is
// dropped where it occurs, else (more than k duplicates of it) the farthest entry is.
inline void drop_self(std::span<const std::int64_t> found, std::span<const double> tree_distances, std::int64_t self,
                      std::int64_t* indices, float* distances) {
    const std::size_t k = found.size() - 1;
    std::size_t out = 0;
    for (std::size_t j = 0; j < found.size() && out < k; ++j) {
        if (found[j] == self && out == j) continue;  // the first occurrence only
        indices[out] = found[j];
        distances[out] = static_cast<float>(tree_distances[j]);
        ++out;
    }
}

}  // namespace sorvane::kernels
