// A query's scratch: a growable array of plain values that never needs twice
// its memory to grow.
//
// A vector that doubles copies its contents and holds them twice meanwhile:
// one enormous query (a 477 MiB result) would peak at over twice its result.
// Here small arrays live on the heap as usual, and past
// tuning::SCRATCH_MAPPED_BYTES an array is mapped from the system (one copy
// of what the heap held) and grown by moving pages instead of copying them. A
// stopped batch is noticed at each growth, where a large query spends its
// memory.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "batch_control.hpp"
#include "mapped_pages.hpp"
#include "tuning.hpp"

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
        const std::size_t bytes = count * sizeof(T);
        if (pages_.data() == nullptr || bytes <= released_) return;
        const std::size_t page = MappedPages::page_size();
        pages_.release(released_ / page * page, bytes);
        released_ = bytes;
    }

    void release() {
        if (pages_.data() != nullptr) {
            pages_.unmap();
        } else {
            std::free(data_);
        }
        data_ = nullptr;
        size_ = capacity_ = released_ = 0;
    }

  private:
    void grow() {
        throw_if_batch_stopped();
        const std::size_t capacity = capacity_ == 0 ? 64 : 2 * capacity_;
        const std::size_t bytes = capacity * sizeof(T);
        if (pages_.data() != nullptr) {
            pages_.grow(bytes);
        } else if (bytes >= tuning::SCRATCH_MAPPED_BYTES) {
            // Small pages: on fragmented memory the kernel compacts it before
            // it gives a huge page, and the first enormous query of a process
            // then took 5.7 to 7.4 s with huge pages advised against 2.2 to
            // 3.7 s without.
            MappedPages pages(bytes, MappedPages::Pages::Small);
            if (size_ > 0) std::memcpy(pages.data(), data_, size_ * sizeof(T));
            std::free(data_);
            pages_ = std::move(pages);
        } else {
            void* p = std::realloc(data_, bytes);
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
        }
        if (pages_.data() != nullptr) data_ = static_cast<T*>(pages_.data());
        capacity_ = capacity;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t released_ = 0;  // bytes given back at the front
    MappedPages pages_;         // holds data_ once it is mapped
};

}  // namespace FormulaAnnotation::detail
