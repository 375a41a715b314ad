// What a call leaves the process once it returns: one policy for the two
// kinds of memory a call lets go.
//
// - The engine's records (vectors on the C library's heap). glibc gives
//   each thread that allocates its own pool, and a block freed by another
//   thread goes back to the pool it came from: the records that a batch's
//   worker threads made, freed by the calling thread as it builds the
//   result, stay there, where the calling thread's next arrays cannot reuse
//   them. malloc_trim hands every pool's free pages back to the system: a
//   "trim" below.
// - The pages of the page pool (page_pool.hpp): a mass list's formula
//   blocks and its result buffers, which its arrays take from the pool. The
//   pool keeps them for the next call, up to a limit set at the end of each
//   call.
//
// A call that freed records of many formulas trims at its end and empties
// the pool; any other call leaves the pool at most what the last calls took
// from it, and never more than tuning::KEPT_PAGES_BYTES.
#pragma once

#include <cstdint>

#include "py_ref.hpp"

namespace pyext {

class KeptMemory {
  public:
    KeptMemory() noexcept;
    // The end of the call: trims and empties the pool where the records it
    // freed (less those already trimmed in runs) hold at least CALL_TRIM
    // formulas, else sets the pool's limit.
    ~KeptMemory();
    KeptMemory(const KeptMemory&) = delete;
    KeptMemory& operator=(const KeptMemory&) = delete;

    // The result buffers that the call makes from now on take their data
    // from the page pool (PooledArrays): those of a mass list, whose blocks
    // the pool keeps too. The spectrum functions' results keep to NumPy's
    // own allocator, so that what the process keeps after their largest
    // calls stays what it was.
    void pool_results() noexcept { pool_results_ = true; }
    bool pools_results() const noexcept { return pool_results_; }

    // The call is about to free records of `formulas` formulas (counted
    // before it starts, so that they count whether it gets to the end or not).
    void will_free(std::uint64_t formulas) noexcept { records_ += formulas; }

    // Whether a record of `formulas` formulas that worker thread
    // `made_on_thread` made (0: the calling thread) is trimmed run by run as
    // it is freed: where a worker made it and it holds at least RUN_TRIM
    // formulas. A trim also hands back what the calling thread freed before
    // and its next arrays would have taken, and walks every pool: trimming
    // the runs of W4's spectra (at most 33,375 fragment formulas each) made
    // W4 at eight threads 13% slower.
    static bool trims_runs_of(std::uint64_t formulas, int made_on_thread) noexcept;

    // A run of `formulas` formulas of such a record has just been freed:
    // trimmed whenever those freed since the last trim hold RUN_TRIM
    // formulas, and no longer counted for the end of the call.
    void run_freed(std::uint64_t formulas) noexcept;

  private:
    std::uint64_t pool_taken_at_start_;
    std::uint64_t records_ = 0;
    std::uint64_t runs_ = 0;
    bool pool_results_ = false;
};

// NumPy takes the data of the arrays that np.empty makes while this object
// lives from the page pool where they are large (and from its own default
// handler otherwise): the buffers of the results, which go back to the pool
// when their Series is dropped. Set for the current context only.
class PooledArrays {
  public:
    // Whether an array of `bytes` takes its data from the pool.
    static bool takes(std::uint64_t bytes) noexcept;

    PooledArrays();
    ~PooledArrays();
    PooledArrays(const PooledArrays&) = delete;
    PooledArrays& operator=(const PooledArrays&) = delete;

  private:
    PyRef previous_;  // the handler in force before
};

}  // namespace pyext
