// Completion of a density labelling: clusters below a threshold are dissolved into noise (-1), then
// every noise sample takes the label of the nearest centroid (the mean of a label's samples).
// Centroids are computed once, before any sample moves, so reassigned samples do not shift them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

namespace sorvane::kernels {

inline void dissolve_below(std::span<int> labels, int threshold) {
    for (int& label : labels) {
        if (label < threshold) label = -1;
    }
}

// The distinct values of `labels`, ascending.
inline std::vector<int> distinct_labels(std::span<const int> labels) {
    std::vector<int> values(labels.begin(), labels.end());
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Sample indices grouped by label, in the order of `values`, ascending within each group.
template <typename Index>
std::vector<std::vector<Index>> members_by_label(std::span<const int> labels, const std::vector<int>& values) {
    std::vector<std::vector<Index>> members(values.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto position = std::lower_bound(values.begin(), values.end(), labels[i]) - values.begin();
        members[static_cast<std::size_t>(position)].push_back(static_cast<Index>(i));
    }
    return members;
}

// The samples left at -1, ascending.
inline std::vector<std::size_t> noise_samples(std::span<const int> labels) {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == -1) pending.push_back(i);
    }
    return pending;
}

// The label of the nearest centroid, `distance(c)` being the distance to centroid c (ascending label
// order). Strict comparison: the smallest label wins a tie and a NaN distance never wins; with no
// finite distance the sample stays -1.
template <typename Distance>
int nearest_label(std::span<const int> centroid_labels, Distance&& distance) {
    double min_dist = std::numeric_limits<double>::infinity();
    int closest_label = -1;
    for (std::size_t c = 0; c < centroid_labels.size(); ++c) {
        const double dist = distance(c);
        if (dist < min_dist) {
            min_dist = dist;
            closest_label = centroid_labels[c];
        }
    }
    return closest_label;
}

// NumPy's mean over axis 0 of the rows `rows` of the row-major matrix `points` (`dims` columns),
// with its order of additions: with several columns each column sums row after row; a single
// column is one contiguous reduction, summed pairwise. Float32 points are summed as doubles: the
// means of float64 points of the same values.
class ColumnMeans {
public:
    template <typename T>
    static void compute(std::span<const T> points, std::size_t dims, std::span<const std::size_t> rows,
                        std::span<double> out) {
        std::fill(out.begin(), out.end(), 0.0);
        const auto count = static_cast<double>(rows.size());
        if (dims == 1) {
            std::vector<double> column(rows.size());
            for (std::size_t r = 0; r < rows.size(); ++r) column[r] = static_cast<double>(points[rows[r]]);
            out[0] = pairwise_sum(column.data(), column.size()) / count;
            return;
        }
        for (std::size_t row : rows) {
            const T* x = points.data() + row * dims;
            for (std::size_t j = 0; j < dims; ++j) out[j] += static_cast<double>(x[j]);
        }
        for (double& value : out) value /= count;
    }

private:
    static constexpr std::size_t kBlock = 128;

    // Blocks of up to 128 summed by eight running sums, larger ranges split in halves (a multiple
    // of eight first); the depth of the splits is logarithmic in the count.
    static double pairwise_sum(const double* a, std::size_t n) {
        if (n < 8) {
            double res = 0.0;
            for (std::size_t i = 0; i < n; ++i) res += a[i];
            return res;
        }
        if (n <= kBlock) {
            double r[8];
            for (std::size_t k = 0; k < 8; ++k) r[k] = a[k];
            std::size_t i = 8;
            for (; i < n - (n % 8); i += 8) {
                for (std::size_t k = 0; k < 8; ++k) r[k] += a[i + k];
            }
            double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
            for (; i < n; ++i) res += a[i];
            return res;
        }
        std::size_t half = n / 2;
        half -= half % 8;
        return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
    }
};

}  // namespace sorvane::kernels
