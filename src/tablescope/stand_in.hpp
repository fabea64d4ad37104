// A stand-in for one method of a PyMySQL object: a C function bound to the
// object, set as its instance attribute over the class's method, and
// taken off again. The stand-in's `self` is a capsule of its caller's, so
// that taking off removes only a stand-in made with that capsule.
#pragma once

#include "tablescope/packets.hpp"

namespace tablescope::stand_in {

// Sets `obj.name` to `def` bound to `obj` (a method whose first argument
// is `obj`), with `capsule` as the function's self: 1 with the method in
// `stand_in`, or -1.
int put_on(frame::Handle obj, frame::Handle name, PyMethodDef& def, frame::Handle capsule,
           frame::Ref& stand_in) noexcept;

// Sets `obj.name` to `def` as a plain function of `capsule` (the method
// of an instance, called without it): 1, or -1.
int put_on_function(frame::Handle obj, frame::Handle name, PyMethodDef& def, frame::Handle capsule) noexcept;

// Removes `obj.name` from the instance's own attributes when it is a
// stand-in made with `capsule`: 1 (also when it holds none), or -1. An
// exception pending before goes on (as the context of the removal's,
// should it fail), and the answer is then -1.
int take_off(frame::Handle obj, frame::Handle name, frame::Handle capsule) noexcept;

}  // namespace tablescope::stand_in
