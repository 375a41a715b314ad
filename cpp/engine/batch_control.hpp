// What may stop or shrink a running batch from outside: an interrupt check
// that the caller installs (Ctrl-C in an interpreter), and fork().
//
// Pure C++: the Python layer installs its own check through a plain function
// pointer, so the engine knows nothing of signals or interpreters.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace FormulaAnnotation {

// Thrown by a batch that stopped early because its interrupt check asked it
// to; every result of the batch is discarded. Whoever installed the check
// knows why (a pending Python exception, say).
class BatchInterrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "batch interrupted"; }
};

// Returns true when the batch must stop. Runs on the thread that started the
// batch only, between items and wherever long work asks batch_stop_requested().
using InterruptCheck = bool (*)() noexcept;

// Installs `check` for the batches the current thread starts while this
// object lives; the previous check comes back afterwards.
class InterruptCheckScope {
  public:
    explicit InterruptCheckScope(InterruptCheck check) noexcept;
    ~InterruptCheckScope();
    InterruptCheckScope(const InterruptCheckScope&) = delete;
    InterruptCheckScope& operator=(const InterruptCheckScope&) = delete;

  private:
    InterruptCheck previous_;
};

// True in a process forked from one that loaded the engine. The OpenMP
// runtime's thread team does not survive fork(): a child that waits for it
// waits forever, so batches there run on the calling thread alone.
bool in_forked_child() noexcept;

// The exit status of a child forked by the interrupt check of a batch that
// runs on several threads (a signal handler that calls fork()): the child
// cannot finish the batch, and ends as the check returns, with a message
// on its standard error. On one thread it finishes the batch.
constexpr int FORKED_INSIDE_BATCH_STATUS = 70;

// The threads that a batch started now on this thread runs on: the OpenMP
// runtime's default team, or this thread alone in a forked child.
int batch_threads() noexcept;

// For long work inside one item (many fragments, a wide mass window): true
// once the running batch has been asked to stop, so the item may end early;
// its result is discarded anyway. On the thread that started the batch this
// also runs the interrupt check. Always false outside a batch.
bool batch_stop_requested() noexcept;

// Throws BatchInterrupted once batch_stop_requested() is true: long work
// inside an item ends there, and the batch discards the item anyway.
void throw_if_batch_stopped();

namespace detail {

// The stop state of one running batch, shared by its threads.
class BatchStop {
  public:
    // Takes the interrupt check of the calling thread.
    BatchStop() noexcept;
    BatchStop(const BatchStop&) = delete;
    BatchStop& operator=(const BatchStop&) = delete;

    // Runs the check when called on the batch's calling thread; true once
    // the batch must stop.
    bool poll() noexcept;
    bool stopped() const noexcept { return stop_.load(std::memory_order_relaxed); }

    // Called by each of the `team_size` threads once it finds no item left.
    // The calling thread then keeps running the check until the others are
    // done too, so that a stop still reaches the long items they hold.
    void leave_items(int team_size) noexcept;

  private:
    [[noreturn]] static void end_forked_child() noexcept;

    InterruptCheck check_;
    std::thread::id caller_;
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_done_{0};
    std::mutex mutex_;
    std::condition_variable all_done_;
};

// Makes `stop` the batch that batch_stop_requested() reports on, on the
// current thread, while this object lives.
class CurrentBatchScope {
  public:
    explicit CurrentBatchScope(BatchStop& stop) noexcept;
    ~CurrentBatchScope();
    CurrentBatchScope(const CurrentBatchScope&) = delete;
    CurrentBatchScope& operator=(const CurrentBatchScope&) = delete;

  private:
    BatchStop* previous_;
};

}  // namespace detail
}  // namespace FormulaAnnotation
