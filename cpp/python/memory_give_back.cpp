#include "memory_give_back.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "batch_control.hpp"
#include "mass_decomposer_common.hpp"

namespace pyext {
namespace {

// 8 MiB of formulas, about 11 MiB of records with their masses and errors:
// what a large record's runs leave in a worker's pool stays small beside its
// result (memory_benchmark.py two-spectra-small-first).
constexpr std::uint64_t RUN_GIVE_BACK = (std::uint64_t{8} << 20) / sizeof(Formula);

// 64 MiB of formulas: glibc itself keeps up to 64 MiB free at the top of its
// heap (its dynamic trim threshold) before it gives memory back. W4 (1.09
// million formulas) stays below; 3,000 dense known-precursor spectra (28
// million) kept 1.6 GB without it (memory_benchmark.py dense-known-precursor).
constexpr std::uint64_t CALL_GIVE_BACK = (std::uint64_t{64} << 20) / sizeof(Formula);

// Other C libraries keep their own counsel on freed memory.
void give_back() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace

MemoryGiveBack::MemoryGiveBack() noexcept : several_threads_(FormulaAnnotation::batch_threads() > 1) {}

MemoryGiveBack::~MemoryGiveBack() {
    if (total_ >= CALL_GIVE_BACK) give_back();
}

bool MemoryGiveBack::gives_back_runs_of(std::uint64_t formulas) const noexcept {
    return several_threads_ && formulas >= RUN_GIVE_BACK;
}

void MemoryGiveBack::run_let_go(std::uint64_t formulas) noexcept {
    runs_ += formulas;
    if (runs_ >= RUN_GIVE_BACK) {
        give_back();
        runs_ = 0;
    }
}

}  // namespace pyext
