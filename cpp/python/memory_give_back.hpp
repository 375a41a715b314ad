// The memory of the engine records that a call lets go, handed back to the
// system.
//
// glibc's allocator gives each thread that allocates its own pool, and a
// block freed by another thread goes back to the pool it came from. The
// records that a batch's worker threads made, let go by the calling thread
// as it builds the result, stay in those pools: the arrays and objects that
// the calling thread makes next cannot reuse them, and the process keeps
// them after the call. malloc_trim hands every pool's free pages back.
#pragma once

#include <cstdint>

namespace pyext {

class MemoryGiveBack {
  public:
    MemoryGiveBack() noexcept;
    // At the end of the call, where it let go of at least CALL_GIVE_BACK
    // formulas' records. A smaller call leaves what it freed to the next one:
    // giving memory back costs the trim and, in the next call, the page
    // faults that take it again.
    ~MemoryGiveBack();
    MemoryGiveBack(const MemoryGiveBack&) = delete;
    MemoryGiveBack& operator=(const MemoryGiveBack&) = delete;

    // The call lets go of the records of `formulas` formulas (before it
    // starts to, so that they count whether it gets to the end or not).
    void let_go(std::uint64_t formulas) noexcept { total_ += formulas; }

    // Whether the runs of a record of `formulas` formulas, let go one after
    // another while the result is built, go back to the system as they go:
    // where the batch ran on several threads (a worker most likely made the
    // record) and the record holds at least RUN_GIVE_BACK formulas. A trim
    // also hands back what the calling thread freed before and its next
    // arrays would have taken, and walks every pool: giving back the runs of
    // W4's spectra (at most 33,375 fragment formulas each) made W4 at eight
    // threads 13% slower.
    bool gives_back_runs_of(std::uint64_t formulas) const noexcept;

    // A run of `formulas` formulas of such a record has just been let go:
    // given back whenever those let go since the last time hold
    // RUN_GIVE_BACK formulas.
    void run_let_go(std::uint64_t formulas) noexcept;

  private:
    bool several_threads_;
    std::uint64_t runs_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace pyext
