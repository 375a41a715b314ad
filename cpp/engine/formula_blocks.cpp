#include "formula_blocks.hpp"

#include "batch.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace FormulaAnnotation {

namespace {

// Formulas per task of the parallel text passes: large enough that handing
// out tasks costs nothing, small enough to balance eight threads on W5.
constexpr std::size_t TEXT_CHUNK = 16384;

std::size_t chunks_of(std::size_t count) { return (count + TEXT_CHUNK - 1) / TEXT_CHUNK; }

// 4 MiB: large enough that a batch maps a few hundred blocks for a gigabyte
// of formulas, small enough that a thread's partly filled last block costs
// little.
constexpr std::size_t BLOCK_FORMULAS = (std::size_t{4} << 20) / sizeof(Formula);

Formula* map_formulas(std::size_t count) {
    void* p = mmap(nullptr, count * sizeof(Formula), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<Formula*>(p);
}

void unmap_formulas(Formula* data, std::size_t count) {
    if (data != nullptr) munmap(data, count * sizeof(Formula));
}

}  // namespace

FormulaBlocks& FormulaBlocks::operator=(FormulaBlocks&& other) noexcept {
    if (this != &other) {
        release_all();
        threads_ = std::move(other.threads_);
        spans_ = std::move(other.spans_);
    }
    return *this;
}

FormulaBlocks::~FormulaBlocks() { release_all(); }

void FormulaBlocks::release_all() {
    for (std::vector<Block>& blocks : threads_) {
        for (Block& b : blocks) {
            unmap_formulas(b.data, b.capacity);
            b.data = nullptr;
        }
    }
}

FormulaBlocks::Span FormulaBlocks::append(std::size_t thread, const std::vector<Formula>& formulas) {
    std::vector<Block>& blocks = threads_[thread];
    Span span;
    span.thread = static_cast<uint32_t>(thread);
    span.count = formulas.size();
    if (formulas.empty()) return span;
    if (blocks.empty() || blocks.back().capacity - blocks.back().used < formulas.size()) {
        // An item never straddles two blocks; one larger than a block gets
        // a block of its own size.
        Block fresh;
        fresh.capacity = std::max(BLOCK_FORMULAS, formulas.size());
        blocks.reserve(blocks.size() + 1);
        fresh.data = map_formulas(fresh.capacity);
        blocks.push_back(fresh);
    }
    Block& block = blocks.back();
    std::memcpy(block.data + block.used, formulas.data(), formulas.size() * sizeof(Formula));
    span.data = block.data + block.used;
    span.block = static_cast<uint32_t>(blocks.size() - 1);
    block.used += formulas.size();
    block.pending += formulas.size();
    return span;
}

void FormulaBlocks::drain(int32_t* out) {
    for (const Span& span : spans_) {
        if (span.count == 0) continue;
        std::memcpy(out, span.data, span.count * sizeof(Formula));
        out += span.count * NUM_ELEMENTS;
        Block& block = threads_[span.thread][span.block];
        block.pending -= span.count;
        if (block.pending == 0) {
            unmap_formulas(block.data, block.capacity);
            block.data = nullptr;
        }
    }
    spans_.clear();
}

std::vector<uint8_t> FormulaBlocks::text_sizes() const {
    std::vector<std::size_t> first(spans_.size() + 1, 0);
    for (std::size_t i = 0; i < spans_.size(); ++i) first[i + 1] = first[i] + spans_[i].count;
    std::vector<uint8_t> sizes(first.back());
    // One task per item, as in the batch itself; `char` results, since a
    // vector<bool> could not take results from several threads.
    detail::run_batch<char>(spans_.size(), detail::no_thread_state, [&](detail::NoThreadState&, std::size_t i) {
        const Span& span = spans_[i];
        for (std::size_t f = 0; f < span.count; ++f) {
            sizes[first[i] + f] = static_cast<uint8_t>(formula_text_size(span.data[f]));
        }
        return char{1};
    });
    return sizes;
}

void write_formula_texts(const int32_t* flat, const int32_t* offsets, std::size_t count, char* chars) {
    detail::run_batch<char>(chunks_of(count), detail::no_thread_state, [&](detail::NoThreadState&, std::size_t c) {
        const std::size_t last = std::min(count, (c + 1) * TEXT_CHUNK);
        Formula f;
        for (std::size_t i = c * TEXT_CHUNK; i < last; ++i) {
            std::memcpy(f.data(), flat + i * NUM_ELEMENTS, sizeof(Formula));
            write_formula_text(f, chars + offsets[i]);
        }
        return char{1};
    });
}

}  // namespace FormulaAnnotation
