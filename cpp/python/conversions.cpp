/*
 * Wraps Python calls (attribute lookup, vectorcall with keywords) and builds on them the
 * conversions between NumPy or Series data and the engine's Formula and DecompositionParams
 * records. NumPy is reached through ctx.global(Name::NP) at each call, so whatever comes back is
 * checked, through TypedBuffer (dimensions, item size, struct format) or require_ndarray, before
 * its data or header is read. FormulaArrays caches np.empty, np.int32 and the call arguments on
 * its first make() and, while those are NumPy's own, builds arrays through C API slots kept in the
 * module state. Series inputs become float64 mass vectors or (rows, 15) count matrices, read as
 * int32 or as float64 checked count by count.
 */
#include "conversions.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/ndarraytypes.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "module_state.hpp"

namespace pyext {

// ------------------------------------------------------------------ calls

PyRef attr(PyObject* obj, const char* name) { return PyRef::steal(PyObject_GetAttrString(obj, name)); }

PyRef call(PyObject* callable, std::initializer_list<PyObject*> args) {
    // An initializer_list's elements are contiguous, so begin() serves as the vectorcall argument
    // vector; nargs carries no PY_VECTORCALL_ARGUMENTS_OFFSET flag, so the callee may not use a
    // slot before the first argument.
    return PyRef::steal(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

// Room for the arguments of one call_kw on the C stack; the callers pass a
// fixed handful, and a call with more is refused rather than written past it.
constexpr std::size_t CALL_KW_STACK = 8;

PyRef call_kw(PyObject* callable, std::initializer_list<PyObject*> args,
              std::initializer_list<std::pair<Name, PyObject*>> kwargs) {
    // Checked before anything is written, because the loops below fill the fixed stack array
    // without bounds checks.
    if (args.size() + kwargs.size() > CALL_KW_STACK) {
        PyErr_Format(PyExc_SystemError, "call_kw() takes at most %d arguments (%zu given)",
                     static_cast<int>(CALL_KW_STACK), args.size() + kwargs.size());
        throw PythonError();
    }
    PyObject* stack[CALL_KW_STACK];
    PyRef kwnames = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    std::size_t n = 0;
    // Vectorcall layout: positional values first, then keyword values in kwnames order. Example:
    // call_kw(fn, {obj}, {{DTYPE, dt}}) builds stack [obj, dt], nargs 1 and kwnames ("dtype",).
    for (PyObject* a : args) stack[n++] = a;
    Py_ssize_t k = 0;
    for (const auto& [keyword, value] : kwargs) {
        // PyTuple_SET_ITEM steals a reference, so borrow().release() gives the tuple its own
        // reference and leaves name()'s reference alone.
        PyTuple_SET_ITEM(kwnames.get(), k++, PyRef::borrow(name(keyword)).release());
        stack[n++] = value;
    }
    // nargs is args.size(), not n; the trailing kwargs.size() slots are found through kwnames.
    return PyRef::steal(PyObject_Vectorcall(callable, stack, args.size(), kwnames.get()));
}

PyRef call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    // The bound method is looked up first and released when `method` goes out of scope, after the
    // call returns.
    PyRef method = attr(obj, name);
    return call(method.get(), args);
}

PyRef py_int(long long value) { return PyRef::steal(PyLong_FromLongLong(value)); }

// Read from whatever `np` is currently bound to in the module namespace.
PyRef np_dtype(const CallContext& ctx, const char* dtype_name) { return attr(ctx.global(Name::NP).get(), dtype_name); }

PyRef np_ascontiguousarray(const CallContext& ctx, PyObject* obj, const char* dtype_name) {
    PyRef np = ctx.global(Name::NP);
    PyRef fn = attr(np.get(), "ascontiguousarray");
    PyRef dtype = attr(np.get(), dtype_name);
    return call_kw(fn.get(), {obj}, {{Name::DTYPE, dtype.get()}});
}

PyRef np_empty(const CallContext& ctx, std::uint64_t count, const char* dtype_name) {
    PyRef np = ctx.global(Name::NP);
    PyRef fn = attr(np.get(), "empty");
    PyRef dtype = attr(np.get(), dtype_name);
    // Passed as an unsigned Python int, so the count is not narrowed before NumPy sees it.
    PyRef size = PyRef::steal(PyLong_FromUnsignedLongLong(count));
    return call_kw(fn.get(), {size.get()}, {{Name::DTYPE, dtype.get()}});
}

// ---------------------------------------------------------- typed buffers

namespace {

// Per element type: the one-character struct codes accepted, the item size that must match, and
// the name used in error messages.
struct ElemInfo {
    const char* formats;  // accepted struct codes of that size
    Py_ssize_t itemsize;
    const char* name;
};

ElemInfo elem_info(Elem elem) {
    switch (elem) {
        case Elem::Float64:
            return {"d", 8, "double"};
        case Elem::Int32:
            // Both 'i' and 'l' are listed; the separate item size check keeps only the one that is
            // 4 bytes on the platform.
            return {"il", 4, "int32"};
        case Elem::UInt8:
            return {"BC", 1, "uint8"};
    }
    // Reached only for a value outside the enum; an empty code list matches no format, so
    // TypedBuffer refuses the buffer.
    return {"", 0, ""};
}

// NumPy attribute names, which differ from ElemInfo::name ("double" versus "float64").
const char* dtype_name(Elem elem) {
    switch (elem) {
        case Elem::Float64:
            return "float64";
        case Elem::Int32:
            return "int32";
        case Elem::UInt8:
            return "uint8";
    }
    return "";
}

bool format_matches(const char* format, const ElemInfo& info) {
    if (format == nullptr) return false;
    // Strips one native '@', standard '=' or little-endian '<' prefix; '>' and '!' stay, so "<i"
    // becomes "i" and is accepted while ">i" stays two characters and is refused.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    // Exactly one code must remain, which rules out repeat counts such as "2i" and struct formats.
    return std::strlen(format) == 1 && std::strchr(info.formats, *format) != nullptr;
}

}  // namespace

TypedBuffer::TypedBuffer(PyObject* obj, Elem elem, int ndim, bool writable)
    : buffer_(obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0)) {
    const Py_buffer& v = buffer_.view();
    // The dimension count is checked before the element type.
    if (v.ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim, v.ndim);
        throw PythonError();
    }
    const ElemInfo info = elem_info(elem);
    // Both checks are needed: item size alone would let float32 pass as Int32, and the code alone
    // says nothing about size for 'l'.
    if (v.itemsize != info.itemsize || !format_matches(v.format, info)) {
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'", info.name,
                     v.format ? v.format : "B");
        throw PythonError();
    }
}

void TypedBuffer::require_length(std::uint64_t expected) const {
    // length() is never negative, so the cast to uint64 keeps its value for the comparison.
    if (static_cast<std::uint64_t>(length()) == expected) return;
    PyErr_Format(PyExc_ValueError, "Buffer has wrong length (expected %llu, got %zd)",
                 static_cast<unsigned long long>(expected), length());
    throw PythonError();
}

namespace {

// np.empty(count, dtype=<elem>), its data from the page pool where the call
// pools its results and the array is large.
PyRef result_array(const CallContext& ctx, std::uint64_t count, Elem elem) {
    // Pools only when the context pools results and PooledArrays::takes accepts the byte size;
    // otherwise a plain np.empty.
    if (!ctx.results_pooled || !PooledArrays::takes(count * static_cast<std::uint64_t>(elem_info(elem).itemsize))) {
        return np_empty(ctx, count, dtype_name(elem));
    }
    // np.empty runs between constructing `pooled` and restore(), so only this allocation is made
    // while pooling is in effect.
    PooledArrays pooled;
    PyRef array = np_empty(ctx, count, dtype_name(elem));
    pooled.restore();
    return array;
}

}  // namespace

std::uint64_t OutputArray::pooled_bytes(std::uint64_t count, Elem elem) {
    // Byte size handed to the pool, e.g. 1000 Float64 elements give 8000 bytes.
    return PooledArrays::pool_bytes(count * static_cast<std::uint64_t>(elem_info(elem).itemsize));
}

OutputArray::OutputArray(const CallContext& ctx, std::uint64_t count, Elem elem)
    : array(result_array(ctx, count, elem)), buffer(array.get(), elem, 1, true) {
    // A rebound np.empty could return a different length; this refuses it before any fixed-length
    // write.
    buffer.require_length(count);
}

// --------------------------------------------------------- bounds arrays

bool is_ndarray(PyObject* obj) {
    // Checked against the ndarray type stored in the module state; subclasses pass too.
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(module_state().ndarray_type));
}

void validate_bounds_array(const CallContext& ctx, PyObject* arr, const char* name) {
    auto* array = reinterpret_cast<PyArrayObject*>(arr);
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_TypeError, "%s must be a 1D array", name);
        throw PythonError();
    }
    // Exactly NUM_ELEMENTS entries, one per formula count.
    if (PyArray_DIMS(array)[0] != FormulaAnnotation::NUM_ELEMENTS) {
        PyErr_Format(PyExc_ValueError, "%s must have length %d", name, FormulaAnnotation::NUM_ELEMENTS);
        throw PythonError();
    }
    PyRef dtype = attr(arr, "dtype");
    PyRef int32 = np_dtype(ctx, "int32");
    // Compared with Python != against np.int32; a failed comparison (-1) reaches check() before it
    // is used as a truth value.
    const int differs = PyObject_RichCompareBool(dtype.get(), int32.get(), Py_NE);
    check(differs);
    if (differs) {
        PyErr_Format(PyExc_TypeError, "%s must be of type numpy.int32", name);
        throw PythonError();
    }
}

void require_ndarray(PyObject* obj) {
    if (!is_ndarray(obj)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name,
                     reinterpret_cast<PyTypeObject*>(module_state().ndarray_type)->tp_name);
        throw PythonError();
    }
}

namespace {

Formula formula_from(const int32_t* counts) {
    Formula f;
    std::memcpy(f.data(), counts, FORMULA_NBYTES);
    return f;
}

}  // namespace

Formula convert_numpy_to_formula(const CallContext& ctx, PyObject* arr) {
    // Validated on the array as given, then converted to a contiguous int32 array, which is
    // checked again because np may be rebound.
    validate_bounds_array(ctx, arr, "formula/bounds");
    PyRef contig = np_ascontiguousarray(ctx, arr, "int32");
    require_ndarray(contig.get());
    // The view asks for write access, as every formula view of the module does.
    TypedBuffer view(contig.get(), Elem::Int32, 1, true);
    view.require_length(FormulaAnnotation::NUM_ELEMENTS);
    return formula_from(view.data<int32_t>());
}

DecompositionParams convert_params(const CallContext& ctx, double tolerance_ppm, double min_dbe, double max_dbe,
                                   PyObject* min_bounds, PyObject* max_bounds) {
    validate_bounds_array(ctx, min_bounds, "min_bounds");
    validate_bounds_array(ctx, max_bounds, "max_bounds");
    // convert_numpy_to_formula validates again, so each bounds array goes through
    // validate_bounds_array twice.
    const Formula min_f = convert_numpy_to_formula(ctx, min_bounds);
    const Formula max_f = convert_numpy_to_formula(ctx, max_bounds);
    return {tolerance_ppm, min_dbe, max_dbe, min_f, max_f};
}

namespace {

// An exact fit for 15 counts: a writable, aligned, C-contiguous int32 ndarray
// of 15 in native byte order, whose data can take the counts as they are.
bool takes_formula_as_is(PyObject* obj) {
    if (!is_ndarray(obj)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    // NPY_ARRAY_CARRAY combines C-contiguous, aligned and writeable; with a non-opposite byte
    // order the 15 counts can be block-copied into the data.
    return PyArray_NDIM(array) == 1 && PyArray_DIMS(array)[0] == FormulaAnnotation::NUM_ELEMENTS &&
           PyArray_TYPE(array) == NPY_INT32 && (PyArray_FLAGS(array) & NPY_ARRAY_CARRAY) == NPY_ARRAY_CARRAY &&
           PyArray_DESCR(array)->byteorder != NPY_OPPBYTE;
}

}  // namespace

void FormulaArrays::look_up() {
    PyRef np = ctx_.global(Name::NP);
    empty_ = attr(np.get(), "empty");
    dtype_ = attr(np.get(), "int32");
    length_ = py_int(FormulaAnnotation::NUM_ELEMENTS);
    kwnames_ = PyRef::steal(PyTuple_Pack(1, name(Name::DTYPE)));
    const ModuleState& state = module_state();
    // When np.empty is not NumPy's own function, descr_ stays empty and make() takes the
    // vectorcall path.
    if (empty_.get() != state.numpy_empty) return;
    using DescrFromType = PyArray_Descr* (*)(int);
    // PyArray_DescrFromType, taken from the C API table held in the module state; it returns a new
    // reference, stolen here.
    auto descr_from_type = reinterpret_cast<DescrFromType>(state.numpy_api[NUMPY_DESCR_FROM_TYPE_SLOT]);
    PyRef descr = PyRef::steal(reinterpret_cast<PyObject*>(descr_from_type(NPY_INT32)));
    // Kept only when the descriptor's scalar type is the object np.int32 is bound to, so a rebound
    // int32 disables the C API path.
    if (dtype_.get() == reinterpret_cast<PyObject*>(reinterpret_cast<PyArray_Descr*>(descr.get())->typeobj)) {
        descr_ = std::move(descr);
    }
}

PyRef FormulaArrays::make(const Formula& formula) {
    // empty_ is set by look_up(), so the lookups run on the first make() only, even when descr_
    // ends up empty.
    if (!empty_) look_up();
    if (descr_) {
        using NewFromDescr =
            PyObject* (*)(PyTypeObject*, PyArray_Descr*, int, const npy_intp*, const npy_intp*, void*, int, PyObject*);
        const ModuleState& state = module_state();
        // PyArray_NewFromDescr: subtype ndarray, one dimension of 15, no strides and no data
        // (NumPy allocates C-ordered memory), flags 0, no base object.
        auto new_from_descr = reinterpret_cast<NewFromDescr>(state.numpy_api[NUMPY_NEW_FROM_DESCR_SLOT]);
        const npy_intp length = FormulaAnnotation::NUM_ELEMENTS;
        // The call takes a reference to the descriptor.
        PyRef arr = PyRef::steal(new_from_descr(reinterpret_cast<PyTypeObject*>(state.ndarray_type),
                                                reinterpret_cast<PyArray_Descr*>(PyRef::borrow(descr_.get()).release()),
                                                1, &length, nullptr, nullptr, 0, nullptr));
        // An array just made this way is a native-order C-contiguous int32 array of 15, so the
        // counts are copied straight in.
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())),
                    FormulaAnnotation::formula_data_const(formula), FORMULA_NBYTES);
        return arr;
    }
    PyObject* args[] = {length_.get(), dtype_.get()};
    // np.empty(15, dtype=np.int32): one positional argument, with the dtype value matched by
    // kwnames_.
    PyRef arr = PyRef::steal(PyObject_Vectorcall(empty_.get(), args, 1, kwnames_.get()));
    // The common case takes the block copy directly, skipping a buffer request per array.
    if (takes_formula_as_is(arr.get())) {
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())),
                    FormulaAnnotation::formula_data_const(formula), FORMULA_NBYTES);
        return arr;
    }
    // Anything else a rebound np hands back goes through the buffer checks.
    require_ndarray(arr.get());
    // Writable so the counts can be copied in, and length-checked before the fixed-size copy.
    TypedBuffer view(arr.get(), Elem::Int32, 1, true);
    view.require_length(FormulaAnnotation::NUM_ELEMENTS);
    std::memcpy(view.data<int32_t>(), FormulaAnnotation::formula_data_const(formula), FORMULA_NBYTES);
    return arr;
}

PyRef dummy_bounds(const CallContext& ctx) {
    PyRef np = ctx.global(Name::NP);
    PyRef zeros = attr(np.get(), "zeros");
    PyRef dtype = attr(np.get(), "int32");
    PyRef size = py_int(FormulaAnnotation::NUM_ELEMENTS);
    PyRef arr = call_kw(zeros.get(), {size.get()}, {{Name::DTYPE, dtype.get()}});
    // The bounds checks read the array's header directly, so a rebound `np`
    // must not hand them anything else.
    require_ndarray(arr.get());
    return arr;
}

// ------------------------------------------------------------ Series input

MassArray::MassArray(const CallContext& ctx, PyObject* series)
    : array([&] {
          // The Series becomes a NumPy array first, then a C-contiguous float64 array; its
          // read-only one-dimensional view is checked below.
          PyRef values = call_method(series, "to_numpy");
          return np_ascontiguousarray(ctx, values.get(), "float64");
      }()),
      buffer(array.get(), Elem::Float64, 1, false) {}

std::vector<double> MassArray::to_vector() const {
    const double* begin = buffer.data<double>();
    // Copies exactly length() doubles out of the view.
    return std::vector<double>(begin, begin + buffer.length());
}

PyRef np_contiguous(const CallContext& ctx, PyObject* obj, const char* dtype_name, ConvertedArray accept) {
    PyRef converted = np_ascontiguousarray(ctx, obj, dtype_name);
    // With AnyBuffer any object passes here; TypedBuffer still checks its dimensions, size and
    // format afterwards.
    if (accept == ConvertedArray::NdArrayOnly) require_ndarray(converted.get());
    return converted;
}

namespace {

// Whether `values` is an ndarray of NumPy's int32 (native byte order).
bool is_int32_array(const CallContext& ctx, PyObject* values) {
    if (!is_ndarray(values)) return false;
    PyRef dtype = attr(values, "dtype");
    PyRef int32 = np_dtype(ctx, "int32");
    // Python == against np.int32; a failed comparison (-1) reaches check() before the result is
    // used.
    const int same = PyObject_RichCompareBool(dtype.get(), int32.get(), Py_EQ);
    check(same);
    return same == 1;
}

// A count read as float64 is taken only when int32 holds it exactly.
int32_t exact_count(double value, const char* name, Py_ssize_t row) {
    // INT32_MIN and INT32_MAX are exact in double, and NaN fails every comparison. Example: 3.0
    // gives 3; 2.5 and 3e9 fall through to the errors.
    if (value >= INT32_MIN && value <= INT32_MAX && value == std::trunc(value)) return static_cast<int32_t>(value);
    if (std::isnan(value)) {
        PyErr_Format(PyExc_ValueError, "%s row %zd has a null or NaN count", name, row);
        throw PythonError();
    }
    // A whole number is shown as the integer it came in as.
    PyRef shown = PyRef::steal(std::isfinite(value) && value == std::trunc(value) ? PyLong_FromDouble(value)
                                                                                  : PyFloat_FromDouble(value));
    PyErr_Format(PyExc_ValueError, "%s row %zd has a count that is not a 32-bit integer: %R", name, row, shown.get());
    throw PythonError();
}

}  // namespace

FormulaMatrix::FormulaMatrix(const CallContext& ctx, PyObject* series, const char* name, ConvertedArray accept)
    : name(name),
      elem(Elem::Int32),
      array([&] {
          PyRef values = call_method(series, "to_numpy");
          // Runs before `buffer` is initialized, so switching elem to Float64 here sets the type
          // that the buffer checks and that row() reads.
          if (!is_int32_array(ctx, values.get())) elem = Elem::Float64;
          return np_contiguous(ctx, values.get(), dtype_name(elem), accept);
      }()),
      buffer(array.get(), elem, 2, false) {}

Formula FormulaMatrix::row(Py_ssize_t i) const {
    // Start of row i in the flat data, e.g. row 2 starts at element 30 when columns() is 15.
    const std::size_t first = static_cast<std::size_t>(i) * FormulaAnnotation::NUM_ELEMENTS;
    // int32 rows are block-copied as they stand.
    if (elem == Elem::Int32) return formula_from(buffer.data<int32_t>() + first);
    const double* counts = buffer.data<double>() + first;
    Formula f;
    // Each float64 count is checked on its own, with the row index for the message.
    for (std::size_t j = 0; j < f.size(); ++j) f[j] = exact_count(counts[j], name, i);
    return f;
}

}  // namespace pyext
