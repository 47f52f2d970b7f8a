// neighbours: exact k-nearest-neighbour search and the mutual graph, on all cores.
//
// kneighbors: the k nearest neighbours of a block of rows, by brute force or through a k-d tree
// (both native, on all cores, the interpreter lock released).
// mutual_graph: the mutual k-nearest-neighbour graph of neighbour tables, as compressed rows.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "kernels/approximate_neighbours.hpp"
#include "kernels/mutual_graph.hpp"
#include "kernels/neighbour_search.hpp"
#include "kernels/tree_neighbours.hpp"
#include "kernels/parallel.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
namespace kernels = sorvane::kernels;

// A new C-contiguous array of `rows` x `columns` (or one dimension when `columns` < 0).
Ref new_array(npy_intp rows, npy_intp columns, int type) {
    // Both extents go into dims even for a one-dimensional array, but PyArray_SimpleNew reads only
    // the first when the rank is 1, so a -1 in columns is never used as an extent. The new array's
    // elements are left as allocated, so every caller must write each element before handing the
    // array back.
    npy_intp dims[2] = {rows, columns};
    return check(PyArray_SimpleNew(columns < 0 ? 1 : 2, dims, type));
}

template <typename T>
T* array_data(const Ref& array) {
    // Raw element pointer of an array made by new_array. T must be the C type of the dtype given
    // there, so int64_t for NPY_INT64 and float for NPY_FLOAT32, or the kernels write the wrong
    // layout.
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// Stride of dimension d of a view, in elements.
template <typename View>
std::ptrdiff_t element_stride(const View& view, int d) {
    // NumPy strides are in bytes and the kernels step in elements. For example, a C-contiguous (n,
    // 10) int64 table has byte strides (80, 8) and element strides (10, 1). Its transpose gives
    // (1, 10) and is read in place the same way.
    return static_cast<std::ptrdiff_t>(view.stride(d) / static_cast<Py_ssize_t>(sizeof(*view.data())));
}

// ---- kneighbors ---------------------------------------------------------------------------------------

constexpr Signature<7> kneighbors_sig{"kneighbors", {"X", "k", "algorithm", "n_threads", "start", "stop", "progress"}, 2};

enum class Algorithm { Brute, KdTree };

// An omitted argument means brute force. Any other string, and any non-string including None,
// reaches the ValueError, because None is not nullptr.
Algorithm read_algorithm(PyObject* value) {
    if (value != nullptr && PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "brute") == 0) return Algorithm::Brute;
        if (PyUnicode_CompareWithASCIIString(value, "kd_tree") == 0) return Algorithm::KdTree;
    }
    // Only the omitted argument falls back here. The string tests above are guarded against
    // nullptr, so PyUnicode_Check never sees a null pointer.
    if (value == nullptr) return Algorithm::Brute;
    raise_format(PyExc_ValueError, "algorithm must be 'brute' or 'kd_tree', got %R", value);
}

// An optional row number (None: `fallback`).
Py_ssize_t read_row(PyObject* value, Py_ssize_t fallback) {
    // Both an omitted argument and None give the fallback, so stop=None searches up to the last
    // row.
    if (value == nullptr || value == Py_None) return fallback;
    // PyNumber_Index takes only integer-like objects, so start=2.0 raises TypeError rather than
    // being truncated.
    Ref number = check(PyNumber_Index(value));
    // Values beyond Py_ssize_t raise OverflowError instead of being clipped. Negative values pass
    // through here and are refused by the range check in kneighbors_of.
    const Py_ssize_t row = PyNumber_AsSsize_t(number.get(), PyExc_OverflowError);
    // -1 is also a legitimate result, so only a pending Python error marks failure; PythonError
    // carries that error out.
    if (row == -1 && PyErr_Occurred()) throw PythonError{};
    return row;
}

// Whether every element is finite; checked in parallel with the lock released.
template <typename T>
bool all_finite(const kernels::SampleRows<T>& samples, unsigned threads, PyObject* progress) {
    // The flag is only ever cleared, so concurrent blocks can only store the same value and
    // relaxed ordering is enough. It is read once parallel_blocks has returned.
    std::atomic<bool> finite{true};
    // samples.data is read as one flat run of rows * dims consecutive values, one element after
    // another.
    const std::size_t count = samples.rows * samples.dims;
    // without_lock releases the interpreter lock around the lambda and gives it a poll object.
    // parallel_blocks receives that object, so even this scan reports progress and answers Ctrl-C.
    without_lock(progress, [&](auto& poll) {
        kernels::parallel_blocks(
            count, std::size_t{1} << 20, threads,
            [&](std::size_t begin, std::size_t end, unsigned) {
                bool ok = true;
                // &= with no early exit keeps the loop free of branches. A single NaN or infinity
                // in the block clears ok.
                for (std::size_t i = begin; i < end; ++i) ok &= std::isfinite(samples.data[i]);
                if (!ok) finite.store(false, std::memory_order_relaxed);
            },
            poll);
    });
    return finite.load();
}

// kneighbors over float64 rows, or float32 rows read as doubles (brute force only).
template <typename T>
Ref kneighbors_of(const ArrayView<const T, 2>& X, const Args<7>& a) {
    // k is converted here but can only be checked against n once X's shape is known, further down.
    const int k = to_int(a[1]);
    const Algorithm algorithm = read_algorithm(a[2]);
    // This check runs before the remaining arguments are parsed, so float32 rows with 'kd_tree'
    // fail at once. The tree branch below is compiled only for double under if constexpr, so float
    // rows could not reach it anyway.
    if (std::is_same_v<T, float> && algorithm == Algorithm::KdTree) {
        raise(PyExc_ValueError, "algorithm 'kd_tree' takes float64 rows only");
    }
    // n_threads and progress are passed as nullptr when omitted, and their readers choose the
    // defaults.
    const unsigned threads = read_threads(a.given(3) ? a[3] : nullptr);
    const Py_ssize_t n = X.shape(0);
    const Py_ssize_t start = read_row(a[4], 0);
    const Py_ssize_t stop = read_row(a[5], n);
    PyObject* progress = read_progress(a.given(6) ? a[6] : nullptr);
    // A row is never its own neighbour, so k must leave at least one other row. With n = 5, k may
    // be 1 to 4.
    if (k < 1 || k >= n) {
        raise_format(PyExc_ValueError, "k must be at least 1 and below the number of samples (%zd), got %d", n, k);
    }
    // An empty range, start == stop, is allowed. It still scans X for finiteness and returns 0 x k
    // tables.
    if (start < 0 || start > stop || stop > n) {
        raise_format(PyExc_ValueError, "start and stop must satisfy 0 <= start <= stop <= %zd, got %zd and %zd", n,
                     start, stop);
    }
    // All n rows form the candidate set even when only rows [start, stop) are queried. The whole
    // of X is therefore scanned for finiteness, not only the queried block.
    const kernels::SampleRows<T> samples{X.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(X.shape(1))};
    if (!all_finite(samples, threads, progress)) raise(PyExc_ValueError, "X must hold finite values only");

    // Table row r holds the neighbours of X row start + r. For example, start = 100 and stop = 150
    // give 50 x k tables whose row 0 belongs to X row 100.
    const npy_intp rows = stop - start;
    Ref indices = new_array(rows, k, NPY_INT64);
    Ref distances = new_array(rows, k, NPY_FLOAT32);
    // The kernels write straight into the two new arrays' memory, so nothing is copied back after
    // the search.
    const kernels::NeighbourTables out{array_data<std::int64_t>(indices), array_data<float>(distances)};
    const auto begin = static_cast<std::size_t>(start);
    const auto end = static_cast<std::size_t>(stop);
    // Only the double instantiation contains the tree branch. For float rows this block is
    // discarded and control always reaches the brute-force search.
    if constexpr (std::is_same_v<T, double>) {
        if (algorithm == Algorithm::KdTree) {
            without_lock(progress, [&](auto& poll) {
                // The tree is built over all rows inside the unlocked region. CheckEvery(poll)
                // lets the build itself report progress and be interrupted, and kNeighbourLeafSize
                // sets how many rows a leaf holds.
                const kernels::RowBlocks tree = kernels::RowBlocks::tree(
                    std::span(samples.data, samples.rows * samples.dims), samples.dims, kernels::kNeighbourLeafSize,
                    kernels::CheckEvery(poll));
                kernels::tree_neighbours(tree, static_cast<std::size_t>(k), begin, end, out, threads, poll);
            });
            // Returning here skips the brute-force search that follows.
            return check(PyTuple_Pack(2, indices.get(), distances.get()));
        }
    }
    without_lock(progress, [&](auto& poll) {
        // The panels are built over all n rows before any query. brute_force_neighbours then
        // searches only rows [begin, end) against them.
        const kernels::ScreeningPanels panels(samples, kernels::CheckEvery(poll));
        kernels::brute_force_neighbours(panels, static_cast<std::size_t>(k), begin, end, out, threads, poll);
    });
    return check(PyTuple_Pack(2, indices.get(), distances.get()));
}

Ref kneighbors(const Args<7>& a) {
    // with_float_rows chooses the float64 or float32 view of X and instantiates kneighbors_of with
    // the matching T. The other arguments are read inside.
    return with_float_rows(a[0], [&](const auto& X) { return kneighbors_of(X, a); });
}

// ---- approximate_kneighbors ---------------------------------------------------------------------------

constexpr Signature<6> approximate_sig{
    "approximate_kneighbors", {"X", "k", "n_threads", "random_state", "progress", "list_size"}, 2};


// Whether every element of a float32 matrix is finite; checked in parallel with the lock released.
template <typename T>
Ref approximate_search(const ArrayView<const T, 2>& X, int k, unsigned threads, const kernels::DescentSettings& settings,
                       PyObject* progress) {
    const Py_ssize_t n = X.shape(0);
    if (k < 1 || k >= n) {
        raise_format(PyExc_ValueError, "k must be at least 1 and below the number of samples (%zd), got %d", n, k);
    }
    // Row numbers must fit int32, so an X with more than 2,147,483,647 rows is refused before any
    // scan or allocation.
    if (n > std::numeric_limits<std::int32_t>::max()) raise(PyExc_ValueError, "X has too many rows");
    const kernels::SampleRows<T> samples{X.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(X.shape(1))};
    if (!all_finite(samples, threads, progress)) raise(PyExc_ValueError, "X must hold finite values only");
    // Unlike kneighbors there is no start/stop here: every row is queried, so the tables are n x
    // k.
    Ref indices = new_array(n, k, NPY_INT64);
    Ref distances = new_array(n, k, NPY_FLOAT32);
    const kernels::NeighbourTables out{array_data<std::int64_t>(indices), array_data<float>(distances)};
    without_lock(progress, [&](auto& poll) {
        // The whole descent runs with the lock released, filling both tables for all n rows from
        // the seed and list size in settings.
        kernels::descent_neighbours(samples, static_cast<std::size_t>(k), settings, out, threads, poll);
    });
    return check(PyTuple_Pack(2, indices.get(), distances.get()));
}

// random_state, progress and list_size are all parsed and checked here, before with_float_rows
// reads X, so a bad seed fails without touching the data.
Ref approximate_kneighbors(const Args<6>& a) {
    const int k = to_int(a[1]);
    const unsigned threads = read_threads(a.given(2) ? a[2] : nullptr);
    long long seed = 0;
    if (a.given(3)) {
        seed = PyLong_AsLongLong(a[3]);
        // -1 can also come back for a valid input, so only a pending error means failure. A
        // genuine -1 is then refused as negative on the next line.
        if (seed == -1 && PyErr_Occurred()) throw PythonError{};
        if (seed < 0) raise_format(PyExc_ValueError, "random_state must be a non-negative integer, got %lld", seed);
    }
    PyObject* progress = read_progress(a.given(4) ? a[4] : nullptr);
    kernels::DescentSettings settings;
    // The non-negative check above makes this conversion keep the value unchanged.
    settings.seed = static_cast<std::uint64_t>(seed);
    // When list_size is omitted, DescentSettings keeps its own default. Per the docstring, 0
    // stands for max(k + 40, 56), so k = 30 gives 70.
    if (a.given(5)) {
        const int list_size = to_int(a[5]);
        if (list_size < 0) raise_format(PyExc_ValueError, "list_size must be 0 (the default) or positive, got %d", list_size);
        settings.list_size = static_cast<std::size_t>(list_size);
    }
    return with_float_rows(a[0], [&](const auto& X) { return approximate_search(X, k, threads, settings, progress); });
}

// ---- mutual_graph -------------------------------------------------------------------------------------

constexpr Signature<3> mutual_graph_sig{"mutual_graph", {"indices", "distances", "n_threads"}, 2};

Ref mutual_graph(const Args<3>& a) {
    // Both views accept any strides, unlike kneighbors' C-contiguous input, so sliced or
    // transposed tables are accepted.
    ArrayView<const std::int64_t, 2> indices(a[0], "ITYPE_t", Layout::Strided);
    ArrayView<const float, 2> distances(a[1], "DTYPE32_t", Layout::Strided);
    const unsigned threads = read_threads(a.given(2) ? a[2] : nullptr);
    if (indices.shape(0) != distances.shape(0) || indices.shape(1) != distances.shape(1)) {
        raise_format(PyExc_ValueError, "indices and distances must have the same shape, got (%zd, %zd) and (%zd, %zd)",
                     indices.shape(0), indices.shape(1), distances.shape(0), distances.shape(1));
    }
    const auto n = static_cast<std::size_t>(indices.shape(0));
    const auto k = static_cast<std::size_t>(indices.shape(1));
    // MutualGraph reads each table through its base pointer, shape and element strides, so
    // non-contiguous tables are read in place without a copy.
    kernels::MutualGraph graph({indices.data(), n, k, element_stride(indices, 0), element_stride(indices, 1)},
                               {distances.data(), n, k, element_stride(distances, 0), element_stride(distances, 1)});
    // CSR offsets with n + 1 entries: list i runs from offsets[i] to offsets[i + 1].
    Ref indptr = new_array(static_cast<npy_intp>(n) + 1, -1, NPY_INT64);
    std::span<std::int64_t> offsets(array_data<std::int64_t>(indptr), n + 1);
    // This holds the first index found outside [0, n), if any. It is filled in the unlocked region
    // but raised only after the lock returns, because raising needs the interpreter.
    std::optional<kernels::BadNeighbour> bad;
    // Py_None means no progress callback for this function. Per its docstring, Ctrl-C still
    // interrupts the work through poll.
    without_lock(Py_None, [&](auto& poll) {
        bad = graph.first_out_of_range(threads, poll);
        // On a bad index the function returns before index and row_offsets run, so offsets stay
        // unwritten and the error below is raised instead of reading them.
        if (bad) return;
        graph.index(threads, poll);
        graph.row_offsets(offsets, threads, poll);
    });
    if (bad) {
        raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
                     static_cast<long long>(bad->value), static_cast<Py_ssize_t>(n));
    }
    // offsets[n] is the total number of mutual entries, so both output arrays are sized exactly.
    // For n = 2, offsets {0, 2, 3} give 3 entries.
    const auto total = static_cast<npy_intp>(offsets[n]);
    // These arrays are allocated between the two unlocked passes, because allocating NumPy arrays
    // needs the interpreter lock.
    Ref neighbours = new_array(total, -1, NPY_INT64);
    Ref weights = new_array(total, -1, NPY_FLOAT32);
    without_lock(Py_None, [&](auto& poll) {
        // fill_rows writes list i into positions offsets[i] to offsets[i + 1] - 1 of both arrays.
        graph.fill_rows(offsets, array_data<std::int64_t>(neighbours), array_data<float>(weights), threads, poll);
    });
    return check(PyTuple_Pack(3, indptr.get(), neighbours.get(), weights.get()));
}

// ---- module -------------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<kneighbors_sig, kneighbors>(
        "kneighbors(X, k, algorithm='brute', n_threads=1, start=0, stop=None, progress=None)\n--\n\n"
        "Exact k nearest neighbours (Euclidean) of the rows [start, stop) of X (2-D C-contiguous float64,\n"
        "finite; or float32 with algorithm 'brute', read as doubles: the tables of float64 rows of the same\n"
        "values) among all rows of X, the row itself excluded; 1 <= k < len(X).\n\n"
        "Returns (indices, distances): C-contiguous (stop - start) x k tables, int64 and float32, nearest\n"
        "first. The distances are summed as the k-d tree of mutual_knn sums them and rounded to float32, so\n"
        "on data without distance ties both equal mutual_knn's neighbour tables (its 3rd and 4th results).\n"
        "Both algorithms rank equal distances by index and so give the same tables, ties included (mutual_knn\n"
        "may rank ties in another order); a duplicate of a row is its neighbour at distance 0, while the row\n"
        "itself never is.\n\n"
        "algorithm: 'brute' (blocks of rows, passing over blocks too far away) or 'kd_tree' (a native k-d\n"
        "tree, faster in few dimensions); both run on n_threads threads with the lock released.\n"
        "progress(done, total) is called every few seconds. Ctrl-C interrupts the search."),
    function<approximate_sig, approximate_kneighbors>(
        "approximate_kneighbors(X, k, n_threads=1, random_state=0, progress=None, list_size=0)\n--\n\n"
        "Approximate k nearest neighbours (Euclidean) of every row of X (2-D C-contiguous float64 or float32,\n"
        "finite) by nearest-neighbour descent over float32 copies of the centred rows, the row itself\n"
        "excluded; 1 <= k < len(X). The same for a random_state (a non-negative integer) whatever n_threads,\n"
        "and the same for float32 X as for float64 X of the same values (no float64 copy is made).\n"
        "list_size: the neighbours each row keeps while searching (0: max(k + 40, 56); more finds more\n"
        "of the true neighbours, at about the square of the cost).\n\n"
        "Returns (indices, distances) as kneighbors does, each row's neighbours ranked and their distances\n"
        "computed as kneighbors computes them: where a row's true neighbours were all found, its row equals\n"
        "kneighbors' row."),
    function<mutual_graph_sig, mutual_graph>(
        "mutual_graph(indices, distances, n_threads=1)\n--\n\n"
        "Mutual k-nearest-neighbour graph of neighbour tables (2-D int64 indices and float32 distances of\n"
        "one shape, any strides): j is in list i once for every occurrence of i in row j, when j is in row\n"
        "i, in the order of row i, with row i's distance.\n\n"
        "Returns (indptr, neighbours, weights): list i is neighbours[indptr[i]:indptr[i + 1]] (int64) with\n"
        "weights[indptr[i]:indptr[i + 1]] (float32), exactly the lists of mutual_knn's graph pair for the\n"
        "same tables. Runs on n_threads threads with the lock released; Ctrl-C interrupts it."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr ModuleImport imports[] = {
    {"np", "numpy", nullptr},
};

const ModuleDefinition definition{
    "neighbours",
    "Exact and approximate k-nearest-neighbour search and the mutual neighbour graph, on all cores.",
    imports,
    functions,
    nullptr,
};

}  // namespace

SORVANE_MODULE(neighbours, definition)
