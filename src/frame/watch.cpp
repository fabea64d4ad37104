#include "frame/watch.hpp"

#include "frame/constants.hpp"

#include <cstdlib>

namespace frame::watch {

PerImport<Watching> watching;

namespace {
// Called before every change of a watched dictionary (its deallocation
// included). A watcher of the import before the last one counts here too
// until it is cleared: a change more only makes a look compare again.
int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    watching->changes++;
    return 0;
}
}  // namespace

void Watching::drop(bool release) noexcept {
    std::free(names);
    names = nullptr;
    if (release && watcher >= 0 && PyDict_ClearWatcher(watcher) < 0) PyErr_WriteUnraisable(nullptr);
}

int dict(PyObject* d) noexcept {
    Watching& w = *watching;
    PyInterpreterState* running = PyInterpreterState_Get();
    if (!w.tried) {
        w.tried = true;
        w.interpreter = running;
        w.watcher = PyDict_AddWatcher(on_dict_change);
        if (w.watcher < 0) {
            // An interpreter out of watchers (RuntimeError) leaves every
            // look to compare.
            if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return -1;
            PyErr_Clear();
        }
    }
    if (w.watcher < 0 || running != w.interpreter) return 0;
    return PyDict_Watch(w.watcher, d) < 0 ? -1 : 1;
}

NameReads* name_reads(std::size_t index) noexcept {
    Watching& w = *watching;
    if (!w.names && !w.names_tried) {
        w.names_tried = true;
        w.names = static_cast<NameReads*>(std::calloc(name_count(), sizeof(NameReads)));
    }
    return w.names ? &w.names[index] : nullptr;
}

}  // namespace frame::watch
