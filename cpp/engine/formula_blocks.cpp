#include "formula_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "batch.hpp"
#include "tuning.hpp"

namespace FormulaAnnotation {

namespace {

constexpr std::size_t TEXT_CHUNK = tuning::TEXT_CHUNK_FORMULAS;
// Room for a padded text and what it writes past its end.
constexpr std::uint64_t PADDED_ROOM = MAX_FORMULA_TEXT + TEXT_PADDING;
constexpr std::size_t FIRST_BLOCK_FORMULAS = tuning::FIRST_BLOCK_BYTES / sizeof(Formula);
constexpr std::size_t BLOCK_FORMULAS = tuning::BLOCK_BYTES / sizeof(Formula);
constexpr std::size_t DRAIN_WINDOW_FORMULAS = tuning::DRAIN_WINDOW_BYTES / sizeof(Formula);
constexpr std::size_t DRAIN_TASK_FORMULAS = tuning::DRAIN_TASK_BYTES / sizeof(Formula);

}  // namespace

Formula* FormulaBlocks::open_item(std::size_t thread, std::size_t count, Span& span) {
    std::vector<Block>& blocks = threads_[thread];
    span = Span{};
    span.thread = static_cast<uint32_t>(thread);
    span.count = count;
    if (count == 0) return nullptr;
    if (blocks.empty() || blocks.back().capacity - blocks.back().used < count) {
        // An item never straddles two blocks; one larger than a block gets
        // a block of its own size. A thread's first block holds its share of
        // a small result on small pages; later ones take huge pages, since a
        // large result faults far less into them (tuning.hpp has the counts)
        // and is gone at the end of the call. An enormous item that comes
        // first on its thread stays on small pages, like the query scratch
        // it came from (scratch_buffer.hpp says why).
        const bool first = blocks.empty();
        const std::size_t capacity = std::max(first ? FIRST_BLOCK_FORMULAS : BLOCK_FORMULAS, count);
        blocks.reserve(blocks.size() + 1);
        blocks.push_back({detail::PooledPages(capacity * sizeof(Formula), first ? detail::MappedPages::Pages::Small
                                                                                : detail::MappedPages::Pages::Huge),
                          capacity, 0});
    }
    Block& block = blocks.back();
    Formula* room = block.formulas() + block.used;
    span.data = room;
    span.block = static_cast<uint32_t>(blocks.size() - 1);
    block.used += count;
    return room;
}

std::vector<std::size_t> FormulaBlocks::first_formulas() const {
    std::vector<std::size_t> first(spans_.size() + 1, 0);
    for (std::size_t i = 0; i < spans_.size(); ++i) first[i + 1] = first[i] + spans_[i].count;
    return first;
}

namespace {

// Calls `part(i, from, count)` for every part of an item among the formulas
// [lo, hi) of the items in order (`first` holds each item's first formula in
// that order, and the total): formulas [from, from + count) of item i.
template <class Part>
void for_parts_in(const std::vector<std::size_t>& first, std::size_t lo, std::size_t hi, Part part) {
    // The item that holds formula `lo`: the last to start at or before it.
    auto i = static_cast<std::size_t>(std::upper_bound(first.begin(), first.end(), lo) - first.begin()) - 1;
    for (; i + 1 < first.size() && first[i] < hi; ++i) {
        const std::size_t a = std::max(lo, first[i]);
        const std::size_t b = std::min(hi, first[i + 1]);
        if (a < b) part(i, a - first[i], b - a);
    }
}

// The same on the OpenMP threads, in tasks of `task` formulas each however
// the items divide them, so that one enormous item is shared by all threads
// and the batch is asked whether to stop between its pieces.
template <class Part>
void for_each_part(const std::vector<std::size_t>& first, std::size_t lo, std::size_t hi, std::size_t task, Part part) {
    detail::parallel_for((hi - lo + task - 1) / task, [&](std::size_t k) {
        const std::size_t from = lo + k * task;
        for_parts_in(first, from, std::min(hi, from + task), part);
    });
}

}  // namespace

void FormulaBlocks::set_spans(std::vector<Span> spans, bool texts_sized, std::vector<std::size_t> visited) {
    spans_ = std::move(spans);
    texts_sized_ = texts_sized;
    visited_ = std::move(visited);
}

void FormulaBlocks::decide_where_blocks_go() {
    std::size_t bytes = 0;
    std::size_t deepest = 0;
    for (const std::vector<Block>& blocks : threads_) {
        for (const Block& block : blocks) bytes += block.pages.bytes();
        deepest = std::max(deepest, blocks.size());
    }
    // Judged by the limit of the moment, which the last calls' takings set,
    // blocks that the split of the work among threads made a little larger
    // than the last calls' went to the system, and the next call mapped
    // them afresh (call_benchmark.py prints the faults of its warm calls).
    std::uint64_t room = detail::PagePool::process().reserve(bytes);
    for (std::size_t k = 0; k < deepest; ++k) {
        for (std::vector<Block>& blocks : threads_) {
            if (k >= blocks.size()) continue;
            Block& block = blocks[k];
            block.to_system = block.pages.bytes() > room;
            if (!block.to_system) room -= block.pages.bytes();
        }
    }
}

FormulaBlocks::~FormulaBlocks() {
    for (std::vector<Block>& blocks : threads_) {
        for (Block& block : blocks) {
            if (block.to_system) block.pages.unmap();
        }
    }
}

void FormulaBlocks::release_part(std::size_t item, std::size_t from, std::size_t count) {
    // One enormous query's formulas fill a block of their own: copied whole,
    // they would be held twice at the end of the copy. The pages wholly
    // within this part go back at once; those it shares with its neighbours
    // go with the block.
    const Span& span = spans_[item];
    Block& block = threads_[span.thread][span.block];
    if (!block.to_system || block.used != span.count) return;
    block.pages.release(from * sizeof(Formula), (from + count) * sizeof(Formula));
}

FormulaBlocks::VisitOrder FormulaBlocks::visit_order() {
    VisitOrder order;
    std::vector<std::size_t> first_of_thread{0};
    for (const std::vector<Block>& blocks : threads_) first_of_thread.push_back(first_of_thread.back() + blocks.size());
    std::vector<std::size_t> end_of_block(first_of_thread.back(), 0);
    for (std::size_t k = 0; k < spans_.size(); ++k) {
        const std::size_t i = visited_.empty() ? k : visited_[k];
        const Span& span = spans_[i];
        if (span.count == 0) continue;
        order.items.push_back(i);
        end_of_block[first_of_thread[span.thread] + span.block] = order.items.size();
    }
    std::size_t b = 0;
    for (std::vector<Block>& blocks : threads_) {
        for (Block& block : blocks) order.ends.emplace_back(end_of_block[b++], &block);
    }
    std::sort(order.ends.begin(), order.ends.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    return order;
}

void FormulaBlocks::drain(int32_t* out) {
    decide_where_blocks_go();
    const std::vector<std::size_t> dest = first_formulas();
    const VisitOrder order = visit_order();
    std::vector<std::size_t> first(order.items.size() + 1, 0);
    for (std::size_t k = 0; k < order.items.size(); ++k) first[k + 1] = first[k] + spans_[order.items[k]].count;
    // Windows of the items in the order the batch visited them, each copied
    // on all threads in tasks of DRAIN_TASK_FORMULAS: the blocks behind the
    // window go back, so that a call holds not much more than its result
    // (the blocks of a thread spread over many items; copied block by block,
    // they touched the whole result before freeing much). Where the batch
    // visited the items in their order, the result fills front to back.
    const std::size_t n = order.items.size();
    std::size_t released = 0;
    for (std::size_t a = 0; a < n;) {
        const auto window_end = std::upper_bound(first.begin() + static_cast<std::ptrdiff_t>(a) + 1, first.end(),
                                                 first[a] + DRAIN_WINDOW_FORMULAS);
        const std::size_t b = std::max(static_cast<std::size_t>(window_end - first.begin()) - 1, a + 1);
        for_each_part(
            first, first[a], first[b], DRAIN_TASK_FORMULAS, [&](std::size_t k, std::size_t from, std::size_t count) {
                const std::size_t i = order.items[k];
                std::memcpy(out + (dest[i] + from) * NUM_ELEMENTS, spans_[i].data + from, count * sizeof(Formula));
                release_part(i, from, count);
            });
        for (; released < order.ends.size() && order.ends[released].first <= b; ++released) {
            Block& block = *order.ends[released].second;
            if (!block.to_system) {
                block.pages.put_back();
            } else {
                block.pages.unmap();
            }
        }
        a = b;
    }
    spans_.clear();
    visited_.clear();
}

std::vector<FormulaList> FormulaBlocks::lists() const {
    std::vector<FormulaList> lists;
    lists.reserve(spans_.size());
    for (const Span& span : spans_) lists.push_back({span.data, span.count});
    return lists;
}

namespace {

// The text bytes of each run of TEXT_CHUNK formulas of `lists`; a whole
// list's are `whole(i)` where that is known (not UNSIZED).
constexpr std::uint64_t UNSIZED = ~std::uint64_t{0};

template <class Whole>
std::vector<std::uint64_t> chunk_bytes_of(const std::vector<FormulaList>& lists, Whole whole) {
    std::vector<std::size_t> first{0};
    first.reserve(lists.size() + 1);
    for (const FormulaList& list : lists) first.push_back(first.back() + list.count);
    std::vector<std::uint64_t> bytes((first.back() + TEXT_CHUNK - 1) / TEXT_CHUNK, 0);
    // A run's sum is kept on its thread and stored once: the runs' entries
    // share cache lines, and a store per list made threads wait on each
    // other (known-precursor texts, W3, eight threads).
    detail::parallel_for(bytes.size(), [&](std::size_t c) {
        std::uint64_t sum = 0;
        for_parts_in(first, c * TEXT_CHUNK, std::min(first.back(), (c + 1) * TEXT_CHUNK),
                     [&](std::size_t i, std::size_t from, std::size_t count) {
                         const std::uint64_t known = from == 0 && count == lists[i].count ? whole(i) : UNSIZED;
                         sum += known != UNSIZED ? known : formula_text_bytes(lists[i].data + from, count);
                     });
        bytes[c] = sum;
    });
    return bytes;
}

}  // namespace

std::vector<std::uint64_t> formula_text_chunk_bytes(const std::vector<FormulaList>& lists) {
    return chunk_bytes_of(lists, [](std::size_t) { return UNSIZED; });
}

std::vector<std::uint64_t> FormulaBlocks::text_chunk_bytes() const {
    if (!texts_sized_) return formula_text_chunk_bytes(lists());
    return chunk_bytes_of(lists(), [&](std::size_t i) { return spans_[i].text_bytes; });
}

void write_formula_texts(const int32_t* flat, std::size_t count, const std::vector<std::uint64_t>& chunk_bytes,
                         int32_t* offsets, char* chars) {
    std::vector<std::uint64_t> start(chunk_bytes.size() + 1, 0);
    for (std::size_t c = 0; c < chunk_bytes.size(); ++c) start[c + 1] = start[c] + chunk_bytes[c];
    offsets[0] = 0;
    detail::parallel_for(chunk_bytes.size(), [&](std::size_t c) {
        const std::size_t last = std::min(count, (c + 1) * TEXT_CHUNK);
        char* out = chars + start[c];
        // The bytes a padded text writes past its end lie where the texts
        // after it go; near the run's end, where those may be too short to
        // cover them (or belong to another task), each text writes only its own.
        char* const padded_until = chars + start[c + 1] - std::min<std::uint64_t>(chunk_bytes[c], PADDED_ROOM);
        Formula f;
        for (std::size_t i = c * TEXT_CHUNK; i < last; ++i) {
            std::memcpy(f.data(), flat + i * NUM_ELEMENTS, sizeof(Formula));
            out = out < padded_until ? write_formula_text_padded(f, out) : write_formula_text(f, out);
            offsets[i + 1] = static_cast<int32_t>(out - chars);
        }
    });
}

}  // namespace FormulaAnnotation
