#include "frame/traceback.hpp"

#include <frameobject.h>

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
Site sites[kSites];

// What a reader can set on a frame, and its value in a new one: the frame
// type's descriptors, found once, so that a spare's are read without the
// lookup: a getter's function, or a member's definition, called as the
// descriptor calls it (the descriptor's own checks are for other objects).
struct Setting {
    const char* name;
    PyObject* fresh;
    PyObject* descriptor;
    getter get;
    void* closure;
    PyMemberDef* member;
};
Setting settings[] = {{"f_trace", Py_None, nullptr, nullptr, nullptr, nullptr},
                      {"f_trace_lines", Py_True, nullptr, nullptr, nullptr, nullptr},
                      {"f_trace_opcodes", Py_False, nullptr, nullptr, nullptr, nullptr}};

// The settings as the supported versions' frames keep them: f_trace and
// f_trace_opcodes read by their getters, f_trace_lines a flag. Read so,
// they make nothing and run no code of a reader's, and can be read with an
// exception pending.
struct Direct {
    bool ready;
    getter trace, opcodes;
    void *trace_closure, *opcodes_closure;
    Py_ssize_t lines_offset;
};
Direct direct;

// Each setting's descriptor, found once; false when one is missing.
bool settings_found() noexcept {
    for (Setting& setting : settings) {
        if (setting.descriptor) continue;
        Ref name = steal(PyUnicode_InternFromString(setting.name));
        PyObject* found = name ? _PyType_Lookup(&PyFrame_Type, name.ptr()) : nullptr;  // borrowed
        if (!found || !Py_TYPE(found)->tp_descr_get) {
            PyErr_Clear();
            return false;
        }
        setting.descriptor = Py_NewRef(found);
        if (Py_IS_TYPE(found, &PyGetSetDescr_Type)) {
            PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(found)->d_getset;
            setting.get = def->get;
            setting.closure = def->closure;
        } else if (Py_IS_TYPE(found, &PyMemberDescr_Type) &&
                   reinterpret_cast<PyMemberDescrObject*>(found)->d_member->type == Py_T_BOOL) {
            setting.member = reinterpret_cast<PyMemberDescrObject*>(found)->d_member;
        }
    }
    const Setting &trace = settings[0], &lines = settings[1], &opcodes = settings[2];
    if (!direct.ready && trace.get && lines.member && opcodes.get)
        direct = {true, trace.get, opcodes.get, trace.closure, opcodes.closure, lines.member->offset};
    return true;
}

// Whether the settings of `frame` are as in a new frame, read directly
// (false when they cannot be): no trace function, lines traced, opcodes not.
bool fresh_quietly(PyObject* frame) noexcept {
    if (!direct.ready || !*(reinterpret_cast<const char*>(frame) + direct.lines_offset)) return false;
    PyObject* trace = direct.trace(frame, direct.trace_closure);
    Py_XDECREF(trace);
    if (trace != Py_None) return false;
    PyObject* opcodes = direct.opcodes(frame, direct.opcodes_closure);
    Py_XDECREF(opcodes);
    return opcodes == Py_False;
}

// Whether setting `setting` of `frame` is as in a new frame, read directly
// (a getter, or a flag where its member definition says); -1 when it has
// no direct read. A getter of a frame's setting makes nothing that can
// fail: the read leaves a pending exception alone.
int fresh_directly(const Setting& setting, PyObject* frame) noexcept {
    if (setting.member) {
        const char flag = *(reinterpret_cast<const char*>(frame) + setting.member->offset);
        return (flag ? Py_True : Py_False) == setting.fresh;
    }
    if (!setting.get) return -1;
    PyObject* value = setting.get(frame, setting.closure);
    Py_XDECREF(value);
    return value == setting.fresh;
}

// Whether each setting of `frame` is as in a new frame. `quiet`: with an
// exception pending, which the looks must leave alone: only the direct
// reads are made, found before.
bool settings_fresh(PyObject* frame, bool quiet) noexcept {
    if (quiet) return fresh_quietly(frame);
    if (!settings_found()) return false;
    PyObject* type = reinterpret_cast<PyObject*>(&PyFrame_Type);
    for (const Setting& setting : settings) {
        if (!setting.descriptor) return false;
        const int direct = fresh_directly(setting, frame);
        if (direct >= 0) {
            if (!direct) return false;
            continue;
        }
        Ref value = steal(Py_TYPE(setting.descriptor)->tp_descr_get(setting.descriptor, frame, type));
        if (!value) PyErr_Clear();
        if (value.ptr() != setting.fresh) return false;
    }
    return true;
}

std::size_t site_hash(const char* name, const char* file, int line) noexcept {
    auto h = reinterpret_cast<std::uintptr_t>(name) * 0x9E3779B97F4A7C15u;
    h ^= reinterpret_cast<std::uintptr_t>(file) + (h << 6) + (h >> 2);
    h ^= static_cast<std::uintptr_t>(line) * 0xC2B2AE3D27D4EB4Fu;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// The site's entry in the table, made on first use when `make`; null when
// the table is full (or, without `make`, when the site is new).
Site* last_site = nullptr;  // the site found last: a failing call adds the same entries again

Site* find_site(const char* name, const char* file, int line, bool make) noexcept {
    if (last_site && last_site->line == line && last_site->name == name && last_site->file == file)
        return last_site;
    std::size_t i = site_hash(name, file, line) & (kSites - 1);
    for (std::size_t probe = 0; probe < kSites; probe++, i = (i + 1) & (kSites - 1)) {
        Site& s = sites[i];
        if (!s.code) {
            if (!make) return nullptr;
            PyCodeObject* code = PyCode_NewEmpty(file, name, line);
            if (!code) return nullptr;
            s = {name, file, line, code, {}};
            return last_site = &s;
        }
        if (s.name == name && s.file == file && s.line == line) return last_site = &s;
    }
    return nullptr;
}

bool spare_free(const Spare& spare) noexcept {
    return spare.frame && Py_REFCNT(spare.frame) == spare.refs;
}

// Whether the spare may stand in for a new frame with `globals`: nothing
// else holds it, and no reader left anything in it (locals, a trace
// function or its settings).
// `quiet`: as settings_fresh.
bool spare_fits(const Spare& spare, PyObject* globals, bool quiet = false) noexcept {
    if (!spare_free(spare) || spare.globals != globals) return false;
    const bool dict = PyDict_CheckExact(spare.locals);
    if (quiet && !dict) return false;
    const Py_ssize_t locals = dict ? PyDict_GET_SIZE(spare.locals) : PyObject_Size(spare.locals);
    if (locals != 0) {
        if (locals < 0) PyErr_Clear();
        return false;
    }
    return settings_fresh(spare.frame, quiet);
}

// Makes `frame` (held by the caller) the site's spare, unless the spare is
// in use.
void keep_spare(Spare& spare, Handle frame, PyObject* globals) noexcept {
    if (spare.frame && !spare_free(spare)) return;
    Ref locals = steal(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.ptr())));
    if (!locals) {
        PyErr_Clear();
        return;
    }
    Py_CLEAR(spare.locals);
    Py_XSETREF(spare.frame, Py_NewRef(frame.ptr()));
    spare.globals = globals;
    spare.locals = locals.release();
    spare.refs = Py_REFCNT(frame.ptr()) - 1;  // less the caller's
}

// A frame of the site's code with `globals`, for one entry.
Ref site_frame(const char* name, const char* file, int line, PyObject* globals) noexcept {
    Site* s = find_site(name, file, line, true);
    if (s && spare_fits(s->spare, globals)) return borrow(s->spare.frame);
    Ref code = s ? borrow(reinterpret_cast<PyObject*>(s->code))
                 : steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, name, line)));
    if (!code) return {};
    Ref frame = steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.ptr()), globals,
                    nullptr)));
    if (frame && s) keep_spare(s->spare, frame, globals);
    return frame;
}

// Code objects and frames made in an interpreter that may be gone are let
// go of, never released.
int keep_sites() noexcept { return 0; }
void forget_sites() noexcept {
    for (Site& s : sites) s = {};
    last_site = nullptr;
    direct = {};
    for (Setting& setting : settings) {
        setting.descriptor = nullptr;
        setting.get = nullptr;
        setting.closure = nullptr;
        setting.member = nullptr;
    }
}
ExecuteHook traceback_hook{0, keep_sites, forget_sites};

}  // namespace

void add_traceback(const char* name, const char* file, int line, PyObject* globals) noexcept {
    if (!globals || !PyErr_Occurred()) return;
    // A site seen before whose spare fits: the looks run no code and make
    // nothing, so the pending exception stays where it is.
    if (Site* known = find_site(name, file, line, false); known && spare_fits(known->spare, globals, true)) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(known->spare.frame));
        return;
    }
    PyObject* exc = PyErr_GetRaisedException();
    Ref frame = site_frame(name, file, line, globals);
    // A failure to build the entry must not replace the exception it is for.
    if (PyErr_Occurred()) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.ptr()));
}

}  // namespace frame
