// The differences between the CPython versions the modules build for (3.11 and later), in one
// place: each name below uses the interpreter's own function where the headers have it and a
// fallback made of older calls otherwise. Kernels use these names, never the version-specific
// functions directly.
#pragma once

#include <Python.h>

#include <cstring>

#include "ref.hpp"

namespace sorvane::frame {

// The CPython version the module is compiled against, as (major, minor).
inline constexpr int built_python_major = PY_MAJOR_VERSION;
inline constexpr int built_python_minor = PY_MINOR_VERSION;

// The running interpreter's version in the PY_VERSION_HEX layout.
inline unsigned long running_python_version() noexcept { return Py_Version; }

// Takes the exception being raised out of the error indicator (empty when none is set); the
// indicator is clear afterwards.
inline Ref take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return Ref();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(traceback);
    Py_DECREF(type);
    return Ref::steal(value);
#endif
}

// Makes `exception` (an exception instance, or empty) the one being raised, replacing whatever
// the indicator held; empty clears it.
inline void set_raised_exception(Ref exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())));
    PyObject* traceback = PyException_GetTraceback(exception.get());
    PyErr_Restore(type, exception.release(), traceback);
#endif
}

// Whether the str `text` equals the UTF-8 string `utf8`. Never raises: a string that has no
// UTF-8 form (lone surrogates) is unequal to every C string.
inline bool unicode_equals(PyObject* text, const char* utf8) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyUnicode_EqualToUTF8(text, utf8) == 1;
#else
    if (!PyUnicode_Check(text)) return false;
    Py_ssize_t size = 0;
    const char* encoded = PyUnicode_AsUTF8AndSize(text, &size);
    if (encoded == nullptr) {
        PyErr_Clear();
        return false;
    }
    return static_cast<std::size_t>(size) == std::strlen(utf8) && std::memcmp(encoded, utf8, size) == 0;
#endif
}

// The value of an exact int when it fits in a machine word without any allocation or error; false
// sends the caller to the general conversion (which reports errors itself).
inline bool small_int_value(PyObject* exact_int, long long& value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    auto* number = reinterpret_cast<PyLongObject*>(exact_int);
    if (!PyUnstable_Long_IsCompact(number)) return false;
    value = static_cast<long long>(PyUnstable_Long_CompactValue(number));
    return true;
#else
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (overflow != 0) return false;
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
#endif
}

}  // namespace sorvane::frame
