// velmar_lp: weighted label propagation over the neighbour graph.
//
// weighted_label_propagation: sweeps in vertex order give every unlabeled vertex the label with
// the largest sum of (1/w)^2 over its labeled neighbours, in place, until a sweep changes the
// scores by less than the tolerance.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "graph_container/list_view.hpp"
#include "kernels/label_propagation.hpp"
#include "module_frame/frame.hpp"

namespace {

using namespace sorvane::frame;
using sorvane::graph::Graph;
using sorvane::graph::ListView;

// ---- the propagation --------------------------------------------------------------------------------

// Vertex i's lists, read through `to_numpy` unless they are our own containers (see ListView).
struct VertexLists {
    ListView<std::int64_t> neighbours;
    ListView<float> distances;

    std::size_t size() const { return static_cast<std::size_t>(neighbours.size()); }
    std::size_t weight_count() const { return static_cast<std::size_t>(distances.size()); }
    std::int64_t neighbour(std::size_t j) const { return neighbours[static_cast<Py_ssize_t>(j)]; }
    float weight(std::size_t j) const { return distances[static_cast<Py_ssize_t>(j)]; }
};

void propagate(const Graph& connections, const Graph& weights, std::span<int> final_labels, std::size_t max_iterations,
               double tolerance) {
    auto fetch = [&](std::size_t i) {
        const auto vertex = static_cast<std::int64_t>(i);
        ListView<std::int64_t> neighbours(connections, vertex, "ITYPE_t");
        return VertexLists{std::move(neighbours), ListView<float>(weights, vertex, "DTYPE32_t")};
    };
    auto ignore_votes = [](std::size_t, int, const sorvane::kernels::propagation::LabelScores&) {};
    // Runs with the lock held: Ctrl-C is answered between steps.
    auto poll = [](std::size_t, std::size_t) {
        check_signals();
        return true;
    };
    sorvane::kernels::propagation::propagate(final_labels, fetch, max_iterations, tolerance, ignore_votes, poll);
}

// ---- weighted_label_propagation ---------------------------------------------------------------------

constexpr Signature<5> weighted_label_propagation_sig{
    "weighted_label_propagation", {"connections", "weights", "initial_labels", "max_iterations", "tolerance"}, 3};

Ref weighted_label_propagation(const Args<5>& a) {
    const Graph connections(a[0]);
    const Graph weights(a[1]);
    ArrayView<int, 1> labels(a[2], "int", Layout::CContiguous);
    const std::size_t max_iterations = a.given(3) ? to_size_t(a[3]) : 50000;
    const double tolerance = a.given(4) ? to_double(a[4]) : 1e-3;

    propagate(connections, weights, labels.span(), max_iterations, tolerance);

    // A new array over the caller's buffer, so the caller's initial_labels holds the result too.
    Ref buffer = check(PyMemoryView_FromObject(a[2]));
    Ref asarray = get_attr(module_global("np").get(), "asarray");
    return call(asarray.get(), {buffer.get()});
}

// ---- module -----------------------------------------------------------------------------------------

PyMethodDef functions[] = {
    function<weighted_label_propagation_sig, weighted_label_propagation>(
        "weighted_label_propagation(connections, weights, initial_labels, max_iterations=50000, "
        "tolerance=0.001)\n--\n\n"
        "Label propagation over a weighted graph: connections.to_numpy(i) gives the int64 neighbours\n"
        "of vertex i, weights.to_numpy(i) their float32 distances. Every vertex still at -1 takes the\n"
        "label with the largest sum of (1/w)**2 over its labeled neighbours (ties: the label met\n"
        "first). Sweeps run in vertex order, at most max_iterations of them, until the largest score\n"
        "change of a sweep is below tolerance.\n\n"
        "Labels are written into initial_labels (C-contiguous int32) in place; the result is an\n"
        "int32 array sharing its memory."),
    {nullptr, nullptr, 0, nullptr},
};

constexpr ModuleImport imports[] = {
    {"np", "numpy", nullptr},
    {"perf_counter", "time", "perf_counter"},
};

const ModuleDefinition definition{
    "velmar_lp",
    "Weighted label propagation over the neighbour graph.",
    imports,
    functions,
    nullptr,
};

}  // namespace

SORVANE_MODULE(velmar_lp, definition)
