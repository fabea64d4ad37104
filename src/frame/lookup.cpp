#include "frame/lookup.hpp"

#include "frame/watch.hpp"

namespace frame {

namespace {

Name n_name{"__name__"};
Name n_spec{"__spec__"};
Name n_initializing{"_initializing"};
Text t_dot{"."};

// The running body's globals, or SystemError when no body runs.
PyObject* globals_or_fail() noexcept {
    PyObject* globals = running_globals();
    if (!globals) PyErr_SetString(PyExc_SystemError, "no module globals: the module body never ran");
    return globals;
}

// The interpreter's import of `module` with `fromlist`.
Ref import_level(const Name& module, PyObject* fromlist) noexcept {
    PyObject* globals = globals_or_fail();
    if (!globals) return {};
    Ref locals = steal(PyDict_New());
    if (!locals) return {};
    return steal(PyImport_ImportModuleLevelObject(module.ptr(), globals, locals.ptr(), fromlist, 0));
}

// One name of a from-import: the attribute, else the submodule in
// sys.modules, else ImportError "cannot import name %S".
Ref import_from(Handle module, const Name& name) noexcept {
    PyObject* value = PyObject_GetAttr(module.ptr(), name.ptr());
    if (value) return steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    // A module without a text __name__ has no submodules to look for.
    Ref module_name;
    if (lookup_optional(module, n_name, &module_name) < 0) return {};
    if (module_name && PyUnicode_Check(module_name.ptr())) {
        Ref dotted = steal(PyUnicode_Concat(module_name.ptr(), t_dot.ptr()));
        Ref full = dotted ? steal(PyUnicode_Concat(dotted.ptr(), name.ptr())) : Ref();
        if (!full) return {};
        value = PyImport_GetModule(full.ptr());
        if (value) return steal(value);
        if (PyErr_Occurred()) return {};
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name.ptr());
    return {};
}

}  // namespace

// A global's value is remembered while the globals and the builtins
// module's dictionary are unchanged (both watched), as the interpreter's
// specialised LOAD_GLOBAL keeps it; the lookup runs again after any change
// to a watched dictionary.
Ref global(const Name& name) noexcept {
    if (PyErr_Occurred()) return {};
    PyObject* globals = globals_or_fail();
    if (!globals) return {};
    watch::NameReads* reads = watch::name_reads(name.index());
    if (reads)
        if (PyObject* known = watch::still(reads->as_global, globals)) return borrow(known);
    // The builtins module's own dictionary, for a name its type (immutable)
    // does not define: what reading the attribute would find.
    PyObject* builtins = PyModule_CheckExact(state.builtins) && !_PyType_Lookup(&PyModule_Type, name.ptr())
                             ? PyModule_GetDict(state.builtins)
                             : nullptr;
    // Watched first, then counted: a change during the lookup is seen.
    int watched = 0;
    if (builtins && reads) {
        watched = watch::dict(globals);
        if (watched > 0) watched = watch::dict(builtins);
        if (watched < 0) return {};
    }
    const std::uint64_t count = watch::changes();
    PyObject* value = PyDict_GetItemWithError(globals, name.ptr());
    if (!value && !PyErr_Occurred() && builtins) value = PyDict_GetItemWithError(builtins, name.ptr());
    if (value) {
        if (watched) reads->as_global = {globals, value, count};
        return borrow(value);
    }
    if (PyErr_Occurred()) return {};
    value = PyObject_GetAttr(state.builtins, name.ptr());
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    }
    return steal(value);
}

// ---------------------------------------------------------------------------
// module.name

// An attribute of a module (of the module type itself) that its type does
// not define is its dictionary's entry: remembered while the dictionary is
// unchanged (watched), as the interpreter's specialised LOAD_ATTR keeps it.
// Anything else is read as lookup_method reads it.
Attr::Attr(Handle obj, const Name& name, bool fresh) noexcept {
    if (!obj || (!fresh && PyErr_Occurred())) return;
    PyObject* module = obj.ptr();
    PyObject* dict = PyModule_CheckExact(module) ? PyModule_GetDict(module) : nullptr;
    if (!dict) {
        read_instance_attribute(obj, name);
        return;
    }
    watch::NameReads* reads = watch::name_reads(name.index());
    if (reads)
        if (PyObject* known = watch::still(reads->as_attribute, dict)) {
            found_ = borrow(known);
            return;
        }
    const int watched = reads ? watch::dict(dict) : 0;
    if (watched < 0) return;
    const std::uint64_t count = watch::changes();
    // A module's attribute is never an unbound method.
    found_ = steal(PyObject_GetAttr(module, name.ptr()));
    if (!found_ || !watched || _PyType_Lookup(&PyModule_Type, name.ptr())) return;
    PyObject* entry = PyDict_GetItemWithError(dict, name.ptr());
    if (entry == found_.ptr()) reads->as_attribute = {dict, entry, count};
    // A key's __eq__ that raised on this second look fails the read, as it
    // would have failed the first.
    else if (!entry && PyErr_Occurred()) found_ = {};
}

// An attribute of any other object, read as lookup_method reads it. When
// the object's class reads attributes generically and has no attribute of
// the name (its version tag unchanged since that was found), the generic
// read can only find the instance's own: read from its dictionary, without
// the class's lookup, as the interpreter's specialised LOAD_ATTR reads it.
void Attr::read_instance_attribute(Handle obj, const Name& name) noexcept {
    if constexpr (!kInstanceAttributesByDictionary) {
        PyObject* found = nullptr;
        if (lookup_method(obj.ptr(), name.ptr(), &found) == 1) self_ = borrow(obj);
        found_ = steal(found);
        return;
    }
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const unsigned int tag = type->tp_version_tag;
    // The reads of this import: what an import before it remembered of a
    // class may be of another interpreter's class at the same address.
    watch::NameReads* reads = watch::name_reads(name.index());
    const bool known = reads && tag && type == reads->instance_type && tag == reads->instance_tag;
    if (known) {
        PyObject* value = nullptr;
        const int found = instance_attribute(obj.ptr(), name.ptr(), &value);
        if (found != 0) {
            found_ = steal(value);  // or null with the error
            return;
        }
        // Absent: the generic read raises as it does.
    }
    PyObject* found = nullptr;
    if (lookup_method(obj.ptr(), name.ptr(), &found) == 1) self_ = borrow(obj);
    found_ = steal(found);
    // Remembered when the class has nothing of the name, under the tag it
    // had before the read (a change meanwhile is then seen).
    if (found_ && !self_ && reads && tag && !known && type->tp_getattro == PyObject_GenericGetAttr &&
        type->tp_version_tag == tag && !_PyType_Lookup(type, name.ptr()) && type->tp_version_tag == tag) {
        reads->instance_type = type;
        reads->instance_tag = tag;
    }
}

Attr Handle::attr(const Name& name) const noexcept { return Attr(*this, name, false); }
Attr Ref::attr(const Name& name) const& noexcept { return Attr(*this, name, false); }
Attr Ref::attr(const Name& name) && noexcept { return Attr(*this, name, true); }
Attr Attr::attr(const Name& name) const noexcept { return Attr(value(), name, true); }

// ---------------------------------------------------------------------------

int bind(const Name& name, Handle value) noexcept {
    if (!value) return -1;
    PyObject* globals = globals_or_fail();
    if (!globals) return -1;
    return PyDict_SetItem(globals, name.ptr(), value.ptr());
}

Ref import(const Name& module) noexcept {
    if (PyErr_Occurred()) return {};
    Ref loaded = steal(PyImport_GetModule(module.ptr()));
    // None in sys.modules halts the import: the interpreter's import says so.
    if (loaded.ptr() == Py_None) loaded.reset();
    if (loaded) {
        Ref spec, initializing;
        int found = lookup_optional(loaded, n_spec, &spec);
        if (found < 0) return {};
        int busy = 0;
        if (found) {
            found = lookup_optional(spec, n_initializing, &initializing);
            if (found < 0) return {};
            if (found && (busy = PyObject_IsTrue(initializing.ptr())) < 0) return {};
        }
        if (!busy) return loaded;
    } else if (PyErr_Occurred()) {
        return {};
    }
    return import_level(module, nullptr);
}

int import_as(const Name& module, const Name& as) noexcept { return bind(as, import(module)); }

int from_import(const Name& module, std::initializer_list<const Name*> names) noexcept {
    if (PyErr_Occurred()) return -1;
    Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return -1;
    Py_ssize_t i = 0;
    for (const Name* name : names) PyTuple_SET_ITEM(fromlist.ptr(), i++, Py_NewRef(name->ptr()));
    Ref imported = import_level(module, fromlist.ptr());
    if (!imported) return -1;
    for (const Name* name : names)
        if (bind(*name, import_from(imported, *name)) < 0) return -1;
    return 0;
}

Ref from_import_value(const Name& module, const Name& name) noexcept {
    if (PyErr_Occurred()) return {};
    Ref fromlist = tuple({name});
    if (!fromlist) return {};
    Ref imported = import_level(module, fromlist.ptr());
    if (!imported) return {};
    return import_from(imported, name);
}

}  // namespace frame
