// tree_stages: the tree-cut method without a distance matrix.
//
// spanning_tree: the minimum spanning tree of the complete distance graph, as an edge list, in
// O(n) memory: Euclidean trees by Borůvka rounds, over a k-d tree in low dimension and over
// neighbour lists and screened searches above it, every other case by Prim's loop with each row
// of distances computed when it is needed (as pdist computes each distance), over threads. label_tree: the labelling of the tree cut between labels, by a
// union-find. Both run with the interpreter lock released and answer Ctrl-C.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/neighbour_search.hpp"
#include "kernels/parallel.hpp"
#include "kernels/screened_spanning_tree.hpp"
#include "kernels/spanning_tree.hpp"
#include "kernels/union_find_labels.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
namespace kernels = sorvane::kernels;

// ---- distances, term by term as pdist sums them -------------------------------------------------

struct Rows {
    // The rows are C-contiguous runs of dim doubles. i is widened to size_t before multiplying, so
    // i * dim does not overflow int32 for large X.
    const double* data;
    std::size_t dim;
    const double* row(std::int32_t i) const { return data + static_cast<std::size_t>(i) * dim; }
};

// The sum over the features, in feature order, of term(a[k], b[k]).
template <typename Term>
double sum_over_features(const Rows& x, std::int32_t u, std::int32_t v, Term term) {
    // The sum starts at 0.0 and runs in feature order, matching the pdist order the file's header
    // names. Floating-point addition is not associative, so another order could change near-equal
    // distances and with them the tree.
    const double *a = x.row(u), *b = x.row(v);
    double sum = 0.0;
    for (std::size_t k = 0; k < x.dim; ++k) sum += term(a[k], b[k]);
    return sum;
}

struct Euclidean {
    Rows x;
    // This delegates to the kernels' euclidean_distance, the same routine the neighbour search
    // header provides.
    double operator()(std::int32_t u, std::int32_t v) const { return kernels::euclidean_distance(x.row(u), x.row(v), x.dim); }
};

struct SquaredEuclidean {
    Rows x;
    double operator()(std::int32_t u, std::int32_t v) const {
        // The squared differences are summed with no square root, so this is the squared Euclidean
        // distance.
        return sum_over_features(x, u, v, [](double a, double b) { return (a - b) * (a - b); });
    }
};

struct Cityblock {
    Rows x;
    double operator()(std::int32_t u, std::int32_t v) const {
        return sum_over_features(x, u, v, [](double a, double b) { return std::fabs(a - b); });
    }
};

struct Chebyshev {
    Rows x;
    double operator()(std::int32_t u, std::int32_t v) const {
        const double *a = x.row(u), *b = x.row(v);
        double most = 0.0;
        // Every term is non-negative, so starting from 0.0 is exact, and dim = 0 gives 0.
        for (std::size_t k = 0; k < x.dim; ++k) most = std::max(most, std::fabs(a[k] - b[k]));
        return most;
    }
};

// Features where both are 0 add nothing (adding +0.0 to a non-negative sum changes no bit).
struct Canberra {
    Rows x;
    double operator()(std::int32_t u, std::int32_t v) const {
        return sum_over_features(x, u, v, [](double a, double b) {
            const double denominator = std::fabs(a) + std::fabs(b);
            // For example, a = 1 and b = -1 give 2 / 2 = 1. Where a = b = 0 the term is 0 instead
            // of 0 / 0.
            return denominator > 0 ? std::fabs(a - b) / denominator : 0.0;
        });
    }
};

struct BrayCurtis {
    Rows x;
    double operator()(std::int32_t u, std::int32_t v) const {
        // The numerator and denominator are two separate feature-order passes. Two all-zero rows
        // give 0 / 0 = NaN, which prim_on_demand reports as a NaN-distance error.
        return sum_over_features(x, u, v, [](double a, double b) { return std::fabs(a - b); }) /
               sum_over_features(x, u, v, [](double a, double b) { return std::fabs(a + b); });
    }
};

// ---- helpers ----------------------------------------------------------------------------------------

Ref new_array(Py_ssize_t length, int type) {
    npy_intp dims[1] = {length};
    // The array is one-dimensional and uninitialised; edge_arrays and label_with write every
    // element.
    return check(PyArray_SimpleNew(1, dims, type));
}

// The edges as three new arrays (tail, head, weight).
Ref edge_arrays(const std::vector<kernels::TreeEdge>& edges) {
    // m is the edge count, n - 1 for a spanning tree over n rows per the docstring.
    const auto m = static_cast<Py_ssize_t>(edges.size());
    Ref tail = new_array(m, NPY_INT64), head = new_array(m, NPY_INT64), weight = new_array(m, NPY_FLOAT64);
    auto* t = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(tail.get())));
    auto* h = static_cast<std::int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(head.get())));
    auto* w = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(weight.get())));
    for (Py_ssize_t i = 0; i < m; ++i) {
        // An edge's vertex becomes its tail and its parent becomes its head.
        t[i] = edges[static_cast<std::size_t>(i)].vertex;
        h[i] = edges[static_cast<std::size_t>(i)].parent;
        w[i] = edges[static_cast<std::size_t>(i)].weight;
    }
    return check(PyTuple_Pack(3, tail.get(), head.get(), weight.get()));
}

template <typename Distance>
std::vector<kernels::TreeEdge> prim_on_demand(Distance distance, std::int32_t n, std::size_t dim, unsigned threads,
                                              PyObject* progress) {
    std::vector<kernels::TreeEdge> edges;
    // When n is 0, n - 1 would turn into a huge size_t, so the guard reserves nothing instead.
    edges.reserve(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    bool complete = without_lock(progress, [&](auto& poll) {
        // ThrottledPoll wraps poll, and RelaxInBlocks evaluates the distance functor over threads.
        // prim_tree pulls rows of distances from it as each vertex joins the tree.
        kernels::ThrottledPoll throttled(poll);
        kernels::RelaxInBlocks relax(distance, threads, dim, throttled, n);
        return kernels::prim_tree(n, relax, edges);
    });
    // A false result from prim_tree means it met a NaN distance, which is raised once the lock is
    // held again.
    if (!complete) raise(PyExc_ValueError, "the metric gives NaN distances between some samples");
    return edges;
}

// Prim with each row of distances from a Python callable row(u) (a float64 array of n distances),
// with the lock held: for metrics computed by SciPy.
std::vector<kernels::TreeEdge> prim_python_rows(PyObject* row_function, std::int32_t n, PyObject* progress) {
    std::vector<kernels::TreeEdge> edges;
    edges.reserve(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    // This path keeps the lock because it calls Python for every row. SignalCheck is called at
    // each step so Ctrl-C still interrupts.
    SignalCheck signals;
    auto last_report = std::chrono::steady_clock::now();
    std::int32_t step = 0;
    // The callback runs once per vertex added to the tree, given the candidates still outside it.
    // step counts those calls, so progress receives (step, n).
    bool complete = kernels::prim_tree(n, [&](std::int32_t u, std::span<kernels::PrimCandidate> outside) {
        signals();
        if (progress != nullptr && progress != Py_None &&
            std::chrono::steady_clock::now() - last_report >= std::chrono::seconds(2)) {
            last_report = std::chrono::steady_clock::now();
            call(progress, {py_int(step).get(), py_int(n).get()});
        }
        ++step;
        // The callable receives u as a Python int. Its result must be a one-dimensional float64
        // array of n distances, in any strides.
        Ref row = call(row_function, {py_int(u).get()});
        ArrayView<const double, 1> distances(row.get(), "double", Layout::Strided);
        // A row of the wrong length raises ValueError; the exception leaves prim_tree and discards
        // the partial edges.
        if (distances.shape(0) != n) raise(PyExc_ValueError, "a row of distances must hold one distance per sample");
        // Only the candidates in outside are relaxed, each reading distances(v) through the
        // strided view, so a reversed or sliced array works.
        return kernels::relax_range(outside, 0, outside.size(), u, [&](std::int32_t v) { return distances(v); });
    }, edges);
    if (!complete) raise(PyExc_ValueError, "the metric gives NaN distances between some samples");
    return edges;
}

// ---- spanning_tree ----------------------------------------------------------------------------------

// 'auto': the k-d tree up to this many dimensions (benchmarks/embeddings.py, tree_cut_scale.py).
constexpr std::size_t kTreeUpTo = 7;
// 'auto' above kTreeUpTo dimensions: Prim's loop below this many samples x dimensions.
constexpr std::size_t kScreenedFrom = 48000;

// Only X is required; the remaining parameters take the defaults in the docstring.
constexpr Signature<5> spanning_tree_sig{"spanning_tree", {"X", "metric", "n_threads", "progress", "method"}, 1};

// Dispatch runs in this order: a callable metric goes to Prim over Python rows; 'euclidean'
// without method 'prim' goes to Borůvka or Prim; every other case goes to the on-demand Prim loop.
Ref spanning_tree(const Args<5>& a) {
    ArrayView<const double, 2> X(a[0], "double", Layout::CContiguous);
    // Vertices are numbered in int32 throughout the tree kernels.
    if (X.shape(0) > std::numeric_limits<std::int32_t>::max()) raise(PyExc_ValueError, "X has too many rows");
    const auto n = static_cast<std::int32_t>(X.shape(0));
    const auto dim = static_cast<std::size_t>(X.shape(1));
    const unsigned threads = read_threads(a[2]);
    PyObject* progress = a.given(3) ? a[3] : nullptr;
    std::string_view method = "auto";
    if (a.given(4)) {
        if (!PyUnicode_Check(a[4])) raise(PyExc_TypeError, "method must be a str");
        // method points into the UTF-8 buffer of a[4], which stays valid as long as the argument
        // lives during this call.
        method = PyUnicode_AsUTF8(a[4]);
    }
    // The method is validated before the metric, so a bad method fails even when the metric is a
    // callable.
    if (method != "auto" && method != "boruvka" && method != "screened" && method != "prim") {
        raise(PyExc_ValueError, "method must be 'auto', 'boruvka', 'screened' or 'prim'");
    }

    PyObject* metric = a.given(1) ? a[1] : nullptr;
    // Any callable takes precedence over a name. Only 'auto' and 'prim' are allowed with it, and
    // both run Prim over Python rows.
    if (metric != nullptr && PyCallable_Check(metric)) {
        if (method == "boruvka" || method == "screened") {
            raise_format(PyExc_ValueError, "method '%s' needs the euclidean metric", std::string(method).c_str());
        }
        return edge_arrays(prim_python_rows(metric, n, progress));
    }
    std::string_view name = "euclidean";
    if (metric != nullptr) {
        if (!PyUnicode_Check(metric)) raise(PyExc_TypeError, "metric must be a str or a callable giving rows");
        name = PyUnicode_AsUTF8(metric);
    }
    const Rows rows{X.data(), dim};
    if (name == "euclidean" && method != "prim") {
        // The finiteness scan runs with the lock held and stops at the first NaN or infinity.
        bool finite = true;
        for (Py_ssize_t i = 0; i < X.size() && finite; ++i) finite = std::isfinite(X.data()[i]);
        // Measured crossovers: the k-d tree up to 7 dimensions, above that screened searches,
        // or Prim's loop when n x dim is too small to pay for their set-up. Prim's loop also
        // takes data that is not finite in high dimension (it reports NaN distances as it meets
        // them).
        const bool few = static_cast<std::size_t>(n) * dim < kScreenedFrom;
        // Under 'auto', data above 16 dimensions that is not finite goes to Prim, which reports
        // the NaN distances it meets. Between 8 and 16 dimensions, non-finite data that is not few
        // is refused just below.
        if (method == "auto" && dim > 16 && !finite) return edge_arrays(prim_on_demand(Euclidean{rows}, n, dim, threads, progress));
        // Under 'auto', more than 7 dimensions with few samples uses Prim even for finite data,
        // for example 1000 rows x 10 dimensions.
        if (method == "auto" && dim > kTreeUpTo && few) return edge_arrays(prim_on_demand(Euclidean{rows}, n, dim, threads, progress));
        // Every case left here, explicit 'boruvka' or 'screened' and 'auto' at 7 or fewer
        // dimensions or with many samples, needs finite data.
        if (!finite) raise(PyExc_ValueError, "X must hold finite numbers");
        // An explicit 'screened' ignores the dimension. 'auto' reaches the screened search only
        // above 7 dimensions with n * dim of at least 48000.
        if (method == "screened" || (method == "auto" && dim > kTreeUpTo)) {
            return edge_arrays(without_lock(progress, [&](auto& poll) {
                const kernels::Samples samples{X.data(), static_cast<std::size_t>(n), dim};
                kernels::ScreenedBoruvka boruvka(samples);
                return boruvka.run(threads, poll);
            }));
        }
        // The k-d tree Borůvka serves an explicit 'boruvka' at any dimension and 'auto' at 7 or
        // fewer dimensions.
        return edge_arrays(without_lock(progress, [&](auto& poll) {
            kernels::EuclideanBoruvka boruvka(X.data(), n, dim);
            return boruvka.run(threads, poll);
        }));
    }
    // Names other than 'euclidean', and 'euclidean' with method 'prim', arrive here. Only 'auto'
    // and 'prim' may remain.
    if (method == "boruvka" || method == "screened") {
        raise_format(PyExc_ValueError, "method '%s' needs the euclidean metric", std::string(method).c_str());
    }
    // Euclidean distances with method='prim' use the same kernel distance as the Borůvka paths,
    // one row at a time.
    if (name == "euclidean") return edge_arrays(prim_on_demand(Euclidean{rows}, n, dim, threads, progress));
    if (name == "sqeuclidean") return edge_arrays(prim_on_demand(SquaredEuclidean{rows}, n, dim, threads, progress));
    if (name == "cityblock") return edge_arrays(prim_on_demand(Cityblock{rows}, n, dim, threads, progress));
    if (name == "chebyshev") return edge_arrays(prim_on_demand(Chebyshev{rows}, n, dim, threads, progress));
    if (name == "canberra") return edge_arrays(prim_on_demand(Canberra{rows}, n, dim, threads, progress));
    if (name == "braycurtis") return edge_arrays(prim_on_demand(BrayCurtis{rows}, n, dim, threads, progress));
    // Names not handled above raise ValueError, pointing to the callable form instead.
    raise_format(PyExc_ValueError, "metric '%s' is not computed here: pass a callable giving rows of distances",
                 std::string(name).c_str());
}

// ---- label_tree -------------------------------------------------------------------------------------

constexpr Signature<5> label_tree_sig{"label_tree", {"tail", "head", "weight", "labels", "progress"}, 4};

template <typename Label>
Ref label_with(const ArrayView<const std::int64_t, 1>& tail, const ArrayView<const std::int64_t, 1>& head,
               const ArrayView<const float, 1>& weight, PyObject* labels_in, int type, PyObject* progress) {
    // The dtype name is chosen from type, so the view demands exactly the width that Label
    // instantiates.
    ArrayView<const Label, 1> labels(labels_in, type == NPY_INT32 ? "int32" : "int64", Layout::CContiguous);
    Ref result = new_array(labels.shape(0), type);
    auto* out = static_cast<Label*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result.get())));
    std::span<Label> completed(out, static_cast<std::size_t>(labels.shape(0)));
    // The output starts as a copy of the input labels and union_find_labels completes it in place,
    // so the caller's array is never changed.
    std::copy_n(labels.data(), labels.shape(0), out);
    without_lock(progress, [&](auto& poll) {
        // Edges are joined lightest first unless they would connect two labels; each vertex then
        // takes its set's label, or -1, as the docstring states.
        kernels::union_find_labels<Label, float>(tail.span(), head.span(), weight.span(), completed, poll);
    });
    return result;
}

Ref label_tree(const Args<5>& a) {
    // tail, head and weight are checked before labels, so their dtype errors are raised first.
    ArrayView<const std::int64_t, 1> tail(a[0], "int64", Layout::CContiguous);
    ArrayView<const std::int64_t, 1> head(a[1], "int64", Layout::CContiguous);
    ArrayView<const float, 1> weight(a[2], "float32", Layout::CContiguous);
    PyObject* progress = a.given(4) ? a[4] : nullptr;
    // labels must be an ndarray itself because its dtype chooses the instantiation below; no
    // conversion is attempted.
    if (!PyArray_Check(a[3])) raise(PyExc_TypeError, "labels must be a numpy.ndarray of int32 or int64");
    const int type = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(a[3]));
    if (type == NPY_INT32) return label_with<std::int32_t>(tail, head, weight, a[3], NPY_INT32, progress);
    // NPY_LONGLONG can be a type number distinct from NPY_INT64 even when both are 8 bytes wide.
    // Such arrays are read as int64 and the result is made as NPY_INT64.
    if (type == NPY_INT64 || (type == NPY_LONGLONG && sizeof(long long) == 8)) {
        return label_with<std::int64_t>(tail, head, weight, a[3], NPY_INT64, progress);
    }
    raise(PyExc_TypeError, "labels must be a numpy.ndarray of int32 or int64");
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<spanning_tree_sig, spanning_tree>(
        "spanning_tree(X, metric='euclidean', n_threads=1, progress=None, method='auto')\n--\n\n"
        "Minimum spanning tree of the rows of X (C-contiguous float64) as (tail, head, weight):\n"
        "int64, int64 and float64 arrays of n - 1 edges. `metric`: 'euclidean', 'sqeuclidean',\n"
        "'cityblock', 'chebyshev', 'canberra' or 'braycurtis' (computed here as pdist computes\n"
        "them, over n_threads threads without the interpreter lock), or a callable row(u) giving\n"
        "the float64 distances from row u to every row. `method`: 'boruvka' (Euclidean only, by a\n"
        "k-d tree), 'screened' (Euclidean only, Borůvka over exact neighbour lists and screened\n"
        "searches, for high dimension), 'prim' (each row of distances computed when needed), or\n"
        "'auto' (for Euclidean distances the k-d tree up to 7 dimensions, above that 'screened',\n"
        "or 'prim' when n x dim < 48000). `progress(done, total)` is called every\n"
        "few seconds. Where all distances are distinct the tree is the one prim_mst builds."),
    function<label_tree_sig, label_tree>(
        "label_tree(tail, head, weight, labels, progress=None)\n--\n\n"
        "Completed labelling of a tree (edges tail[i]-head[i] of float32 weight[i]) from the partial\n"
        "labelling `labels` (int32 or int64, -1 unlabeled): edges joined lightest first unless they\n"
        "would connect two labels; every vertex takes its set's label, -1 for a set without one.\n"
        "Returns a new array of the labels' dtype."),
    {nullptr, nullptr, 0, nullptr},
};

const ModuleDefinition definition{
    "tree_stages",
    "The tree-cut method without a distance matrix: spanning tree and labelling.",
    {},
    functions,
};

}  // namespace

SORVANE_MODULE(tree_stages, definition)
