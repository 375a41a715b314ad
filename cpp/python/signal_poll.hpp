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
    // About a millisecond apart while spectrum dictionaries are built (38
    // million objects of a 700 Da spectrum in 9 s, 0.23 us each) and 6 ms
    // apart while Series rows are read (1.5 us a row); with the counter, the
    // build times stay within their run-to-run noise.
    static constexpr unsigned INTERVAL = 4096;
    unsigned countdown_ = INTERVAL;
};

}  // namespace pyext
