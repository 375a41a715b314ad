// Calls into NumPy / PyArrow / Polars, typed buffers, and the conversions
// between NumPy bounds arrays and the engine's records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "function_object.hpp"
#include "mass_decomposer_common.hpp"

namespace pyext {

// The byte size of one formula, for every block copy of one: the NumPy and
// Arrow buffers hold exactly NUM_ELEMENTS int32 counts per formula.
constexpr std::size_t FORMULA_NBYTES = sizeof(Formula);
static_assert(FORMULA_NBYTES == 15 * sizeof(int32_t), "a formula is 15 int32 counts, no padding");

// ------------------------------------------------------------------ calls

PyRef attr(PyObject* obj, const char* name);
PyRef call(PyObject* callable, std::initializer_list<PyObject*> args);
PyRef call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
              std::initializer_list<std::pair<Name, PyObject*>> kwargs);
PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});
PyRef py_int(long long value);

// np.<dtype_name> looked up through the module namespace.
PyRef np_dtype(const CallContext& ctx, const char* dtype_name);

// np.ascontiguousarray(obj, dtype=np.<dtype_name>)
PyRef np_ascontiguousarray(const CallContext& ctx, PyObject* obj, const char* dtype_name);

// np.empty(count, dtype=np.<dtype_name>)
PyRef np_empty(const CallContext& ctx, std::uint64_t count, const char* dtype_name);

// ---------------------------------------------------------- typed buffers

enum class Elem { Float64, Int32, UInt8 };

// A C-contiguous buffer of a fixed element type and number of dimensions.
// NumPy is looked up anew at every call and may have been rebound to anything,
// so every buffer is accepted only after these checks, and its length before
// anything reads or writes a fixed number of elements.
class TypedBuffer {
  public:
    TypedBuffer(PyObject* obj, Elem elem, int ndim, bool writable);
    Py_ssize_t shape(int i) const { return buffer_.view().shape[i]; }
    Py_ssize_t length() const { return shape(0); }
    // ValueError "Buffer has wrong length (expected N, got M)" unless the
    // first dimension is `expected`.
    void require_length(std::uint64_t expected) const;
    template <class T>
    T* data() const {
        return static_cast<T*>(buffer_.view().buf);
    }

  private:
    BufferView buffer_;
};

// A new NumPy array of `count` elements with a writable view onto it, checked
// to hold exactly `count` elements.
struct OutputArray {
    OutputArray(const CallContext& ctx, std::uint64_t count, Elem elem);
    // What such an array takes from the page pool in a context that pools
    // its results.
    static std::uint64_t pooled_bytes(std::uint64_t count, Elem elem);
    PyRef array;
    TypedBuffer buffer;
};

// --------------------------------------------------------- bounds arrays

bool is_ndarray(PyObject* obj);
// TypeError "Cannot convert <type> to numpy.ndarray" unless `obj` is an ndarray.
void require_ndarray(PyObject* obj);
void validate_bounds_array(const CallContext& ctx, PyObject* arr, const char* name);
Formula convert_numpy_to_formula(const CallContext& ctx, PyObject* arr);
DecompositionParams convert_params(const CallContext& ctx, double tolerance_ppm, double min_dbe, double max_dbe,
                                   PyObject* min_bounds, PyObject* max_bounds);
// New NumPy int32 arrays of one formula each, for results that hand out an
// array per formula: np.empty, np.int32 and the call's arguments are looked
// up and made once, on the first array, and the counts go straight into each
// array's data. While they are NumPy's own empty() and int32, an array is
// made as empty() makes it, through NumPy's C API, which spares the call and
// its argument parsing (0.14 s of a 1.6 s W4 call, 1.09 million arrays);
// otherwise each array is one vectorcall, and whatever np.empty returns that
// is not such an array goes through the buffer checks.
class FormulaArrays {
  public:
    explicit FormulaArrays(const CallContext& ctx) : ctx_(ctx) {}
    PyRef make(const Formula& formula);

  private:
    void look_up();

    const CallContext& ctx_;
    PyRef empty_;    // np.empty
    PyRef length_;   // 15
    PyRef dtype_;    // np.int32
    PyRef kwnames_;  // ("dtype",)
    PyRef descr_;    // NumPy's int32 descriptor, while empty_ and dtype_ are NumPy's own
};

// The formula as a new NumPy int32 array of 15 counts.
inline PyRef convert_formula_to_array(FormulaArrays& arrays, const Formula& formula) { return arrays.make(formula); }

// An all-zero bounds array: np.zeros(15, dtype=np.int32).
PyRef dummy_bounds(const CallContext& ctx);

// ------------------------------------------------------------ Series input

// np.ascontiguousarray(series.to_numpy(), dtype=np.float64), one-dimensional.
struct MassArray {
    MassArray(const CallContext& ctx, PyObject* series);
    PyRef array;
    TypedBuffer buffer;
    std::vector<double> to_vector() const;
};

// What a NumPy conversion may hand back: any C-contiguous buffer of the
// requested type, or only a numpy.ndarray (TypeError "Cannot convert ...").
enum class ConvertedArray { AnyBuffer, NdArrayOnly };

// np.ascontiguousarray(obj, dtype=np.<dtype_name>), accepted as `accept` says.
PyRef np_contiguous(const CallContext& ctx, PyObject* obj, const char* dtype_name, ConvertedArray accept);

// A Series of 15-wide integer arrays as a C-contiguous (rows, columns) matrix
// of counts. An int32 array is read as it is. Anything else (wider integers,
// floats, nulls that NumPy turns into NaN) is read as float64, which holds
// every int32 count exactly, so that a count int32 cannot hold is refused
// instead of being wrapped or truncated by a cast.
struct FormulaMatrix {
    // `name` is the argument the Series came in, for the messages of row().
    FormulaMatrix(const CallContext& ctx, PyObject* series, const char* name,
                  ConvertedArray accept = ConvertedArray::AnyBuffer);
    const char* name;
    Elem elem;
    PyRef array;
    TypedBuffer buffer;
    Py_ssize_t rows() const { return buffer.shape(0); }
    Py_ssize_t columns() const { return buffer.shape(1); }
    // Row i, once columns() is 15. ValueError "<name> row <i> has a null or
    // NaN count" or "... has a count that is not a 32-bit integer: <value>".
    Formula row(Py_ssize_t i) const;
};

}  // namespace pyext
