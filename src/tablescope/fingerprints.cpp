/*
 * Fingerprints Python code objects with 64-bit FNV-1a and checks a library's functions against a
 * compiled-in table of verified variants. verify resolves each module.qualname through code_of
 * (the module's dict, then at most one class dict, unwrapping staticmethod and classmethod),
 * fingerprints the code with of_code and records the hex text in the verdict. Each function that
 * cannot be found, and is not optional, gets a reason, and so does each code that matches no
 * variant. The hash takes the interpreter version, four counts and flags, co_code, two name tuples
 * and the constants in turn. Each field is tagged or length-prefixed so that neighbouring fields
 * cannot run together.
 */
#include "tablescope/fingerprints.hpp"

#include "frame/pins.hpp"

#include <cstdio>
#include <cstring>

namespace tablescope::fingerprints {

using frame::Handle;
using frame::Ref;

namespace {

// One verified variant: the interpreter, the function (module.qualname),
// the fingerprint of its code and the releases CI ran that have it.
struct Variant {
    const char* python;
    const char* function;
    std::uint64_t fingerprint;
    const char* releases;
};

// is_verified scans these rows linearly; a row matches only when the fingerprint, the
// "major.minor" text and the full dotted name all agree.
constexpr Variant kVariants[] = {
#include "tablescope/variants.inc"
};

constexpr std::uint64_t kOffset = 0xCBF29CE484222325ULL, kPrime = 0x100000001B3ULL;

// 64-bit FNV-1a, fed as scripts/fingerprints.py feeds it.
struct Hash {
    std::uint64_t value = kOffset;
    void bytes(const void* data, std::size_t n) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        // Unsigned arithmetic wraps modulo 2^64, so the multiply never overflows into undefined
        // behaviour.
        for (std::size_t i = 0; i < n; i++) value = (value ^ p[i]) * kPrime;
    }
    void number(std::uint64_t n) noexcept {
        unsigned char b[8];
        // Little-endian whatever the host: 0x0102 is fed as 02 01 followed by six zero bytes.
        for (int i = 0; i < 8; i++) b[i] = static_cast<unsigned char>(n >> (8 * i));
        bytes(b, 8);
    }
    void text(char tag, const void* data, std::size_t n) noexcept {
        bytes(&tag, 1);
        // The 8-byte length between tag and data keeps "ab" followed by "c" distinct from "a"
        // followed by "bc".
        number(n);
        bytes(data, n);
    }
};

// Depth grows by one per tuple, frozenset or code level, and by two for nested code, because
// fingerprint_of passes depth+1 again to its constants; past the limit, RecursionError is raised.
constexpr int kMaxDepth = 64;  // constants nest no deeper in real code

// A str's UTF-8 (lone surrogates kept), fed with its tag; false with an
// exception.
bool feed_str(Hash& h, char tag, PyObject* str) noexcept {
    // With "surrogatepass", a lone surrogate is encoded rather than failing the encode.
    Ref encoded = frame::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
    if (!encoded) return false;
    h.text(tag, PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    return true;
}

// str(value) or repr(value), fed with its tag.
bool feed_shown(Hash& h, char tag, PyObject* value, bool as_repr) noexcept {
    // A null result from str or repr makes this return false, with that call's exception pending.
    Ref shown = frame::steal(as_repr ? PyObject_Repr(value) : PyObject_Str(value));
    return shown && PyUnicode_Check(shown.ptr()) ? feed_str(h, tag, shown.ptr()) : (shown ? true : false);
}

int fingerprint_of(Handle code, std::uint64_t& out, int depth) noexcept;

bool feed_constant(Hash& h, PyObject* value, int depth) noexcept {
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_RecursionError, "constants nested too deep to fingerprint");
        return false;
    }
    if (value == Py_None) return h.bytes("N", 1), true;
    if (value == Py_True) return h.bytes("T", 1), true;
    if (value == Py_False) return h.bytes("F", 1), true;
    if (value == Py_Ellipsis) return h.bytes("E", 1), true;
    // Exact checks only: an int subclass falls through to the type-name case. bool never reaches
    // this line, because True and False are matched by identity above.
    if (PyLong_CheckExact(value)) return feed_shown(h, 'i', value, false);
    if (PyFloat_CheckExact(value) || PyComplex_CheckExact(value)) return feed_shown(h, 'f', value, true);
    if (PyUnicode_CheckExact(value)) return feed_str(h, 's', value);
    if (PyBytes_CheckExact(value))
        return h.text('b', PyBytes_AS_STRING(value), static_cast<std::size_t>(PyBytes_GET_SIZE(value))), true;
    if (PyTuple_CheckExact(value)) {
        h.bytes("t", 1);
        h.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(value)));
        // A tuple is fed as its tag, its count, then each element in order, recursively.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); i++)
            if (!feed_constant(h, PyTuple_GET_ITEM(value, i), depth + 1)) return false;
        return true;
    }
    if (PyFrozenSet_CheckExact(value)) {
        // Its order varies with the hash seed: the elements' own
        // fingerprints, summed.
        h.bytes("z", 1);
        h.number(static_cast<std::uint64_t>(PySet_GET_SIZE(value)));
        Ref it = frame::steal(PyObject_GetIter(value));
        if (!it) return false;
        // Summing is order-independent, so a frozenset gives the same total whichever element
        // iteration yields first; the sum wraps modulo 2^64.
        std::uint64_t total = 0;
        while (Ref item = frame::steal(PyIter_Next(it.ptr()))) {
            Hash inner;
            if (!feed_constant(inner, item.ptr(), depth + 1)) return false;
            total += inner.value;
        }
        // PyIter_Next returns null both at the end and on error; this check tells the two apart.
        if (PyErr_Occurred()) return false;
        h.number(total);
        return true;
    }
    if (PyCode_Check(value)) {
        std::uint64_t inner = 0;
        // PyCode_Check has passed, so fingerprint_of returns 1 or -1 here, never 0.
        if (fingerprint_of(value, inner, depth + 1) < 0) return false;
        h.bytes("C", 1);
        h.number(inner);
        return true;
    }
    // For any other type only its name is fed, so two objects of one type with different contents
    // fingerprint alike.
    Ref name = frame::steal(PyType_GetName(Py_TYPE(value)));
    return name && feed_str(h, 'o', name.ptr());
}

// code.<name> as a tuple of str, fed as its count and each name.
bool feed_names(Hash& h, Handle code, const char* attribute, char tag) noexcept {
    Ref names = frame::steal(PyObject_GetAttrString(code.ptr(), attribute));
    if (!names) return false;
    if (!PyTuple_Check(names.ptr())) {
        PyErr_Format(PyExc_TypeError, "code.%s is no tuple", attribute);
        return false;
    }
    h.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(names.ptr())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()); i++) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "code.%s holds a name that is no str", attribute);
            return false;
        }
        if (!feed_str(h, tag, name)) return false;
    }
    return true;
}

int fingerprint_of(Handle code, std::uint64_t& out, int depth) noexcept {
    // Returns 0 for anything that is not a code object, leaving `out` untouched.
    if (!PyCode_Check(code.ptr())) return 0;
    Hash h;
    char version[16];
    // The same "major.minor" text that is_verified compares, for example "3.12" with n = 4.
    const int n = std::snprintf(version, sizeof version, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    h.text('v', version, static_cast<std::size_t>(n));
    for (const char* count : {"co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_flags"}) {
        Ref value = frame::steal(PyObject_GetAttrString(code.ptr(), count));
        // -1 with no exception pending is a valid value. A failed getattr leaves its own exception
        // pending, and the check then sees it.
        const long number = value ? PyLong_AsLong(value.ptr()) : -1;
        if (number == -1 && PyErr_Occurred()) return -1;
        // co_flags is cut to its low 16 bits: 0x1000003 is fed as 0x3.
        h.number(static_cast<std::uint64_t>(std::strcmp(count, "co_flags") == 0 ? number & 0xFFFF : number));
    }
    // The bytecode as compiled (what `co_code` gives: without the
    // interpreter's specialisations).
    Ref bytecode = frame::steal(PyObject_GetAttrString(code.ptr(), "co_code"));
    if (!bytecode) return -1;
    if (!PyBytes_Check(bytecode.ptr())) return PyErr_SetString(PyExc_TypeError, "code.co_code is no bytes"), -1;
    h.text('c', PyBytes_AS_STRING(bytecode.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytecode.ptr())));
    // The tags 'n' and 'l' keep a name in co_names distinct from the same name in co_varnames.
    if (!feed_names(h, code, "co_names", 'n') || !feed_names(h, code, "co_varnames", 'l')) return -1;
    Ref constants = frame::steal(PyObject_GetAttrString(code.ptr(), "co_consts"));
    if (!constants) return -1;
    if (!PyTuple_Check(constants.ptr())) return PyErr_SetString(PyExc_TypeError, "code.co_consts is no tuple"), -1;
    h.number(static_cast<std::uint64_t>(PyTuple_GET_SIZE(constants.ptr())));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.ptr()); i++)
        if (!feed_constant(h, PyTuple_GET_ITEM(constants.ptr(), i), depth + 1)) return -1;
    // `out` is written only once every part has been fed.
    out = h.value;
    return 1;
}

// The Python function behind a namespace's value: itself, or what a
// staticmethod or classmethod wraps (a new reference); null otherwise.
Ref function_behind(PyObject* value) noexcept {
    if (PyFunction_Check(value)) return frame::borrow(value);
    if (!PyObject_TypeCheck(value, &PyStaticMethod_Type) && !PyObject_TypeCheck(value, &PyClassMethod_Type)) return {};
    Ref inner = frame::steal(PyObject_GetAttrString(value, "__func__"));
    if (!inner) return {};
    // A __func__ that is not a plain function yields null without an exception; a failed getattr
    // yields null with one pending.
    return PyFunction_Check(inner.ptr()) ? inner : Ref();
}

// `dict[key]` with a C text key: a new reference, or null (an exception
// pending only when the look failed).
Ref item(PyObject* dict, const char* key, std::size_t n) noexcept {
    Ref name = frame::steal(PyUnicode_FromStringAndSize(key, static_cast<Py_ssize_t>(n)));
    if (!name) return {};
    // PyDict_GetItemWithError returns null without an exception for an absent key, and a borrowed
    // item otherwise; borrow turns that into an owned Ref.
    return frame::borrow(PyDict_GetItemWithError(dict, name.ptr()));
}

bool is_verified(const char* function, std::uint64_t fingerprint) noexcept {
    char version[16];
    std::snprintf(version, sizeof version, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    for (const Variant& v : kVariants)
        if (v.fingerprint == fingerprint && std::strcmp(v.python, version) == 0 && std::strcmp(v.function, function) == 0)
            return true;
    return false;
}

}  // namespace

// Top-level calls start at depth 0.
int of_code(Handle code, std::uint64_t& out) noexcept { return fingerprint_of(code, out, 0); }

Ref code_of(const char* module, const char* qualname) noexcept {
    Ref name = frame::steal(PyUnicode_FromString(module));
    // PyImport_GetModule only looks in sys.modules and never imports, so a module not yet loaded
    // gives null with no exception.
    Ref loaded = name ? frame::steal(PyImport_GetModule(name.ptr())) : Ref();
    if (!loaded || !PyModule_Check(loaded.ptr())) return {};
    PyObject* names = PyModule_GetDict(loaded.ptr());  // borrowed
    // Only the first dot splits the name: "A.b" reads b from class A, while "A.B.c" looks up the
    // key "B.c" in A's dict.
    const char* dot = std::strchr(qualname, '.');
    Ref value;
    if (dot) {
        Ref cls = item(names, qualname, static_cast<std::size_t>(dot - qualname));
        if (!cls || !PyType_Check(cls.ptr())) return {};
        // This is the class's own dict, so a method inherited from a base class is not found.
        Ref class_names = frame::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
        if (!class_names) return {};
        value = item(class_names.ptr(), dot + 1, std::strlen(dot + 1));
    } else {
        value = item(names, qualname, std::strlen(qualname));
    }
    // Null here means either an absent key (nothing pending) or a failed lookup (an exception
    // pending).
    if (!value) return {};
    Ref function = function_behind(value.ptr());
    if (!function) {
        // (a staticmethod without __func__: no function; anything else a
        // look raises stays pending)
        if (PyErr_Occurred()) frame::look_declined();
        return {};
    }
    return frame::borrow(PyFunction_GET_CODE(function.ptr()));
}

int verify(const char* library, const Function* functions, int count, Verdict& verdict) noexcept {
    // The verdict is reset first, so an early -1 leaves verified false.
    verdict.verified = false;
    verdict.reasons = frame::steal(PyList_New(0));
    verdict.found = frame::steal(PyDict_New());
    if (!verdict.reasons || !verdict.found) return -1;
    for (int i = 0; i < count; i++) {
        const Function& f = functions[i];
        char full[256];
        const int n = std::snprintf(full, sizeof full, "%s.%s", f.module, f.qualname);
        // snprintf returns the length it needed, so n >= 256 means the name was truncated.
        if (n <= 0 || n >= static_cast<int>(sizeof full)) return PyErr_SetString(PyExc_SystemError, "name too long"), -1;
        Ref code = code_of(f.module, f.qualname);
        // Null with an exception means an unexpected failure and aborts the whole call; null
        // without one means the function was not found.
        if (!code && PyErr_Occurred()) return -1;
        Ref reason;
        if (!code) {
            // Missing optional functions are skipped silently, with no reason added.
            if (f.optional) continue;
            reason = frame::steal(PyUnicode_FromFormat("%s %s: not a Python function of the library", library, full));
        } else {
            std::uint64_t fingerprint = 0;
            if (of_code(code, fingerprint) < 0) return -1;
            char text[17];
            // Sixteen zero-padded hex digits plus the NUL: 0x1f becomes "000000000000001f".
            std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(fingerprint));
            Ref shown = frame::steal(PyUnicode_FromString(text));
            // found records every function examined, whether or not it is verified.
            if (!shown || PyDict_SetItemString(verdict.found.ptr(), full, shown.ptr()) < 0) return -1;
            if (is_verified(full, fingerprint)) continue;
            reason = frame::steal(PyUnicode_FromFormat("%s %s: code not verified (fingerprint %s)", library, full, text));
        }
        if (!reason || PyList_Append(verdict.reasons.ptr(), reason.ptr()) < 0) return -1;
    }
    // With count 0, or with every function matched or skipped, reasons stays empty and verified is
    // true.
    verdict.verified = PyList_GET_SIZE(verdict.reasons.ptr()) == 0;
    return 0;
}

}  // namespace tablescope::fingerprints
