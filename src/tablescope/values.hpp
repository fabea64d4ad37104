// Growable storage of plain values on the interpreter's raw allocator
// (which tracemalloc sees), for the table reader's columns and packets.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>

namespace tablescope::values {

// A failed growth sets MemoryError: push and append give 1, or -1.
template <typename T>
class Values {
public:
    // Owns one block from the raw allocator, freed here and in release(); copying is deleted so no
    // two Values free the same block.
    Values() noexcept = default;
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    ~Values() { PyMem_RawFree(data_); }

    // Grows only when full, so storage moves at most when the size reaches the capacity.
    int push(T value) noexcept {
        if (size_ == capacity_ && grow(size_ + 1) < 0) return -1;
        data_[size_++] = value;
        return 1;
    }
    int append(const T* values, std::size_t count) noexcept {
        if (size_ + count > capacity_ && grow(size_ + count) < 0) return -1;
        std::memcpy(data_ + size_, values, count * sizeof(T));
        size_ += count;
        return 1;
    }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T operator[](std::size_t i) const noexcept { return data_[i]; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // Requires a non-empty store.
    T& back() noexcept { return data_[size_ - 1]; }
    // Only lowers the size and keeps the block; the caller keeps the new size at most size().
    void truncate(std::size_t size) noexcept { size_ = size; }
    // Frees the block and resets all counts, so the next push starts again from 1024 elements.
    void release() noexcept {
        PyMem_RawFree(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    int grow(std::size_t needed) noexcept {
        // Starts at 1024 elements and doubles until the request fits: with 1024 held and 3000
        // needed, 2048 and then 4096.
        std::size_t capacity = capacity_ ? capacity_ : 1024;
        while (capacity < needed) capacity *= 2;
        // Keeps the byte count within PY_SSIZE_T_MAX, so capacity times sizeof(T) cannot overflow.
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(T)) {
            PyErr_NoMemory();
            return -1;
        }
        void* grown = PyMem_RawRealloc(data_, capacity * sizeof(T));
        // A failed realloc keeps the old block, so data_, size_ and the contents stay as they
        // were.
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return 1;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace tablescope::values
