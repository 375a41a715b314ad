// Owning references and the error convention of the Python layer.
//
// Every owned PyObject* lives in a PyRef from the line it is created on. A
// C API call that fails leaves a Python exception set and we throw
// PythonError, which the one exception boundary of each call turns back into
// a NULL return with that exception untouched.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <utility>

namespace pyext {

// Whether the interpreter is finalizing. From then on a thread that asks for
// the interpreter lock back, as a call does after a NumPy, PyArrow or Polars
// step that let go of it, is ended on the spot with pthread_exit, whose
// unwinding runs the destructors of the call's frames: those leave Python's
// objects alone, and what they held goes with the exiting process.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    // Before 3.13 the runtime stops counting itself initialized as it
    // starts finalizing, before any such thread is ended.
    return !Py_IsInitialized();
#endif
}

// Thrown when a Python exception is already set.
struct PythonError : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

class PyRef {
  public:
    PyRef() noexcept = default;
    // Takes ownership of a new reference; throws if the call that made it failed.
    static PyRef steal(PyObject* obj) {
        if (obj == nullptr) throw PythonError();
        return PyRef(obj);
    }
    // Takes a new reference to a borrowed object.
    static PyRef borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            drop();
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    ~PyRef() { drop(); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Hands the reference to the caller (the interpreter).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

  private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    void drop() noexcept {
        if (obj_ != nullptr && !interpreter_finalizing()) Py_DECREF(obj_);
    }
    PyObject* obj_ = nullptr;
};

// Throws PythonError when a C API status signals failure.
inline void check(int status) {
    if (status < 0) throw PythonError();
}

// A held buffer view; released in the destructor.
class BufferView {
  public:
    BufferView(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw PythonError();
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (!interpreter_finalizing()) PyBuffer_Release(&view_);
    }
    const Py_buffer& view() const noexcept { return view_; }

  private:
    Py_buffer view_{};
};

}  // namespace pyext
