// Ctrl-C and progress for long native loops.
//
// Loops that hold the interpreter lock call a `SignalCheck` every iteration: it looks at the
// clock every few thousand calls and runs the signal handlers at most every 20 ms, so a pending
// KeyboardInterrupt unwinds the loop as a `PythonError`. Work that runs without the lock goes
// through `without_lock`, whose poll takes the lock back for a moment to do the same and to call
// the caller's progress function.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "errors.hpp"
#include "ref.hpp"

namespace sorvane::frame {

// Runs the signal handlers now; a handler's exception (KeyboardInterrupt) unwinds.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw PythonError{};
}

// For loops holding the interpreter lock: cheap to call on every iteration.
class SignalCheck {
public:
    void operator()() {
        if ((++calls_ & 0xFFF) != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(20)) return;
        last_ = now;
        check_signals();
    }

private:
    std::uint64_t calls_ = 0;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Runs `work(poll)` with the interpreter lock released. `poll(done, total)` (to be called from the
// thread that called `without_lock`, e.g. as the poll of `kernels::parallel_blocks`) takes the lock
// back, runs the signal handlers and, when `progress` is a callable and `report_every` has passed
// since its last call, calls `progress(done, total)`; it returns false once either raised, and
// the work is expected to stop (for `parallel_blocks`, by throwing `kernels::Stopped`). Whatever
// `work` throws is rethrown with the lock held; a stop asked by the poll becomes the Python
// exception it caught.
template <typename Work>
decltype(auto) without_lock(PyObject* progress, Work&& work,
                            std::chrono::milliseconds report_every = std::chrono::milliseconds(2000)) {
    if (progress == Py_None) progress = nullptr;
    bool failed = false;
    auto last_report = std::chrono::steady_clock::now();
    PyThreadState* saved = nullptr;
    auto poll = [&](std::size_t done, std::size_t total) -> bool {
        if (failed) return false;
        PyEval_RestoreThread(saved);
        if (PyErr_CheckSignals() != 0) {
            failed = true;
        } else if (progress != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report >= report_every) {
                last_report = now;
                PyObject* result = PyObject_CallFunction(progress, "nn", static_cast<Py_ssize_t>(done),
                                                         static_cast<Py_ssize_t>(total));
                if (result == nullptr) failed = true;
                Py_XDECREF(result);
            }
        }
        saved = PyEval_SaveThread();
        return !failed;
    };
    struct Relock {
        PyThreadState*& saved;
        ~Relock() { PyEval_RestoreThread(saved); }
    };
    try {
        Relock relock{saved};
        saved = PyEval_SaveThread();
        return work(poll);
    } catch (...) {
        if (failed) throw PythonError{};  // the exception the poll caught is set
        throw;
    }
}

}  // namespace sorvane::frame
