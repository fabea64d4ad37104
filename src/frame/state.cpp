/*
 * Holds the process-wide state and two linked registration lists, one of shared types and one of
 * execute hooks, which static objects append to in construction order. It also keeps a per-thread
 * override of the globals that bodies look names up in, and two helpers that sort pending
 * exceptions.
 */
#include "frame/state.hpp"

namespace frame {

State state;

namespace {
thread_local PyObject* current_globals = nullptr;

// Registration lists, appended to while the shared library's static objects
// are constructed.
SharedType* types_head = nullptr;
SharedType** types_tail = &types_head;
ExecuteHook* hooks_head = nullptr;
ExecuteHook** hooks_tail = &hooks_head;
}  // namespace

// With no RunningGlobals live on this thread, this falls back to the module dictionary, which
// stays null until the execute step sets it.
PyObject* running_globals() noexcept { return current_globals ? current_globals : state.dict; }

// Saves the thread's earlier value, so nested scopes restore in reverse order.
RunningGlobals::RunningGlobals(PyObject* globals) noexcept : slot_(&current_globals), saved_(*slot_) {
    *slot_ = globals;
}

RunningGlobals::~RunningGlobals() { *slot_ = saved_; }

SharedType::SharedType(const char* key_, PyTypeObject* own_, PyTypeObject* State::*slot_,
                       bool coroutines_only_) noexcept
    : key(key_), own(own_), slot(slot_), coroutines_only(coroutines_only_) {
    *types_tail = this;
    // The tail always points at the last node's next field, or at the head when the list is empty,
    // so appending keeps registration order without walking the list.
    types_tail = &next;
}

SharedType* shared_types_head() noexcept { return types_head; }

ExecuteHook::ExecuteHook(int order_, int (*prepare_)(), void (*forget_)()) noexcept
    : order(order_), prepare(prepare_), forget(forget_) {
    *hooks_tail = this;
    hooks_tail = &next;
}

ExecuteHook* execute_hooks_head() noexcept { return hooks_head; }

bool ordinary_failure() noexcept {
    // MemoryError and RecursionError are both Exception subclasses, so they must be excluded
    // explicitly.
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError) &&
           !PyErr_ExceptionMatches(PyExc_RecursionError);
}

int lookup_optional(Handle obj, Handle name, Ref* out) noexcept {
    PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (v) {
        *out = steal(v);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    // Only AttributeError means absent; clearing it leaves nothing pending when 0 is returned.
    PyErr_Clear();
    return 0;
}

}  // namespace frame
