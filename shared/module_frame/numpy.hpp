// NumPy C API for one module. Every module is a single translation unit, so the API table
// that `import_numpy_api` fills is that module's own.
#pragma once

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>

#include "buffer.hpp"
#include "ref.hpp"

namespace sorvane::frame {

// Whether `object` is a NumPy array of float32 values (which the searches that take float32 rows
// read as they are).
inline bool is_float32_array(PyObject* object) {
    return PyArray_Check(object) && PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) == NPY_FLOAT32;
}

// Calls `body(rows)` with `object`'s rows viewed as float32 values (a float32 array) or as float64
// (anything else, converted or refused as `ArrayView` does), C-contiguous.
template <typename Body>
Ref with_float_rows(PyObject* object, Body&& body) {
    if (is_float32_array(object)) return body(ArrayView<const float, 2>(object, "float", Layout::CContiguous));
    return body(ArrayView<const double, 2>(object, "DTYPE_t", Layout::CContiguous));
}

}  // namespace sorvane::frame
