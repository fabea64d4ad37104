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

// How a setting's descriptor is read without the lookup: a getter's
// function, or a flag's member definition, called as the descriptor calls
// it (the descriptor's own checks are for other objects). Neither, when
// the descriptor is of another kind: it is then called.
struct DirectRead {
    getter get;
    void* closure;
    PyMemberDef* member;
};

// The settings as the supported versions' frames keep them: f_trace and
// f_trace_opcodes read by their getters, f_trace_lines a flag. Read so,
// they make nothing and run no code of a reader's, and can be read with an
// exception pending.
struct Quiet {
    bool ready;
    getter trace, opcodes;
    void *trace_closure, *opcodes_closure;
    Py_ssize_t lines_offset;
};

// The sites of one import, and the frame type's descriptors of the
// settings, found once, so that a spare's are read without the lookup
// (frame/per_import.hpp: what it holds goes with the import).
struct Sites {
    Site table[kSites];
    // The site found last: a failing call adds the same entries again.
    Site* last;
    PyObject* descriptors[kSettings];
    DirectRead direct[kSettings];
    Quiet quiet;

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

// Each setting's descriptor, found once, with its direct read: 1, 0 when
// one is missing, or -1 with an exception pending.
int settings_found(Sites& s) noexcept {
    for (int i = 0; i < kSettings; i++) {
        if (s.descriptors[i]) continue;
        Ref name = steal(PyUnicode_InternFromString(settings[i].name));
        if (!name) return -1;
        PyObject* found = _PyType_Lookup(&PyFrame_Type, name.ptr());  // borrowed; null: absent
        if (!found || !Py_TYPE(found)->tp_descr_get) return 0;
        if (s.descriptors[i]) continue;  // another thread found it meanwhile
        s.descriptors[i] = Py_NewRef(found);
        if (Py_IS_TYPE(found, &PyGetSetDescr_Type)) {
            PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset;
            s.direct[i] = {def->get, def->closure, nullptr};
        } else if (Py_IS_TYPE(found, &PyMemberDescr_Type) &&
                   reinterpret_cast<PyMemberDescrObject*>(found)->d_member->type == Py_T_BOOL) {
            s.direct[i] = {nullptr, nullptr, reinterpret_cast<PyMemberDescrObject*>(found)->d_member};
        }
    }
    const DirectRead &trace = s.direct[0], &lines = s.direct[1], &opcodes = s.direct[2];
    if (!s.quiet.ready && trace.get && lines.member && opcodes.get)
        s.quiet = {true, trace.get, opcodes.get, trace.closure, opcodes.closure, lines.member->offset};
    return 1;
}

// Whether the settings of `frame` are as in a new frame, read directly
// (false when they cannot be): no trace function, lines traced, opcodes not.
bool fresh_quietly(const Quiet& quiet, PyObject* frame) noexcept {
    if (!quiet.ready || !*(reinterpret_cast<const char*>(frame) + quiet.lines_offset)) return false;
    PyObject* trace = quiet.trace(frame, quiet.trace_closure);
    Py_XDECREF(trace);
    if (trace != Py_None) return false;
    PyObject* opcodes = quiet.opcodes(frame, quiet.opcodes_closure);
    Py_XDECREF(opcodes);
    return opcodes == Py_False;
}

// Whether setting `i` of `frame` is as in a new frame, read directly (a
// getter, or a flag where its member definition says); -1 when it has no
// direct read. A getter of a frame's setting makes nothing that can fail:
// the read leaves a pending exception alone.
int fresh_directly(const DirectRead& read, int i, PyObject* frame) noexcept {
    if (read.member) {
        const char flag = *(reinterpret_cast<const char*>(frame) + read.member->offset);
        return (flag ? Py_True : Py_False) == settings[i].fresh;
    }
    if (!read.get) return -1;
    PyObject* value = read.get(frame, read.closure);
    Py_XDECREF(value);
    return value == settings[i].fresh;
}

// Whether each setting of `frame` is as in a new frame: 1, 0, or -1 with
// an exception pending. `quiet`: with an exception pending, which the
// looks must leave alone: only the direct reads are made, found before.
int settings_fresh(PyObject* frame, bool quiet) noexcept {
    Sites& s = *sites;
    if (quiet) return fresh_quietly(s.quiet, frame);
    const int found = settings_found(s);
    if (found <= 0) return found;
    PyObject* type = reinterpret_cast<PyObject*>(&PyFrame_Type);
    for (int i = 0; i < kSettings; i++) {
        const int direct = fresh_directly(s.direct[i], i, frame);
        if (direct >= 0) {
            if (!direct) return 0;
            continue;
        }
        PyObject* descriptor = s.descriptors[i];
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
// made when `make`; null when the table is full (nothing pending), when
// the code object cannot be made (its exception pending), or, without
// `make`, when the site has none yet. The slot is claimed before the code
// object is made: making it may run finalizers and let another thread in,
// which must find the slot taken.
Site* find_site(const char* name, const char* file, int line, bool make) noexcept {
    Sites& all = *sites;
    if (Site* last = all.last; last && last->line == line && last->name == name && last->file == file)
        return last;
    std::size_t i = site_hash(name, file, line) & (kSites - 1);
    for (std::size_t probe = 0; probe < kSites; probe++, i = (i + 1) & (kSites - 1)) {
        Site& s = all.table[i];
        if (!s.name) s = {name, file, line, nullptr, {}};
        if (s.name != name || s.file != file || s.line != line) continue;
        if (!s.code) {
            if (!make) return nullptr;
            PyCodeObject* code = PyCode_NewEmpty(file, name, line);
            if (!code) return nullptr;
            if (s.code) Py_DECREF(code);  // another thread made it meanwhile
            else s.code = code;
        }
        return all.last = &s;
    }
    return nullptr;
}

bool spare_free(const Spare& spare) noexcept {
    return spare.frame && Py_REFCNT(spare.frame) == spare.refs;
}

// Whether the spare may stand in for a new frame with `globals`: nothing
// else holds it, and no reader left anything in it (locals, a trace
// function or its settings). 1, 0, or -1 with an exception pending.
// `quiet`: as settings_fresh.
int spare_fits(const Spare& spare, PyObject* globals, bool quiet = false) noexcept {
    if (!spare_free(spare) || spare.globals != globals) return 0;
    const bool dict = PyDict_CheckExact(spare.locals);
    if (quiet && !dict) return 0;
    const Py_ssize_t locals = dict ? PyDict_GET_SIZE(spare.locals) : PyObject_Size(spare.locals);
    if (locals != 0) return locals < 0 ? -1 : 0;
    return settings_fresh(spare.frame, quiet);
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
    Site* s = find_site(name, file, line, true);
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
    if (!globals || !PyErr_Occurred()) return;
    // A site seen before whose spare fits: the looks run no code and make
    // nothing, so the pending exception stays where it is.
    if (Site* known = find_site(name, file, line, false); known && spare_fits(known->spare, globals, true) == 1) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(known->spare.frame));
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    Ref frame = site_frame(name, file, line, globals);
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
