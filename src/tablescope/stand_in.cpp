#include "tablescope/stand_in.hpp"

namespace tablescope::stand_in {

using frame::Handle;
using frame::Ref;

int put_on(Handle obj, Handle name, PyMethodDef& def, Handle capsule, Ref& stand_in) noexcept {
    Ref function = frame::steal(PyCFunction_New(&def, capsule.ptr()));
    Ref method = function ? frame::steal(PyMethod_New(function.ptr(), obj.ptr())) : Ref();
    if (!method || frame::setattr(obj, name, method) < 0) return -1;
    stand_in = std::move(method);
    return 1;
}

int put_on_function(Handle obj, Handle name, PyMethodDef& def, Handle capsule) noexcept {
    Ref function = frame::steal(PyCFunction_New(&def, capsule.ptr()));
    return function && frame::setattr(obj, name, function) == 0 ? 1 : -1;
}

int take_off(Handle obj, Handle name, Handle capsule) noexcept {
    // The pending exception is lifted out first, so the lookup and the deletion run with no
    // exception set; chain_onto then puts it back on top of any new one.
    PyObject* pending = PyErr_GetRaisedException();
    int status = -1;
    // Only the instance's own __dict__ is searched, so a class attribute of the same name is never
    // matched or deleted.
    Ref dict = frame::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    if (dict) {
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), name.ptr());
        PyObject* function = value && PyMethod_Check(value) ? PyMethod_GET_FUNCTION(value) : value;
        if (function && PyCFunction_Check(function) && PyCFunction_GET_SELF(function) == capsule.ptr())
            status = PyDict_DelItem(dict.ptr(), name.ptr()) == 0 ? 1 : -1;
        else
            status = value || !PyErr_Occurred() ? 1 : -1;
    }
    failures::chain_onto(pending);
    return pending ? -1 : status;
}

}  // namespace tablescope::stand_in
