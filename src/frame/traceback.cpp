#include "frame/traceback.hpp"

#include <frameobject.h>

#include "frame/per_import.hpp"

#include <cstdint>

namespace frame {

namespace {

// Each traceback site is a fixed (entry name, source file, line), all texts
// that live for the process, so their addresses identify it. A site keeps
// its code object, made once, and one spare frame of it: a frame object
// costs as much as the rest of a failing call (PyFrame_New makes a
// function object too), where the interpreter makes no new frame for an
// entry but uses the one the function runs in.
//
// The spare is handed out only while nothing else holds it, so no
// traceback and no reader can see it: an entry made from it cannot be told
// from one made from a new frame. Nor is it handed out with other globals,
// or once a reader has left something in it (a trace function, a local).
// A recursion adds the same site many times: the first entry takes the
// spare, the others get frames of their own.
//
// A fixed open-addressed table: entries are added on error paths, which
// must not allocate anything but Python objects. Should the table fill up,
// further sites make their code object and frame each time.
// A frame that may stand in for a new one: its globals, the mapping its
// f_locals gave when it became the spare, and its reference count while
// only the spare holds it (the mapping may hold it too).
struct Spare {
    PyObject* frame;
    PyObject* globals;  // kept alive by the frame
    PyObject* locals;
    Py_ssize_t refs;
};

struct Site {
    const char* name;
    const char* file;
    int line;
    PyCodeObject* code;
    Spare spare;
};
constexpr std::size_t kSites = 1024;  // a power of two

// What a reader can set on a frame, and its value in a new one.
struct Setting {
    const char* name;
    PyObject* fresh;
};
constexpr int kSettings = 3;
const Setting settings[kSettings] = {
    {"f_trace", Py_None}, {"f_trace_lines", Py_True}, {"f_trace_opcodes", Py_False}};

// The sites of one import, and the frame type's descriptors of the
// settings, found once, so that a spare's are read without the lookup
// (frame/per_import.hpp: what it holds goes with the import).
struct Sites {
    Site table[kSites];
    PyObject* descriptors[kSettings];

    void drop(bool release) noexcept {
        if (!release) return;
        for (Site& s : table) {
            Py_XDECREF(reinterpret_cast<PyObject*>(s.code));
            Py_XDECREF(s.spare.frame);
            Py_XDECREF(s.spare.locals);
        }
        for (PyObject* d : descriptors) Py_XDECREF(d);
    }
};
PerImport<Sites> sites;

// Whether each setting of `frame` is as in a new frame: 1, 0, or -1 with
// an exception pending.
int settings_fresh(PyObject* frame) noexcept {
    PyObject* type = reinterpret_cast<PyObject*>(&PyFrame_Type);
    for (int i = 0; i < kSettings; i++) {
        PyObject*& descriptor = sites->descriptors[i];
        if (!descriptor) {
            Ref name = steal(PyUnicode_InternFromString(settings[i].name));
            if (!name) return -1;
            PyObject* found = _PyType_Lookup(&PyFrame_Type, name.ptr());  // borrowed; null: absent
            if (!found || !Py_TYPE(found)->tp_descr_get) return 0;
            if (!descriptor) descriptor = Py_NewRef(found);
        }
        Ref value = steal(Py_TYPE(descriptor)->tp_descr_get(descriptor, frame, type));
        if (!value) return -1;
        if (value.ptr() != settings[i].fresh) return 0;
    }
    return 1;
}

std::size_t site_hash(const char* name, const char* file, int line) noexcept {
    auto h = reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15u;
    h ^= reinterpret_cast<std::uintptr_t>(file) + (h << 6) + (h >> 2);
    h ^= static_cast<std::uintptr_t>(line) * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// The site's entry in the table, claimed on first use, with its code object
// made; null when the table is full (nothing pending), or when the code
// object cannot be made (its exception pending). The slot is claimed
// before the code object is made: making it may run finalizers and let
// another thread in, which must find the slot taken.
Site* find_site(const char* name, const char* file, int line) noexcept {
    std::size_t i = site_hash(name, file, line) & (kSites - 1);
    for (std::size_t probe = 0; probe < kSites; probe++, i = (i + 1) & (kSites - 1)) {
        Site& s = sites->table[i];
        if (!s.name) s = {name, file, line, nullptr, {}};
        if (s.name != name || s.file != file || s.line != line) continue;
        if (!s.code) {
            PyCodeObject* code = PyCode_NewEmpty(file, name, line);
            if (!code) return nullptr;
            if (s.code) Py_DECREF(code);  // another thread made it meanwhile
            else s.code = code;
        }
        return &s;
    }
    return nullptr;
}

bool spare_free(const Spare& spare) noexcept {
    return spare.frame && Py_REFCNT(spare.frame) == spare.refs;
}

// Whether the spare may stand in for a new frame with `globals`: nothing
// else holds it, and no reader left anything in it (locals, a trace
// function or its settings). 1, 0, or -1 with an exception pending.
int spare_fits(const Spare& spare, PyObject* globals) noexcept {
    if (!spare_free(spare) || spare.globals != globals) return 0;
    const Py_ssize_t locals = PyObject_Size(spare.locals);
    if (locals != 0) return locals < 0 ? -1 : 0;
    return settings_fresh(spare.frame);
}

// Makes `frame` (held by the caller) the site's spare, unless the spare is
// in use; -1 with an exception pending when its locals cannot be read.
int keep_spare(Spare& spare, Handle frame, PyObject* globals) noexcept {
    if (spare.frame && !spare_free(spare)) return 0;
    Ref locals = steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    if (!locals) return -1;
    Py_CLEAR(spare.locals);
    Py_XSETREF(spare.frame, Py_NewRef(frame.ptr()));
    spare.globals = globals;
    spare.locals = locals.release();
    spare.refs = Py_REFCNT(frame.ptr()) - 1;  // less the caller's
    return 0;
}

// A frame of the site's code with `globals`, for one entry; null with an
// exception pending when one cannot be had.
Ref site_frame(const char* name, const char* file, int line, PyObject* globals) noexcept {
    Site* s = find_site(name, file, line);
    if (!s && PyErr_Occurred()) return {};
    if (s) {
        const int fits = spare_fits(s->spare, globals);
        if (fits < 0) return {};
        if (fits) return borrow(s->spare.frame);
    }
    Ref code = s ? borrow(reinterpret_cast<PyObject*>(s->code))
                 : steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (!code) return {};
    Ref frame = steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals,
                    nullptr)));
    if (frame && s && keep_spare(s->spare, frame, globals) < 0) return {};
    return frame;
}

}  // namespace

void add_traceback(const char* name, const char* file, int line, PyObject* globals) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    Ref frame = globals ? site_frame(name, file, line, globals) : Ref();
    if (!frame && PyErr_Occurred()) {
        // The entry could not be built. Out of memory for it, the exception
        // it was for goes on without it; anything else (an interrupt met on
        // the way) goes on in its place, with it as its context, as the
        // interpreter chains a failure in a handler.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
            PyErr_Clear();
            PyErr_SetRaisedException(exc);
        } else {
            PyObject* failure = PyErr_GetRaisedException();
            PyException_SetContext(failure, exc);
            PyErr_SetRaisedException(failure);
        }
        return;
    }
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

}  // namespace frame
