// The one parallel mechanism behind every batch driver.
//
// Items are handed out one index at a time (their costs differ by orders of
// magnitude), each result is moved into its own slot, and each item's
// exception is kept in its own slot so that no lock is needed and the caller
// always sees the exception of the lowest failing index, whatever the thread
// count. The calling thread runs the installed interrupt check between items
// (and, once no item is left to take, while the others finish theirs); once
// it asks to stop, every thread skips the items left and the batch throws
// BatchInterrupted after the barrier.
#pragma once

#include <omp.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "batch_control.hpp"
#include "listing_cache.hpp"
#include "page_pool.hpp"
#include "residue_tables.hpp"
#include "tuning.hpp"

namespace FormulaAnnotation::detail {

// State for work whose items bring or need no engine.
struct NoThreadState {};
inline NoThreadState no_thread_state() { return {}; }

// Runs `body(state, i)` for i in [0, n) on the OpenMP runtime's default team
// (on the calling thread alone in a forked child), handing the items out in
// the order `order` lists them, where one is given. `make_state()` builds
// one private state per thread (an engine per thread), or nothing when the
// work builds what it needs per item. Where `item_threads` is given, it
// gets the thread of the team that ran each item (0: the calling thread).
template <class MakeState, class Body>
void run_items(std::size_t n, MakeState make_state, Body body, const std::vector<std::size_t>* order = nullptr,
               std::vector<int>* item_threads = nullptr) {
    std::vector<std::exception_ptr> errors(n);
    if (item_threads != nullptr) item_threads->assign(n, 0);
    BatchStop stop;
    // Engines of the batch share their residue tables by element set, in
    // the store its caller installed or in one of the batch's own.
    std::optional<BatchTables> own_tables;
    BatchTables* tables = BatchTables::current();
    if (tables == nullptr) tables = &own_tables.emplace(tuning::TABLE_BYTES_PER_BATCH);
    // The caller's listing cache, for engines set up on any of the threads.
    ListingCache* listings = ListingCache::current();
    // What the threads take from the page pool counts to the caller's call.
    PoolTakings* takings = PoolTakings::current();

#pragma omp parallel if (!in_forked_child())
    {
        CurrentBatchScope in_batch(stop);
        const BatchTables::Scope table_scope(tables);
        const ListingCache::Scope listing_scope(listings);
        const PoolTakings::Scope takings_scope(takings);
        // A state that fails to build fails every item this thread takes.
        std::exception_ptr state_error;
        std::optional<decltype(make_state())> state;
        try {
            state.emplace(make_state());
        } catch (...) {
            state_error = std::current_exception();
        }

#pragma omp for schedule(dynamic, 1) nowait
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t i = order != nullptr ? (*order)[k] : k;
            if (stop.poll()) continue;
            if (state_error) {
                errors[i] = state_error;
                continue;
            }
            if (item_threads != nullptr) (*item_threads)[i] = omp_get_thread_num();
            try {
                body(*state, i);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        stop.leave_items(omp_get_num_threads());
    }

    if (stop.stopped()) throw BatchInterrupted();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// The batch drivers: one result per item, moved into its own slot.
template <class Result, class MakeState, class Work>
std::vector<Result> run_batch(std::size_t n, MakeState make_state, Work work,
                              const std::vector<std::size_t>* order = nullptr,
                              std::vector<int>* item_threads = nullptr) {
    std::vector<Result> all_results(n);
    run_items(
        n, make_state, [&](auto& state, std::size_t i) { all_results[i] = work(state, i); }, order, item_threads);
    return all_results;
}

// Work the calling thread does alone once its batch is done (the verbose
// post-passes, which spell millions of formulas in seconds): while this
// object lives, throw_if_batch_stopped() runs the caller's interrupt check
// there, as between a batch's items.
class CallerWork {
  public:
    CallerWork() noexcept : in_batch_(stop_) {}

  private:
    BatchStop stop_;
    CurrentBatchScope in_batch_;
};

// Work that writes its own output, item by item, with the same stop, fork
// and exception handling.
template <class Work>
void parallel_for(std::size_t n, Work work) {
    run_items(n, no_thread_state, [&](NoThreadState&, std::size_t i) { work(i); });
}

}  // namespace FormulaAnnotation::detail
