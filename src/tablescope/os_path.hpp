// The fast paths of the cache file's path: os.path.join of two texts and
// os.path.exists of a text, as the standard library's posixpath gives
// them, while os.path is as at import (pins.hpp).
#pragma once

#include "frame/handle.hpp"

namespace tablescope::os_path {

// `os.path.join` / `os.path.exists` as the statement reads them: the
// library's functions, read in place while `os` and everything the two
// read are as at import; null without an exception when the attributes are
// to be read.
frame::Ref imported_join(frame::Handle os) noexcept;
frame::Ref imported_exists(frame::Handle os) noexcept;

// join(a, b) for exact str `a` and `b`, while `join` is the library's:
// `b` when it starts with "/" or `a` is empty, else `a` and `b` with one
// "/" between them (none added after a trailing one). Null without an
// exception when the call is to run.
frame::Ref joined(frame::Handle join, frame::Handle a, frame::Handle b) noexcept;

// exists(path) for an exact str, while `exists` is the library's: whether
// os.stat(path) succeeds (a path the file system encoding refuses, or with
// a NUL, does not exist), the stat made without the interpreter's lock as
// os.stat makes it. Null without an exception when the call is to run.
frame::Ref existing(frame::Handle exists, frame::Handle path) noexcept;

}  // namespace tablescope::os_path
