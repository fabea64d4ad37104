// Which code of pandas, SQLAlchemy and PyMySQL the table reader has been
// verified against: each library function the reader writes out, stands in
// for or relies on is recognised by a fingerprint of its code object (the
// interpreter's version, its counts and flags, its bytecode, the names it
// reads, its local names and its constants, nested code included), looked
// up in the table of the variants the differential tests ran
// (variants.inc, made by scripts/fingerprints.py, which computes the same
// fingerprint in Python). A release whose functions all match is taken,
// whatever its version string; any other function, and the statements run.
#pragma once

#include "frame/handle.hpp"

#include <cstdint>

namespace tablescope::fingerprints {

// The fingerprint of a code object: 1 with it in `out`, 0 for an object
// that is no code object, -1 with an exception.
int of_code(frame::Handle code, std::uint64_t& out) noexcept;

// One function the reader relies on.
struct Function {
    const char* module;    // where it is defined (sys.modules)
    const char* qualname;  // a function of the module, or Class.method
    // Present only on some lines (a pure-Python fallback): absent, it is
    // not relied on.
    bool optional;
};

// What a library's functions come to: every one found and verified, or
// the first that is not, and why.
struct Verdict {
    bool verified = false;
    frame::Ref reasons;  // a list of texts: why not (empty when verified)
    frame::Ref found;    // {qualname: fingerprint text} of what was looked at
};

// Looks at each of `functions` (those of one library, named `library`) as
// loaded now; 0 with `verdict` filled, -1 with an exception no look expects.
int verify(const char* library, const Function* functions, int count, Verdict& verdict) noexcept;

// The code object of `module.qualname` as loaded (a new reference), null
// with nothing pending when it is not a plain Python function, or with an
// exception no look expects.
frame::Ref code_of(const char* module, const char* qualname) noexcept;

}  // namespace tablescope::fingerprints
