#include "frame/watch.hpp"

namespace frame::watch {

std::uint64_t changes = 0;
std::uint64_t epoch = 0;

namespace {
int watcher = -1;
bool watcher_tried = false;

// Called before every change of a watched dictionary (its deallocation
// included).
int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept {
    changes++;
    return 0;
}
}  // namespace

bool dict(PyObject* d) noexcept {
    if (!watcher_tried) {
        watcher_tried = true;
        watcher = PyDict_AddWatcher(on_dict_change);
        if (watcher < 0) PyErr_Clear();
    }
    if (watcher < 0 || !PyDict_Check(d)) return false;
    if (PyDict_Watch(watcher, d) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

void forget() noexcept {
    watcher = -1;
    watcher_tried = false;
    changes++;
    epoch++;
}

}  // namespace frame::watch
