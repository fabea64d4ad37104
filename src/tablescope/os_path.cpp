#include "tablescope/os_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tablescope/pins.hpp"

namespace tablescope::os_path {

using frame::Handle;
using frame::Ref;

Ref imported_join(Handle os) noexcept { return frame::borrow(pins::join_as_imported(os)); }

Ref imported_exists(Handle os) noexcept { return frame::borrow(pins::exists_as_imported(os)); }

Ref joined(Handle join, Handle a, Handle b) noexcept {
    if (!frame::ready(a, b) || !PyUnicode_CheckExact(a.ptr()) || !PyUnicode_CheckExact(b.ptr()) ||
        !pins::is_standard_join(join))
        return {};
    PyObject* head = a.ptr();
    PyObject* tail = b.ptr();
    const Py_ssize_t head_length = PyUnicode_GET_LENGTH(head), tail_length = PyUnicode_GET_LENGTH(tail);
    // An absolute tail, or nothing before it: the tail itself.
    if ((tail_length > 0 && PyUnicode_READ_CHAR(tail, 0) == '/') || head_length == 0) return frame::borrow(b);
    const bool separated = PyUnicode_READ_CHAR(head, head_length - 1) == '/';
    // `path += b` after a separator leaves the head itself for an empty tail.
    if (separated && tail_length == 0) return frame::borrow(a);
    const Py_ssize_t between = separated ? 0 : 1;
    Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(head);
    if (PyUnicode_MAX_CHAR_VALUE(tail) > widest) widest = PyUnicode_MAX_CHAR_VALUE(tail);
    Ref path = frame::steal(PyUnicode_New(head_length + between + tail_length, widest));
    if (!path || PyUnicode_CopyCharacters(path.ptr(), 0, head, 0, head_length) < 0) return {};
    if (between) PyUnicode_WRITE(PyUnicode_KIND(path.ptr()), PyUnicode_DATA(path.ptr()), head_length, '/');
    if (PyUnicode_CopyCharacters(path.ptr(), head_length + between, tail, 0, tail_length) < 0) return {};
    return path;
}

Ref existing(Handle exists, Handle path) noexcept {
    if (!frame::ready(path) || !PyUnicode_CheckExact(path.ptr()) || !pins::is_standard_exists(exists)) return {};
    // os.stat's conversion: the file system encoding, and no NUL; exists
    // answers False for the ValueError either raises.
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return {};
        PyErr_Clear();
        return frame::borrow(Py_False);
    }
    Ref bytes = frame::steal(encoded);
    // statx, not stat: glibc exports stat() itself only since 2.33, statx
    // since 2.28. Both follow symbolic links and fail alike; where statx
    // is missing or refused (an old kernel, a filter), os.stat runs.
    struct statx st;
    int result, error;
    Py_BEGIN_ALLOW_THREADS
    result = statx(AT_FDCWD, PyBytes_AS_STRING(bytes.ptr()), AT_STATX_SYNC_AS_STAT, STATX_TYPE, &st);
    error = errno;
    Py_END_ALLOW_THREADS
    if (result < 0 && (error == ENOSYS || error == EPERM)) return {};
    return frame::borrow(result == 0 ? Py_True : Py_False);
}

}  // namespace tablescope::os_path
