#include "frame/per_import.hpp"

#include "frame/pins.hpp"

namespace frame {

namespace {
// Every state of the shared library, registered while its static objects
// are constructed.
ImportState* states_head = nullptr;
ImportState** states_tail = &states_head;
// The pins of the state being made (only while one is).
PinList* being_made = nullptr;
}  // namespace

ImportState::ImportState(void* first, void* second, void (*make)(void*),
                         void (*drop)(void*, bool)) noexcept
    : places_{first, second}, make_(make), drop_(drop) {
    *states_tail = this;
    states_tail = &next_;
    make_in(0);
}

PinList* ImportState::enlisting() noexcept { return being_made; }

void ImportState::make_in(int place) noexcept {
    pins_[place].head = nullptr;
    pins_[place].tail = &pins_[place].head;
    being_made = &pins_[place];
    make_(places_[place]);
    being_made = nullptr;
}

void ImportState::renew(bool release) noexcept {
    // Both states were made in an interpreter that may be gone: neither is
    // ever released from here.
    if (!release) ours_[0] = ours_[1] = false;
    const int next = 1 - current_;
    if (made_[next]) {
        if (drop_) drop_(places_[next], ours_[next]);
        if (ours_[next]) Pin::release_all(pins_[next].head);
    }
    make_in(next);
    made_[next] = ours_[next] = true;
    current_ = next;
}

void ImportState::renew_all(bool release) noexcept {
    for (ImportState* s = states_head; s; s = s->next_) s->renew(release);
}

}  // namespace frame
