// Weighted label propagation: sweeps in vertex order give every vertex still at -1 the label with
// the largest sum of (1/w)^2 over its labeled neighbours (ties: the label met first in the
// vertex's neighbour order), in place, until a sweep changes the per-vertex best scores by less
// than the tolerance or the sweep limit is reached.
//
// Labels are written at once, so a vertex labeled early in a sweep already counts for the vertices
// after it in the same sweep; vertices that hold a label are never visited again. Scores are raw
// sums: no normalisation.
//
// No Python here: the graph is read through `fetch(i)`, which returns vertex i's lists as an object
// with `size()` (number of neighbours), `weight_count()`, `neighbour(j)` and `weight(j)`.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parallel.hpp"

namespace sorvane::kernels::propagation {

// Accumulated scores of one vertex's labels, kept in the order the labels were first met: that
// order decides ties. A vertex meets few labels, so a short linear search serves until a hash
// index pays off.
class LabelScores {
public:
    void clear() {
        entries_.clear();
        index_.clear();
    }

    void add(int label, double score) {
        if (entries_.size() < kLinearLimit) {
            for (auto& [key, value] : entries_) {
                if (key == label) {
                    value += score;
                    return;
                }
            }
            entries_.emplace_back(label, score);
            if (entries_.size() == kLinearLimit) {
                for (std::size_t e = 0; e < entries_.size(); ++e) index_.emplace(entries_[e].first, e);
            }
            return;
        }
        auto [it, inserted] = index_.try_emplace(label, entries_.size());
        if (inserted) {
            entries_.emplace_back(label, score);
        } else {
            entries_[it->second].second += score;
        }
    }

    // The first label whose score is strictly the greatest; (-1, -1.0) when there is none.
    std::pair<int, double> best() const {
        std::pair<int, double> result{-1, -1.0};
        for (const auto& [key, value] : entries_) {
            if (value > result.second) result = {key, value};
        }
        return result;
    }

    // (label, score) in the order the labels were first met.
    const std::vector<std::pair<int, double>>& entries() const { return entries_; }

private:
    static constexpr std::size_t kLinearLimit = 16;
    std::vector<std::pair<int, double>> entries_;
    std::unordered_map<int, std::size_t> index_;
};

// Roughly this many steps (vertices passed, neighbours read, sweeps) between two calls of `poll`.
inline constexpr std::uint64_t kStepsPerPoll = std::uint64_t{1} << 14;

// Runs the sweeps over the n = labels.size() vertices; returns the number of sweeps run.
// `on_label(i, label, scores)` is called when vertex i takes `label` (not -1) with the scores of
// that visit. `poll(labeled, n)` (vertices holding a label so far) is called every few thousand
// steps; when it returns false the work stops by throwing `Stopped`. A neighbour outside the
// vertices, or fewer weights than neighbours, throws std::out_of_range.
template <typename Fetch, typename OnLabel, typename Poll>
std::size_t propagate(std::span<int> labels, Fetch&& fetch, std::size_t max_iterations, double tolerance,
                      OnLabel&& on_label, Poll&& poll) {
    const std::size_t n = labels.size();
    std::vector<double> scores(n, 0.0);
    LabelScores new_scores;
    std::size_t labeled = 0;
    for (int label : labels) labeled += label != -1;
    std::uint64_t steps = 0;
    auto step = [&](std::uint64_t count) {
        steps += count;
        if (steps >= kStepsPerPoll) {
            steps = 0;
            if (!poll(labeled, n)) throw Stopped{};
        }
    };

    std::size_t sweep = 0;
    while (sweep < max_iterations) {
        ++sweep;
        step(1);
        double max_diff = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            step(1);
            if (labels[i] != -1) continue;
            new_scores.clear();
            const auto lists = fetch(i);
            const std::size_t count = lists.size();
            if (lists.weight_count() < count) {
                throw std::out_of_range("vertex " + std::to_string(i) + " has " + std::to_string(count) +
                                        " neighbours but only " + std::to_string(lists.weight_count()) + " weights");
            }
            for (std::size_t j = 0; j < count; ++j) {
                const std::int64_t u = lists.neighbour(j);
                if (u < 0 || static_cast<std::uint64_t>(u) >= n) {
                    throw std::out_of_range("neighbour " + std::to_string(u) + " of vertex " + std::to_string(i) +
                                            " is outside the " + std::to_string(n) + " vertices");
                }
                const int label = labels[static_cast<std::size_t>(u)];
                if (label == -1) continue;
                // Widened first, then the reciprocal squared as two roundings: a weight of 0 votes inf.
                const double w = lists.weight(j);
                const double reciprocal = 1.0 / w;
                const double vote = reciprocal * reciprocal;
                new_scores.add(label, vote);
            }
            step(count);
            const auto [best_label, best_score] = new_scores.best();
            const double diff = std::fabs(scores[i] - best_score);
            scores[i] = best_score;
            labels[i] = best_label;
            if (best_label != -1) {
                ++labeled;
                on_label(i, best_label, new_scores);
            }
            if (diff > max_diff) max_diff = diff;
        }
        if (max_diff < tolerance) break;
    }
    return sweep;
}

}  // namespace sorvane::kernels::propagation
