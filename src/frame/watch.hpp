// Dictionaries watched for changes: every change to any of them counts, so
// that what was read from them (a pin's entries, a name's value) is known
// to hold while the count stands still.
#pragma once

#include "frame/interpreter.hpp"

#include <cstdint>

namespace frame::watch {

// The count of changes to every watched dictionary.
extern std::uint64_t changes;
// The count of interpreters let go of (forget): what was read in one is
// not taken in the next.
extern std::uint64_t epoch;

// Watches `dict` (a dictionary); false when the interpreter has no watcher
// to spare, or `dict` cannot be watched: what is read from it must then be
// compared at every look.
bool dict(PyObject* dict) noexcept;

// A value read from a watched namespace, with the count of changes when it
// was read: while the count stands, the namespace still holds it.
struct Read {
    PyObject* dict = nullptr;   // the namespace it was read from
    PyObject* value = nullptr;  // borrowed: the namespace holds it
    std::uint64_t count = 0;

    // The value, when read from `d` and nothing watched changed since; else null.
    PyObject* still(PyObject* d) const noexcept { return dict == d && count == changes ? value : nullptr; }
};

// Lets go of the watcher (another interpreter's), and counts a change so
// that nothing read before is taken as holding.
void forget() noexcept;

}  // namespace frame::watch
