// nearmesh: the neighbour graph of the graph method.
//
// mutual_knn: k nearest neighbours by k-d tree, kept where the relation is mutual.
// informative_edges: the edges that lie on a shortest two-step route from a vertex to a labeled sample.
// create_pairwise_distance_matrix: sample-to-labeled-sample distances written to a float32 file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph_container/graph_wrapper.hpp"
#include "kernels/mutual_graph.hpp"
#include "kernels/informative_selection.hpp"
#include "module_frame/annotated_function.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
using sorvane::graph::DataType;
using sorvane::graph::Graph;
using sorvane::graph::GraphStorage;

constexpr const char* kModulePath = "sorvane.algorithms.src.velmar.binaries.nearmesh";

PyTypeObject* graph_type = nullptr;

// `value` unpacked into exactly two items, as `a, b = value` does.
std::pair<Ref, Ref> unpack_pair(PyObject* value) {
    Ref items = check(PySequence_Fast(value, "cannot unpack non-iterable object"));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    if (size > 2) raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    if (size < 2) {
        raise_format(PyExc_ValueError, "need more than %zd value%.1s to unpack", size, size == 1 ? "" : "s");
    }
    return {Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 0)), Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), 1))};
}

// array[:, 1:]
Ref drop_first_column(PyObject* array) {
    Ref all = check(PySlice_New(nullptr, nullptr, nullptr));
    Ref one = py_int(1);
    Ref from_one = check(PySlice_New(one.get(), nullptr, nullptr));
    Ref key = check(PyTuple_Pack(2, all.get(), from_one.get()));
    return check(PyObject_GetItem(array, key.get()));
}

// ---- mutual_knn -------------------------------------------------------------------------------------

constexpr Signature<3> mutual_knn_sig{"mutual_knn", {"X", "k", "p"}, 2};

// For every sample i and neighbour j of i (row i of `knn`, nearest first), appends j to list i once
// for every time i occurs in row j. `knn` holds each sample's k + 1 nearest indices; column 0 is dropped.
void fill_mutual_graph(const ArrayView<const std::int64_t, 2>& knn, const ArrayView<const float, 2>& distances,
                       GraphStorage& connections, GraphStorage& weights) {
    const auto n = static_cast<std::size_t>(knn.shape(0));
    const auto k = static_cast<std::size_t>(distances.shape(1));
    const auto stride = [](const auto& view, int d) {
        return static_cast<std::ptrdiff_t>(view.stride(d) / static_cast<Py_ssize_t>(sizeof(*view.data())));
    };
    sorvane::kernels::Table<std::int64_t> neighbours{knn.data() + stride(knn, 1), n, k, stride(knn, 0), stride(knn, 1)};
    sorvane::kernels::Table<float> weights_table{distances.data(), n, k, stride(distances, 0), stride(distances, 1)};
    sorvane::kernels::MutualGraph graph(neighbours, weights_table);
    constexpr unsigned kOneThread = 1;
    // One thread, on the caller's, holding the lock: Ctrl-C is looked at between blocks.
    auto signals = [](std::size_t, std::size_t) { return PyErr_CheckSignals() == 0; };
    try {
        if (auto bad = graph.first_out_of_range(kOneThread, signals)) {
            raise_format(PyExc_IndexError, "index %lld is out of bounds for axis 0 with size %zd",
                         static_cast<long long>(bad->value), static_cast<Py_ssize_t>(n));
        }
        graph.index(kOneThread, signals);
    } catch (const sorvane::kernels::Stopped&) {
        throw PythonError{};  // the signal handler's exception is set
    }
    SignalCheck check_for_signals;
    for (std::size_t i = 0; i < n; ++i) {
        check_for_signals();
        graph.for_each(i, [&](std::int64_t neighbour, float distance) {
            sorvane::graph::append_int(connections, static_cast<Py_ssize_t>(i), neighbour);
            sorvane::graph::append_float(weights, static_cast<Py_ssize_t>(i), distance);
        });
    }
}

Ref mutual_knn(const Args<3>& a) {
    ArrayView<double, 2> X(a[0], "DTYPE_t", Layout::CContiguous);
    int k = to_int(a[1]);
    if (a.given(2)) to_int(a[2]);  // accepted for compatibility; the search is always Euclidean
    const Py_ssize_t n = X.shape(0);
    if (n > std::numeric_limits<int>::max()) raise(PyExc_OverflowError, "value too large to convert to int");

    Ref tree = call(module_global("KDTree").get(), {a[0]});
    Ref query = get_attr(tree.get(), "query");
    Ref result = call_kw(query.get(), {a[0]}, {{"k", py_int(static_cast<long long>(k) + 1).get()},
                                               {"workers", py_int(-1).get()}});
    auto [distances_full, indices_full] = unpack_pair(result.get());
    ArrayView<const double, 2> distance_view(distances_full.get(), "DTYPE_t", Layout::Strided);
    ArrayView<const std::int64_t, 2> knn(indices_full.get(), "ITYPE_t", Layout::Strided);

    Ref float32 = get_attr(module_global("np").get(), "float32");
    Ref sliced_distances = drop_first_column(distances_full.get());
    static PyObject* astype = PyUnicode_InternFromString("astype");
    Ref knn_weights_sparse = call_method(sliced_distances.get(), astype, {float32.get()});
    Ref knn_connections_sparse = drop_first_column(indices_full.get());

    Ref mutual_connections = sorvane::graph::new_graph(graph_type, n, 0, k);
    Ref mutual_weights = sorvane::graph::new_graph(graph_type, n, 1, k);
    if (n > 0 && k > 0) {
        ArrayView<const float, 2> weights_view(knn_weights_sparse.get(), "DTYPE32_t", Layout::CContiguous);
        if (knn.shape(0) != n || knn.shape(1) != k + 1 || weights_view.shape(0) != n || weights_view.shape(1) != k) {
            raise(PyExc_ValueError, "the tree query returned arrays of an unexpected shape");
        }
        fill_mutual_graph(knn, weights_view, *Graph(mutual_connections.get()).storage(),
                          *Graph(mutual_weights.get()).storage());
    }
    return check(PyTuple_Pack(4, mutual_connections.get(), mutual_weights.get(), knn_connections_sparse.get(),
                              knn_weights_sparse.get()));
}

// ---- distance matrices ------------------------------------------------------------------------------
//
// Distances from every sample to every labeled sample, as float32: computed by `distance.cdist` (in
// double) one block of rows at a time and stored into a file map, so that a single float64 block is
// all that exists besides the result.

// Whether `obj` exports a buffer of native doubles.
bool exports_doubles(PyObject* obj) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
        PyErr_Clear();  // the typed check that follows reports it
        return false;
    }
    const char* format = view.format != nullptr ? view.format : "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    bool doubles = format[0] == 'd' && format[1] == 0;
    PyBuffer_Release(&view);
    return doubles;
}

// A sample matrix must be a two-dimensional float32 or float64 array; float32 is the reported name.
// Returns its (rows, columns).
std::pair<Py_ssize_t, Py_ssize_t> check_sample_matrix(PyObject* obj) {
    if (exports_doubles(obj)) {
        ArrayView<double, 2> view(obj, "DTYPE_t", Layout::Strided);
        return {view.shape(0), view.shape(1)};
    }
    ArrayView<float, 2> view(obj, "DTYPE32_t", Layout::Strided);
    return {view.shape(0), view.shape(1)};
}

// What the distance file is made from, read from the input-data object and checked before any file exists.
struct DistanceInputs {
    int n = 0;
    int n_labeled = 0;
    Ref data;
    Ref labeled;
};

DistanceInputs read_distance_inputs(PyObject* X) {
    DistanceInputs inputs;
    inputs.n = input_data::n(X);
    inputs.n_labeled = input_data::labeled_count(X);
    inputs.data = input_data::data(X);
    auto [data_rows, data_columns] = check_sample_matrix(inputs.data.get());
    inputs.labeled = input_data::get_labeled(X);
    auto [labeled_rows, labeled_columns] = check_sample_matrix(inputs.labeled.get());
    // Blocks that do not fit would be broadcast over the file's rows or columns by the store.
    if (data_rows < inputs.n) {
        raise_format(PyExc_ValueError, "X.data has %zd rows, fewer than X.n (%d)", data_rows, inputs.n);
    }
    if (labeled_rows != inputs.n_labeled) {
        raise_format(PyExc_ValueError, "X.get_labeled() returned %zd rows, but X.labeled_count is %d", labeled_rows,
                     inputs.n_labeled);
    }
    if (data_columns != labeled_columns) {
        raise(PyExc_ValueError, "XA and XB must have the same number of columns (i.e. feature dimension.)");
    }
    return inputs;
}

// The rows per block for `chunk_size`, with the errors of `range(0, n, chunk_size)`; 0 writes no block.
long long block_step(PyObject* chunk_size, int n) {
    call(reinterpret_cast<PyObject*>(&PyRange_Type), {py_int(0).get(), py_int(n).get(), chunk_size});
    Ref step = check(PyNumber_Index(chunk_size));
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(step.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    if (overflow != 0) return overflow > 0 ? std::numeric_limits<long long>::max() : 0;
    return std::max(value, 0LL);
}

// target[i:end, :] = distance.cdist(data[i:end], labeled, metric="euclidean") for i = 0, step, 2 * step, ...
// while i < rows. NumPy's assignment rounds each float64 block to the target's float32.
void fill_distance_blocks(PyObject* target, PyObject* data, PyObject* labeled, long long rows, long long step) {
    if (step <= 0) return;
    step = std::min(step, std::max(rows, 1LL));  // keeps i + step in range
    Ref cdist = get_attr(module_global("distance").get(), "cdist");
    Ref metric = intern("euclidean");
    Ref all_columns = check(PySlice_New(nullptr, nullptr, nullptr));
    for (long long i = 0; i < rows; i += step) {
        check_signals();  // between blocks: a block's cdist is one library call
        long long end = std::min(i + step, rows);
        Ref begin_index = py_int(i);
        Ref end_index = py_int(end);
        Ref block_rows = check(PySlice_New(begin_index.get(), end_index.get(), nullptr));
        Ref chunk = check(PyObject_GetItem(data, block_rows.get()));
        Ref block = call_kw(cdist.get(), {chunk.get(), labeled}, {{"metric", metric.get()}});
        Ref key = check(PyTuple_Pack(2, block_rows.get(), all_columns.get()));
        check_status(PyObject_SetItem(target, key.get(), block.get()));
    }
}

// np.memmap(file, dtype="float32", mode=mode, shape=(rows, columns))
Ref map_distance_file(PyObject* file, const char* mode, PyObject* rows, PyObject* columns) {
    Ref memmap = get_attr(module_global("np").get(), "memmap");
    Ref shape = check(PyTuple_Pack(2, rows, columns));
    Ref dtype = intern("float32");
    Ref mode_text = intern(mode);
    return call_kw(memmap.get(), {file}, {{"dtype", dtype.get()}, {"mode", mode_text.get()}, {"shape", shape.get()}});
}

// The descriptor of a file given as an open file object (its own, left open) or as a path (opened
// here and closed with this object).
class FileDescriptor {
public:
    explicit FileDescriptor(PyObject* file) {
        if (PyObject_HasAttrString(file, "fileno") != 0) {
            Ref number = call(get_attr(file, "fileno").get(), {});
            fd_ = to_int(number.get());
            if (PyObject_HasAttrString(file, "name") != 0) path_ = get_attr(file, "name");
            return;
        }
        PyObject* encoded = nullptr;
        if (PyUnicode_FSConverter(file, &encoded) == 0) throw PythonError{};
        Ref bytes = Ref::steal(encoded);
        path_ = Ref::borrow(file);
        do {
            fd_ = ::open(PyBytes_AS_STRING(bytes.get()), O_RDWR | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file);
            throw PythonError{};
        }
        owned_ = true;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (owned_) ::close(fd_);
    }

    int get() const { return fd_; }
    PyObject* path() const { return path_.get(); }  // may be null

private:
    int fd_ = -1;
    bool owned_ = false;
    Ref path_;
};

// Gives the file all its `bytes` on disk now (it was created sparse), so that a full disk or quota
// is an OSError here, naming the size and the directory, rather than a SIGBUS at a store into the
// map. File systems that cannot reserve space are left as they are.
void reserve_file(PyObject* file, long long bytes) {
#if defined(_POSIX_ADVISORY_INFO) && _POSIX_ADVISORY_INFO > 0
    if (bytes <= 0) return;
    FileDescriptor fd(file);
    int error = 0;
    do {
        error = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes));
        if (error == EINTR) check_signals();
    } while (error == EINTR);
    if (error == 0 || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS) return;
    Ref directory = py_none();
    if (fd.path() != nullptr) {
        Ref path = get_attr(check(PyImport_ImportModule("os")).get(), "path");
        Ref absolute = call(get_attr(path.get(), "abspath").get(), {fd.path()});
        directory = call(get_attr(path.get(), "dirname").get(), {absolute.get()});
    }
    char mebibytes[32];
    std::snprintf(mebibytes, sizeof mebibytes, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    Ref message = check(PyUnicode_FromFormat("%s: the distance file needs %lld bytes (%s MiB) in the directory %R",
                                             std::strerror(error), bytes, mebibytes, directory.get()));
    Ref arguments = check(Py_BuildValue("(iOO)", error, message.get(), fd.path() != nullptr ? fd.path() : Py_None));
    PyErr_SetObject(PyExc_OSError, arguments.get());
    throw PythonError{};
#else
    (void)file;
    (void)bytes;
#endif
}

// Creates (or overwrites) `file` as the n x n_labeled float32 matrix, filled `step` rows at a time.
void write_distance_file(const DistanceInputs& inputs, PyObject* file, long long step) {
    Ref rows = py_int(inputs.n);
    Ref columns = py_int(inputs.n_labeled);
    Ref distance_matrix = map_distance_file(file, "w+", rows.get(), columns.get());
    reserve_file(file, 4LL * inputs.n * inputs.n_labeled);
    fill_distance_blocks(distance_matrix.get(), inputs.data.get(), inputs.labeled.get(), inputs.n, step);
    static PyObject* flush = PyUnicode_InternFromString("flush");
    call_method(distance_matrix.get(), flush, {});
}

constexpr Signature<3> create_pairwise_distance_matrix_sig{"create_pairwise_distance_matrix",
                                                           {"X", "filename", "chunk_size"}, 2};

Ref create_pairwise_distance_matrix(const Args<3>& a) {
    DistanceInputs inputs = read_distance_inputs(a[0]);
    Ref default_chunk_size = py_int(5000);
    long long step = block_step(a.given(2) ? a[2] : default_chunk_size.get(), inputs.n);
    write_distance_file(inputs, a[1], step);
    return py_none();
}

// ---- informative edges ------------------------------------------------------------------------------

namespace informative = sorvane::kernels::informative;

// For one vertex: every column in `labels` picks the neighbour position with the smallest
// distances[neighbour, column] + weight (float32); the vertex keeps the union of the picks, in
// ascending order. A column without a finite pick adds nothing, so neither the order nor repeats
// of the columns matter. Only the entries read are checked, as bounds-checked indexing would.
std::vector<int> picked_positions(const ArrayView<const float, 2>& distances, std::span<const std::int64_t> labels,
                                  std::span<const std::int64_t> neighbours, std::span<const float> weights) {
    std::vector<int> positions;
    const std::size_t rows = neighbours.size();
    if (rows == 0 || labels.empty()) return positions;
    if (rows > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        raise(PyExc_ValueError, "too many neighbours for one vertex");
    }
    if (weights.size() < rows) raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
    for (std::int64_t neighbour : neighbours) distances.check_index(neighbour, 0);
    const auto [low, high] = std::minmax_element(labels.begin(), labels.end());
    distances.check_index(*low, 1);
    distances.check_index(*high, 1);

    std::vector<float> best(labels.size(), std::numeric_limits<float>::infinity());
    std::vector<int> best_position(labels.size(), -1);
    for (std::size_t i = 0; i < rows; ++i) {
        const char* row = reinterpret_cast<const char*>(distances.data()) + neighbours[i] * distances.stride(0);
        informative::fold_gathered(row, distances.stride(1), labels, weights[i], static_cast<int>(i), best.data(),
                                   best_position.data());
    }
    std::vector<char> chosen(rows, 0);
    for (int position : best_position) {
        if (position >= 0) chosen[static_cast<std::size_t>(position)] = 1;
    }
    for (std::size_t i = 0; i < rows; ++i) {
        if (chosen[i]) positions.push_back(static_cast<int>(i));
    }
    return positions;
}

// A vertex's neighbour indices given as a NumPy array: checked as int64, one-dimensional, any strides.
class NeighbourArray {
public:
    explicit NeighbourArray(PyObject* obj) {
        check_arg_type(obj, &PyArray_Type, "connections", false);
        check_not_none(obj, &PyArray_Type, "connections");
        view_ = ArrayView<const std::int64_t, 1>(obj, "ITYPE_t", Layout::Strided);
        if (!view_.is_c_contiguous()) {
            copy_.resize(static_cast<std::size_t>(view_.shape(0)));
            for (Py_ssize_t i = 0; i < view_.shape(0); ++i) copy_[static_cast<std::size_t>(i)] = view_(i);
        }
    }
    std::span<const std::int64_t> span() const { return view_.is_c_contiguous() ? view_.span() : std::span(copy_); }

private:
    ArrayView<const std::int64_t, 1> view_;
    std::vector<std::int64_t> copy_;
};

constexpr Signature<4> find_idx_set_sig{"_find_idx_set", {"distances", "labels", "connections", "weights"}};

Ref find_idx_set(const Args<4>& a) {
    ArrayView<const float, 2> distances(a[0], "DTYPE32_t", Layout::Strided);
    ArrayView<std::int64_t, 1> labels(a[1], "ITYPE_t", Layout::CContiguous);
    NeighbourArray connections(a[2]);
    ArrayView<float, 1> weights(a[3], "float32_t", Layout::CContiguous);
    Ref result = check(PySet_New(nullptr));
    for (int position : picked_positions(distances, labels.span(), connections.span(), weights.span())) {
        check_status(PySet_Add(result.get(), py_int(position).get()));
    }
    return result;
}

// List i of a connections and a weights container: read in place from our own exact containers, through
// `to_numpy` otherwise (so that overrides are honoured), and checked as `_find_idx_set` checks them.
class VertexLists {
public:
    VertexLists(const Graph& connections, const Graph& weights, int i) {
        GraphStorage* own_connections = connections.storage();
        GraphStorage* own_weights = weights.storage();
        bool direct_connections = own_connections != nullptr && own_connections->dtype() == DataType::INT64;
        bool direct_weights = own_weights != nullptr && own_weights->dtype() == DataType::FLOAT32;
        if (direct_connections) {
            sorvane::graph::check_list_index(*own_connections, i);
            neighbours_ = own_connections->ints(static_cast<std::size_t>(i));
        } else {
            connection_array_ = connections.to_numpy(i);
        }
        if (direct_weights) {
            sorvane::graph::check_list_index(*own_weights, i);
            weights_ = own_weights->floats(static_cast<std::size_t>(i));
        } else {
            weight_array_ = weights.to_numpy(i);
        }
        if (!direct_connections) {
            connection_view_.emplace(connection_array_.get());
            neighbours_ = connection_view_->span();
        }
        if (!direct_weights) {
            weight_view_ = ArrayView<float, 1>(weight_array_.get(), "float32_t", Layout::CContiguous);
            weights_ = weight_view_.span();
        }
        // Weights are read at the positions of the neighbours: fewer of them is an index out of range.
        if (weights_.size() < neighbours_.size()) raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
    }

    std::span<const std::int64_t> neighbours() const { return neighbours_; }
    // The weights at the neighbours' positions.
    std::span<const float> weights() const { return weights_.first(neighbours_.size()); }

private:
    Ref connection_array_;
    Ref weight_array_;
    std::optional<NeighbourArray> connection_view_;
    ArrayView<float, 1> weight_view_;
    std::span<const std::int64_t> neighbours_;
    std::span<const float> weights_;
};

constexpr Signature<4> informative_edges_sig{"informative_edges", {"X", "k", "connections", "weights"}};

// A graph argument: an instance of this module's GraphWrapper (subclasses too), never None.
void check_graph_argument(PyObject* obj, const char* param) {
    check_arg_type(obj, graph_type, param, false);
    check_not_none(obj, graph_type, param);
}

// Number of entries in list i, read from the container itself (also for a subclass).
int list_size(PyObject* graph, int i) {
    GraphStorage* storage = reinterpret_cast<sorvane::graph::GraphObject*>(graph)->storage;
    if (storage == nullptr) raise(PyExc_ValueError, "the container was not constructed");
    sorvane::graph::check_list_index(*storage, i);
    return storage->size(static_cast<std::size_t>(i));
}

// X.data and X.get_labeled() as C-contiguous float64 matrices, converted as cdist converts them;
// anything cdist refuses fails with cdist's own error.
struct SampleMatrices {
    Ref samples;
    Ref labeled;
    ArrayView<const double, 2> samples_view;
    ArrayView<const double, 2> labeled_view;

    informative::Matrix matrix(const ArrayView<const double, 2>& view) const {
        return {view.data(), static_cast<std::size_t>(view.shape(0)), static_cast<std::size_t>(view.shape(1))};
    }
};

void read_sample_matrices(PyObject* X, SampleMatrices& result) {
    Ref data = input_data::data(X);
    Ref labeled = input_data::get_labeled(X);
    Ref np = module_global("np");
    Ref asarray = get_attr(np.get(), "asarray");
    Ref samples = call(asarray.get(), {data.get()});
    Ref labeled_samples = call(asarray.get(), {labeled.get()});
    auto* a = reinterpret_cast<PyArrayObject*>(samples.get());
    auto* b = reinterpret_cast<PyArrayObject*>(labeled_samples.get());
    if (!PyArray_Check(samples.get()) || !PyArray_Check(labeled_samples.get()) || PyArray_NDIM(a) != 2 ||
        PyArray_NDIM(b) != 2 || PyArray_DIM(a, 1) != PyArray_DIM(b, 1)) {
        // Not a pair of matching matrices: cdist raises its own error.
        Ref cdist = get_attr(module_global("distance").get(), "cdist");
        call(cdist.get(), {samples.get(), labeled_samples.get()});
        raise(PyExc_ValueError, "X.data and X.get_labeled() must be matrices with the same number of columns");
    }
    Ref contiguous = get_attr(np.get(), "ascontiguousarray");
    Ref float64 = get_attr(np.get(), "float64");
    result.samples = call_kw(contiguous.get(), {samples.get()}, {{"dtype", float64.get()}});
    result.labeled = call_kw(contiguous.get(), {labeled_samples.get()}, {{"dtype", float64.get()}});
    result.samples_view = ArrayView<const double, 2>(result.samples.get(), "DTYPE_t", Layout::CContiguous);
    result.labeled_view = ArrayView<const double, 2>(result.labeled.get(), "DTYPE_t", Layout::CContiguous);
}

// Our own containers, read in place. A vertex without a weight list reads as one with an empty list.
struct StorageLists {
    const GraphStorage& connections;
    const GraphStorage& weight_lists;

    std::size_t count() const { return connections.count(); }
    std::span<const std::int64_t> neighbours(std::size_t i) const { return connections.ints(i); }
    std::span<const float> weights(std::size_t i) const {
        return i < weight_lists.count() ? weight_lists.floats(i) : std::span<const float>();
    }
};

// The input lists of the vertices [0, limit), gathered and checked in vertex order as the
// vertex-by-vertex rule reads them: `limit` is the first vertex whose lists fail (its error is
// kept in `failure`, to be raised once the edges of the vertices before it are added), else n.
// Our own containers are read in place, anything else copied into compressed rows.
struct GatheredLists {
    bool in_place = false;
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int64_t> targets;
    std::vector<float> edge_weights;
    std::size_t limit = 0;
    PyObject* failure = nullptr;  // owned

    GatheredLists() = default;
    GatheredLists(const GatheredLists&) = delete;
    GatheredLists& operator=(const GatheredLists&) = delete;
    ~GatheredLists() { Py_XDECREF(failure); }

    informative::CompressedLists compressed() const { return {indptr, targets, edge_weights}; }
};

void gather_lists(PyObject* connections_object, const Graph& connections, const Graph& weights, int n,
                  std::size_t sample_rows, bool check_neighbours, GatheredLists& gathered) {
    GraphStorage* own_connections = connections.storage();
    GraphStorage* own_weights = weights.storage();
    gathered.in_place = own_connections != nullptr && own_connections->dtype() == DataType::INT64 &&
                        own_weights != nullptr && own_weights->dtype() == DataType::FLOAT32;
    SignalCheck interrupted;
    int i = 0;
    for (; i < n; ++i) {
        interrupted();
        try {
            if (list_size(connections_object, i) != 0) {
                VertexLists lists(connections, weights, i);
                if (check_neighbours) {
                    for (std::int64_t neighbour : lists.neighbours()) {
                        if (neighbour < 0 || static_cast<std::uint64_t>(neighbour) >= sample_rows) {
                            raise(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
                        }
                    }
                }
                if (!gathered.in_place) {
                    gathered.targets.insert(gathered.targets.end(), lists.neighbours().begin(), lists.neighbours().end());
                    gathered.edge_weights.insert(gathered.edge_weights.end(), lists.weights().begin(),
                                                 lists.weights().end());
                }
            }
        } catch (const PythonError&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw;  // answered at once
            gathered.failure = take_raised_exception().release();
            break;
        }
        if (!gathered.in_place) gathered.indptr.push_back(static_cast<std::int64_t>(gathered.targets.size()));
    }
    gathered.limit = static_cast<std::size_t>(i);
}

// The picks of the vertices [0, limit) for every labeled sample, blockwise, then the kept edges.
template <typename Lists>
void select_and_keep(const Lists& lists, const SampleMatrices& matrices, std::size_t limit, GraphStorage& kept,
                     GraphStorage& kept_weights) {
    const informative::Matrix samples = matrices.matrix(matrices.samples_view);
    const informative::Matrix labeled = matrices.matrix(matrices.labeled_view);
    const std::vector<std::int64_t> offsets = informative::pick_offsets(lists, limit);
    std::vector<char> picked(static_cast<std::size_t>(offsets.back()), 0);
    // Runs with the lock held: Ctrl-C is answered between pieces of work.
    auto poll = [](std::size_t, std::size_t) {
        check_signals();
        return true;
    };
    if (labeled.rows > 0 && limit > 0) {
        const informative::RowOrder rows =
            informative::visiting_row_order(lists, std::min(limit, samples.rows), samples.rows);
        const informative::Selection<Lists> selection{lists, limit, samples, labeled, rows};
        informative::select_informative(selection, offsets, picked, 1, 0, poll);
    }
    auto poll_lists = [] {
        check_signals();
        return true;
    };
    switch (informative::keep_picked_edges(kept, kept_weights, lists, limit, offsets, picked, poll_lists)) {
        case informative::KeepOutcome::FullList: raise(PyExc_OverflowError, "Array has reached its maximum size");
        case informative::KeepOutcome::MissingList: raise(PyExc_IndexError, "Invalid array index");
        case informative::KeepOutcome::Kept: break;
    }
}

Ref informative_edges(const Args<4>& a) {
    PyObject* X = a[0];
    int k = to_int(a[1]);
    check_graph_argument(a[2], "connections");
    check_graph_argument(a[3], "weights");
    Graph connections(a[2]);
    Graph weights(a[3]);

    const int n = input_data::n(X);
    Ref np = module_global("np");
    Ref labeled_arange = call_kw(get_attr(np.get(), "arange").get(), {input_data::labeled_count_object(X).get()},
                                 {{"dtype", get_attr(np.get(), "int64").get()}});
    SampleMatrices matrices;
    read_sample_matrices(X, matrices);
    // The picks do not depend on the order of the labeled samples; the shuffle is kept for its
    // effect on NumPy's global random generator.
    call(get_attr(get_attr(np.get(), "random").get(), "shuffle").get(), {labeled_arange.get()});
    // More labeled samples counted than given: the caller's input object is inconsistent.
    const npy_intp counted = PyArray_Check(labeled_arange.get())
                                 ? PyArray_SIZE(reinterpret_cast<PyArrayObject*>(labeled_arange.get()))
                                 : 0;
    if (counted > matrices.labeled_view.shape(0)) {
        raise_format(PyExc_ValueError, "X.get_labeled() returned %zd rows, but X.labeled_count is %zd",
                     matrices.labeled_view.shape(0), static_cast<Py_ssize_t>(counted));
    }

    Ref weights_after = sorvane::graph::new_graph(graph_type, n, 1, k);
    Ref connections_after = sorvane::graph::new_graph(graph_type, n, 0, k, true);
    GraphStorage& kept_weights = *Graph(weights_after.get()).storage();
    GraphStorage& kept = *Graph(connections_after.get()).storage();

    GatheredLists gathered;
    const auto sample_rows = static_cast<std::size_t>(matrices.samples_view.shape(0));
    gather_lists(a[2], connections, weights, n, sample_rows, matrices.labeled_view.shape(0) > 0, gathered);
    try {
        if (gathered.in_place) {
            select_and_keep(StorageLists{*connections.storage(), *weights.storage()}, matrices, gathered.limit, kept,
                            kept_weights);
        } else {
            select_and_keep(gathered.compressed(), matrices, gathered.limit, kept, kept_weights);
        }
    } catch (const sorvane::kernels::Stopped&) {
        throw PythonError{};  // the poll's KeyboardInterrupt is set
    }
    if (gathered.failure != nullptr) {
        set_raised_exception(Ref::steal(std::exchange(gathered.failure, nullptr)));
        throw PythonError{};
    }
    return check(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<mutual_knn_sig, mutual_knn>(
        "mutual_knn(X, k, p=2)\n--\n\n"
        "Mutual k-nearest-neighbour graph of the rows of X (C-contiguous float64).\n\n"
        "Returns (mutual_connections, mutual_weights, knn_connections_sparse, knn_weights_sparse):\n"
        "a GraphWrapper pair (int64 neighbours, float32 distances) holding j in list i exactly when\n"
        "each of i and j is among the k nearest neighbours of the other, and the plain neighbour\n"
        "indices (n x k view) and float32 distances (n x k), the sample itself removed. The search is\n"
        "Euclidean; p is accepted and has no effect."),
    function<find_idx_set_sig, find_idx_set>(
        "_find_idx_set(distances, labels, connections, weights)\n--\n\n"
        "Positions into connections picked for one vertex: for every column c in labels, the first\n"
        "position i with the smallest distances[connections[i], c] + weights[i] (float32 sums; NaN and\n"
        "+inf never picked). distances: 2-D float32 (any strides, may be read-only); labels: 1-D\n"
        "C-contiguous int64; connections: 1-D int64 ndarray; weights: 1-D C-contiguous float32, at least\n"
        "as long as connections. Returns a set of ints."),
    function<create_pairwise_distance_matrix_sig, create_pairwise_distance_matrix>(
        "create_pairwise_distance_matrix(X, filename, chunk_size=5000)\n--\n\n"
        "Write the Euclidean distances from every sample (row of X.data) to every labeled sample (row of\n"
        "X.get_labeled()) to filename as a raw row-major float32 matrix of X.n x X.labeled_count, no\n"
        "header, computing chunk_size rows at a time in double. X.data and X.get_labeled() are 2-D float32\n"
        "or float64 arrays. Returns None."),
    {nullptr, nullptr, 0, nullptr},
};

// Bound by `add_types`, as a function that records its annotations.
PyMethodDef informative_edges_def = function<informative_edges_sig, informative_edges>(
    "informative_edges(X, k, connections, weights)\n--\n\n"
    "Keep, for every vertex i and labeled sample c, the edge i-v of the neighbour v that minimises\n"
    "weight(i, v) + distance(v, c); return the kept edges as a new symmetric pair\n"
    "(connections_after, weights_after), the connections with lookup sets, max_size k. Each edge keeps\n"
    "the weight of the vertex that picked it first.\n\n"
    "Annotations: connections: GraphWrapper, weights: GraphWrapper (this module's type; subclasses\n"
    "accepted, None refused).\n\n"
    "The distances to the labeled samples (Euclidean, in double, rounded to float32) are made for a\n"
    "block of labeled samples at a time and never stored whole: memory grows with the graph and the\n"
    "number of samples, not with their product, and no file is written. Advances NumPy's global\n"
    "random generator by one shuffle.");

constexpr ModuleImport imports[] = {
    {"distance", "scipy.spatial", "distance"},
    {"np", "numpy", nullptr},
    {"KDTree", "scipy.spatial", "KDTree"},
    {"np", "numpy", nullptr},
    {"time", "time", nullptr},
};

void add_types(PyObject* module) {
    graph_type = sorvane::graph::add_graph_wrapper_type(module, kModulePath, sorvane::graph::Removal::Without);
    add_annotated_function(module, &informative_edges_def, {{"connections", "GraphWrapper"}, {"weights", "GraphWrapper"}});
}

const ModuleDefinition definition{
    "nearmesh",
    "Neighbour graph of the graph method: mutual kNN graph, informative edges, distance file.",
    imports,
    functions,
    add_types,
};

}  // namespace

SORVANE_MODULE(nearmesh, definition)
