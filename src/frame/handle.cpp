/*
 * Implements the expression operations of handle.hpp: calls, item and attribute reads, arithmetic,
 * comparisons, displays and f-strings over references where null means a failed step with its
 * exception set. Each operation first checks its operands. Through may_run, an operand that is the
 * result just made (passed as fresh by the rvalue overloads of Ref and by Attr) skips the look for
 * a pending exception; the others go through ready. Calls fill a vectorcall argument vector that
 * keeps one free slot in front. Attr reads an attribute through lookup_method and keeps the object
 * as self when it found an unbound method, so calling it passes the object first without making a
 * bound method.
 */
#include "frame/handle.hpp"

namespace frame {

// A pending exception blocks the step even with every operand present: it comes from a failed
// earlier element of the same braced list.
bool ready(Handle a) noexcept { return a && !PyErr_Occurred(); }
bool ready(Handle a, Handle b) noexcept { return a && b && !PyErr_Occurred(); }

namespace {
// Whether an operation on `obj` may run: present and, unless it is the
// result just made, no exception pending.
inline bool may_run(Handle obj, bool fresh) noexcept {
    // A fresh operand is the result of a step that succeeded, so nothing can be pending and
    // PyErr_Occurred is not consulted.
    return obj && (fresh || !PyErr_Occurred());
}
}  // namespace

void beyond_limit(const char* what) noexcept {
    // With kMaxArgs at 16, a call with 17 arguments raises "call arguments: more than 16".
    PyErr_Format(PyExc_SystemError, "%s: more than %d", what, kMaxArgs);
}

namespace {

// The argument vector of one call, with a free slot in front (for a bound
// method's self, PY_VECTORCALL_ARGUMENTS_OFFSET) and keywords last.
struct Call {
    // Values start at index 1; stack[0] stays free for a method's self or for the callee under
    // PY_VECTORCALL_ARGUMENTS_OFFSET.
    PyObject* stack[1 + kMaxArgs];
    Py_ssize_t positional = 0;
    Py_ssize_t total = 0;
    Ref kwnames;

    // Fills the vector; false with an exception set.
    // A failed argument is null: nothing more to look for.
    bool take(std::initializer_list<Arg> args) noexcept {
        // Checked before writing anything, so the fixed stack cannot be overrun.
        if (args.size() > static_cast<std::size_t>(kMaxArgs)) {
            beyond_limit("call arguments");
            return false;
        }
        Py_ssize_t keywords = 0;
        for (const Arg& a : args) {
            // A null value means its own step failed and its exception is already set; nothing
            // more is raised.
            if (!a.value) return false;
            if (a.keyword) {
                keywords++;
            } else if (keywords) {
                PyErr_SetString(PyExc_SystemError, "positional argument follows keyword argument");
                return false;
            }
            stack[1 + total++] = a.value.ptr();
        }
        // For {a, b, kw(n, c)}: total 3, keywords 1, positional 2.
        positional = total - keywords;
        if (keywords) {
            // The second pass visits arguments in the same order, so names line up with the values
            // at the end of the stack; Py_NewRef because PyTuple_SET_ITEM takes over the
            // reference.
            kwnames = steal(PyTuple_New(keywords));
            if (!kwnames) return false;
            Py_ssize_t k = 0;
            for (const Arg& a : args)
                if (a.keyword) PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(a.keyword));
        }
        return true;
    }
    // Values with a constant tuple of keyword names for the last of them.
    bool take(std::initializer_list<Handle> values, Handle names) noexcept {
        // A null names tuple is a constant that could not be made.
        if (!names) return false;
        if (values.size() > static_cast<std::size_t>(kMaxArgs)) {
            beyond_limit("call arguments");
            return false;
        }
        for (Handle v : values) {
            if (!v) return false;
            stack[1 + total++] = v.ptr();
        }
        // Values {a, b, c} with one name: positional 2, and c is passed by that name.
        positional = total - PyTuple_GET_SIZE(names.ptr());
        if (positional < 0) {
            PyErr_SetString(PyExc_SystemError, "more keyword names than values");
            return false;
        }
        // borrow, because kwnames is a Ref and will drop its reference on the way out.
        kwnames = borrow(names);
        return true;
    }
    // f(*args), or f(self, *args) for an unbound method: self goes into
    // the free slot in front.
    Ref run(Handle f, Handle self) noexcept {
        // With self, the vector starts at stack[0] and counts self; no offset flag, as there is no
        // free slot before it.
        if (self) {
            stack[0] = self.ptr();
            return steal(PyObject_Vectorcall(f.ptr(), stack, static_cast<std::size_t>(positional + 1),
                                             kwnames.ptr()));
        }
        // The offset flag lets the callee borrow stack[0], the free slot, for example to put a
        // bound method's self in front.
        return steal(PyObject_Vectorcall(f.ptr(), stack + 1,
                                         static_cast<std::size_t>(positional) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         kwnames.ptr()));
    }
};

// f(), f(arg), or f(self), f(self, arg) for an unbound method: the
// vector made in place (the general call's argument list has a keyword
// and an attribute's value to look after for each argument).
Ref call_few(Handle f, Handle self, Handle arg, bool fresh) noexcept {
    if (!may_run(f, fresh)) return {};
    // Slot 0 is free; self and arg follow it.
    PyObject* stack[3] = {nullptr, self.ptr(), arg.ptr()};
    const std::size_t given = arg ? 1 : 0;
    // With self, the vector at stack+1 holds self and then arg (if any).
    if (self) return steal(PyObject_Vectorcall(f.ptr(), stack + 1, (given + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    // Without self, arg moves into slot 1 so the vector starts at stack+1 in both cases.
    stack[1] = arg.ptr();
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, given | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_one(Handle f, Handle self, Handle arg, bool fresh) noexcept {
    // Here a null arg is a failed step, whereas call_few reads a null arg as no argument given.
    if (!arg) return {};  // its step failed: nothing more to look for
    return call_few(f, self, arg, fresh);
}

Ref call(Handle f, Handle self, std::initializer_list<Arg> args, bool fresh) noexcept {
    Call call;
    // may_run is tested first, so take is never reached for a missing or blocked callee.
    if (!may_run(f, fresh) || !call.take(args)) return {};
    return call.run(f, self);
}

Ref call_kw(Handle f, Handle self, std::initializer_list<Handle> values, Handle kwnames,
            bool fresh) noexcept {
    Call call;
    if (!may_run(f, fresh) || !call.take(values, kwnames)) return {};
    return call.run(f, self);
}

Ref item(Handle obj, Handle key, bool fresh) noexcept {
    if (!may_run(obj, fresh) || !key) return {};
    // Only an exact dict takes the direct lookup; a subclass goes through PyObject_GetItem, where
    // its own item methods apply.
    if (PyDict_CheckExact(obj.ptr())) {
        PyObject* value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
        // PyDict_GetItemWithError gives a borrowed reference, so one is added for the returned
        // Ref.
        if (value) return borrow(value);
        // Null without an error means the key is absent.
        if (!PyErr_Occurred()) {
            // KeyError's single argument is the key itself, a tuple key too.
            Ref args = steal(PyTuple_Pack(1, key.ptr()));
            // PyErr_SetObject would spread a tuple value into the exception's arguments; wrapping
            // gives KeyError((1, 2)) for key (1, 2). If packing fails, its own error stays
            // pending.
            if (args) PyErr_SetObject(PyExc_KeyError, args.ptr());
        }
        return {};
    }
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

Ref binary(PyObject* (*op)(PyObject*, PyObject*), Handle a, Handle b, bool fresh) noexcept {
    // Only `a` goes through may_run; `b` is checked for null alone.
    return may_run(a, fresh) && b ? steal(op(a.ptr(), b.ptr())) : Ref();
}

}  // namespace

// A Handle is a variable, never the result just made, so every operation here passes fresh as
// false.
Attr Handle::attr(Handle name) const noexcept { return Attr(*this, name, false); }
Ref Handle::operator[](Handle key) const noexcept { return item(*this, key, false); }
Ref Handle::operator()() const noexcept { return call_few(*this, {}, {}, false); }
Ref Handle::operator()(Handle arg) const noexcept { return call_one(*this, {}, arg, false); }
Ref Handle::operator()(std::initializer_list<Arg> args) const noexcept {
    return call(*this, {}, args, false);
}
Ref Handle::call_kw(std::initializer_list<Handle> values, Handle kwnames) const noexcept {
    return frame::call_kw(*this, {}, values, kwnames, false);
}
Ref Handle::add(Handle other) const noexcept { return binary(PyNumber_Add, *this, other, false); }
Ref Handle::sub(Handle other) const noexcept { return binary(PyNumber_Subtract, *this, other, false); }
Ref Handle::mul(Handle other) const noexcept { return binary(PyNumber_Multiply, *this, other, false); }
Ref Handle::div(Handle other) const noexcept { return binary(PyNumber_TrueDivide, *this, other, false); }
Ref Handle::gt(Handle other) const noexcept {
    return ready(*this, other) ? steal(PyObject_RichCompare(p_, other.ptr(), Py_GT)) : Ref();
}

Attr Ref::attr(Handle name) const& noexcept { return Attr(*this, name, false); }
// The rvalue overloads run on a temporary, the result just made, and pass fresh as true.
Attr Ref::attr(Handle name) && noexcept { return Attr(*this, name, true); }
Ref Ref::operator[](Handle key) const& noexcept { return item(*this, key, false); }
Ref Ref::operator[](Handle key) && noexcept { return item(*this, key, true); }
Ref Ref::operator()() const& noexcept { return call_few(*this, {}, {}, false); }
Ref Ref::operator()() && noexcept { return call_few(*this, {}, {}, true); }
Ref Ref::operator()(Handle arg) const& noexcept { return call_one(*this, {}, arg, false); }
Ref Ref::operator()(Handle arg) && noexcept { return call_one(*this, {}, arg, true); }
Ref Ref::operator()(std::initializer_list<Arg> args) const& noexcept {
    return call(*this, {}, args, false);
}
Ref Ref::operator()(std::initializer_list<Arg> args) && noexcept { return call(*this, {}, args, true); }
Ref Ref::add(Handle other) const& noexcept { return binary(PyNumber_Add, *this, other, false); }
Ref Ref::add(Handle other) && noexcept { return binary(PyNumber_Add, *this, other, true); }
Ref Ref::sub(Handle other) const& noexcept { return binary(PyNumber_Subtract, *this, other, false); }
Ref Ref::sub(Handle other) && noexcept { return binary(PyNumber_Subtract, *this, other, true); }
Ref Ref::mul(Handle other) const& noexcept { return binary(PyNumber_Multiply, *this, other, false); }
Ref Ref::mul(Handle other) && noexcept { return binary(PyNumber_Multiply, *this, other, true); }
Ref Ref::div(Handle other) const& noexcept { return binary(PyNumber_TrueDivide, *this, other, false); }
Ref Ref::div(Handle other) && noexcept { return binary(PyNumber_TrueDivide, *this, other, true); }

// ---------------------------------------------------------------------------

Attr::Attr(Handle obj, Handle name, bool fresh) noexcept {
    if (!may_run(obj, fresh) || !name) return;
    PyObject* found = nullptr;
    // A result of 1 means found is an unbound method of obj's type; self_ then holds obj, so a
    // temporary obj survives until the call.
    if (lookup_method(obj.ptr(), name.ptr(), &found) == 1) self_ = borrow(obj);
    // found_ takes over whatever lookup_method produced, or stays null with the exception set.
    found_ = steal(found);
}

Ref Attr::value() const noexcept {
    // A plain attribute, or a failed read, is its own value.
    if (!found_ || !self_) return found_;
    // An unbound method read as a value: bound, as reading the attribute does.
    descrgetfunc get = Py_TYPE(found_.ptr())->tp_descr_get;
    // A found object without __get__ is returned unbound; otherwise __get__ is called with the
    // object and its type, giving the bound method an attribute read would.
    if (!get) return found_;
    return steal(get(found_.ptr(), self_.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(self_.ptr()))));
}

// The attribute called: an unbound method with the object as its first
// argument. found_ was just made, so nothing else is pending.
Ref Attr::operator()() const noexcept { return call_few(found_, self_, {}, true); }
Ref Attr::operator()(Handle arg) const noexcept { return call_one(found_, self_, arg, true); }
Ref Attr::operator()(std::initializer_list<Arg> args) const noexcept {
    return call(found_, self_, args, true);
}
Ref Attr::call_kw(std::initializer_list<Handle> values, Handle kwnames) const noexcept {
    return frame::call_kw(found_, self_, values, kwnames, true);
}

// Reading on from an attribute: its value was just made, so the next step treats it as fresh.
Attr Attr::attr(Handle name) const noexcept { return Attr(value(), name, true); }

Ref Attr::operator[](Handle key) const noexcept { return item(value(), key, true); }

// ---------------------------------------------------------------------------

int truth(Handle obj) noexcept { return obj ? PyObject_IsTrue(obj.ptr()) : -1; }

namespace {
// A new list or tuple holding `items`, or null when one of them is.
Ref display(PyObject* (*make)(Py_ssize_t), int (*set)(PyObject*, Py_ssize_t, PyObject*),
            std::initializer_list<Handle> items) noexcept {
    // Every item is checked before the container is allocated, so a failed element allocates
    // nothing.
    for (Handle item : items)
        if (!item) return {};
    Ref made = steal(make(static_cast<Py_ssize_t>(items.size())));
    if (!made) return {};
    Py_ssize_t i = 0;
    // set takes over the reference, hence Py_NewRef; the index stays within the size just
    // allocated.
    for (Handle item : items) set(made.ptr(), i++, Py_NewRef(item.ptr()));  // cannot fail: in range
    return made;
}
}  // namespace

Ref list(std::initializer_list<Handle> items) noexcept {
    return display(PyList_New, PyList_SetItem, items);
}

Ref tuple(std::initializer_list<Handle> items) noexcept {
    return display(PyTuple_New, PyTuple_SetItem, items);
}

Ref dict(std::initializer_list<std::pair<Handle, Handle>> items) noexcept {
    // As with lists, nothing is allocated when a key or value failed.
    for (auto& [key, value] : items)
        if (!key || !value) return {};
    Ref d = steal(PyDict_New());
    if (!d) return {};
    for (auto& [key, value] : items)
        if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) return {};
    return d;
}

int setitem(Handle obj, Handle key, Handle value) noexcept {
    // value is only tested for null; ready covers obj, key and a pending exception.
    if (!ready(obj, key) || !value) return -1;
    return PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
}

int setattr(Handle obj, Handle name, Handle value) noexcept {
    if (!ready(obj, name) || !value) return -1;
    return PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr());
}

int append(Handle list, Handle item) noexcept {
    if (!ready(list, item)) return -1;
    return PyList_Append(list.ptr(), item.ptr());
}

Ref len(Handle obj) noexcept {
    if (!ready(obj)) return {};
    // A negative length means PyObject_Length failed with the exception set.
    Py_ssize_t n = PyObject_Length(obj.ptr());
    return n < 0 ? Ref() : steal(PyLong_FromSsize_t(n));
}

Ref str(Handle obj) noexcept { return ready(obj) ? steal(PyObject_Str(obj.ptr())) : Ref(); }

Ref to_float(Handle obj) noexcept { return ready(obj) ? steal(PyNumber_Float(obj.ptr())) : Ref(); }

namespace {
// The attribute, or null; `absent` tells an AttributeError (cleared) from
// another failure.
Ref optional_attribute(Handle obj, Handle name, bool& absent) noexcept {
    Ref value = steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    // absent is set only for AttributeError; any other failure stays pending with a null value.
    absent = !value && PyErr_ExceptionMatches(PyExc_AttributeError);
    if (absent) PyErr_Clear();
    return value;
}
}  // namespace

Ref getattr(Handle obj, Handle name, Handle fallback) noexcept {
    if (!ready(obj, name) || !fallback) return {};
    bool absent = false;
    Ref value = optional_attribute(obj, name, absent);
    // The fallback is borrowed so the returned Ref owns its own reference.
    return absent ? borrow(fallback) : value;
}

int hasattr(Handle obj, Handle name) noexcept {
    if (!ready(obj, name)) return -1;
    bool absent = false;
    Ref value = optional_attribute(obj, name, absent);
    // 1 when read, 0 when AttributeError was cleared, -1 with another error pending.
    return value ? 1 : absent ? 0 : -1;
}

int is(Handle a, Handle b) noexcept {
    if (!ready(a, b)) return -1;
    // Identity is pointer equality.
    return a.ptr() == b.ptr();
}

Ref slice(Handle start, Handle stop) noexcept {
    return ready(start, stop) ? steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)) : Ref();
}

int contains(Handle container, Handle x) noexcept {
    return ready(container, x) ? PySequence_Contains(container.ptr(), x.ptr()) : -1;
}

Piece::Piece(Handle value) noexcept {
    // A null value leaves text null, which makes fstring fail.
    if (!value) return;
    // An exact text is used as it stands, without a formatting call.
    if (PyUnicode_CheckExact(value.ptr())) {
        text = borrow(value);
        return;
    }
    // Any other value is formatted only if no earlier piece of the list left an exception pending.
    if (PyErr_Occurred()) return;
    Ref empty = steal(PyUnicode_New(0, 0));
    // Formats with an empty spec, as format(value, "") does.
    if (empty) text = steal(PyObject_Format(value.ptr(), empty.ptr()));
}

Ref fstring(std::initializer_list<Piece> pieces) noexcept {
    // The same limit as call arguments.
    if (pieces.size() > static_cast<std::size_t>(kMaxArgs)) {
        beyond_limit("f-string pieces");
        return {};
    }
    Py_ssize_t total = 0;
    Py_UCS4 widest = 0;
    for (const Piece& piece : pieces) {
        if (!piece.text) return {};
        // format() refuses anything but text from __format__; the check
        // keeps the join to texts regardless.
        PyObject* text = piece.text.ptr();
        if (!PyUnicode_Check(text)) {
            PyErr_SetString(PyExc_SystemError, "f-string piece is not text");
            return {};
        }
        Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        // Tested before adding, so total cannot overflow Py_ssize_t.
        if (total > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        total += length;
        // The widest character fixes the kind of the result: an ASCII piece joined with one
        // holding a character above 255 needs two-byte storage.
        if (PyUnicode_MAX_CHAR_VALUE(text) > widest) widest = PyUnicode_MAX_CHAR_VALUE(text);
    }
    // One exact text is the result itself, as the interpreter's join gives
    // it; otherwise a new text of the widest kind among the pieces.
    if (pieces.size() == 1 && PyUnicode_CheckExact(pieces.begin()->text.ptr()))
        return pieces.begin()->text;
    // A new text sized for all pieces, of the widest kind seen.
    Ref joined = steal(PyUnicode_New(total, widest));
    if (!joined) return {};
    Py_ssize_t at = 0;
    for (const Piece& piece : pieces) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(piece.text.ptr());
        // Each piece is copied at its running offset: "ab" then "cde" are copied at 0 and 2,
        // filling 5 characters.
        if (PyUnicode_CopyCharacters(joined.ptr(), at, piece.text.ptr(), 0, length) < 0) return {};
        at += length;
    }
    return joined;
}

}  // namespace frame
