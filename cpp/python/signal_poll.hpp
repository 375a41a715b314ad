// Ctrl-C in the loops that make Python objects one by one. The interpreter
// runs signal handlers only between bytecodes, and these loops run none: a
// spectrum result of millions of arrays and floats would otherwise answer
// SIGINT only once it is complete, seconds later.
#pragma once

#include "py_ref.hpp"

namespace pyext {

// Runs the pending signals' handlers every INTERVAL steps; one that raises
// (KeyboardInterrupt for Ctrl-C) ends the loop with PythonError and its
// exception set, and the owning handles free what was built so far.
class SignalPoll {
  public:
    void step() {
        if (--countdown_ != 0) return;
        countdown_ = INTERVAL;
        check(PyErr_CheckSignals());
    }

  private:
    // A poll calls into the interpreter, so not every step polls. With a
    // signal always pending, eight 700 Da spectra made into dicts (9.1
    // million fragment formulas) ran the handlers a median 0.34 to 0.37 ms
    // and at most 5.4 to 8.1 ms apart over the whole call
    // (interrupt_benchmark.py --gaps eight-large-spectra, four threads, three
    // runs). Series rows that are lists NumPy converts one by one, running
    // the handlers itself: 0.1 ms apart over 300,000 rows (many-rows).
    static constexpr unsigned INTERVAL = 4096;
    unsigned countdown_ = INTERVAL;
};

}  // namespace pyext
