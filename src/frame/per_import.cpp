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
    const int old = current_;
    make_in(1 - old);
    current_ = 1 - old;
    if (drop_) drop_(places_[old], release);
    if (release) Pin::release_all(pins_[old].head);
    pins_[old].head = nullptr;
    pins_[old].tail = &pins_[old].head;
}

void ImportState::renew_all(bool release) noexcept {
    for (ImportState* s = states_head; s; s = s->next_) s->renew(release);
}

}  // namespace frame
