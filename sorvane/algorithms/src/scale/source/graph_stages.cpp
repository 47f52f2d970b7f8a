// graph_stages: the stages of the graph method after the neighbour graph, on all cores.
//
// informative_picks: which list entries of the mutual graph one block of labeled samples picks
//   (a pure function of its inputs, so blocks can run anywhere, in any order).
// informative_merge: the picks of all blocks turned into the kept pair of GraphWrappers.
// informative_edges: both, over all labeled samples, locally.
// propagate: weighted label propagation, returning the labels, normalised votes and sweep count.
//
// Heavy loops run with the interpreter lock released; Ctrl-C is answered and `progress(done,
// total)` called every few seconds. Results are those of nearmesh.informative_edges and
// velmar_lp.weighted_label_propagation on the same graph (the shared kernels run both).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "graph_container/graph_wrapper.hpp"
#include "kernels/informative_selection.hpp"
#include "kernels/label_propagation.hpp"
#include "kernels/parallel.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
using sorvane::graph::DataType;
using sorvane::graph::GraphStorage;
namespace informative = sorvane::kernels::informative;
namespace propagation = sorvane::kernels::propagation;

// ---- arguments --------------------------------------------------------------------------------------

// A block width for the exhaustive selection; None (0) lets the selection choose its way.
std::size_t read_block_width(PyObject* value) {
    // A null pointer covers an omitted argument as well as None, and both map to 0. Any explicit
    // width below 1 is refused, so 0 can only mean "not given".
    if (value == nullptr || value == Py_None) return 0;
    const int width = to_int(value);
    if (width < 1) raise_format(PyExc_ValueError, "block_width must be at least 1, got %d", width);
    return static_cast<std::size_t>(width);
}

// The matrix holds the view's data pointer with its row and column counts, so the view must
// outlive it.
informative::Matrix as_matrix(const ArrayView<const double, 2>& view) {
    return {view.data(), static_cast<std::size_t>(view.shape(0)), static_cast<std::size_t>(view.shape(1))};
}

// The mutual graph in compressed rows, as neighbours.mutual_graph returns it, checked: indptr starts
// at 0 and never decreases, and ends at the number of neighbours, which have a weight each.
struct CompressedGraph {
    // Each view is bound with its element type and C-contiguous layout in the constructor's
    // initialisers, so the checks in the body see typed, contiguous arrays.
    ArrayView<const std::int64_t, 1> indptr;
    ArrayView<const std::int64_t, 1> neighbours;
    ArrayView<const float, 1> weights;

    // Members initialise in declaration order (indptr, neighbours, weights), so all three type
    // checks run before the length check and the indptr check.
    CompressedGraph(PyObject* indptr_object, PyObject* neighbours_object, PyObject* weights_object)
        : indptr(indptr_object, "int64_t", Layout::CContiguous),
          neighbours(neighbours_object, "int64_t", Layout::CContiguous),
          weights(weights_object, "float32_t", Layout::CContiguous) {
        if (weights.shape(0) != neighbours.shape(0)) {
            raise_format(PyExc_ValueError, "neighbours and weights differ in length (%zd and %zd)", neighbours.shape(0),
                         weights.shape(0));
        }
        check_indptr(indptr, neighbours);
    }

    // This is static so visiting_order can check a graph that has no weights. For example, indptr
    // [0,2,2,5] with 5 neighbours passes, [0,3,2,5] fails as decreasing, and [0,2,4] with 5
    // neighbours fails on its last entry. The vertex count is capped at the int32 maximum because
    // breadth_first_order returns vertex numbers as int32.
    static void check_indptr(const ArrayView<const std::int64_t, 1>& indptr,
                             const ArrayView<const std::int64_t, 1>& neighbours) {
        // An empty indptr would leave front() and back() without an element and make vertices()
        // wrap below zero.
        if (indptr.shape(0) < 1) raise(PyExc_ValueError, "indptr must hold at least one entry (n + 1 for n vertices)");
        if (indptr.shape(0) - 1 > std::numeric_limits<std::int32_t>::max()) raise(PyExc_ValueError, "too many vertices");
        const std::span<const std::int64_t> offsets = indptr.span();
        if (offsets.front() != 0 || offsets.back() != neighbours.shape(0)) {
            raise(PyExc_ValueError, "indptr must start at 0 and end at the number of neighbours");
        }
        for (std::size_t i = 1; i < offsets.size(); ++i) {
            if (offsets[i] < offsets[i - 1]) raise(PyExc_ValueError, "indptr must not decrease");
        }
    }

    // This never wraps, because construction already required at least one indptr entry.
    std::size_t vertices() const { return static_cast<std::size_t>(indptr.shape(0) - 1); }
    // The weights go into the lists here. visiting_order builds its lists with an empty weight
    // span instead.
    informative::CompressedLists lists() const { return {indptr.span(), neighbours.span(), weights.span()}; }
};

// Every neighbour must be a row of the samples.
void check_neighbours(const CompressedGraph& graph, std::size_t rows) {
    // Casting to unsigned after the sign test lets one comparison reject every row at or past
    // `rows`. The scan runs before any kernel indexes the samples through these numbers.
    for (std::int64_t v : graph.neighbours.span()) {
        if (v < 0 || static_cast<std::uint64_t>(v) >= rows) {
            raise_format(PyExc_IndexError, "neighbour %lld is not a row of the %zu samples", static_cast<long long>(v),
                         rows);
        }
    }
}

// ---- informative edges ------------------------------------------------------------------------------

// The samples (float64, or float32 read as doubles: the same picks as float64 of the same values,
// without a float64 copy) and the labeled samples (float64).
struct SampleArrays {
    // At most one of samples64 and samples32 is engaged. It keeps its view alive while `samples`
    // points into its data.
    std::optional<ArrayView<const double, 2>> samples64;
    std::optional<ArrayView<const float, 2>> samples32;
    ArrayView<const double, 2> labeled;
    // For float64 this holds the double pointer. For float32 the double pointer is null and the
    // float pointer is passed as the matrix's fourth member.
    informative::Matrix samples;

    SampleArrays(PyObject* samples_object, PyObject* labeled_object) {
        // A float32 array is read in place through its float pointer rather than converted, which
        // is what gives float64-equal picks without a copy.
        if (is_float32_array(samples_object)) {
            samples32.emplace(samples_object, "float", Layout::CContiguous);
            samples = {nullptr, static_cast<std::size_t>(samples32->shape(0)), static_cast<std::size_t>(samples32->shape(1)),
                       samples32->data()};
        } else {
            samples64.emplace(samples_object, "double", Layout::CContiguous);
            samples = as_matrix(*samples64);
        }
        // Labeled rows are always float64, whatever the samples' type. Only their column count has
        // to agree with the samples.
        labeled = ArrayView<const double, 2>(labeled_object, "double", Layout::CContiguous);
        if (samples.columns != static_cast<std::size_t>(labeled.shape(1))) {
            raise_format(PyExc_ValueError, "samples and labeled differ in their number of columns (%zu and %zd)",
                         samples.columns, labeled.shape(1));
        }
        // Sample rows are capped at the int32 maximum, like the vertex count of the graph.
        if (samples.rows > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            raise(PyExc_ValueError, "too many samples");
        }
    }
};

// ORs into `picked` (one flag per neighbour entry) the picks of every labeled sample by the
// vertices `listed` (checked: distinct vertices), or by all vertices when it is null.
void pick_all(const CompressedGraph& graph, const SampleArrays& arrays, std::span<char> picked, unsigned threads,
              std::size_t width, PyObject* progress, const std::span<const std::int64_t>* listed = nullptr) {
    const informative::CompressedLists lists = graph.lists();
    const informative::Matrix samples = arrays.samples;
    const informative::Matrix labeled = as_matrix(arrays.labeled);
    // With no labeled rows, no vertices, or an empty vertex list, nothing is picked and `picked`
    // is left as the caller passed it. The callers pass it all zeros.
    if (labeled.rows == 0 || graph.vertices() == 0 || (listed != nullptr && listed->empty())) return;
    // The selection runs with the interpreter lock released. `poll` is handed down to the kernel,
    // which uses it for progress and interruption.
    without_lock(progress, [&](auto& poll) {
        // Without a list, rows follow the kernel's visiting order, bounded by the smaller of the
        // vertex and sample counts. With a list, they follow the listed vertices in the given
        // order.
        const informative::RowOrder rows =
            listed == nullptr
                ? informative::visiting_row_order(lists, std::min(graph.vertices(), samples.rows), samples.rows)
                : informative::listed_row_order(lists, *listed, graph.vertices(), samples.rows);
        const informative::Selection<informative::CompressedLists> selection{lists, graph.vertices(), samples, labeled,
                                                                             rows};
        // Flags are written per neighbour entry, located through indptr. Entries of unvisited
        // lists keep their current value.
        informative::select_informative(selection, graph.indptr.span(), picked, threads, width, poll);
    });
}

// The new 1-D array is uninitialised. Callers here either fill every element or copy a full result
// into it.
Ref new_array(npy_intp length, int type) { return check(PyArray_SimpleNew(1, &length, type)); }

template <typename T>
std::span<T> array_span(const Ref& array) {
    auto* object = reinterpret_cast<PyArrayObject*>(array.get());
    return {static_cast<T*>(PyArray_DATA(object)), static_cast<std::size_t>(PyArray_SIZE(object))};
}

// The flags must start at zero, because pick_all only ORs into them and may return without
// touching them.
Ref zeroed_picks(const CompressedGraph& graph) {
    npy_intp length = graph.neighbours.shape(0);
    return check(PyArray_ZEROS(1, &length, NPY_UINT8, 0));
}

// Nine parameters, of which the first five are required, matching the defaults given in the
// docstring.
constexpr Signature<9> informative_picks_sig{
    "informative_picks",
    {"samples", "labeled", "indptr", "neighbours", "weights", "n_threads", "block_width", "progress", "vertices"},
    5};

// Arguments are converted and checked first, then the flags array is allocated, then the selection
// runs with the lock released. The same flags array is returned.
Ref informative_picks(const Args<9>& a) {
    SampleArrays arrays(a[0], a[1]);
    CompressedGraph graph(a[2], a[3], a[4]);
    const unsigned threads = read_threads(a[5]);
    const std::size_t width = read_block_width(a[6]);
    PyObject* progress = read_progress(a[7]);
    std::optional<ArrayView<const std::int64_t, 1>> listed;
    std::span<const std::int64_t> vertices;
    // A vertex list must hold distinct, in-range vertex numbers, checked with one seen-flag per
    // vertex. For example, [2,0,2] with 3 vertices fails at the second 2, and [3] with 3 vertices
    // fails the range test.
    if (a[8] != nullptr && a[8] != Py_None) {
        listed.emplace(a[8], "int64_t", Layout::CContiguous);
        vertices = listed->span();
        std::vector<char> seen(graph.vertices(), 0);
        for (std::int64_t vertex : vertices) {
            if (vertex < 0 || static_cast<std::uint64_t>(vertex) >= graph.vertices()) {
                raise_format(PyExc_IndexError, "vertex %lld is not one of the %zu vertices",
                             static_cast<long long>(vertex), graph.vertices());
            }
            if (seen[static_cast<std::size_t>(vertex)]) {
                raise_format(PyExc_ValueError, "vertex %lld is listed twice", static_cast<long long>(vertex));
            }
            seen[static_cast<std::size_t>(vertex)] = 1;
        }
    }
    // Neighbour rows are checked only when there are labeled rows. With none, pick_all returns
    // before reading any sample.
    if (arrays.labeled.shape(0) > 0) check_neighbours(graph, arrays.samples.rows);
    Ref picks = zeroed_picks(graph);
    std::span<std::uint8_t> flags = array_span<std::uint8_t>(picks);
    // The list is passed only when a vertices argument was given. A null pointer means every
    // vertex.
    pick_all(graph, arrays, {reinterpret_cast<char*>(flags.data()), flags.size()}, threads, width, progress,
             listed ? &vertices : nullptr);
    return picks;
}

constexpr Signature<2> visiting_order_sig{"visiting_order", {"indptr", "neighbours"}};

// indptr and neighbours are checked as a graph, then a breadth-first order is built from vertex 0
// with the lock released. The order has no progress callback. The int32 order is copied into a new
// int64 array of one entry per vertex.
Ref visiting_order(const Args<2>& a) {
    ArrayView<const std::int64_t, 1> indptr(a[0], "int64_t", Layout::CContiguous);
    ArrayView<const std::int64_t, 1> neighbours(a[1], "int64_t", Layout::CContiguous);
    CompressedGraph::check_indptr(indptr, neighbours);
    const informative::CompressedLists lists{indptr.span(), neighbours.span(), {}};
    const auto vertices = static_cast<std::size_t>(indptr.shape(0) - 1);
    std::vector<std::int32_t> order;
    without_lock(Py_None, [&](auto&) { order = informative::breadth_first_order(lists, 0, vertices); });
    Ref result = new_array(static_cast<npy_intp>(vertices), NPY_INT64);
    std::copy(order.begin(), order.end(), array_span<std::int64_t>(result).begin());
    return result;
}

PyTypeObject* graph_wrapper_type() {
    // The class object comes from the module's globals, bound through the GraphWrapper entry of
    // the imports table.
    return reinterpret_cast<PyTypeObject*>(module_global("GraphWrapper").get());
}

// The kept pair made from the flags `picked` (one per neighbour entry): nearmesh GraphWrappers, the
// connections with lookup sets, room for 3 * k entries per list.
Ref kept_pair(const CompressedGraph& graph, std::span<const char> picked, int k) {
    // Both graphs get one list per vertex and capacity argument k. They differ in their second
    // argument, and only the connections graph is created with its final flag set to true.
    const auto n = static_cast<long long>(graph.vertices());
    Ref weights_after = sorvane::graph::new_graph(graph_wrapper_type(), n, 1, k);
    Ref connections_after = sorvane::graph::new_graph(graph_wrapper_type(), n, 0, k, true);
    GraphStorage* kept_weights = sorvane::graph::exact_storage(weights_after.get());
    GraphStorage* kept = sorvane::graph::exact_storage(connections_after.get());
    // exact_storage yields null for anything but the exact nearmesh type. Both results are tested
    // before either is written.
    if (kept == nullptr || kept_weights == nullptr) raise(PyExc_TypeError, "GraphWrapper is not nearmesh's own type");
    const informative::CompressedLists lists = graph.lists();
    // The edges are copied with the lock released. The poll is always called with (0, 0), so it
    // can answer interruption but reports no progress counts.
    const informative::KeepOutcome outcome = without_lock(Py_None, [&](auto& poll) {
        auto poll_lists = [&] { return poll(0, 0); };
        return informative::keep_picked_edges(*kept, *kept_weights, lists, graph.vertices(), graph.indptr.span(), picked,
                                              poll_lists);
    });
    // The kernel's outcome becomes a Python exception only after the lock is back. A full list
    // raises OverflowError and a missing list raises IndexError.
    switch (outcome) {
        case informative::KeepOutcome::FullList: raise(PyExc_OverflowError, "Array has reached its maximum size");
        case informative::KeepOutcome::MissingList: raise(PyExc_IndexError, "Invalid array index");
        case informative::KeepOutcome::Kept: break;
    }
    // The tuple order is connections first, then weights, as the docstring of informative_merge
    // states.
    return check(PyTuple_Pack(2, connections_after.get(), weights_after.get()));
}

constexpr Signature<5> informative_merge_sig{"informative_merge", {"picks", "indptr", "neighbours", "weights", "k"}};

Ref informative_merge(const Args<5>& a) {
    CompressedGraph graph(a[1], a[2], a[3]);
    // k is read after the graph checks and passed straight to kept_pair as the lists' capacity
    // argument.
    const int k = to_int(a[4]);
    const auto entries = static_cast<std::size_t>(graph.neighbours.shape(0));
    // One array of flags, or a sequence of them (one per block), OR-ed.
    std::vector<char> picked(entries, 0);
    // Each flag array must hold exactly one flag per neighbour entry. Any nonzero byte counts as a
    // pick, so flags [0,2,0] and [1,0,0] leave picked as [1,1,0].
    auto add = [&](PyObject* flags_object) {
        ArrayView<const std::uint8_t, 1> flags(flags_object, "uint8_t", Layout::CContiguous);
        if (static_cast<std::size_t>(flags.shape(0)) != entries) {
            raise_format(PyExc_ValueError, "picks hold %zd flags for %zu neighbours", flags.shape(0), entries);
        }
        const std::span<const std::uint8_t> values = flags.span();
        for (std::size_t e = 0; e < entries; ++e) picked[e] = static_cast<char>(picked[e] | (values[e] != 0));
    };
    // Anything exposing a buffer is taken as one flag array. Everything else must be a sequence,
    // or PySequence_Fast raises with the given message. An empty sequence keeps nothing.
    if (PyObject_CheckBuffer(a[0])) {
        add(a[0]);
    } else {
        Ref items = check(PySequence_Fast(a[0], "picks must be a uint8 array or a sequence of them"));
        for (Py_ssize_t b = 0; b < PySequence_Fast_GET_SIZE(items.get()); ++b) add(PySequence_Fast_GET_ITEM(items.get(), b));
    }
    return kept_pair(graph, picked, k);
}

constexpr Signature<9> informative_edges_sig{
    "informative_edges",
    {"samples", "labeled", "indptr", "neighbours", "weights", "k", "n_threads", "block_width", "progress"},
    6};

// This does the same work as informative_picks over every vertex and then informative_merge, but
// the flags are kept in a local vector instead of a NumPy array.
Ref informative_edges(const Args<9>& a) {
    SampleArrays arrays(a[0], a[1]);
    CompressedGraph graph(a[2], a[3], a[4]);
    const int k = to_int(a[5]);
    const unsigned threads = read_threads(a[6]);
    const std::size_t width = read_block_width(a[7]);
    PyObject* progress = read_progress(a[8]);
    // As in informative_picks, neighbour rows are only checked when there are labeled rows.
    if (arrays.labeled.shape(0) > 0) check_neighbours(graph, arrays.samples.rows);
    std::vector<char> picked(static_cast<std::size_t>(graph.neighbours.shape(0)), 0);
    pick_all(graph, arrays, picked, threads, width, progress);
    return kept_pair(graph, picked, k);
}

// ---- propagation ------------------------------------------------------------------------------------

// A graph argument read in place: one of our own GraphWrapper types (not a subclass, whose
// methods could be overridden) with lists of `dtype`.
const GraphStorage& own_lists(PyObject* graph, DataType dtype, const char* param) {
    // exact_storage returns null for subclasses and for foreign objects. The dtype test then
    // separates connection lists (int64) from weight lists (float32).
    const GraphStorage* storage = sorvane::graph::exact_storage(graph);
    if (storage == nullptr || storage->dtype() != dtype) {
        raise_format(PyExc_TypeError,
                     "%s must be a GraphWrapper of %s lists (not a subclass: velmar_lp takes any graph object)", param,
                     dtype == DataType::INT64 ? "int64" : "float32");
    }
    return *storage;
}

// Vertex i's lists in the storage of two GraphWrappers, followed by its linking edges (none when
// propagate is given no links): the lists the pair would hold had the links been appended to it.
struct StoredLists {
    // These are spans into the two GraphWrappers' storage, plus a slice of the links arrays. The
    // link spans are empty when propagate has no links.
    std::span<const std::int64_t> neighbours;
    std::span<const float> distances;
    std::span<const std::int64_t> link_neighbours;
    std::span<const float> link_distances;

    // This counts the leading entries for which both a neighbour and a distance are stored.
    std::size_t stored() const { return std::min(neighbours.size(), distances.size()); }
    // The size counts every neighbour, stored and linked, whether or not each has a distance.
    std::size_t size() const { return neighbours.size() + link_neighbours.size(); }
    // Links are read after the stored lists: the weights count as far as both are parallel.
    std::size_t weight_count() const {
        // For example, 4 stored neighbours with 3 distances and 2 links with 2 weights give 3 + 2
        // = 5 weights. With no links, the 3 stored distances are all that count.
        return link_neighbours.empty() ? distances.size() : stored() + link_distances.size();
    }
    std::int64_t neighbour(std::size_t j) const {
        // Indices past the stored neighbours continue into the links. With 4 stored neighbours, j
        // = 5 reads link entry 1.
        return j < neighbours.size() ? neighbours[j] : link_neighbours[j - neighbours.size()];
    }
    float weight(std::size_t j) const {
        // The split point is the number of stored neighbours, as in neighbour(), so a link's
        // weight lines up with its neighbour.
        return j < neighbours.size() ? distances[j] : link_distances[j - neighbours.size()];
    }
};

// The sorted distinct labels other than -1.
std::vector<int> class_values(std::span<const int> labels) {
    // -1 marks an unlabeled vertex and gets no column. For example, [-1,3,1,3] gives [1,3].
    std::vector<int> classes;
    for (int label : labels) {
        if (label != -1) classes.push_back(label);
    }
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    return classes;
}

// Row `votes` (one entry per class) from a vertex's scores: each label's share of the total. When
// some scores are infinite (a weight of 0), they share the whole equally; when all are 0 (infinite
// weights), the chosen label has it all.
void write_votes(std::span<double> votes, std::span<const int> classes, int chosen,
                 const propagation::LabelScores& scores) {
    auto column = [&](int label) {
        // A label's column is its index in the sorted class list. With classes [1,3], label 3 is
        // column 1.
        return static_cast<std::size_t>(std::lower_bound(classes.begin(), classes.end(), label) - classes.begin());
    };
    double total = 0.0;
    std::size_t infinite = 0;
    for (const auto& [label, score] : scores.entries()) {
        total += score;
        infinite += std::isinf(score) ? 1 : 0;
    }
    // For example, scores {a: inf, b: inf, c: 2} give a and b 0.5 each, and c's column is not
    // written.
    if (infinite > 0) {
        for (const auto& [label, score] : scores.entries()) {
            if (std::isinf(score)) votes[column(label)] = 1.0 / static_cast<double>(infinite);
        }
    } else if (total > 0.0) {
        for (const auto& [label, score] : scores.entries()) votes[column(label)] = score / total;
    } else {
        // With empty scores (the initial labels) or all-zero scores, the row becomes one-hot on
        // the chosen label.
        votes[column(chosen)] = 1.0;
    }
}

constexpr Signature<7> propagate_sig{
    "propagate", {"connections", "weights", "initial_labels", "max_iterations", "tolerance", "progress", "links"}, 3};

Ref propagate(const Args<7>& a) {
    const GraphStorage& connections = own_lists(a[0], DataType::INT64, "connections");
    const GraphStorage& weights = own_lists(a[1], DataType::FLOAT32, "weights");
    ArrayView<const int, 1> initial(a[2], "int", Layout::CContiguous);
    // The defaults of 50000 sweeps and tolerance 0.001 match the docstring. The first three
    // parameters are required.
    const std::size_t max_iterations = a.given(3) ? to_size_t(a[3]) : 50000;
    const double tolerance = a.given(4) ? to_double(a[4]) : 1e-3;
    PyObject* progress = read_progress(a.given(5) ? a[5] : nullptr);
    std::optional<CompressedGraph> links;
    // Links arrive as an (indptr, neighbours, weights) tuple and are checked like a mutual graph.
    // There must be exactly one list per initial label, so that indptr[i + 1] exists for every
    // vertex the fetch is asked for.
    if (a.given(6) && a[6] != Py_None) {
        PyObject* parts = a[6];
        if (!PyTuple_Check(parts) || PyTuple_GET_SIZE(parts) != 3) {
            raise(PyExc_TypeError, "links must be a tuple (indptr, neighbours, weights)");
        }
        links.emplace(PyTuple_GET_ITEM(parts, 0), PyTuple_GET_ITEM(parts, 1), PyTuple_GET_ITEM(parts, 2));
        if (links->vertices() != static_cast<std::size_t>(initial.shape(0))) {
            raise_format(PyExc_ValueError, "links must hold one list per vertex (%zd), got %zu", initial.shape(0),
                         links->vertices());
        }
    }

    // The initial labels are copied into a new int32 array. The propagation then updates that copy
    // in place, so the caller's array is never written.
    const auto n = static_cast<npy_intp>(initial.shape(0));
    Ref labels = new_array(n, NPY_INT32);
    const std::span<int> final_labels = array_span<int>(labels);
    std::copy(initial.span().begin(), initial.span().end(), final_labels.begin());
    // Vote columns are fixed from the initial labels before propagation begins.
    const std::vector<int> classes = class_values(final_labels);
    npy_intp dims[2] = {n, static_cast<npy_intp>(classes.size())};
    // Vote rows start at zero. A row stays zero for any vertex that never receives a label.
    Ref votes = check(PyArray_ZEROS(2, dims, NPY_FLOAT64, 0));
    double* vote_rows = array_span<double>(votes).data();
    auto vote_row = [&](std::size_t i) { return std::span<double>(vote_rows + i * classes.size(), classes.size()); };
    for (std::size_t i = 0; i < final_labels.size(); ++i) {
        // An empty score set sends write_votes to its last case, so each initially labeled row
        // becomes one-hot.
        if (final_labels[i] != -1) write_votes(vote_row(i), classes, final_labels[i], {});
    }

    // The propagation runs with the lock released, reading the GraphWrappers' storage in place.
    // This is why the graph must not change during the call.
    const std::size_t sweeps = without_lock(progress, [&](auto& poll) {
        auto fetch = [&](std::size_t i) {
            // A vertex beyond either storage's list count is refused by throwing out_of_range
            // rather than reading past the storage.
            if (i >= connections.count() || i >= weights.count()) throw std::out_of_range("Invalid array index");
            if (!links) return StoredLists{connections.ints(i), weights.floats(i), {}, {}};
            const std::span<const std::int64_t> offsets = links->indptr.span();
            const auto first = static_cast<std::size_t>(offsets[i]);
            // Vertex i's links are the slice from indptr[i] to indptr[i + 1]. For example, indptr
            // [0,2,5] gives vertex 1 the three entries from 2 to 5.
            const auto count = static_cast<std::size_t>(offsets[i + 1]) - first;
            return StoredLists{connections.ints(i), weights.floats(i), links->neighbours.span().subspan(first, count),
                               links->weights.span().subspan(first, count)};
        };
        // Each time the kernel labels a vertex, that vertex's vote row is rewritten from the
        // scores of the visit.
        auto on_label = [&](std::size_t i, int label, const propagation::LabelScores& scores) {
            write_votes(vote_row(i), classes, label, scores);
        };
        return propagation::propagate(final_labels, fetch, max_iterations, tolerance, on_label, poll);
    });
    // The sweep count is returned as a Python int, third in the tuple after labels and votes.
    Ref iterations = py_int(static_cast<long long>(sweeps));
    return check(PyTuple_Pack(3, labels.get(), votes.get(), iterations.get()));
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<informative_picks_sig, informative_picks>(
        "informative_picks(samples, labeled, indptr, neighbours, weights, n_threads=1, block_width=None, "
        "progress=None, vertices=None)\n--\n\n"
        "The list entries of a graph that some labeled sample picks: for every vertex i and every row c of\n"
        "labeled, the first entry of list i with the smallest float32 weight + distance(neighbour, c)\n"
        "(Euclidean in double over the features in order, rounded to float32; a NaN or inf sum is never\n"
        "picked). samples: C-contiguous float64 or float32 (rows x d; float32 values read as doubles, the\n"
        "same picks as float64 samples of the same values), the rows the neighbours index; labeled:\n"
        "C-contiguous float64 (any rows x d), e.g. a block of the labeled samples. The graph in compressed\n"
        "rows as neighbours.mutual_graph returns it: list i is neighbours[indptr[i]:indptr[i + 1]] (int64)\n"
        "with float32 weights. Returns a uint8 array with one flag per neighbour entry. A pure function of\n"
        "its arguments: the picks of a labeled set are the OR of the picks of its parts. block_width=None\n"
        "finds them through a tree over the labeled samples, which skips the pairs that cannot be a minimum\n"
        "(where every value is finite and lists hold at most 64 entries; else as for a width of about 128\n"
        "MiB of distances); a width computes the distances of that many labeled samples to all samples at\n"
        "a time. Both give the same picks, ties included. On n_threads threads with the interpreter lock\n"
        "released; progress(done, total) is called every few seconds. vertices (distinct int64 vertex\n"
        "numbers, visited in that order) limits the picks to those lists (the entries of other lists stay\n"
        "0): the picks of all vertices are the OR of the picks of blocks of them, and a block of\n"
        "visiting_order costs about its share of the whole."),
    function<visiting_order_sig, visiting_order>(
        "visiting_order(indptr, neighbours)\n--\n\n"
        "The vertices of a graph in compressed rows (int64), breadth first from each unvisited vertex in\n"
        "turn: vertices near one another in this order share most of their neighbours, which makes\n"
        "blocks of it good vertices= arguments of informative_picks."),
    function<informative_merge_sig, informative_merge>(
        "informative_merge(picks, indptr, neighbours, weights, k)\n--\n\n"
        "The kept pair (connections_after, weights_after) from the picks (a uint8 array of\n"
        "informative_picks, or a sequence of them, OR-ed): for every vertex i in order and every picked\n"
        "entry of its list in order, with neighbour v and weight w, v joins list i and i joins list v, each\n"
        "unless already there, with w. nearmesh GraphWrappers of max_size k, the connections with lookup\n"
        "sets, as nearmesh.informative_edges returns them."),
    function<informative_edges_sig, informative_edges>(
        "informative_edges(samples, labeled, indptr, neighbours, weights, k, n_threads=1, block_width=None, "
        "progress=None)\n--\n\n"
        "informative_merge(informative_picks(...), ...) over all labeled samples in one call: the result of\n"
        "nearmesh.informative_edges for the same graph and samples (labeled: the labeled samples' rows).\n"
        "Unlike it, NumPy's global random generator is not touched."),
    function<propagate_sig, propagate>(
        "propagate(connections, weights, initial_labels, max_iterations=50000, tolerance=0.001, "
        "progress=None, links=None)\n--\n\n"
        "velmar_lp.weighted_label_propagation on a pair of GraphWrappers (our own types, read in place\n"
        "with the interpreter lock released), into a new array. Returns (labels, votes, n_iter): the int32\n"
        "labels; float64 votes of shape (n, number of distinct initial labels other than -1), one column\n"
        "per label in ascending order, each row the shares of the (1/w)**2 scores of the visit that\n"
        "labeled the vertex (one-hot for the initial labels, all zeros where no label came); and the\n"
        "number of sweeps run. The graph must not change during the call. links=(indptr, neighbours,\n"
        "weights), compressed rows as neighbours.mutual_graph returns them with one list per vertex: each\n"
        "vertex's list is read after its lists in the pair, as if appended to them (the edges that\n"
        "linking adds, without room for them in the pair)."),
    {nullptr, nullptr, 0, nullptr},
};

// Both imports are resolved by the module frame. graph_wrapper_type looks up the GraphWrapper
// class under that name.
constexpr ModuleImport imports[] = {
    {"np", "numpy", nullptr},
    {"GraphWrapper", "sorvane.algorithms.src.velmar.binaries.nearmesh", "GraphWrapper"},
};

// This definition ties the module name, its docstring, the imports and the function table
// together.
const ModuleDefinition definition{
    "graph_stages",
    "The graph method's stages after the neighbour graph, on all cores: informative edges, propagation.",
    imports,
    functions,
    nullptr,
};

}  // namespace

// This exports the module's initialisation entry point, built from the definition above.
SORVANE_MODULE(graph_stages, definition)
