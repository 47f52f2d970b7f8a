// poisson_stages: Poisson learning on the k-nearest-neighbour graph, on all cores.
//
// weight_graph: the symmetrised self-tuned weights of neighbour tables, as compressed rows.
// poisson_learning: the weights and the solve in one call, returning labels, scores and
//   distributions per sample.
//
// The work runs with the interpreter lock released; Ctrl-C is answered and `progress(done, total)`
// called every few seconds. The algorithm is in kernels/poisson_learning.hpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/parallel.hpp"
#include "kernels/poisson_learning.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
namespace poisson = sorvane::kernels::poisson;

template <typename T>
Ref new_array(std::span<const T> values, npy_intp rows, npy_intp columns, int type) {
    npy_intp dims[2] = {rows, columns};
    Ref array = check(PyArray_SimpleNew(columns < 0 ? 1 : 2, dims, type));
    std::copy(values.begin(), values.end(), static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()))));
    return array;
}

// The neighbour tables, checked: same shape, indices of rows, finite distances >= 0.
struct Tables {
    // Both views require C-contiguous data, unlike mutual_graph. rows() hands their raw pointers
    // straight to the kernels with no stride information.
    ArrayView<const std::int64_t, 2> indices;
    ArrayView<const float, 2> distances;

    // Checks run in this order: dtype and layout in the view constructors, then equal shapes, then
    // at least one column, then check_rows on the contents. Every Tables object that exists has
    // passed all of them.
    Tables(PyObject* indices_object, PyObject* distances_object)
        : indices(indices_object, "int64_t", Layout::CContiguous),
          distances(distances_object, "float32_t", Layout::CContiguous) {
        if (indices.shape(0) != distances.shape(0) || indices.shape(1) != distances.shape(1)) {
            raise_format(PyExc_ValueError,
                         "indices and distances must have the same shape, got (%zd, %zd) and (%zd, %zd)",
                         indices.shape(0), indices.shape(1), distances.shape(0), distances.shape(1));
        }
        // Tables with zero columns are refused even when both shapes agree, for example (100, 0)
        // and (100, 0).
        if (indices.shape(1) < 1) raise(PyExc_ValueError, "the tables must hold at least one neighbour per sample");
        poisson::check_rows(rows());
    }

    // The pointers stay valid only while this Tables object, and so its views, live; build_graph
    // is always called inside that lifetime here.
    poisson::NeighbourRows rows() const {
        return {indices.data(), distances.data(), static_cast<std::size_t>(indices.shape(0)),
                static_cast<std::size_t>(indices.shape(1))};
    }
};

// ---- weight_graph -----------------------------------------------------------------------------------

constexpr Signature<5> weight_graph_sig{"weight_graph", {"indices", "distances", "n_threads", "progress", "bandwidth"},
                                         2};

// Omitted or None means 'row'. Per the docstring, 'row' weighs an edge by exp(-4 d_ij**2 / r_i**2)
// and 'pair' by exp(-4 d_ij**2 / (r_i * r_j)); any other value raises ValueError.
poisson::Bandwidth read_bandwidth(PyObject* value) {
    if (value == nullptr || value == Py_None) return poisson::Bandwidth::Row;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "row") == 0) return poisson::Bandwidth::Row;
        if (PyUnicode_CompareWithASCIIString(value, "pair") == 0) return poisson::Bandwidth::Pair;
    }
    raise_format(PyExc_ValueError, "bandwidth must be 'row' or 'pair', got %R", value);
}

Ref weight_graph(const Args<5>& a) {
    Tables tables(a[0], a[1]);
    // a[2] to a[4] go to their readers unchecked. read_bandwidth treats nullptr and None as the
    // default, and the other readers receive nullptr for omitted arguments in the neighbours
    // module too.
    const unsigned threads = read_threads(a[2]);
    PyObject* progress = read_progress(a[3]);
    const poisson::Bandwidth bandwidth = read_bandwidth(a[4]);
    // The whole build runs unlocked and returns the WeightGraph by value. The NumPy arrays are
    // made from it only after the lock is back.
    const poisson::WeightGraph graph = without_lock(
        progress, [&](auto& poll) { return poisson::build_graph(tables.rows(), threads, poll, bandwidth); });
    const auto n = static_cast<npy_intp>(graph.vertices());
    const auto entries = static_cast<npy_intp>(graph.columns.size());
    // The columns are copied into an int64 vector because new_array copies raw elements, which
    // must be int64 to match NPY_INT64.
    std::vector<std::int64_t> columns(graph.columns.begin(), graph.columns.end());
    // indptr has vertices + 1 entries, neighbours and weights one per stored entry, and degrees
    // one per vertex.
    Ref indptr = new_array<std::int64_t>(graph.indptr, n + 1, -1, NPY_INT64);
    Ref neighbours = new_array<std::int64_t>(columns, entries, -1, NPY_INT64);
    Ref weights = new_array<double>(graph.weights, entries, -1, NPY_FLOAT64);
    Ref degrees = new_array<double>(graph.degrees, n, -1, NPY_FLOAT64);
    return check(PyTuple_Pack(4, indptr.get(), neighbours.get(), weights.get(), degrees.get()));
}

// ---- poisson_learning -------------------------------------------------------------------------------

constexpr Signature<12> poisson_learning_sig{
    "poisson_learning",
    {"indices", "distances", "labels", "n_classes", "proportions", "solver", "tolerance", "max_iterations",
     "n_threads", "progress", "equation", "bandwidth"},
    4};

poisson::Solver read_solver(PyObject* value) {
    if (value == nullptr || value == Py_None) return poisson::Solver::ConjugateGradient;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "cg") == 0) return poisson::Solver::ConjugateGradient;
        if (PyUnicode_CompareWithASCIIString(value, "jacobi") == 0) return poisson::Solver::Jacobi;
    }
    raise_format(PyExc_ValueError, "solver must be 'cg' or 'jacobi', got %R", value);
}

poisson::Equation read_equation(PyObject* value) {
    if (value == nullptr || value == Py_None) return poisson::Equation::Poisson;
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "poisson") == 0) return poisson::Equation::Poisson;
        if (PyUnicode_CompareWithASCIIString(value, "laplace") == 0) return poisson::Equation::Laplace;
        if (PyUnicode_CompareWithASCIIString(value, "both") == 0) return poisson::Equation::Both;
    }
    raise_format(PyExc_ValueError, "equation must be 'poisson', 'laplace' or 'both', got %R", value);
}

Ref poisson_learning(const Args<12>& a) {
    // Every argument is validated before the unlocked work starts, so a bad label, proportion or
    // solver combination never costs a graph build.
    Tables tables(a[0], a[1]);
    ArrayView<const std::int64_t, 1> labels(a[2], "int64_t", Layout::CContiguous);
    const std::size_t classes = to_size_t(a[3]);
    const auto n = static_cast<std::size_t>(tables.indices.shape(0));
    if (static_cast<std::size_t>(labels.shape(0)) != n) {
        raise_format(PyExc_ValueError, "labels must hold one entry per row of the tables (%zu), got %zd", n,
                     labels.shape(0));
    }
    // With classes = 3 the loop below lets -1, 0, 1 and 2 pass and refuses 3 or -2.
    if (classes < 1) raise(PyExc_ValueError, "n_classes must be at least 1");
    for (std::int64_t label : labels.span()) {
        if (label < -1 || label >= static_cast<std::int64_t>(classes)) {
            raise_format(PyExc_ValueError, "labels must be -1 or a class code below n_classes (%zu), got %lld", classes,
                         static_cast<long long>(label));
        }
    }
    // Proportions default to equal shares, so 4 classes give 0.25 each. Passing None explicitly
    // also keeps these defaults.
    std::vector<double> proportions(classes, 1.0 / static_cast<double>(classes));
    if (a.given(4) && a[4] != Py_None) {
        ArrayView<const double, 1> given(a[4], "double", Layout::CContiguous);
        if (static_cast<std::size_t>(given.shape(0)) != classes) {
            raise_format(PyExc_ValueError, "proportions must hold n_classes (%zu) entries, got %zd", classes,
                         given.shape(0));
        }
        for (std::size_t c = 0; c < classes; ++c) {
            const double value = given.span()[c];
            // The negated comparison also catches NaN, since NaN > 0.0 is false. Zero and
            // negatives fail it too, and isfinite refuses infinity.
            if (!(value > 0.0) || !std::isfinite(value)) raise(PyExc_ValueError, "proportions must be finite and > 0");
            proportions[c] = value;
        }
    }
    poisson::Settings settings;
    settings.solver = read_solver(a[5]);
    // The default tolerance depends on the solver: 1e-6 for 'cg' and 0 for 'jacobi'. Per the
    // docstring, 0 makes Jacobi run until the random-walk criterion is met.
    settings.tolerance = settings.solver == poisson::Solver::ConjugateGradient ? 1e-6 : 0.0;
    if (a.given(6) && a[6] != Py_None) {
        settings.tolerance = to_double(a[6]);
        // !(x >= 0) also refuses NaN, which a plain x < 0 test would let through.
        if (!(settings.tolerance >= 0.0)) raise(PyExc_ValueError, "tolerance must be >= 0");
    }
    // When max_iterations is omitted, Settings keeps its own default, documented as 100000.
    if (a.given(7)) settings.max_iterations = to_size_t(a[7]);
    const unsigned threads = read_threads(a[8]);
    PyObject* progress = read_progress(a[9]);
    settings.equation = read_equation(a[10]);
    // 'laplace' and 'both' need conjugate gradients, so solver='jacobi' with equation='both'
    // raises before any work.
    if (settings.equation != poisson::Equation::Poisson && settings.solver != poisson::Solver::ConjugateGradient) {
        raise(PyExc_ValueError, "equations 'laplace' and 'both' are solved by conjugate gradients only (solver='cg')");
    }
    const poisson::Bandwidth bandwidth = read_bandwidth(a[11]);

    // The graph is built and solved in one unlocked region, so it never becomes a Python object.
    // labels and proportions outlive the lambda because they belong to this frame.
    const poisson::Result result = without_lock(progress, [&](auto& poll) {
        const poisson::WeightGraph graph = poisson::build_graph(tables.rows(), threads, poll, bandwidth);
        return poisson::solve(graph, labels.span(), classes, proportions, settings, threads, poll);
    });
    const auto rows = static_cast<npy_intp>(n);
    const auto columns = static_cast<npy_intp>(classes);
    // The components are copied into int64 so their element type matches NPY_INT64 in new_array.
    std::vector<std::int64_t> component(result.component.begin(), result.component.end());
    Ref out_labels = new_array<std::int64_t>(result.labels, rows, -1, NPY_INT64);
    // scores and distributions are row-major n x classes, so each result vector holds n * classes
    // values. For example, 10 samples and 3 classes give 30.
    Ref scores = new_array<double>(result.scores, rows, columns, NPY_FLOAT64);
    Ref distributions = new_array<double>(result.distributions, rows, columns, NPY_FLOAT64);
    Ref components = new_array<std::int64_t>(component, rows, -1, NPY_INT64);
    Ref iterations = py_int(static_cast<long long>(result.iterations));
    // The five results come back in the order the docstring lists them: labels, scores,
    // distributions, components, iterations.
    return check(PyTuple_Pack(5, out_labels.get(), scores.get(), distributions.get(), components.get(),
                              iterations.get()));
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<weight_graph_sig, weight_graph>(
        "weight_graph(indices, distances, n_threads=1, progress=None, bandwidth='row')\n--\n\n"
        "The weights of Poisson learning from neighbour tables (C-contiguous (n, k) int64 indices and\n"
        "float32 distances, e.g. from neighbours.kneighbors): the edge i -> j weighs\n"
        "exp(-4 d_ij**2 / r_i**2), r_i the largest distance of row i, a distance of 0 weighs 1; the\n"
        "graph is the mean of those weights and their transpose, an entry naming its own row left out.\n"
        "bandwidth='pair': exp(-4 d_ij**2 / (r_i * r_j)) instead (r_i alone where r_j is 0).\n"
        "Returns (indptr, neighbours, weights, degrees): compressed rows (int64 offsets, int64\n"
        "neighbours ascending within a row, float64 weights) and the float64 row sums."),
    function<poisson_learning_sig, poisson_learning>(
        "poisson_learning(indices, distances, labels, n_classes, proportions=None, solver='cg', "
        "tolerance=None, max_iterations=100000, n_threads=1, progress=None, equation='poisson', "
        "bandwidth='row')\n--\n\n"
        "Poisson learning on the graph of weight_graph (with its bandwidth). labels: int64 class codes 0 .. n_classes - 1,\n"
        "-1 unlabeled. On every connected component with labels of two or more classes, solves\n"
        "L U = B (sources e_c - the component's label mean at its labeled samples) with the\n"
        "degree-weighted mean of U zero, and labels a sample with the class c labeled in its component\n"
        "that maximises proportions[c] / (share of c among the component's labels) * U[i, c];\n"
        "proportions (float64, > 0) default to equal. A component labeled with one class takes it; a\n"
        "component without a label keeps -1. solver 'cg': conjugate gradients preconditioned by the\n"
        "degrees until each class's residual is below tolerance (default 1e-6) times its sources' norm;\n"
        "'jacobi': U <- U + D^-1 (B - L U) until the largest change is at most tolerance, or with the\n"
        "default (0) until a random walk from the labeled samples is within 1/n of its stationary\n"
        "distribution. Returns (labels, scores, distributions, components, n_iter): int64 labels, the\n"
        "float64 (n, n_classes) U, per-sample distributions (a softmax of the weighted scores over the\n"
        "classes labeled in the component, at the temperature of their mean absolute value; one-hot on\n"
        "a one-class component, zeros without a label), int64 component numbers, iterations run. The\n"
        "same for any n_threads.\n\n"
        "equation='laplace': Laplace learning instead (U held at the one-hot labels of the labeled\n"
        "samples, harmonic elsewhere) on the graph with w_ij scaled by gamma_i * gamma_j, gamma the\n"
        "solution of L gamma = (1 at a labeled sample) - (the component's share of labeled samples),\n"
        "scaled to [0.001, 1.001] on every component; the same class weighting, the distribution the\n"
        "weighted U normalised; conjugate gradients only, n_iter the two solves' iterations.\n"
        "equation='both': the two on one graph, distributions averaged, the label their argmax,\n"
        "scores Poisson learning's U, n_iter all iterations."),
    {nullptr, nullptr, 0, nullptr},
};

const ModuleDefinition definition{
    "poisson_stages",
    "Poisson learning on the k-nearest-neighbour graph, on all cores: weights and the solve.",
    {},
    functions,
    nullptr,
};

}  // namespace

SORVANE_MODULE(poisson_stages, definition)
