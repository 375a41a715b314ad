// The module's calls and the interpreter's exit.
//
// Once the interpreter finalizes, a thread that asks for its lock back is
// ended on the spot (pthread_exit). A call lets go of the lock in some of
// the NumPy, PyArrow and Polars steps it takes, so a daemon thread that is
// in a call as the program exits would be ended inside one of them, and
// Polars' frames end the process (SIGABRT) when a thread is ended inside
// them. So the exit waits, in an atexit function of the module's, for the
// calls under way on other threads to end; a call that another thread
// starts after that never starts, and its thread waits, without the lock,
// for the process to end, as a daemon thread does once the interpreter is
// gone.
#pragma once

#include "py_ref.hpp"

namespace pyext {

// One call of a module function, from its start to its end. A thread that
// starts one while the interpreter exits, other than the exiting thread and
// with no call of its own under way, never returns from the constructor.
class CallUnderWay {
  public:
    CallUnderWay();
    ~CallUnderWay();
    CallUnderWay(const CallUnderWay&) = delete;
    CallUnderWay& operator=(const CallUnderWay&) = delete;
};

// Registers the wait with atexit: a step of the module's exec step.
void wait_for_calls_at_exit();

}  // namespace pyext
