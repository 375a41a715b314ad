#include "batch_control.hpp"

#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include "tuning.hpp"

namespace FormulaAnnotation {
namespace {

std::atomic<bool> forked_child{false};

void mark_forked_child() noexcept { forked_child.store(true, std::memory_order_relaxed); }

// Registered when the engine is loaded rather than at the first batch: any
// other user of the OpenMP runtime in the process may have built the team.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, mark_forked_child) == 0;

thread_local InterruptCheck installed_check = nullptr;
thread_local detail::BatchStop* current_batch = nullptr;

}  // namespace

InterruptCheckScope::InterruptCheckScope(InterruptCheck check) noexcept : previous_(installed_check) {
    installed_check = check;
}

InterruptCheckScope::~InterruptCheckScope() { installed_check = previous_; }

bool in_forked_child() noexcept {
    // Without the handler a child cannot be recognised; stay on one thread.
    return !fork_handler_registered || forked_child.load(std::memory_order_relaxed);
}

int batch_threads() noexcept { return in_forked_child() ? 1 : omp_get_max_threads(); }

bool batch_stop_requested() noexcept { return current_batch != nullptr && current_batch->poll(); }

void throw_if_batch_stopped() {
    if (batch_stop_requested()) throw BatchInterrupted();
}

namespace detail {

BatchStop::BatchStop() noexcept : check_(installed_check), caller_(std::this_thread::get_id()) {}

bool BatchStop::poll() noexcept {
    // Only the calling thread may run the check (it may need the caller's
    // interpreter lock), and never again once it has asked to stop.
    if (check_ != nullptr && !stopped() && std::this_thread::get_id() == caller_) {
        const bool stop = check_();
        if (in_forked_child() && omp_in_parallel()) end_forked_child();
        if (stop) stop_.store(true, std::memory_order_relaxed);
    }
    return stopped();
}

void BatchStop::end_forked_child() noexcept {
    // The check forked (a signal handler that calls fork(), say), and this
    // is the child: the rest of the team stayed in the parent, and the end
    // of the parallel region would wait for them forever. Nothing the
    // batch's threads left half done can be finished or freed here either.
    static constexpr char MESSAGE[] =
        "mass decomposer: a process forked inside a batch that runs on several threads cannot finish it, "
        "as the other threads stayed in the parent; the child ends here\n";
    const ssize_t written = write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
    static_cast<void>(written);
    _exit(FORKED_INSIDE_BATCH_STATUS);
}

void BatchStop::leave_items(int team_size) noexcept {
    const bool last = threads_done_.fetch_add(1, std::memory_order_acq_rel) + 1 == team_size;
    if (check_ == nullptr || std::this_thread::get_id() != caller_) {
        if (last) {
            const std::lock_guard<std::mutex> lock(mutex_);
            all_done_.notify_one();
        }
        return;
    }
    const auto all_done = [&] { return threads_done_.load(std::memory_order_acquire) >= team_size; };
    while (!poll()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (all_done_.wait_for(lock, tuning::IDLE_CHECK_INTERVAL, all_done)) return;
    }
}

CurrentBatchScope::CurrentBatchScope(BatchStop& stop) noexcept : previous_(current_batch) { current_batch = &stop; }

CurrentBatchScope::~CurrentBatchScope() { current_batch = previous_; }

}  // namespace detail
}  // namespace FormulaAnnotation
