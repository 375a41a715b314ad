// A query's scratch: a growable array of plain values that never needs twice
// its memory to grow.
//
// One enormous query (a 477 MB result) peaked at 2.2x its result, most of it
// a vector doubling and copying its contents. Here small arrays live on the
// heap as usual, and past MAPPED_BYTES an array is mapped from the system and
// grown with mremap, which moves pages instead of copying them. A stopped
// batch is noticed at each growth, where a large query spends its memory.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "batch_control.hpp"

namespace FormulaAnnotation::detail {

template <class T>
class ScratchBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "moved by pages and realloc");

  public:
    ScratchBuffer() = default;
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;
    ~ScratchBuffer() { release(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity_bytes() const { return capacity_ * sizeof(T); }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }

    void clear() {
        size_ = 0;
        released_ = 0;
    }

    void push_back(const T& value) {
        if (size_ == capacity_) grow();
        data_[size_++] = value;
    }

    // Gives back the whole pages before element `count` of a mapped array;
    // the array stays addressable (those pages read as zero afterwards).
    void release_front(std::size_t count) {
        if (!mapped_) return;
        const std::size_t bytes = count * sizeof(T) / PAGE * PAGE;
        if (bytes > released_) {
            madvise(reinterpret_cast<char*>(data_) + released_, bytes - released_, MADV_DONTNEED);
            released_ = bytes;
        }
    }

    void release() {
        if (mapped_) {
            munmap(data_, capacity_ * sizeof(T));
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        size_ = capacity_ = released_ = 0;
        mapped_ = false;
    }

  private:
    static constexpr std::size_t PAGE = 4096;
    static constexpr std::size_t MAPPED_BYTES = std::size_t{4} << 20;

    void grow() {
        throw_if_batch_stopped();
        const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        const std::size_t bytes = capacity * sizeof(T);
        void* p = nullptr;
        if (mapped_) {
            p = mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) throw std::bad_alloc();
        } else if (bytes >= MAPPED_BYTES) {
            p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (size_ > 0) std::memcpy(p, data_, size_ * sizeof(T));
            std::free(data_);
            mapped_ = true;
        } else {
            p = std::realloc(data_, bytes);
            if (p == nullptr) throw std::bad_alloc();
        }
        data_ = static_cast<T*>(p);
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t released_ = 0;  // bytes given back at the front
    bool mapped_ = false;
};

}  // namespace FormulaAnnotation::detail
