// Formulas of a mass-list batch, held in large per-thread blocks until the
// caller copies them into its own flat buffer.
//
// A vector per mass would hold every result twice at the end of a call (the
// vectors, then the caller's buffers), and the allocator would keep the
// freed vectors' memory. Here each thread appends its items' formulas to
// blocks taken from the page pool (page_pool.hpp), and `drain` copies the
// items to their places on all threads in the order the batch visited them,
// letting go of each block once the copy has passed it, so that a call
// holds not much more than its result at any moment and the next call
// finds the pages warm.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "mass_decomposer_common.hpp"
#include "page_pool.hpp"

namespace FormulaAnnotation {

// Blocks and drains hold formulas back to back as their counts.
static_assert(sizeof(Formula) == NUM_ELEMENTS * sizeof(int32_t), "a formula is its 15 counts, no padding");

// Where one list of formulas lies: `count` formulas from `data` on.
struct FormulaList {
    const Formula* data = nullptr;
    std::size_t count = 0;
};

class FormulaBlocks {
  public:
    // Where one item's formulas lie.
    struct Span {
        const Formula* data = nullptr;
        std::size_t count = 0;
        uint32_t thread = 0;
        uint32_t block = 0;
        std::uint64_t text_bytes = 0;  // of its formulas' texts, where the batch sized them
    };

    explicit FormulaBlocks(std::size_t threads) : threads_(threads) {}
    FormulaBlocks(FormulaBlocks&&) noexcept = default;
    FormulaBlocks& operator=(FormulaBlocks&&) noexcept = default;
    // The blocks still held go where decide_where_blocks_go() said (to the
    // pool, which judges them by its limit, where nothing was decided).
    ~FormulaBlocks();

    // Room for an item's `count` formulas in the blocks of `thread`, which
    // the caller fills; `span` tells where they lie. Each thread adds only to
    // its own list, so threads never share a container.
    Formula* open_item(std::size_t thread, std::size_t count, Span& span);

    // The items' spans, in item order; `texts_sized`: with their text
    // bytes. `visited` lists the items in the order the batch handed them
    // out, where that was not item order.
    void set_spans(std::vector<Span> spans, bool texts_sized, std::vector<std::size_t> visited = {});

    // Decides where each block goes once its formulas are copied out: to
    // the pool as far as it reserves room for them until the next call
    // comes (PagePool::reserve, which holds them beside the call's result),
    // each thread's first block (small pages, which fault the most) before
    // its later ones; the rest to the system, so that they add nothing to
    // the call's peak. drain() decides at its start; a caller that copies
    // the items out itself, through release_part(), decides first, and the
    // blocks go as decided when it lets go of them.
    void decide_where_blocks_go();

    std::size_t items() const { return spans_.size(); }
    const Span& span(std::size_t item) const { return spans_[item]; }

    // Every item's formulas, in item order.
    std::vector<FormulaList> lists() const;

    // Once formulas [from, from + count) of `item` have been copied: gives
    // back the pages that lie wholly within them where the item fills a
    // block of its own (as one enormous query does) and that block goes to
    // the system; they read as zero afterwards. Pages the pool will hold
    // stay, so that the next call finds them warm.
    void release_part(std::size_t item, std::size_t from, std::size_t count);

    // formula_text_chunk_bytes() of lists(), from the items' text bytes
    // where the batch sized them: only the items that a run begins or ends
    // within are read again.
    std::vector<std::uint64_t> text_chunk_bytes() const;

    // Copies every item's formulas to their places in `out` (15 counts per
    // formula, room for all of them, in item order) on the OpenMP threads,
    // in windows of the order the batch visited the items in, letting go of
    // each block once the copy has passed it, where decide_where_blocks_go()
    // says. The caller takes `out` before, so that the pool's judgement
    // counts it where it came from the pool. The spans are empty afterwards.
    void drain(int32_t* out);

  private:
    struct Block {
        detail::PooledPages pages;
        std::size_t capacity = 0;  // formulas
        std::size_t used = 0;
        bool to_system = false;  // once its formulas are copied out, else to the pool
        Formula* formulas() const { return static_cast<Formula*>(pages.data()); }
    };

    // The items that hold formulas in the order the batch visited them, in
    // which each thread filled its blocks, and every block with the place in
    // that order just past its last item, by that place: a block can go
    // once the drain has passed it.
    struct VisitOrder {
        std::vector<std::size_t> items;
        std::vector<std::pair<std::size_t, Block*>> ends;
    };
    VisitOrder visit_order();
    // Each item's first formula in item order, and the total.
    std::vector<std::size_t> first_formulas() const;

    std::vector<std::vector<Block>> threads_;
    std::vector<Span> spans_;
    bool texts_sized_ = false;
    std::vector<std::size_t> visited_;  // empty: in item order
};

// The text bytes of each run of tuning::TEXT_CHUNK_FORMULAS formulas of
// `lists` taken in order, however the lists divide them (the last run may
// be shorter), worked out on the OpenMP threads a run per task, so that one
// enormous list is shared by all threads and the batch is asked whether to
// stop between its pieces.
std::vector<std::uint64_t> formula_text_chunk_bytes(const std::vector<FormulaList>& lists);

// Writes the texts of `count` formulas (15 counts each at `flat`) and their
// byte offsets on the OpenMP threads, a run of TEXT_CHUNK_FORMULAS formulas
// per task: text i at `chars + offsets[i]`, each exactly as
// formula_to_string spells it, and offsets[count] their total.
// `chunk_bytes` is what formula_text_chunk_bytes gave for these formulas,
// and the total fits an int32.
void write_formula_texts(const int32_t* flat, std::size_t count, const std::vector<std::uint64_t>& chunk_bytes,
                         int32_t* offsets, char* chars);

}  // namespace FormulaAnnotation
