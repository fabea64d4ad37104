// What one import of a module makes and keeps: the library objects its fast
// paths pinned, the counts that go with them, the frame's caches.
//
// Each such thing lives in one struct per file, held by a PerImport<T>.
// The execute step's first act renews every PerImport of the shared
// library: the last import's state is dropped (its references released,
// or only let go of when another interpreter made them) and a new T is
// made. So nothing a failed import left half-made can trip the next one:
// a count that was never reset, a pin that points at a module the failed
// import half-initialised.
//
// The objects a state holds are held by its pins (frame/pins.hpp): a pin
// made while its state is made is enlisted with it, and only there can a
// pin be made. Everything else in T is plain data, so T needs no
// destructor; the references are released through the enlisted pins, and
// what a pin cannot hold (a dictionary watcher, say) by T's own
// `void drop(bool release) noexcept`, when it has one.
#pragma once

#include "frame/state.hpp"

#include <new>
#include <type_traits>

namespace frame {

class Pin;

// The pins of one state, in the order they were made.
struct PinList {
    Pin* head = nullptr;
    Pin** tail = &head;
};

// One module-level state, as the frame renews it (type-erased). It has two
// places for its T, and a renewal makes the new T in the place the state
// before the last one had: that one is released first (or only let go of),
// the last one stays as it is until the next renewal. A thread that was in
// the middle of reading or filling the last state when the renewal came
// (a finalizer or an allocation can let another thread run at almost any
// call) finishes on objects that still live; and whatever it added there is
// released with the rest, one renewal later.
class ImportState {
public:
    // `drop`, when given, is called on a state before its pins are
    // released (or let go of): for what a pin cannot hold.
    ImportState(void* first, void* second, void (*make)(void* storage),
                void (*drop)(void* storage, bool release)) noexcept;
    ImportState(const ImportState&) = delete;
    ImportState& operator=(const ImportState&) = delete;

    void* current() const noexcept { return places_[current_]; }

    // Renews every state of the shared library; the one before the last is
    // released when `release` (the running interpreter made it), only let
    // go of otherwise.
    static void renew_all(bool release) noexcept;

    // The list a pin being made now belongs to; null outside a state's
    // making.
    static PinList* enlisting() noexcept;

private:
    void make_in(int place) noexcept;
    void renew(bool release) noexcept;

    void* places_[2];
    PinList pins_[2];
    // Whether each place holds a state, and whether the running
    // interpreter made it.
    bool made_[2] = {true, false};
    bool ours_[2] = {true, true};
    int current_ = 0;
    void (*make_)(void*);
    void (*drop_)(void*, bool);
    ImportState* next_ = nullptr;
};

template <typename T>
class PerImport {
    static_assert(std::is_trivially_destructible_v<T>,
                  "a per-import state holds its objects through pins, and plain data besides");

public:
    PerImport() noexcept : state_(places_[0], places_[1], &make, dropper()) {}
    PerImport(const PerImport&) = delete;
    PerImport& operator=(const PerImport&) = delete;

    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }

private:
    T* get() const noexcept { return std::launder(reinterpret_cast<T*>(state_.current())); }
    static void make(void* place) noexcept { ::new (place) T(); }
    static constexpr void (*dropper())(void*, bool) {
        if constexpr (requires(T& t) { t.drop(true); })
            return [](void* place, bool release) { std::launder(reinterpret_cast<T*>(place))->drop(release); };
        else
            return nullptr;
    }

    alignas(T) unsigned char places_[2][sizeof(T)];
    ImportState state_;
};

}  // namespace frame
