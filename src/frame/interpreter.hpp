// What the frame needs of the interpreter that the supported CPython
// versions (3.12 and 3.13) spell differently. Every test of the
// interpreter's version is in this file and its .cpp: the rest of the frame
// and the bodies are one source for both.
//
// Everything else the frame uses is the public C API, and these names of
// the interpreter's own headers that both versions declare and export:
// _PyType_Lookup (a type's attribute without binding it, cpython/object.h),
// _PyObject_GetDictPtr (3.13 only, below) and the handled-exception stack
// a coroutine swaps in while its body runs (_PyErr_StackItem and
// PyThreadState.exc_info, cpython/pystate.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x03100000
#error "orveksdk is written for CPython 3.12, 3.13, 3.14 and 3.15"
#endif
#ifdef Py_GIL_DISABLED
#error "orveksdk runs under the interpreter's global lock: free-threaded builds are not supported"
#endif

namespace frame {

// close() of a coroutine whose body returns while closing: 3.13 answers the
// returned value, as its own coroutines do; 3.12 answers None.
inline constexpr bool kCloseAnswersReturnValue = PY_VERSION_HEX >= 0x030D0000;

// throw() into a finished coroutine: 3.15 refuses it as finished before it
// looks at what is thrown; earlier versions refuse what cannot be raised
// first.
inline constexpr bool kThrowRefusesFinishedFirst = PY_VERSION_HEX >= 0x030F0000;

// obj.name, read as the interpreter reads an attribute it is about to call:
// when the type's attribute is a plain method that the instance does not
// shadow, *method is that method, unbound (to be called with obj as its
// first argument), and the result is 1; otherwise *method is the attribute,
// or null with the exception set, and the result is 0. Nothing is bound, so
// a method call makes no bound-method object.
int lookup_method(PyObject* obj, PyObject* name, PyObject** method) noexcept;

// Whether an instance's own attribute is read from its dictionary without
// its class's lookup (instance_attribute): from 3.13, where the dictionary
// an instance with inline attributes gets shares them; 3.12 would move
// them out of line, and its own lookup reads them where they are.
inline constexpr bool kInstanceAttributesByDictionary = PY_VERSION_HEX >= 0x030D0000;

// The instance's own attribute `name`, from its dictionary, for a type
// that reads attributes generically and has no attribute `name` of its own:
// 1 with *value a new reference, 0 when the dictionary lacks it (or the
// instance has none; nothing pending), -1 with the exception set. An
// instance that keeps its attributes inline gets the dictionary that
// shares them (once).
int instance_attribute(PyObject* obj, PyObject* name, PyObject** value) noexcept;

// 3.14 gave functions __annotate__, which makes their annotations on first
// read (deferred annotations); the frame's functions have it there too.
#define FRAME_FUNCTIONS_HAVE_ANNOTATE (PY_VERSION_HEX >= 0x030E0000)

// 3.15 gave coroutines cr_state, which inspect.getcoroutinestate() reads.
#define FRAME_COROUTINES_HAVE_STATE (PY_VERSION_HEX >= 0x030F0000)

// Raises the TypeError of reading __annotations__ when __annotate__
// answered `result`, not a dictionary, in the running version's words;
// returns null.
PyObject* refuse_annotate_result(PyObject* result) noexcept;

}  // namespace frame
