// Dictionaries watched for changes: every change to any of them counts, so
// that what was read from them (a pin's entries, a name's value) is known
// to hold while the count stands still.
//
// The watcher, its count and what the names read under it belong to one
// import (frame/per_import.hpp): each execute step adds a watcher of its
// own in its interpreter (dictionary watchers are per interpreter) and
// starts from no reads; the state before the last clears its watcher when
// it is released.
#pragma once

#include "frame/per_import.hpp"

#include <cstddef>
#include <cstdint>

namespace frame::watch {

// A count no read is made under: what is compared against it never holds.
inline constexpr std::uint64_t kNever = ~std::uint64_t{0};

// A value read from a watched namespace, with the count of changes when it
// was read: while the count stands, the namespace still holds it.
struct Read {
    PyObject* dict;   // the namespace it was read from
    PyObject* value;  // borrowed: the namespace holds it
    std::uint64_t count;
};

// What one name (frame/constants.hpp) last read (frame/lookup.cpp).
struct NameReads {
    // As a module attribute and as a global, while their namespaces are
    // unchanged.
    Read as_attribute, as_global;
    // The class whose instances it was last read from as their own
    // attribute, with the class's version tag then: while the tag stands,
    // the class (and its bases) still has no attribute of the name.
    PyTypeObject* instance_type;
    unsigned int instance_tag;
};

// One import's watcher, the count of changes it has seen, and the names'
// reads under it.
struct Watching {
    int watcher = -1;
    bool tried = false;
    std::uint64_t changes = 0;
    // The interpreter the watcher was added in: a dictionary of another
    // is never watched with it.
    PyInterpreterState* interpreter = nullptr;
    // One per name, in the names' order; made on first use (every name is
    // registered by then), null until then or when it could not be made.
    NameReads* names = nullptr;
    bool names_tried = false;

    // The watcher belongs to the import that added it; the reads are plain
    // memory.
    void drop(bool release) noexcept;
};
extern PerImport<Watching> watching;

// The count of changes the watcher has seen; kNever without a watcher.
inline std::uint64_t changes() noexcept {
    const Watching& w = *watching;
    return w.watcher >= 0 ? w.changes : kNever;
}

// Watches `dict` (a dictionary): 1 when watched, 0 when it cannot be (the
// interpreter has no watcher to spare, or the watcher is another
// interpreter's): what is read from it must then be compared at every look.
// -1 with an exception pending.
int dict(PyObject* dict) noexcept;

// The value of `read`, when read from `d` and nothing watched changed
// since; else null.
inline PyObject* still(const Read& read, PyObject* d) noexcept {
    return read.dict == d && read.count == changes() ? read.value : nullptr;
}

// The reads of the name numbered `index`, or null when there are none to
// be had (out of memory: every look then reads).
NameReads* name_reads(std::size_t index) noexcept;

}  // namespace frame::watch
