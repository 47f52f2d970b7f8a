// Density clustering seeded by labeled samples: the passes and the breadth-first expansion.
//
// Every labeled sample grows a cluster carrying its own label (sparse seeds first, then dense
// ones, lower index first), a cluster never takes a sample of another label, and the dense
// regions no labeled cluster reaches become clusters -2, -3, ... in order of their first sample.
// The neighbourhoods come from the caller, so one expansion serves lists made by a tree query and
// compact index arrays alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace sorvane::kernels {

// A tick that does nothing (tests, and callers that cannot be interrupted).
struct NoTick {
    void operator()(std::size_t) const noexcept {}
};

// `Neighbourhoods` gives, for sample i, `size(i)` (the number of samples within eps, i included)
// and `for_each(i, visit)`, calling visit(index) for every neighbour (any order: the samples an
// expansion claims do not depend on it). `tick(claimed)` runs once per claimed sample with the
// number claimed so far, and once per neighbour looked at; it may throw to stop the work (Ctrl-C), leaving `cluster_labels`
// partly written.
template <typename Neighbourhoods, typename Tick = NoTick>
class SeededExpansion {
public:
    SeededExpansion(std::span<const int> labels, std::span<int> cluster_labels, long long min_samples,
                    const Neighbourhoods& neighbourhoods, Tick tick = Tick{})
        : labels_(labels),
          cluster_labels_(cluster_labels),
          min_samples_(min_samples),
          neighbourhoods_(neighbourhoods),
          tick_(std::move(tick)),
          visited_(cluster_labels.size(), 0),
          queue_(cluster_labels.size() + 1) {}

    void run() {
        const std::size_t n = cluster_labels_.size();
        // Labeled sparse seeds go first, so that a sparse class is not swallowed by a dense one.
        for (std::size_t i = 0; i < n; ++i) {
            if (!visited_[i] && labels_[i] >= 0 && !is_dense(i)) expand_cluster(i, labels_[i]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!visited_[i] && labels_[i] >= 0 && is_dense(i)) expand_cluster(i, labels_[i]);
        }
        int cluster_id = -2;
        for (std::size_t i = 0; i < n; ++i) {
            if (!visited_[i] && is_dense(i)) {
                expand_cluster(i, cluster_id);
                --cluster_id;
            }
        }
    }

    std::size_t claimed() const noexcept { return claimed_; }

private:
    bool is_dense(std::size_t i) const {
        return static_cast<long long>(neighbourhoods_.size(i)) >= min_samples_;
    }

    // Breadth-first growth from `point_idx`. A sample is marked when it is queued, so it is queued
    // at most once and the queue never holds more than n entries.
    void expand_cluster(std::size_t point_idx, int cluster_id) {
        if (visited_[point_idx]) return;
        const std::size_t n = cluster_labels_.size();
        std::size_t queue_start = 0;
        std::size_t queue_end = 1;
        queue_[0] = point_idx;
        while (queue_start < queue_end) {
            const std::size_t c = queue_[queue_start];
            visited_[c] = 1;
            cluster_labels_[c] = cluster_id;
            ++claimed_;
            tick_(claimed_);
            // Labeled samples always spread their cluster, however sparse their neighbourhood.
            if (labels_[c] >= 0 || is_dense(c)) {
                neighbourhoods_.for_each(c, [&](long long idx) {
                    tick_(claimed_);
                    if (idx < 0 || static_cast<unsigned long long>(idx) >= n) {
                        throw std::out_of_range("Out of bounds on buffer access (axis 0)");
                    }
                    const auto j = static_cast<std::size_t>(idx);
                    // A sample of another class is left free for its own label.
                    if (!visited_[j] && (labels_[j] == -1 || labels_[j] == cluster_id)) {
                        visited_[j] = 1;
                        queue_[queue_end++] = j;
                    }
                });
            }
            ++queue_start;
        }
    }

    std::span<const int> labels_;
    std::span<int> cluster_labels_;
    long long min_samples_;
    const Neighbourhoods& neighbourhoods_;
    Tick tick_;
    std::vector<std::uint8_t> visited_;
    std::vector<std::size_t> queue_;
    std::size_t claimed_ = 0;
};

}  // namespace sorvane::kernels
