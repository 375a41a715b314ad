#include "call_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

#include "mass_decomposer_common.hpp"

namespace FormulaAnnotation {
namespace {

// 8 MiB of formulas, about 11 MiB of records with their masses and errors:
// what a large record's runs leave in a worker's arena stays small beside
// its result (memory_benchmark.py two-spectra-small-first).
constexpr std::uint64_t RUN_TRIM = (std::uint64_t{8} << 20) / sizeof(Formula);

}  // namespace

// 64 MiB of formulas: glibc itself keeps up to 64 MiB free at the top of its
// heap (its dynamic trim threshold) before it gives memory back. W4 (1.09
// million formulas) stays below; 3,000 dense known-precursor spectra (28
// million) kept 1.6 GB without it (memory_benchmark.py dense-known-precursor).
static_assert(CallMemory::CALL_TRIM == (std::uint64_t{64} << 20) / sizeof(Formula));

CallMemory::CallMemory(detail::PagePool& pool) noexcept : pool_(pool), counting_(&takings_) {}

CallMemory::~CallMemory() {
    pool_.call_ended(takings_);
    if (records_ >= CALL_TRIM) {
        // Whichever threads made the records, the call empties the pool; the
        // trim is only for what no run's trim handed back already.
        if (records_ - runs_trimmed_ >= CALL_TRIM) trim();
        pool_.empty();
    }
}

void CallMemory::will_take(std::uint64_t bytes) noexcept { takings_.expect_result(bytes); }

void CallMemory::trim() noexcept {
    // Other C libraries keep their own counsel on freed memory.
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

bool CallMemory::trims_runs_of(std::uint64_t formulas, int made_on_thread) noexcept {
    return made_on_thread != 0 && formulas >= RUN_TRIM;
}

void CallMemory::run_freed(std::uint64_t formulas) noexcept {
    runs_ += formulas;
    if (runs_ < RUN_TRIM) return;
    trim();
    runs_trimmed_ += runs_;
    runs_ = 0;
}

}  // namespace FormulaAnnotation
