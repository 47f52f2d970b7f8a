// density_stages: the density method on all cores, with the interpreter lock released.
//
// radius_neighbours: every sample's neighbourhood within eps (k-d tree or blocked brute force),
// decided exactly as quorim_main's tree queries decide it; cluster: those neighbourhoods, kept
// as compact index runs, then the seeded expansion of quorim_main; complete: the nearest-centroid
// completion of quorim_postprocess for the Minkowski family of metrics; expand: the same
// expansion over neighbourhoods the caller found (in a distance matrix); kth_distance: the
// distance to the k-th nearest sample, as a k-d tree query reports it, for the automatic eps;
// kd_tree: one tree, built on all threads, that kth_distance and cluster then both search.
//
// radius_neighbours, cluster and kth_distance_of_rows also read float32 data as given on the
// screened brute force (Euclidean, from 12 features), and complete on every distance: the values
// are read as doubles, so the results are those of float64 data of the same values.

#include "module_frame/frame.hpp"
#include "module_frame/interrupts.hpp"
#include "kernels/centroid_completion.hpp"
#include "kernels/parallel.hpp"
#include "kernels/neighbour_search.hpp"
#include "kernels/radius_search.hpp"
#include "kernels/screened_radius.hpp"
#include "kernels/seeded_expansion.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

using namespace sorvane::frame;
namespace kernels = sorvane::kernels;
using kernels::Reduction;

// ---- argument helpers -------------------------------------------------------------------------------

std::string_view text(PyObject* obj, const char* param) {
    // Returns a view of the string's UTF-8 bytes, which CPython caches inside the str object, so
    // the view stays valid only while obj is alive; every caller compares it at once. A non-string
    // raises TypeError naming param. A string that cannot be encoded, such as one with lone
    // surrogates, leaves data null, and the pending Python error is rethrown as PythonError.
    if (!PyUnicode_Check(obj)) raise_format(PyExc_TypeError, "%s must be a string", param);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

// Maps the reduction name onto the kernel's Reduction. Matching is exact and case-sensitive, and
// any other name raises ValueError quoting the given object through %U.
Reduction reduction_named(PyObject* obj) {
    const std::string_view name = text(obj, "reduction");
    if (name == "grouped_squares") return Reduction::GroupedSquares;
    if (name == "squares") return Reduction::Squares;
    if (name == "absolute") return Reduction::Absolute;
    if (name == "maximum") return Reduction::Maximum;
    if (name == "powers") return Reduction::Powers;
    raise_format(PyExc_ValueError,
                 "reduction must be 'grouped_squares', 'squares', 'absolute', 'maximum' or 'powers', got '%U'", obj);
}

// 'kd_tree' selects the tree search and 'brute' the blocked brute force; only these two exact
// names are accepted.
bool use_tree(PyObject* obj) {
    const std::string_view name = text(obj, "algorithm");
    if (name == "kd_tree") return true;
    if (name == "brute") return false;
    raise_format(PyExc_ValueError, "algorithm must be 'kd_tree' or 'brute', got '%U'", obj);
}

// Gives the argument at i when the caller passed it and Py_None otherwise, so optional parameters
// can be tested against Py_None. The result is borrowed, not a new reference.
template <std::size_t N>
PyObject* optional(const Args<N>& a, std::size_t i) {
    return a.given(i) ? a[i] : Py_None;
}

// Makes a new 1-D array of count elements of the given numpy type; check turns a null result into
// an exception. The contents start uninitialised, so every caller fills the whole array.
Ref new_array(npy_intp count, int type) { return check(PyArray_SimpleNew(1, &count, type)); }

// Gives the raw element pointer of an array object. It is used only on arrays made by new_array,
// which are contiguous and of the matching type.
template <typename T>
T* array_data(PyObject* array) {
    return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)));
}

// ---- matrix products for the screening --------------------------------------------------------------

// The BLAS dgemm that SciPy exports (Fortran calling convention), looked up once.
using Dgemm = void(char*, char*, int*, int*, int*, double*, double*, int*, double*, int*, double*, double*, int*);

// Caches the function pointer in a function-local static after the first successful lookup, so the
// module import and the dictionary search happen once per process. A failed lookup leaves it null,
// and the next call tries again.
Dgemm* find_dgemm() {
    static Dgemm* found = nullptr;
    if (found != nullptr) return found;
    Ref module = check(PyImport_ImportModule("scipy.linalg.cython_blas"));
    Ref table = get_attr(module.get(), "__pyx_capi__");
    // PyDict_GetItemString returns null without setting an exception when the key is absent, hence
    // the explicit RuntimeError below.
    PyObject* capsule = PyDict_GetItemString(table.get(), "dgemm");  // borrowed
    if (capsule == nullptr) raise(PyExc_RuntimeError, "scipy.linalg.cython_blas exports no dgemm");
    // The capsule's own name is passed back so that the name check inside PyCapsule_GetPointer
    // passes; an invalid capsule gives null with an exception set.
    void* pointer = PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule));
    if (pointer == nullptr) throw PythonError{};
    found = reinterpret_cast<Dgemm*>(pointer);
    return found;
}

// c (m x n) = a (m x k) times b (n x k) transposed, row-major; BLAS sees the column-major
// transposes, so c^T = b a^T.
struct BlasGram {
    // The Fortran-convention BLAS dgemm found by find_dgemm; every argument goes by pointer.
    Dgemm* dgemm;

    // BLAS reads b (n x k, row-major) as the k x n column-major matrix b^T and transposes it back
    // ('T'). It reads a as a^T (k x m) and keeps it ('N'). It therefore forms b a^T, an n x m
    // column-major result with leading dimension n, which is c = a b^T laid out row-major as m
    // rows of n. Both input leading dimensions are k because both inputs are rows of k values.
    void operator()(const double* a, std::size_t m, const double* b, std::size_t n, std::size_t k, double* c) const {
        char trans_b = 'T', trans_a = 'N';
        int rows = static_cast<int>(n), cols = static_cast<int>(m), inner = static_cast<int>(k);
        int lda = inner, ldb = inner, ldc = rows;
        // alpha 1 and beta 0: c is overwritten, not accumulated, so its earlier contents do not
        // matter.
        double one = 1.0, zero = 0.0;
        dgemm(&trans_b, &trans_a, &rows, &cols, &inner, &one, const_cast<double*>(b), &lda, const_cast<double*>(a),
              &ldb, &zero, c, &ldc);
    }
};

// ---- the search ---------------------------------------------------------------------------------------

constexpr std::size_t kTreeLeaf = 32;
// Leaf size of trees whose leaves are screened by matrix products, larger than the 32 of the
// ordinary tree. kBruteBlock caps the rows per block of the brute force.
constexpr std::size_t kScreenedLeaf = 256;
constexpr std::size_t kBruteBlock = 256;

// The rows searched (float32 rows only where the search is the screened brute force) and how.
template <typename T>
struct SearchSetup {
    // Holds all n * dims values, row after row; the row count is always recovered as rows.size() /
    // dims.
    std::span<const T> rows;
    std::size_t dims;
    // Holds the reduction, the eps bound and the power, built by RadiusRule::make in read_setup.
    kernels::RadiusRule rule;
    // True for algorithm='kd_tree', false for 'brute'.
    bool tree;
    unsigned threads;
};

// Builds the blocks that the radius and k-th searches walk. For a tree it uses all threads, with
// 256-row leaves when the search screens (Euclidean from kScreenDims features) and 32 otherwise;
// for brute force it makes fixed-size slices. Worked brute-force case with n = 100000 and dims =
// 20: work = 2,000,000, so screened blocks get 2^26 / work = 33 rows and unscreened ones get 2^24
// / work = 8 rows, each inside its clamp of [32, 256] or [8, 256].
template <typename Poll>
kernels::RowBlocks make_blocks(const SearchSetup<double>& s, Poll& poll) {
    const bool screened = s.rule.euclidean() && s.dims >= kernels::RadiusSearch<std::int32_t>::kScreenDims;
    if (s.tree) return kernels::RowBlocks::parallel_tree(s.rows, s.dims, screened ? kScreenedLeaf : kTreeLeaf, s.threads, poll);
    // Rows per block: the block against all rows takes a few milliseconds, so Ctrl-C is seen quickly.
    const std::size_t n = s.rows.size() / s.dims;
    // The max with 1 keeps the division defined for an empty array; the clamp then yields
    // kBruteBlock.
    const std::size_t work = std::max<std::size_t>(n * s.dims, 1);
    const std::size_t rows = screened ? std::clamp<std::size_t>((std::size_t{1} << 26) / work, 32, kBruteBlock)
                                      : std::clamp<std::size_t>((std::size_t{1} << 24) / work, 8, kBruteBlock);
    return kernels::RowBlocks::brute(s.rows, s.dims, rows);
}

// Leaves per parallel block: a few milliseconds of work each, so that Ctrl-C is seen quickly.
std::size_t leaves_per_block(const kernels::RowBlocks& blocks) {
    // For brute force there is one block per task, since make_blocks already sized them. A tree
    // with L leaves gets L / 512 leaves per task, at least 1 and at most 64; for example 10000
    // leaves give 19 per task.
    const std::size_t leaves = blocks.leaves().size();
    if (!blocks.is_tree()) return 1;
    return std::clamp<std::size_t>(leaves / 512, 1, 64);
}

// Runs the radius search over prebuilt blocks. The screening products come from BLAS when
// dgemm_for found it and from the kernel's own loop otherwise; both paths get the same thread
// count, block grain and poll.
template <typename Index, typename Poll>
kernels::RadiusNeighbourhoods<Index> search(const SearchSetup<double>& s, const kernels::RowBlocks& blocks, Dgemm* dgemm,
                                            Poll& poll) {
    kernels::RadiusSearch<Index> searcher(blocks, s.rule);
    if (dgemm != nullptr) return searcher.run(s.threads, leaves_per_block(blocks), BlasGram{dgemm}, poll);
    return searcher.run(s.threads, leaves_per_block(blocks), kernels::NaiveGram{}, poll);
}

// Brute force on Euclidean distances in many dimensions: screened float32 scores over spatial
// chunks (as the k-nearest-neighbour search screens), several times faster than the blocks of
// float64 products.
template <typename T>
bool screened_brute(const SearchSetup<T>& s) {
    // This is the same test as in make_blocks and screened_leaves, and read_setup uses it to admit
    // float32 rows, so the three must stay in step.
    return !s.tree && s.rule.euclidean() && s.dims >= kernels::RadiusSearch<std::int32_t>::kScreenDims;
}

// Calls `use(neighbourhoods)` with every sample's neighbourhood, found the way `s` says (through
// `shared`, a tree built before over the same rows, when given).
template <typename Index, typename T, typename Poll, typename Use>
void with_neighbourhoods(const SearchSetup<T>& s, Dgemm* dgemm, Poll& poll, Use&& use,
                         const kernels::RowBlocks* shared = nullptr) {
    // The screened brute force takes its own path because it never builds RowBlocks. A shared tree
    // never reaches it, since shared_tree requires algorithm='kd_tree'.
    if (shared == nullptr && screened_brute(s)) {
        const kernels::SampleRows<T> samples{s.rows.data(), s.rows.size() / s.dims, s.dims};
        // Panels are prepared once for all rows; CheckEvery(poll) lets their construction notice
        // an interrupt.
        const kernels::ScreeningPanels panels(samples, kernels::CheckEvery(poll));
        // with_reduction turns the runtime reduction into a template argument. Any other reduction
        // compiles to an empty body, so use is called only for the two squared ones.
        kernels::with_reduction(s.rule.reduction, [&]<Reduction R>() {
            if constexpr (R == Reduction::GroupedSquares || R == Reduction::Squares) {
                // Gives the exact check for pairs the float32 scores cannot settle, using the
                // rule's reduction and power.
                const auto exact = [&](const auto* a, const auto* b, std::size_t dims) {
                    return kernels::reduced_distance<R>(a, b, dims, s.rule.power);
                };
                use(kernels::screened_radius_neighbourhoods<Index>(panels, s.rule.bound, exact, s.threads, poll));
            }
        });
        return;
    }
    if constexpr (std::is_same_v<T, double>) {  // read_setup admits float32 rows to the screened search only
        if (shared != nullptr) {
            // Reuses the caller's tree, which shared_tree checked against these rows and this kind
            // of screening.
            use(search<Index>(s, *shared, dgemm, poll));
            return;
        }
        // The blocks are local to this call and outlive both the search and use.
        const kernels::RowBlocks blocks = make_blocks(s, poll);
        use(search<Index>(s, blocks, dgemm, poll));
    }
}

// Validates the arguments common to every search and packs them. It runs before any thread starts,
// so errors reach Python directly. !(eps >= 0.0) also rejects NaN. power is checked only for
// 'powers'.
template <typename T>
SearchSetup<T> read_setup(const ArrayView<const T, 2>& data, double eps, PyObject* reduction, double power,
                          PyObject* algorithm, unsigned threads) {
    if (!(eps >= 0.0)) raise(PyExc_ValueError, "eps must be a non-negative number");
    if (data.shape(1) < 1) raise(PyExc_ValueError, "data needs at least one feature");
    const auto n = static_cast<std::size_t>(data.shape(0));
    const auto dims = static_cast<std::size_t>(data.shape(1));
    const Reduction r = reduction_named(reduction);
    const bool tree = use_tree(algorithm);
    if (r == Reduction::Powers && !(power > 0.0 && std::isfinite(power))) {
        raise(PyExc_ValueError, "power must be a positive finite number");
    }
    const SearchSetup<T> setup{std::span<const T>(data.data(), n * dims), dims, kernels::RadiusRule::make(r, eps, power),
                               tree, threads};
    // float32 rows are accepted only by the screened search; for example, float32 data with
    // algorithm='kd_tree', with 'absolute', or with 8 features is rejected here.
    if (std::is_same_v<T, float> && !screened_brute(setup)) {
        raise(PyExc_ValueError,
              "float32 data is searched by brute force with a Euclidean reduction from 12 features on only: "
              "give float64 data");
    }
    return setup;
}

// BLAS (imported on first use) for screening by matrix products; the radius search by brute
// force screens without it (`radius_search` false for the k-th distances).
Dgemm* dgemm_for(const SearchSetup<double>& s, bool radius_search = true) {
    // The radius brute force screens with its float32 panels, so it never needs BLAS. Trees, and
    // the k-th search, use BLAS only for Euclidean rules from kScreenDims features, and scipy is
    // imported at that first use.
    if (radius_search && !s.tree) return nullptr;
    return s.rule.euclidean() && s.dims >= kernels::RadiusSearch<std::int32_t>::kScreenDims ? find_dgemm() : nullptr;
}

// Indices as int32 while they fit: half the memory of the neighbourhoods.
template <typename Body>
decltype(auto) with_index_type(std::size_t n, Body&& body) {
    // Up to 2^31 - 1 samples fit int32 indices; beyond that, int64 is used. body is instantiated
    // for both types, so it must compile for either.
    if (n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return body.template operator()<std::int32_t>();
    }
    return body.template operator()<std::int64_t>();
}

// ---- kd_tree ----------------------------------------------------------------------------------------

// A k-d tree kept between calls, so that the automatic eps and the clustering search one tree:
// the array it was built over (kept alive, and checked where the tree is used) and whether its
// leaves are those of the screened search.
struct SharedTree {
    // An owned reference to the data array, so the buffer that rows points into stays allocated as
    // long as the capsule lives.
    Ref data;
    // The buffer address compared with the data of later calls; together with n and dims it
    // identifies the array by address and shape only.
    const double* rows;
    std::size_t n, dims;
    // Whether the leaves were built for the screened search; a caller whose rule screens
    // differently is refused.
    bool screened;
    kernels::RowBlocks blocks;
};

constexpr const char* kTreeCapsule = "sorvane.density_stages.kd_tree";

// Capsule destructor: frees the SharedTree, and with it its reference to data, when the Python
// object is collected.
void delete_tree(PyObject* capsule) {
    delete static_cast<SharedTree*>(PyCapsule_GetPointer(capsule, kTreeCapsule));
}

// Must agree with the screened test in make_blocks, because it records which leaf size the tree
// was built with.
bool screened_leaves(const SearchSetup<double>& s) {
    return s.rule.euclidean() && s.dims >= kernels::RadiusSearch<std::int32_t>::kScreenDims;
}

// The tree given as `tree` (None: no tree), checked against the call's data and search.
const kernels::RowBlocks* shared_tree(PyObject* tree, const ArrayView<const double, 2>& data,
                                      const SearchSetup<double>& s) {
    // None means the caller builds its own blocks.
    if (tree == Py_None) return nullptr;
    // The name check ensures the pointer is a SharedTree made by kd_tree and not some other
    // capsule.
    if (!PyCapsule_IsValid(tree, kTreeCapsule)) raise(PyExc_TypeError, "tree must be None or a tree from kd_tree");
    const auto* shared = static_cast<const SharedTree*>(PyCapsule_GetPointer(tree, kTreeCapsule));
    if (!s.tree) raise(PyExc_ValueError, "a tree is searched with algorithm='kd_tree' only");
    // For example, a tree built over x is refused for x[:50], which has the same buffer start but
    // another n.
    if (shared->rows != data.data() || shared->n != static_cast<std::size_t>(data.shape(0)) ||
        shared->dims != static_cast<std::size_t>(data.shape(1))) {
        raise(PyExc_ValueError, "the tree was built over another array than data");
    }
    // For example, a tree built with 'squares' over 20 features has 256-row screened leaves;
    // cluster with 'absolute' over the same array expects 32-row leaves and is refused.
    if (shared->screened != screened_leaves(s)) {
        raise(PyExc_ValueError, "the tree was built for a reduction whose search screens differently");
    }
    return &shared->blocks;
}

// The 2 matches the two parameters without defaults in the docstring: data and reduction.
constexpr Signature<4> tree_sig{"kd_tree", {"data", "reduction", "n_threads", "progress"}, 2};

Ref kd_tree(const Args<4>& a) {
    // Builds the tree once so that kth_distance, for the automatic eps, and cluster can both
    // search it.
    ArrayView<const double, 2> data(a[0], "DTYPE_t", Layout::CContiguous);
    const unsigned threads = read_threads(a[2]);
    PyObject* progress = optional(a, 3);
    // read_setup takes the algorithm as a Python string, so one is made to force the tree. eps 0
    // and power 2 only satisfy its checks; the tree depends on the reduction only through whether
    // it screens.
    const Ref algorithm = check(PyUnicode_FromString("kd_tree"));
    const SearchSetup<double> setup = read_setup(data, 0.0, a[1], 2.0, algorithm.get(), threads);
    // The tree is built without the interpreter lock, and the SharedTree is allocated there with
    // an empty Ref, because taking a reference to data needs the lock.
    auto shared = without_lock(progress, [&](auto& poll) {
        return new SharedTree{Ref(), data.data(), static_cast<std::size_t>(data.shape(0)), setup.dims,
                              screened_leaves(setup), make_blocks(setup, poll)};
    });
    // With the lock held again, the new reference ties data's lifetime to the capsule.
    shared->data = Ref::borrow(a[0]);
    PyObject* capsule = PyCapsule_New(shared, kTreeCapsule, delete_tree);
    // If the capsule cannot be made, its destructor will never run, so the tree is freed here
    // before the Python error propagates.
    if (capsule == nullptr) {
        delete shared;
        throw PythonError{};
    }
    return Ref::steal(capsule);
}

// ---- radius_neighbours ------------------------------------------------------------------------------

constexpr Signature<7> neighbours_sig{
    "radius_neighbours", {"data", "eps", "reduction", "power", "algorithm", "n_threads", "progress"}, 5};

// Returns (offsets, neighbours) in CSR form. The search runs without the lock and fills plain
// vectors; numpy arrays are made only after the lock is back. Example: runs of sizes 2 and 3 give
// offsets [0, 2, 5], with neighbours[0:2] and neighbours[2:5] each sorted ascending.
template <typename T>
Ref radius_neighbours_of(const ArrayView<const T, 2>& data, const Args<7>& a) {
    const double eps = to_double(a[1]);
    const double power = to_double(a[3]);
    const unsigned threads = read_threads(a[5]);
    PyObject* progress = a.given(6) ? a[6] : Py_None;
    const SearchSetup<T> setup = read_setup(data, eps, a[2], power, a[4], threads);
    Dgemm* dgemm = nullptr;
    // Only float64 rows can reach a tree or block search; float32 always goes to the screened
    // brute force, which takes no BLAS.
    if constexpr (std::is_same_v<T, double>) dgemm = dgemm_for(setup);
    const auto n = static_cast<std::size_t>(data.shape(0));

    return with_index_type(n, [&]<typename Index>() {
        // offset[0] stays 0, and each later entry is the running total of the run sizes.
        std::vector<std::int64_t> offset(n + 1, 0);
        std::vector<std::int64_t> listed;
        without_lock(progress, [&](auto& poll) {
            with_neighbourhoods<Index>(setup, dgemm, poll, [&](const auto& hoods) {
                // total() sizes the flat list once, so the copies below need no reallocation.
                listed.resize(hoods.total());
                for (std::size_t i = 0; i < n; ++i) {
                    const auto run = hoods.of(i);
                    std::int64_t* first = listed.data() + offset[i];
                    std::copy(run.begin(), run.end(), first);
                    // Runs come from the search in no promised order, so sorting each copy makes
                    // every sample's run ascending.
                    std::sort(first, first + run.size());
                    offset[i + 1] = offset[i] + static_cast<std::int64_t>(run.size());
                }
            });
        });
        Ref offsets = new_array(static_cast<npy_intp>(n + 1), NPY_INT64);
        Ref neighbours = new_array(static_cast<npy_intp>(listed.size()), NPY_INT64);
        std::copy(offset.begin(), offset.end(), array_data<std::int64_t>(offsets.get()));
        std::copy(listed.begin(), listed.end(), array_data<std::int64_t>(neighbours.get()));
        Ref pair = check(PyTuple_New(2));
        // PyTuple_SET_ITEM steals the references, so release hands them over without a double
        // decrement.
        PyTuple_SET_ITEM(pair.get(), 0, offsets.release());
        PyTuple_SET_ITEM(pair.get(), 1, neighbours.release());
        return pair;
    });
}

Ref radius_neighbours(const Args<7>& a) {
    // with_float_rows dispatches on the array's dtype to the float64 or float32 instantiation.
    return with_float_rows(a[0], [&](const auto& data) { return radius_neighbours_of(data, a); });
}

// ---- cluster ----------------------------------------------------------------------------------------

// Calls `poll(claimed, n)` every ~20 ms of expansion; a false answer stops it.
template <typename Poll>
struct ExpansionTick {
    // A borrowed pointer to the progress poll owned by without_lock's frame.
    Poll* poll;
    std::size_t n;
    std::uint64_t calls = 0;
    // calls counts ticks. The clock is read only on every 4096th call (calls & 0xFFF == 0, e.g. at
    // 4096, 8192, ...), and poll runs only once 20 ms have passed since the last poll.
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    void operator()(std::size_t claimed) {
        if ((++calls & 0xFFF) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::milliseconds(20)) return;
        last = now;
        // A false answer unwinds out of the expansion through Stopped.
        if (!(*poll)(claimed, n)) throw kernels::Stopped{};
    }
};

constexpr Signature<10> cluster_sig{"cluster",
                                    {"data", "eps", "min_samples", "labels", "reduction", "power", "algorithm",
                                     "n_threads", "progress", "tree"},
                                    7};

// Labels the samples: the input labels seed the expansion, the result starts as all -1, and
// SeededExpansion writes each sample's cluster into it. The neighbourhoods exist only inside the
// with_neighbourhoods callback, so the expansion runs there.
template <typename T>
Ref cluster_of(const ArrayView<const T, 2>& data, const Args<10>& a) {
    const double eps = to_double(a[1]);
    const int min_samples = to_int(a[2]);
    ArrayView<const int, 1> labels(a[3], "int", Layout::CContiguous);
    const double power = to_double(a[5]);
    const unsigned threads = read_threads(a[7]);
    PyObject* progress = optional(a, 8);
    const SearchSetup<T> setup = read_setup(data, eps, a[4], power, a[6], threads);
    const auto n = static_cast<std::size_t>(data.shape(0));
    // labels must give one entry per sample, because the expansion indexes it by sample.
    if (static_cast<std::size_t>(labels.shape(0)) != n) {
        raise_format(PyExc_ValueError, "labels holds %zd entries for %zd samples", labels.shape(0), data.shape(0));
    }
    const kernels::RowBlocks* tree = nullptr;
    Dgemm* dgemm = nullptr;
    if constexpr (std::is_same_v<T, double>) {
        // A tree is checked, and possibly used, only for float64 data; dgemm is looked up only
        // when trees are searched.
        tree = shared_tree(optional(a, 9), data, setup);
        dgemm = dgemm_for(setup);
    } else if (optional(a, 9) != Py_None) {
        raise(PyExc_ValueError, "a tree is searched with algorithm='kd_tree' only");
    }
    // Allocated before the lock is released, since numpy allocation needs the interpreter; the
    // expansion then writes straight into it.
    Ref result = new_array(static_cast<npy_intp>(n), NPY_INT32);
    std::span<int> cluster_labels(array_data<int>(result.get()), n);
    std::fill(cluster_labels.begin(), cluster_labels.end(), -1);

    with_index_type(n, [&]<typename Index>() {
        without_lock(progress, [&](auto& poll) {
            with_neighbourhoods<Index>(
                setup, dgemm, poll,
                [&](const auto& hoods) {
                    // The tick is built inside the callback because it needs poll's concrete type,
                    // so its clock starts when the expansion starts.
                    ExpansionTick<std::remove_reference_t<decltype(poll)>> tick{&poll, n};
                    kernels::SeededExpansion expansion(std::span<const int>(labels.data(), n), cluster_labels,
                                                       min_samples, hoods, tick);
                    expansion.run();
                },
                tree);
        });
    });
    return result;
}

Ref cluster(const Args<10>& a) {
    return with_float_rows(a[0], [&](const auto& data) { return cluster_of(data, a); });
}

// ---- expand -----------------------------------------------------------------------------------------

// Neighbourhoods given as compressed rows: sample i's are neighbours[offsets[i]:offsets[i + 1]].
struct CompressedNeighbourhoods {
    // Holds n + 1 nondecreasing offsets from 0 to the length of neighbours, as expand checks
    // before use.
    const std::int64_t* offsets;
    const std::int64_t* neighbours;

    std::size_t size(std::size_t i) const { return static_cast<std::size_t>(offsets[i + 1] - offsets[i]); }

    template <typename Visit>
    void for_each(std::size_t i, Visit&& visit) const {
        // Indices are widened to long long for the expansion's visitor.
        for (std::int64_t k = offsets[i]; k < offsets[i + 1]; ++k) visit(static_cast<long long>(neighbours[k]));
    }
};

constexpr Signature<5> expand_sig{"expand", {"offsets", "neighbours", "min_samples", "labels", "progress"}, 4};

Ref expand(const Args<5>& a) {
    // Runs the same expansion as cluster, for neighbourhoods the caller computed, for example from
    // a distance matrix.
    ArrayView<const std::int64_t, 1> offsets(a[0], "ITYPE_t", Layout::CContiguous);
    ArrayView<const std::int64_t, 1> neighbours(a[1], "ITYPE_t", Layout::CContiguous);
    const int min_samples = to_int(a[2]);
    ArrayView<const int, 1> labels(a[3], "int", Layout::CContiguous);
    PyObject* progress = a.given(4) ? a[4] : Py_None;
    // The sample count comes from labels, and offsets and neighbours are sized against it.
    const auto n = static_cast<std::size_t>(labels.shape(0));
    if (static_cast<std::size_t>(offsets.shape(0)) != n + 1) {
        raise_format(PyExc_ValueError, "offsets holds %zd entries for %zd samples (one more is needed)",
                     offsets.shape(0), labels.shape(0));
    }
    // With offsets[0] == 0, offsets[n] equal to the neighbour count, and no decrease (checked by
    // the loop below), every run lies inside neighbours.
    if (offsets.data()[0] != 0 || offsets.data()[n] != static_cast<std::int64_t>(neighbours.shape(0))) {
        raise(PyExc_ValueError, "offsets must start at 0 and end at the number of neighbours");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (offsets.data()[i + 1] < offsets.data()[i]) raise(PyExc_ValueError, "offsets must not decrease");
    }
    Ref result = new_array(static_cast<npy_intp>(n), NPY_INT32);
    std::span<int> cluster_labels(array_data<int>(result.get()), n);
    std::fill(cluster_labels.begin(), cluster_labels.end(), -1);
    const CompressedNeighbourhoods hoods{offsets.data(), neighbours.data()};
    without_lock(progress, [&](auto& poll) {
        ExpansionTick<std::remove_reference_t<decltype(poll)>> tick{&poll, n};
        kernels::SeededExpansion expansion(std::span<const int>(labels.data(), n), cluster_labels, min_samples, hoods,
                                           tick);
        expansion.run();
    });
    return result;
}

// ---- complete ---------------------------------------------------------------------------------------

enum class CentroidDistance { Euclidean, Manhattan, Chebyshev, Minkowski };

// Names must match exactly and case-sensitively; anything else raises ValueError.
CentroidDistance centroid_distance_named(PyObject* obj) {
    const std::string_view name = text(obj, "distance");
    if (name == "euclidean") return CentroidDistance::Euclidean;
    if (name == "manhattan") return CentroidDistance::Manhattan;
    if (name == "chebyshev") return CentroidDistance::Chebyshev;
    if (name == "minkowski") return CentroidDistance::Minkowski;
    raise_format(PyExc_ValueError, "distance must be 'euclidean', 'manhattan', 'chebyshev' or 'minkowski', got '%U'",
                 obj);
}

// The distance as scikit-learn's DistanceMetric computes it from centroid c to sample x.
template <typename T>
double centroid_distance(CentroidDistance kind, const double* c, const T* x, std::size_t dims, double p) {
    // Each case turns the kernel's reduced value into a distance: the square root for Euclidean,
    // the 1/p power for Minkowski, unchanged for Manhattan and Chebyshev. Example with c = (0, 0)
    // and x = (3, 4): Euclidean 5, Manhattan 7, Chebyshev 4, and Minkowski with p = 3 gives (27 +
    // 64)^(1/3) ≈ 4.50.
    switch (kind) {
        case CentroidDistance::Euclidean:
            return std::sqrt(kernels::reduced_distance<Reduction::Squares>(c, x, dims, p));
        case CentroidDistance::Manhattan: return kernels::reduced_distance<Reduction::Absolute>(c, x, dims, p);
        case CentroidDistance::Chebyshev: return kernels::reduced_distance<Reduction::Maximum>(c, x, dims, p);
        // Minkowski leaves the switch so that the function returns on every path.
        case CentroidDistance::Minkowski: break;
    }
    return std::pow(kernels::reduced_distance<Reduction::Powers>(c, x, dims, p), 1.0 / p);
}

constexpr Signature<7> complete_sig{
    "complete", {"points", "clusters", "distance", "power", "threshold", "n_threads", "progress"}, 5};

// Centroid completion: clusters smaller than threshold are dissolved, each remaining label gets
// the column means of its members as its centroid, and each sample left at -1 takes the label of
// the nearest centroid. The input is copied into the result first, so clusters itself is left
// unchanged.
template <typename T>
Ref complete_of(const ArrayView<const T, 2>& points, const Args<7>& a) {
    ArrayView<const int, 1> clusters(a[1], "int", Layout::CContiguous);
    const CentroidDistance kind = centroid_distance_named(a[2]);
    const double power = to_double(a[3]);
    const int threshold = to_int(a[4]);
    const unsigned threads = read_threads(a[5]);
    PyObject* progress = a.given(6) ? a[6] : Py_None;
    const auto n = static_cast<std::size_t>(points.shape(0));
    const auto dims = static_cast<std::size_t>(points.shape(1));
    if (static_cast<std::size_t>(clusters.shape(0)) != n) {
        raise_format(PyExc_ValueError, "clusters holds %zd entries for %zd samples", clusters.shape(0),
                     points.shape(0));
    }
    // power enters only the Minkowski distance, so the other kinds ignore it.
    if (kind == CentroidDistance::Minkowski && !(power > 0.0 && std::isfinite(power))) {
        raise(PyExc_ValueError, "power must be a positive finite number");
    }
    Ref result = new_array(static_cast<npy_intp>(n), NPY_INT32);
    std::span<int> labels(array_data<int>(result.get()), n);
    std::copy_n(clusters.data(), n, labels.begin());
    const std::span<const T> rows(points.data(), n * dims);

    without_lock(progress, [&](auto& poll) {
        kernels::dissolve_below(labels, threshold);
        const std::vector<int> values = kernels::distinct_labels(labels);
        const auto members = kernels::members_by_label<std::size_t>(labels, values);
        std::vector<int> centroid_labels;
        std::vector<double> centroids;
        // Centroids are stored flat, dims values per kept label, in the order of centroid_labels,
        // so centroid c starts at c * dims.
        for (std::size_t v = 0; v < values.size(); ++v) {
            if (values[v] == -1) continue;  // never a target
            centroid_labels.push_back(values[v]);
            centroids.resize(centroids.size() + dims);
            kernels::ColumnMeans::compute(rows, dims, members[v],
                                          std::span<double>(centroids.data() + centroids.size() - dims, dims));
        }
        const std::vector<std::size_t> pending = kernels::noise_samples(labels);
        // With no cluster left there is nothing to assign to, so noise samples keep -1.
        if (centroid_labels.empty()) return;
        // Noise samples are shared out over the threads in chunks of 4096. Each thread writes only
        // its own samples' labels, so no two threads write the same entry.
        kernels::parallel_blocks(
            pending.size(), 4096, threads,
            [&](std::size_t begin, std::size_t end, unsigned) {
                for (std::size_t k = begin; k < end; ++k) {
                    const T* x = rows.data() + pending[k] * dims;
                    // nearest_label evaluates the distance for each centroid index and returns the
                    // label of the winning centroid.
                    labels[pending[k]] = kernels::nearest_label(centroid_labels, [&](std::size_t c) {
                        return centroid_distance(kind, &centroids[c * dims], x, dims, power);
                    });
                }
            },
            poll);
    });
    return result;
}

Ref complete(const Args<7>& a) {
    return with_float_rows(a[0], [&](const auto& points) { return complete_of(points, a); });
}

// ---- kth_distance -----------------------------------------------------------------------------------

constexpr Signature<9> kth_sig{
    "kth_distance", {"data", "k", "queries", "reduction", "power", "algorithm", "n_threads", "progress", "tree"}, 6};

Ref kth_distance(const Args<9>& a) {
    // Gives the reduced distance to the k-th nearest row of data for every query, for float64
    // only. A query that is itself a row of data finds itself at distance 0, which counts as its
    // first nearest.
    ArrayView<const double, 2> data(a[0], "DTYPE_t", Layout::CContiguous);
    const int k = to_int(a[1]);
    ArrayView<const double, 2> queries(a[2], "DTYPE_t", Layout::CContiguous);
    const double power = to_double(a[4]);
    const unsigned threads = read_threads(a[6]);
    PyObject* progress = optional(a, 7);
    if (k < 1) raise(PyExc_ValueError, "k must be at least 1");
    if (queries.shape(1) != data.shape(1)) raise(PyExc_ValueError, "queries and data differ in their number of columns");
    const SearchSetup<double> setup = read_setup(data, 0.0, a[3], power, a[5], threads);
    // The tree must have been built over data with matching screening; queries may be any rows of
    // the same width.
    const kernels::RowBlocks* tree = shared_tree(optional(a, 8), data, setup);
    // false: the k-th search uses BLAS for brute force too, unlike the radius search.
    Dgemm* dgemm = dgemm_for(setup, false);
    const auto count = static_cast<std::size_t>(queries.shape(0));
    const std::span<const double> query_rows(queries.data(), count * setup.dims);

    std::vector<double> values = without_lock(progress, [&](auto& poll) {
        std::optional<kernels::RowBlocks> built;
        // Without a shared tree the blocks are built here; the optional keeps them alive until the
        // search returns, and tree points into it.
        if (tree == nullptr) tree = &built.emplace(make_blocks(setup, poll));
        kernels::KthNearest search(*tree, setup.rule, static_cast<std::size_t>(k));
        if (dgemm != nullptr) return search.run(query_rows, setup.threads, BlasGram{dgemm}, poll);
        return search.run(query_rows, setup.threads, kernels::NaiveGram{}, poll);
    });
    Ref result = new_array(static_cast<npy_intp>(count), NPY_DOUBLE);
    std::copy(values.begin(), values.end(), array_data<double>(result.get()));
    return result;
}

// ---- kth_distance_of_rows ---------------------------------------------------------------------------

constexpr Signature<7> kth_rows_sig{
    "kth_distance_of_rows", {"data", "k", "rows", "reduction", "power", "n_threads", "progress"}, 5};

// kth_distance for queries that are rows of the data, by the screened brute-force search: the
// k-th smallest counting the row itself is the (k - 1)-th nearest other row.
template <typename T>
Ref kth_distance_of_rows_of(const ArrayView<const T, 2>& data, const Args<7>& a) {
    // k = 1 needs no search, because the row itself is its own nearest, so its value stays 0. For
    // k = 3, each row asks for its 2 nearest other rows and reports the second one's squared
    // value, squared[i * 2 + 1].
    const int k = to_int(a[1]);
    ArrayView<const std::int64_t, 1> rows(a[2], "int64", Layout::CContiguous);
    const double power = to_double(a[4]);
    const unsigned threads = read_threads(a[5]);
    PyObject* progress = a.given(6) ? a[6] : Py_None;
    const auto n = static_cast<std::size_t>(data.shape(0));
    const auto count = static_cast<std::size_t>(rows.shape(0));
    // k may be at most n: the row itself plus n - 1 others.
    if (k < 1 || static_cast<std::size_t>(k) > n) raise_format(PyExc_ValueError, "k must be between 1 and %zu, got %d", n, k);
    const Ref brute = check(PyUnicode_FromString("brute"));
    // The Euclidean check comes before read_setup so the message names this function; eps 0 and
    // power 2 only serve to build a rule.
    if (!kernels::RadiusRule::make(reduction_named(a[3]), 0.0, 2.0).euclidean()) {
        raise(PyExc_ValueError, "kth_distance_of_rows needs a Euclidean reduction");
    }
    // algorithm is forced to 'brute' so that float32 rows pass read_setup's screened-search test.
    const SearchSetup<T> setup = read_setup(data, 0.0, a[3], power, brute.get(), threads);
    // Every row is checked to be in range and distinct before the search, and seen records each
    // one.
    std::vector<char> seen(n, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t r = rows.data()[i];
        if (r < 0 || static_cast<std::size_t>(r) >= n) raise_format(PyExc_ValueError, "rows must lie in [0, %zu)", n);
        if (seen[static_cast<std::size_t>(r)]) raise(PyExc_ValueError, "rows must be distinct");
        seen[static_cast<std::size_t>(r)] = 1;
    }
    std::vector<double> values(count, 0.0);
    const auto others = static_cast<std::size_t>(k - 1);
    if (others > 0 && count > 0) {
        without_lock(progress, [&](auto& poll) {
            const kernels::SampleRows<T> samples{data.data(), n, setup.dims};
            const kernels::ScreeningPanels panels(samples, kernels::CheckEvery(poll));
            // Each query gets one table row of others entries, as brute_force_neighbours_of fills
            // them.
            std::vector<std::int64_t> indices(count * others);
            std::vector<double> squared(count * others);
            kernels::with_reduction(setup.rule.reduction, [&]<Reduction R>() {
                if constexpr (R == Reduction::GroupedSquares || R == Reduction::Squares) {
                    const auto exact = [&](const auto* x, const auto* y, std::size_t dims) {
                        return kernels::reduced_distance<R>(x, y, dims, power);
                    };
                    kernels::brute_force_neighbours_of(panels, others, std::span(rows.data(), count),
                                                       kernels::ExactNeighbourTables{indices.data(), squared.data()},
                                                       threads, poll, exact);
                }
            });
            // The last column holds the (k - 1)-th nearest other row, which is the k-th counting
            // the row itself.
            for (std::size_t i = 0; i < count; ++i) values[i] = squared[i * others + others - 1];
        });
    }
    Ref result = new_array(static_cast<npy_intp>(count), NPY_DOUBLE);
    std::copy(values.begin(), values.end(), array_data<double>(result.get()));
    return result;
}

Ref kth_distance_of_rows(const Args<7>& a) {
    return with_float_rows(a[0], [&](const auto& data) { return kth_distance_of_rows_of(data, a); });
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<tree_sig, kd_tree>(
        "kd_tree(data, reduction, n_threads=1, progress=None)\n--\n\n"
        "A k-d tree over the rows of data (C-contiguous float64), built on n_threads threads, for\n"
        "cluster and kth_distance with algorithm='kd_tree' and reduction's kind of search (screened\n"
        "or not) over the same array: given as their tree, it spares them building their own.\n"
        "An opaque object that keeps data alive."),
    function<neighbours_sig, radius_neighbours>(
        "radius_neighbours(data, eps, reduction, power, algorithm, n_threads=1, progress=None)\n--\n\n"
        "Every sample's neighbourhood within eps (itself included) as CSR arrays (offsets, neighbours),\n"
        "int64, each run ascending. reduction: 'grouped_squares' (a k-d tree's Euclidean), 'squares'\n"
        "(a ball tree's Euclidean), 'absolute', 'maximum' or 'powers' (Minkowski with power);\n"
        "algorithm: 'kd_tree' or 'brute' (for the Euclidean reductions from 12 features on, screened\n"
        "float32 scores over spatial chunks, exact reduced distances for what they cannot rule out).\n"
        "data: C-contiguous float64, or float32 on that screened search (read as doubles: the\n"
        "neighbourhoods of float64 data of the same values)."),
    function<cluster_sig, cluster>(
        "cluster(data, eps, min_samples, labels, reduction, power, algorithm, n_threads=1, progress=None,\n"
        "        tree=None)\n--\n\n"
        "quorim_main's labelling (classes, -1 noise, -2, -3, ... new clusters) from the radius\n"
        "neighbourhoods of radius_neighbours, found on n_threads threads without the interpreter lock\n"
        "(through tree, from kd_tree over data, when given); float32 data as radius_neighbours takes it."),
    function<expand_sig, expand>(
        "expand(offsets, neighbours, min_samples, labels, progress=None)\n--\n\n"
        "quorim_main's labelling from neighbourhoods given as compressed rows (int64 offsets of n + 1\n"
        "entries, int64 neighbours; each sample's own index among its neighbours), as cluster gives it\n"
        "from the data. Returns a new int32 array."),
    function<complete_sig, complete>(
        "complete(points, clusters, distance, power, threshold, n_threads=1, progress=None)\n--\n\n"
        "quorim_postprocess's completion for distance 'euclidean', 'manhattan', 'chebyshev' or\n"
        "'minkowski' (with power): clusters below threshold dissolved, every -1 sample to the nearest\n"
        "centroid. points: C-contiguous float64, or float32 (read as doubles: the labels of float64\n"
        "points of the same values). Returns a new int32 array."),
    function<kth_sig, kth_distance>(
        "kth_distance(data, k, queries, reduction, power, algorithm, n_threads=1, progress=None, tree=None)\n"
        "--\n\n"
        "For every row of queries, the k-th smallest reduced distance (as radius_neighbours reduces\n"
        "it: squared for the Euclidean reductions) to the rows of data, a query that is a row of\n"
        "data counting itself (through tree, from kd_tree over data, when given). Returns a float64\n"
        "array."),
    function<kth_rows_sig, kth_distance_of_rows>(
        "kth_distance_of_rows(data, k, rows, reduction, power, n_threads=1, progress=None)\n--\n\n"
        "kth_distance for the queries data[rows] (int64, distinct), Euclidean reductions only, by\n"
        "screened brute force (float32 scores of bounded error, exact reduced distances for what\n"
        "they cannot rule out): the same values, faster in many dimensions. data: float64, or float32\n"
        "from 12 features on (read as doubles: the values of float64 data of the same values)."),
    {nullptr, nullptr, 0, nullptr},
};

// Gives the module name, its docstring and the functions table above; the table ends with the null
// sentinel entry that CPython requires.
const ModuleDefinition definition{
    "density_stages",
    "The density method on all cores: radius neighbourhoods, seeded expansion, centroid completion.",
    {},
    functions,
    nullptr,
};

}  // namespace

SORVANE_MODULE(density_stages, definition)
