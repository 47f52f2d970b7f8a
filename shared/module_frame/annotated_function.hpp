// A module function that records annotations of its parameters in `__annotations__`, as the
// compiled functions of other extension tools do (a built-in function cannot hold them).
//
// It is a small callable type around the built-in function made from the PyMethodDef: calls go
// straight to the built-in (vectorcall), `__wrapped__` names it, so `inspect.signature` reads its
// text signature, and `__name__`, `__qualname__`, `__module__`, `__doc__` are the built-in's.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "errors.hpp"
#include "ref.hpp"

namespace sorvane::frame {

namespace detail {

struct AnnotatedFunction {
    PyObject_HEAD
    PyObject* function;  // the built-in function
    PyObject* dict;      // the attributes
    vectorcallfunc vectorcall;
};

inline AnnotatedFunction* as_annotated(PyObject* self) { return reinterpret_cast<AnnotatedFunction*>(self); }

inline PyObject* annotated_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_annotated(self)->function, args, nargsf, kwnames);
}

inline int annotated_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_annotated(self)->function);
    Py_VISIT(as_annotated(self)->dict);
    return 0;
}

inline int annotated_clear(PyObject* self) {
    Py_CLEAR(as_annotated(self)->function);
    Py_CLEAR(as_annotated(self)->dict);
    return 0;
}

inline void annotated_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    annotated_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* annotated_repr(PyObject* self) { return PyObject_Repr(as_annotated(self)->function); }

}  // namespace detail

// Binds `def` (static storage) in `module` as a function whose `__annotations__` maps each
// parameter of `annotations` to its type name.
inline void add_annotated_function(PyObject* module, PyMethodDef* def,
                                   std::initializer_list<std::pair<const char*, const char*>> annotations) {
    using detail::AnnotatedFunction;
    static PyMemberDef members[] = {
        {"__dictoffset__", T_PYSSIZET, offsetof(AnnotatedFunction, dict), READONLY, nullptr},
        {"__vectorcalloffset__", T_PYSSIZET, offsetof(AnnotatedFunction, vectorcall), READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&detail::annotated_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&detail::annotated_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&detail::annotated_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(&detail::annotated_repr)},
        {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "sorvane.annotated_function", static_cast<int>(sizeof(AnnotatedFunction)), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots};
    Ref type = check(PyType_FromSpec(&spec));
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref function = check(PyCFunction_NewEx(def, module, module_name.get()));

    Ref self = check(reinterpret_cast<PyTypeObject*>(type.get())->tp_alloc(reinterpret_cast<PyTypeObject*>(type.get()), 0));
    AnnotatedFunction* annotated = detail::as_annotated(self.get());
    annotated->vectorcall = &detail::annotated_vectorcall;
    annotated->function = Py_NewRef(function.get());
    annotated->dict = check(PyDict_New()).release();

    Ref annotation_dict = check(PyDict_New());
    for (const auto& [parameter, type_name] : annotations) {
        Ref value = check(PyUnicode_FromString(type_name));
        check_status(PyDict_SetItemString(annotation_dict.get(), parameter, value.get()));
    }
    PyObject* dict = annotated->dict;
    for (const char* name : {"__name__", "__qualname__", "__doc__", "__text_signature__"}) {
        Ref value = check(PyObject_GetAttrString(function.get(), name));
        check_status(PyDict_SetItemString(dict, name, value.get()));
    }
    check_status(PyDict_SetItemString(dict, "__module__", module_name.get()));
    check_status(PyDict_SetItemString(dict, "__wrapped__", function.get()));
    check_status(PyDict_SetItemString(dict, "__annotations__", annotation_dict.get()));
    check_status(PyModule_AddObjectRef(module, def->ml_name, self.get()));
}

}  // namespace sorvane::frame
