#include "errors.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "batch_control.hpp"

namespace pyext {

void set_python_error_from_current_exception() noexcept {
    if (PyErr_Occurred()) return;
    try {
        throw;
    } catch (const PythonError&) {
        // Raised with nothing set would be a bug; never return NULL silently.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const FormulaAnnotation::BatchInterrupted&) {
        // The signal handler's own exception is already set and kept above;
        // this only covers a check that stopped without raising.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_IOError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

}  // namespace pyext
