// What a call leaves the process once it returns: one policy for the two
// kinds of memory a call lets go.
//
// - The engine's records (vectors on the C library's heap). glibc gives
//   each thread that allocates an arena of its own, and a block freed by
//   another thread goes back to the arena it came from: the records that a
//   batch's worker threads made, freed by the calling thread as it builds
//   the result, stay there, where the calling thread's next arrays cannot
//   reuse them. malloc_trim hands every arena's free pages back to the
//   system: a "trim" below.
// - The spare pages of the page pool (page_pool.hpp): a mass list's formula
//   blocks and result buffers.
//
// Where each part of the policy lives:
// - Here: a call that freed records of many formulas trims at its end and
//   empties the pool; every call ends in the pool (PagePool::call_ended),
//   which sets the calls' part of its limit from what the call took. A call
//   counts its own takings (PoolTakings, installed on its thread and on its
//   batches' threads), so that calls made at once do not count each other's.
// - page_pool.hpp: who sets the pool's limit and for how long, what of a
//   call it holds for the next (its result first, then the blocks that fit
//   beside it), and the two judgements against the cap: will_hold (whether
//   the pool would hold an array of the call's result, asked before a large
//   array is advised for huge pages) and reserve (how many of a batch's
//   blocks it holds beside the result, the limit then staying at least at
//   the two until the call ends; asked by the drain, formula_blocks.cpp).
// - The Python layer: the module sets the pool's cap when it is loaded (the
//   engine alone holds nothing spare), takes only the mass lists' result
//   buffers from the pool (mass_lists.cpp, conversions.cpp,
//   pooled_arrays.cpp), and says what they take before it takes any
//   (will_take), so that the pool judges each by the whole result.
#pragma once

#include <cstdint>

#include "page_pool.hpp"

namespace FormulaAnnotation {

class CallMemory {
  public:
    // Counts what the calling thread, and the batches it starts, take from
    // the pool from now on.
    explicit CallMemory(detail::PagePool& pool = detail::PagePool::process()) noexcept;
    // The end of the call: ends it in the pool, and trims and empties the
    // pool where the records it freed hold at least CALL_TRIM formulas (the
    // trim itself only where those not trimmed in runs do).
    ~CallMemory();
    CallMemory(const CallMemory&) = delete;
    CallMemory& operator=(const CallMemory&) = delete;

    // Formulas of records that make a call trim at its end: 64 MiB of them.
    static constexpr std::uint64_t CALL_TRIM = (std::uint64_t{64} << 20) / (15 * sizeof(std::int32_t));

    // What the call took from the page pool so far.
    const detail::PoolTakings& pool_takings() const noexcept { return takings_; }

    // The buffers of the call's result, which it is about to take, take
    // `bytes` from the page pool.
    void will_take(std::uint64_t bytes) noexcept;

    // The call is about to free records of `formulas` formulas (counted
    // before it starts, so that they count whether it gets to the end or not).
    void will_free(std::uint64_t formulas) noexcept { records_ += formulas; }

    // Whether a record of `formulas` formulas that worker thread
    // `made_on_thread` made (0: the calling thread) is trimmed run by run as
    // it is freed: where a worker made it and it holds at least RUN_TRIM
    // formulas. A trim also hands back what the calling thread freed before
    // and its next arrays would have taken, and walks every arena: trimming
    // the runs of W4's spectra (at most 33,375 fragment formulas each) made
    // W4 at eight threads 13% slower.
    static bool trims_runs_of(std::uint64_t formulas, int made_on_thread) noexcept;

    // A run of `formulas` formulas of such a record has just been freed:
    // trimmed whenever those freed since the last trim hold RUN_TRIM formulas.
    void run_freed(std::uint64_t formulas) noexcept;

  private:
    void trim() noexcept;

    detail::PagePool& pool_;
    detail::PoolTakings takings_;
    detail::PoolTakings::Scope counting_;  // the takes of the calling thread
    std::uint64_t records_ = 0;            // formulas of every record the call frees
    std::uint64_t runs_trimmed_ = 0;       // of those, in runs that were trimmed
    std::uint64_t runs_ = 0;               // freed in runs since the last trim
};

}  // namespace FormulaAnnotation
