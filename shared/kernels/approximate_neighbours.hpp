// Approximate k nearest neighbours by nearest-neighbour descent (neighbours of neighbours are
// likely neighbours): every sample starts from the samples that share its leaves in a few random
// projection trees (random samples where that is not enough), and each round joins, for every
// sample, the pairs among its recent and older neighbours and reverse neighbours, keeping for each
// sample the nearest seen so far. Rounds stop when few lists still change.
//
// Deterministic for a seed, whatever the number of threads: the random draws are made per sample
// (per tree node) from (seed, round, sample); a list keeps the smallest candidates by (distance, index), which
// does not depend on the order in which candidates arrive, and a round's outcome is read from the
// lists alone. The search runs on float32 copies of the centred samples; the neighbours kept are
// then ranked, and their distances reported, by the exact distances of `neighbour_search.hpp`.
// The samples may be float32 or float64: every value is read as a double, so float32 samples and
// float64 samples of the same values give the same result.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <vector>

#include "cpu_features.hpp"
#include "neighbour_search.hpp"
#include "parallel.hpp"

namespace sorvane::kernels {

struct DescentSettings {
    std::size_t list_size = 0;       // neighbours kept while searching (at least k); 0: max(k + 40, 56)
    std::size_t samples = 0;         // new (and old) neighbours joined per sample per round; 0: list_size / 2
    std::size_t max_rounds = 20;
    std::size_t trees = 4;           // random projection trees for the start
    double stop_share = 0.001;       // stop when fewer than this share of list entries changed in a round
    std::uint64_t seed = 0;
};

namespace detail {

inline std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// A small generator for one sample's draws in one round.
class Draws {
public:
    Draws(std::uint64_t seed, std::uint64_t round, std::uint64_t sample) : state_(mix(seed ^ mix(round * 0x100000001B3ull ^ mix(sample)))) {}
    std::uint64_t next() { return state_ = mix(state_); }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

// Sum of the sixteen lanes, halves added pairwise (short dependency chains).
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline float lane_sum(const Lanes& sum) {
    using Half = float __attribute__((vector_size(kLanes * sizeof(float) / 2)));
    using Quarter = float __attribute__((vector_size(kLanes * sizeof(float) / 4)));
    Half low, high;
    std::memcpy(&low, &sum, sizeof(Half));
    std::memcpy(&high, reinterpret_cast<const char*>(&sum) + sizeof(Half), sizeof(Half));
    const Half half = low + high;
    Quarter a, b;
    std::memcpy(&a, &half, sizeof(Quarter));
    std::memcpy(&b, reinterpret_cast<const char*>(&half) + sizeof(Quarter), sizeof(Quarter));
    const Quarter quarter = a + b;
    return (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
}

// Squared distance (or, with `Dot`, the dot product) of two float32 rows, sixteen lanes at a time
// in four independent sums, so that the additions overlap instead of waiting on each other.
template <bool Dot>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline float float_body(const float* a, const float* b, std::size_t dims) {
    Lanes sums[4] = {};
    std::size_t i = 0;
    for (; i + 4 * kLanes <= dims; i += 4 * kLanes) {
        for (std::size_t s = 0; s < 4; ++s) {
            Lanes x, y;
            std::memcpy(&x, a + i + s * kLanes, sizeof(Lanes));
            std::memcpy(&y, b + i + s * kLanes, sizeof(Lanes));
            if constexpr (Dot) {
                sums[s] += x * y;
            } else {
                const Lanes d = x - y;
                sums[s] += d * d;
            }
        }
    }
    for (; i + kLanes <= dims; i += kLanes) {
        Lanes x, y;
        std::memcpy(&x, a + i, sizeof(Lanes));
        std::memcpy(&y, b + i, sizeof(Lanes));
        if constexpr (Dot) {
            sums[0] += x * y;
        } else {
            const Lanes d = x - y;
            sums[0] += d * d;
        }
    }
    float total = lane_sum((sums[0] + sums[1]) + (sums[2] + sums[3]));
    for (; i < dims; ++i) {
        if constexpr (Dot) {
            total += a[i] * b[i];
        } else {
            const float d = a[i] - b[i];
            total += d * d;
        }
    }
    return total;
}

using SquaredFloat = float (*)(const float*, const float*, std::size_t);

inline float squared_float_portable(const float* a, const float* b, std::size_t dims) {
    return float_body<false>(a, b, dims);
}
inline float dot_float_portable(const float* a, const float* b, std::size_t dims) { return float_body<true>(a, b, dims); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512f"))) inline float squared_float_avx512(const float* a, const float* b, std::size_t dims) {
    return float_body<false>(a, b, dims);
}
__attribute__((target("avx2,fma"))) inline float squared_float_avx2(const float* a, const float* b, std::size_t dims) {
    return float_body<false>(a, b, dims);
}
__attribute__((target("avx512f"))) inline float dot_float_avx512(const float* a, const float* b, std::size_t dims) {
    return float_body<true>(a, b, dims);
}
__attribute__((target("avx2,fma"))) inline float dot_float_avx2(const float* a, const float* b, std::size_t dims) {
    return float_body<true>(a, b, dims);
}
#endif

// The widest version this processor runs (the same sums in the same order, so the same values).
inline SquaredFloat squared_float() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (may_use_avx512() && __builtin_cpu_supports("avx512f")) return squared_float_avx512;
    if (may_use_avx2() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return squared_float_avx2;
#endif
    return squared_float_portable;
}

inline SquaredFloat dot_float() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (may_use_avx512() && __builtin_cpu_supports("avx512f")) return dot_float_avx512;
    if (may_use_avx2() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return dot_float_avx2;
#endif
    return dot_float_portable;
}

}  // namespace detail

// The neighbour lists of nearest-neighbour descent: for every sample, `size` entries (distance,
// index, new flag) as a max-heap on (distance, index), with a lock and the heap's top readable
// without it.
class DescentLists {
public:
    struct Entry {
        float distance;
        std::int32_t index;
        bool fresh;
    };

    DescentLists(std::size_t n, std::size_t size)
        : n_(n), size_(size), entries_(n * size, Entry{std::numeric_limits<float>::infinity(), -1, false}),
          worst_(n), locks_(n) {
        for (auto& w : worst_) w.store(std::numeric_limits<float>::infinity(), std::memory_order_relaxed);
        for (auto& l : locks_) l.clear();
    }

    std::span<Entry> of(std::size_t i) { return {entries_.data() + i * size_, size_}; }
    std::size_t size() const { return size_; }

    // Offers (distance, index) to sample i's list; true when it was taken.
    bool offer(std::size_t i, float distance, std::int32_t index) {
        if (distance > worst_[i].load(std::memory_order_relaxed)) return false;
        while (locks_[i].test_and_set(std::memory_order_acquire)) {
        }
        const bool taken = insert(i, distance, index);
        locks_[i].clear(std::memory_order_release);
        return taken;
    }

private:
    static bool before(const Entry& a, float distance, std::int32_t index) {
        return a.distance < distance || (a.distance == distance && a.index < index);
    }

    bool insert(std::size_t i, float distance, std::int32_t index) {
        Entry* heap = entries_.data() + i * size_;
        // The top is the worst: a candidate not before it is not kept (an empty slot is infinite).
        if (!(distance < heap[0].distance || (distance == heap[0].distance && index < heap[0].index) || heap[0].index < 0)) {
            return false;
        }
        for (std::size_t j = 0; j < size_; ++j) {
            if (heap[j].index == index) return false;
        }
        // Replace the top and sift down.
        std::size_t at = 0;
        const Entry entry{distance, index, true};
        for (;;) {
            const std::size_t left = 2 * at + 1;
            if (left >= size_) break;
            std::size_t larger = left;
            const std::size_t right = left + 1;
            if (right < size_ && worse(heap[right], heap[left])) larger = right;
            if (!worse(heap[larger], entry)) break;
            heap[at] = heap[larger];
            at = larger;
        }
        heap[at] = entry;
        worst_[i].store(heap[0].index < 0 ? std::numeric_limits<float>::infinity() : heap[0].distance,
                        std::memory_order_relaxed);
        return true;
    }

    // a after b in the order (empty slots last of all)
    static bool worse(const Entry& a, const Entry& b) {
        if (a.index < 0) return b.index >= 0;
        if (b.index < 0) return false;
        return a.distance > b.distance || (a.distance == b.distance && a.index > b.index);
    }

    std::size_t n_;
    std::size_t size_;
    std::vector<Entry> entries_;
    std::vector<std::atomic<float>> worst_;
    std::vector<std::atomic_flag> locks_;
};

// The approximate k nearest neighbours of every sample (1 <= k < samples.rows < 2^31), written to
// `out` (table row = sample), nearest first by exact distance; `poll(round, max_rounds)` as for
// `parallel_blocks`. Returns the number of rounds run.
template <typename Rows, typename Poll>
std::size_t descent_neighbours(const Rows& samples, std::size_t k, const DescentSettings& settings, NeighbourTables out,
                               unsigned threads, Poll&& poll) {
    const std::size_t n = samples.rows;
    const std::size_t dims = samples.dims;
    const std::size_t size = std::min(n - 1, std::max(k, settings.list_size ? settings.list_size : std::max<std::size_t>(k + 40, 56)));
    const std::size_t take = std::max<std::size_t>(1, settings.samples ? settings.samples : size / 2);
    // Centred float32 rows, scaled by a power of two to at most 1 in magnitude.
    const auto check = [&](std::size_t r) {
        if (r % 4096 == 0 && !poll(0, settings.max_rounds)) throw Stopped{};
    };
    std::vector<double> mean(dims, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
        check(r);
        for (std::size_t d = 0; d < dims; ++d) mean[d] += static_cast<double>(samples.row(r)[d]) / static_cast<double>(n);
    }
    double largest = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        check(r);
        for (std::size_t d = 0; d < dims; ++d) largest = std::max(largest, std::abs(static_cast<double>(samples.row(r)[d]) - mean[d]));
    }
    int exponent = 0;
    std::frexp(largest, &exponent);
    const double scale = largest > 0.0 ? std::ldexp(1.0, -exponent) : 1.0;
    std::vector<float> rows(n * dims);
    parallel_blocks(n, 4096, threads, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t r = begin; r < end; ++r) {
            for (std::size_t d = 0; d < dims; ++d) {
                rows[r * dims + d] = static_cast<float>((static_cast<double>(samples.row(r)[d]) - mean[d]) * scale);
            }
        }
    }, poll);
    const detail::SquaredFloat squared_float = detail::squared_float();
    const detail::SquaredFloat dot_float = detail::dot_float();
    const auto distance = [&](std::size_t a, std::size_t b) {
        return squared_float(rows.data() + a * dims, rows.data() + b * dims, dims);
    };

    DescentLists lists(n, size);
    constexpr std::size_t kBlock = 256;
    // Starts from random projection trees: each cuts the samples in two by the hyperplane halfway
    // between two of them drawn at random, again and again down to leaves of about `size`
    // samples, and every pair within a leaf is offered. Samples close together tend to share
    // leaves, so the lists start near their end.
    std::vector<std::int32_t> order(n);
    std::vector<std::pair<std::size_t, std::size_t>> leaves, pending;
    std::vector<float> side(n), normal(dims);
    // Nodes this large have their sides computed on all threads (few of them: the top levels).
    constexpr std::size_t kParallelNode = std::size_t{1} << 16;
    for (std::size_t tree = 0; tree < settings.trees; ++tree) {
        std::iota(order.begin(), order.end(), std::int32_t{0});
        leaves.clear();
        pending.assign(1, {0, n});
        std::size_t node = 0;
        while (!pending.empty()) {
            if (!poll(0, settings.max_rounds)) throw Stopped{};
            const auto [first, last] = pending.back();
            pending.pop_back();
            if (last - first <= size) {
                leaves.emplace_back(first, last);
                continue;
            }
            detail::Draws draws(settings.seed ^ 0x5EEDull, tree + 1, node++);
            const std::size_t a = static_cast<std::size_t>(order[first + draws.below(last - first)]);
            const std::size_t b = static_cast<std::size_t>(order[first + draws.below(last - first)]);
            const float* x = rows.data() + a * dims;
            const float* y = rows.data() + b * dims;
            // side of the hyperplane: (r - (x + y) / 2) . (x - y)
            float offset = 0.0f;
            for (std::size_t d = 0; d < dims; ++d) {
                normal[d] = x[d] - y[d];
                offset += normal[d] * (x[d] + y[d]) * 0.5f;
            }
            const auto sides = [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t p = begin; p < end; ++p) {
                    const auto r = static_cast<std::size_t>(order[p]);
                    side[r] = dot_float(rows.data() + r * dims, normal.data(), dims) - offset;
                }
            };
            if (last - first >= kParallelNode) {
                parallel_blocks(last - first, 4096, threads, [&](std::size_t begin, std::size_t end, unsigned worker) {
                    sides(first + begin, first + end, worker);
                }, poll);
            } else {
                sides(first, last, 0);
            }
            auto middle = std::partition(order.begin() + static_cast<std::ptrdiff_t>(first), order.begin() + static_cast<std::ptrdiff_t>(last),
                                         [&](std::int32_t r) { return side[static_cast<std::size_t>(r)] < 0.0f; });
            auto cut = static_cast<std::size_t>(middle - order.begin());
            if (cut == first || cut == last) cut = first + (last - first) / 2;  // no split (duplicates): halve
            pending.emplace_back(first, cut);
            pending.emplace_back(cut, last);
        }
        parallel_blocks(leaves.size(), 64, threads, [&](std::size_t begin, std::size_t end, unsigned) {
            for (std::size_t l = begin; l < end; ++l) {
                for (std::size_t p = leaves[l].first; p < leaves[l].second; ++p) {
                    for (std::size_t q = p + 1; q < leaves[l].second; ++q) {
                        const auto u = static_cast<std::size_t>(order[p]), v = static_cast<std::size_t>(order[q]);
                        const float d = distance(u, v);
                        lists.offer(u, d, static_cast<std::int32_t>(v));
                        lists.offer(v, d, static_cast<std::int32_t>(u));
                    }
                }
            }
        }, poll);
    }
    // Lists not full yet are filled with random samples.
    parallel_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end, unsigned) {
        for (std::size_t i = begin; i < end; ++i) {
            detail::Draws draws(settings.seed, 0, i);
            std::size_t filled = 0;
            for (const auto& entry : lists.of(i)) filled += entry.index >= 0 ? 1 : 0;
            while (filled < size) {
                const std::size_t j = draws.below(n);
                if (j == i) continue;
                if (lists.offer(i, distance(i, j), static_cast<std::int32_t>(j))) ++filled;
            }
        }
    }, poll);

    std::vector<std::vector<std::int32_t>> fresh(n), old(n);
    std::vector<std::int64_t> reverse_offsets(n + 1), old_offsets(n + 1);
    std::vector<std::int32_t> reverse_fresh, reverse_old;
    std::size_t round = 1;
    for (; round <= settings.max_rounds; ++round) {
        if (!poll(round, settings.max_rounds)) throw Stopped{};
        // Each sample's new neighbours (a sample of them, then marked old) and its old ones.
        parallel_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end, unsigned) {
            std::vector<std::size_t> candidates;
            for (std::size_t i = begin; i < end; ++i) {
                detail::Draws draws(settings.seed, 2 * round, i);
                fresh[i].clear();
                old[i].clear();
                candidates.clear();
                auto list = lists.of(i);
                for (std::size_t j = 0; j < list.size(); ++j) {
                    if (list[j].index < 0) continue;
                    if (list[j].fresh) candidates.push_back(j); else old[i].push_back(list[j].index);
                }
                // Entries in index order, so that the draw does not depend on the heap's layout.
                std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) { return list[a].index < list[b].index; });
                std::sort(old[i].begin(), old[i].end());
                for (std::size_t t = 0; t < candidates.size() && t < take; ++t) {
                    std::swap(candidates[t], candidates[t + draws.below(candidates.size() - t)]);
                    fresh[i].push_back(list[candidates[t]].index);
                    list[candidates[t]].fresh = false;
                }
                std::sort(fresh[i].begin(), fresh[i].end());
            }
        }, poll);
        // Reverse neighbours, as compressed rows in sample order.
        const auto build_reverse = [&](const std::vector<std::vector<std::int32_t>>& forward, std::vector<std::int64_t>& offsets,
                                       std::vector<std::int32_t>& values) {
            std::fill(offsets.begin(), offsets.end(), 0);
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 65536 == 0 && !poll(round, settings.max_rounds)) throw Stopped{};
                for (std::int32_t j : forward[i]) ++offsets[static_cast<std::size_t>(j) + 1];
            }
            for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
            values.assign(static_cast<std::size_t>(offsets[n]), 0);
            std::vector<std::int64_t> at(offsets.begin(), offsets.end() - 1);
            for (std::size_t i = 0; i < n; ++i) {
                if (i % 65536 == 0 && !poll(round, settings.max_rounds)) throw Stopped{};
                for (std::int32_t j : forward[i]) values[static_cast<std::size_t>(at[static_cast<std::size_t>(j)]++)] = static_cast<std::int32_t>(i);
            }
        };
        build_reverse(fresh, reverse_offsets, reverse_fresh);
        build_reverse(old, old_offsets, reverse_old);
        // The local joins: new with new, new with old, among each sample's neighbours and a
        // sample of its reverse neighbours.
        parallel_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end, unsigned) {
            std::vector<std::int32_t> joined_fresh, joined_old, drawn;
            for (std::size_t i = begin; i < end; ++i) {
                detail::Draws draws(settings.seed, 2 * round + 1, i);
                const auto add_sample = [&](const std::vector<std::int32_t>& values, std::int64_t first, std::int64_t last,
                                            std::vector<std::int32_t>& into) {
                    drawn.assign(values.begin() + first, values.begin() + last);
                    for (std::size_t t = 0; t < drawn.size() && t < take; ++t) {
                        std::swap(drawn[t], drawn[t + draws.below(drawn.size() - t)]);
                        into.push_back(drawn[t]);
                    }
                };
                joined_fresh = fresh[i];
                add_sample(reverse_fresh, reverse_offsets[i], reverse_offsets[i + 1], joined_fresh);
                std::sort(joined_fresh.begin(), joined_fresh.end());
                joined_fresh.erase(std::unique(joined_fresh.begin(), joined_fresh.end()), joined_fresh.end());
                joined_old = old[i];
                add_sample(reverse_old, old_offsets[i], old_offsets[i + 1], joined_old);
                std::sort(joined_old.begin(), joined_old.end());
                joined_old.erase(std::unique(joined_old.begin(), joined_old.end()), joined_old.end());
                for (std::size_t a = 0; a < joined_fresh.size(); ++a) {
                    const auto u = static_cast<std::size_t>(joined_fresh[a]);
                    const auto join = [&](std::int32_t other) {
                        const auto v = static_cast<std::size_t>(other);
                        if (u == v) return;
                        const float d = distance(u, v);
                        lists.offer(u, d, static_cast<std::int32_t>(v));
                        lists.offer(v, d, static_cast<std::int32_t>(u));
                    };
                    for (std::size_t b = a + 1; b < joined_fresh.size(); ++b) join(joined_fresh[b]);
                    for (std::int32_t v : joined_old) join(v);
                }
            }
        }, [&](std::size_t, std::size_t) { return poll(round, settings.max_rounds); });
        // Entries that came in this round: what is left of them is the round's change.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < n; ++i) {
            for (const auto& entry : lists.of(i)) changed += entry.fresh ? 1 : 0;
        }
        if (static_cast<double>(changed) < settings.stop_share * static_cast<double>(n * size)) break;
    }
    // The k nearest of each list by exact distance.
    parallel_blocks(n, kBlock, threads, [&](std::size_t begin, std::size_t end, unsigned) {
        std::vector<Candidate> slots(k);
        for (std::size_t i = begin; i < end; ++i) {
            NearestK nearest(slots);
            for (const auto& entry : lists.of(i)) {
                if (entry.index < 0) continue;
                nearest.offer({squared_distance(samples.row(i), samples.row(static_cast<std::size_t>(entry.index)), dims),
                               entry.index});
            }
            out.write(i, k, nearest);
        }
    }, poll);
    return std::min(round, settings.max_rounds);
}

}  // namespace sorvane::kernels
