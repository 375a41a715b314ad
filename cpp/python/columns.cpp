/*
 * Builds the PyArrow arrays and Polars Series behind the struct-of-lists results. NumPy output
 * buffers are wrapped by pa.py_buffer and pa.Array.from_buffers into primitive arrays. Int32
 * offsets arrays nest those arrays through pa.ListArray.from_arrays, and formulas are first
 * grouped into fixed-size lists of NUM_ELEMENTS counts. Each nested array becomes a named Series
 * through an Arrow export, and the Series are joined into one struct Series through a DataFrame.
 * Verbose text sizes are summed and checked against the int32 limit here, before any text buffer
 * exists, and the empty path builds the same schema from Polars dtypes over empty lists.
 */
#include "columns.hpp"

#include "arrow_export.hpp"

namespace pyext {

// The buffer holds NUM_ELEMENTS int32 counts per formula, so 1000 formulas take 15000 entries at
// 15 elements each; the cursor starts at entry 0 and write() advances it one formula at a time.
FlatFormulaWriter::FlatFormulaWriter(const CallContext& ctx, std::uint64_t formulas)
    : out_(ctx, formulas * FormulaAnnotation::NUM_ELEMENTS, Elem::Int32), cursor_(out_.buffer.data<int32_t>()) {}

namespace {

// The total is the sum of the chunk byte counts, for example chunks {40, 25} give 65, and it is
// checked before returning, so no TextWriter is sized from a total past the int32 offset range.
TextSizes text_sizes_from(std::vector<std::uint64_t> chunk_bytes, std::uint64_t count) {
    TextSizes out{std::move(chunk_bytes), count};
    for (std::uint64_t bytes : out.chunk_bytes) out.total += bytes;
    require_int32_count(out.total, STRING_LENGTH_LIMIT_MESSAGE);
    return out;
}

}  // namespace

TextSizes text_sizes_of(const std::vector<FormulaAnnotation::FormulaList>& lists) {
    std::uint64_t count = 0;
    // The formula count is the sum of each list's count; it later sizes the text offsets buffer as
    // count + 1 entries.
    for (const FormulaAnnotation::FormulaList& list : lists) count += list.count;
    return text_sizes_from(FormulaAnnotation::formula_text_chunk_bytes(lists), count);
}

// The same as text_sizes_of, but the count comes from each block item's span; a plain result skips
// the counting entirely.
std::optional<TextSizes> text_sizes_if(bool verbose, const FormulaAnnotation::FormulaBlocks& blocks) {
    if (!verbose) return std::nullopt;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < blocks.items(); ++i) count += blocks.span(i).count;
    return text_sizes_from(blocks.text_chunk_bytes(), count);
}

namespace {

// pa.Array.from_buffers(<type>, length, [None, *pa.py_buffer(<each of `buffers`>)]):
// an array without nulls over the NumPy buffers, which it keeps alive. Not
// pa.array(<ndarray>), which shares them too but on its first use looks for
// NumPy masked arrays and pandas objects, importing numpy.ma (12 ms) and
// pandas wherever that is installed.
PyRef array_from_buffers(PyObject* pa, PyObject* type, std::uint64_t length, std::initializer_list<PyObject*> buffers) {
    PyRef py_buffer = attr(pa, "py_buffer");
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(buffers.size() + 1)));
    // The first slot is the validity bitmap; None declares that no value is null. PyList_SET_ITEM
    // steals a reference, so Py_None is borrowed and then released into the list.
    PyList_SET_ITEM(list.get(), 0, PyRef::borrow(Py_None).release());
    Py_ssize_t i = 1;
    // Each NumPy buffer is wrapped by pa.py_buffer in the order given, after the None slot; that
    // order must match the Arrow layout of `type`.
    for (PyObject* buffer : buffers) PyList_SET_ITEM(list.get(), i++, call(py_buffer.get(), {buffer}).release());
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(length));
    PyRef array_type = attr(pa, "Array");
    PyRef from_buffers = attr(array_type.get(), "from_buffers");
    return call(from_buffers.get(), {type, count.get(), list.get()});
}

// The array of pa.<type_name>() over the whole of `values`, a C-contiguous
// buffer of `itemsize`-byte elements.
PyRef primitive_array(PyObject* pa, const char* type_name, std::size_t itemsize, PyObject* values) {
    // The length is the byte length divided by the element size, so an 80-byte float64 buffer
    // gives 10 values.
    std::uint64_t length = 0;
    {
        // The view lives only in this block, so it is released before the buffer is handed to
        // pa.py_buffer.
        BufferView view(values, PyBUF_SIMPLE);
        length = static_cast<std::uint64_t>(view.view().len) / itemsize;
    }
    PyRef type = call_method(pa, type_name);
    return array_from_buffers(pa, type.get(), length, {values});
}

PyRef int32_arrow(PyObject* pa, PyObject* values) { return primitive_array(pa, "int32", sizeof(int32_t), values); }

PyRef list_from_arrays(PyObject* pa, PyObject* arrow_offsets, PyObject* values) {
    PyRef list_type = attr(pa, "ListArray");
    PyRef from_arrays = attr(list_type.get(), "from_arrays");
    return call(from_arrays.get(), {arrow_offsets, values});
}

}  // namespace

PyRef arrow_offsets(const CallContext& ctx, PyObject* offsets) {
    PyRef pa = ctx.global(Name::PA);
    return int32_arrow(pa.get(), offsets);
}

PyRef float64_array(const CallContext& ctx, PyObject* flat_values) {
    PyRef pa = ctx.global(Name::PA);
    return primitive_array(pa.get(), "float64", sizeof(double), flat_values);
}

PyRef fixed_formula_array(const CallContext& ctx, PyObject* flat_formulas) {
    PyRef pa = ctx.global(Name::PA);
    // The flat counts become one Int32 array, which FixedSizeListArray then groups into formulas
    // of NUM_ELEMENTS counts each; the flat length must be a multiple of that width.
    PyRef values = int32_arrow(pa.get(), flat_formulas);
    PyRef fixed = attr(pa.get(), "FixedSizeListArray");
    PyRef from_arrays = attr(fixed.get(), "from_arrays");
    PyRef width = py_int(FormulaAnnotation::NUM_ELEMENTS);
    return call(from_arrays.get(), {values.get(), width.get()});
}

PyRef utf8_array(const CallContext& ctx, const TextWriter& texts) {
    PyRef pa = ctx.global(Name::PA);
    PyRef utf8 = call_method(pa.get(), "utf8");
    // The length is the text count, and the buffers follow the utf8 layout: offsets first (count +
    // 1 entries), then the bytes.
    return array_from_buffers(pa.get(), utf8.get(), texts.count(), {texts.offsets_array(), texts.data_array()});
}

PyRef list_array(const CallContext& ctx, PyObject* arrow_offsets, PyObject* values) {
    PyRef pa = ctx.global(Name::PA);
    return list_from_arrays(pa.get(), arrow_offsets, values);
}

PyRef formula_list_array(const CallContext& ctx, PyObject* row_offsets, PyObject* flat_formulas) {
    // The row offsets index whole formulas, not int32 counts, because they are applied after the
    // fixed-size grouping.
    PyRef formulas = fixed_formula_array(ctx, flat_formulas);
    PyRef offsets = arrow_offsets(ctx, row_offsets);
    return list_array(ctx, offsets.get(), formulas.get());
}

PyRef list_dtype(const CallContext& ctx, PyObject* inner) {
    PyRef pl = ctx.global(Name::PL);
    PyRef list_type = attr(pl.get(), "List");
    return call(list_type.get(), {inner});
}

// This matches the dtype values_dtype gives a Formula column, wrapped in one list level.
PyRef formula_list_dtype(const CallContext& ctx) {
    PyRef pl = ctx.global(Name::PL);
    PyRef int32 = attr(pl.get(), "Int32");
    PyRef width = py_int(FormulaAnnotation::NUM_ELEMENTS);
    PyRef array_type = attr(pl.get(), "Array");
    PyRef formula = call(array_type.get(), {int32.get(), width.get()});
    return list_dtype(ctx, formula.get());
}

PyRef string_list_dtype(const CallContext& ctx) {
    PyRef pl = ctx.global(Name::PL);
    PyRef utf8 = attr(pl.get(), "Utf8");
    return list_dtype(ctx, utf8.get());
}

PyRef nested_formula_list_dtype(const CallContext& ctx) {
    PyRef inner = formula_list_dtype(ctx);
    return list_dtype(ctx, inner.get());
}

PyRef nested_string_list_dtype(const CallContext& ctx) {
    PyRef inner = string_list_dtype(ctx);
    return list_dtype(ctx, inner.get());
}

// Polars takes no name with an exported array (the export names it ""), hence
// the alias, which shares the Series' data.
PyRef named_series(const CallContext& ctx, Name name, PyObject* arrow_array) {
    PyRef pl = ctx.global(Name::PL);
    PyRef series_type = attr(pl.get(), "Series");
    // The array is passed to the constructor as an export, and the alias then sets the name.
    PyRef exported = arrow_export(arrow_array);
    PyRef series = call(series_type.get(), {exported.get()});
    return call_method(series.get(), "alias", {pyext::name(name)});
}

PyRef typed_series(const CallContext& ctx, Name name, PyObject* values, PyObject* dtype) {
    PyRef pl = ctx.global(Name::PL);
    PyRef series = attr(pl.get(), "Series");
    return call_kw(series.get(), {pyext::name(name), values}, {{Name::DTYPE, dtype}});
}

PyRef empty_series(const CallContext& ctx, Name name, PyObject* dtype) {
    // A zero-length list with an explicit dtype keeps the column's full type even though there are
    // no values to infer it from.
    PyRef empty = PyRef::steal(PyList_New(0));
    return typed_series(ctx, name, empty.get(), dtype);
}

namespace {

// Text leaves the switch and returns Utf8 after it, which also gives the function a return path
// for any other value of `kind`.
PyRef values_dtype(const CallContext& ctx, Values kind) {
    PyRef pl = ctx.global(Name::PL);
    switch (kind) {
        case Values::Float64:
            return attr(pl.get(), "Float64");
        case Values::Formula: {
            PyRef int32 = attr(pl.get(), "Int32");
            PyRef width = py_int(FormulaAnnotation::NUM_ELEMENTS);
            PyRef array_type = attr(pl.get(), "Array");
            return call(array_type.get(), {int32.get(), width.get()});
        }
        case Values::Text:
            break;
    }
    return attr(pl.get(), "Utf8");
}

PyRef arrow_values(const CallContext& ctx, const ListColumn& column) {
    switch (column.kind) {
        case Values::Float64:
            return float64_array(ctx, column.flat);
        case Values::Formula:
            return fixed_formula_array(ctx, column.flat);
        case Values::Text:
            break;
    }
    // A Text column must carry `texts`; this path dereferences the pointer without checking it.
    return utf8_array(ctx, *column.texts);
}

// Wraps `values` in the first `depth` levels, innermost first.
PyRef wrap_in_levels(const CallContext& ctx, const std::vector<PyRef>& levels, int depth, PyRef values) {
    // The levels are applied from depth - 1 down to 0. At depth 2, levels[1] first groups the
    // values into per-fragment lists, and levels[0] then groups those into per-spectrum lists.
    for (int level = depth - 1; level >= 0; --level) {
        values = list_array(ctx, levels[static_cast<std::size_t>(level)].get(), values.get());
    }
    return values;
}

}  // namespace

PyRef struct_of_lists(const CallContext& ctx, std::initializer_list<PyObject*> levels,
                      const std::vector<ListColumn>& columns) {
    std::vector<PyRef> arrow_levels;
    // Each NumPy offsets array is converted once; every column that reaches that level shares the
    // same Arrow array.
    for (PyObject* offsets : levels) arrow_levels.push_back(arrow_offsets(ctx, offsets));
    std::vector<PyRef> fields;
    for (const ListColumn& column : columns) {
        // Absent columns, such as the texts of a plain result, produce no field at all rather than
        // an empty one.
        if (!column.present) continue;
        PyRef lists = wrap_in_levels(ctx, arrow_levels, column.depth, arrow_values(ctx, column));
        fields.push_back(named_series(ctx, column.name, lists.get()));
    }
    return struct_series(ctx, fields);
}

PyRef empty_struct_of_lists(const CallContext& ctx, const std::vector<ListColumn>& columns) {
    std::vector<PyRef> fields;
    for (const ListColumn& column : columns) {
        if (!column.present) continue;
        PyRef dtype = values_dtype(ctx, column.kind);
        // The innermost dtype is wrapped once per level, so a depth-2 Float64 column becomes
        // pl.List(pl.List(pl.Float64)).
        for (int level = 0; level < column.depth; ++level) dtype = list_dtype(ctx, dtype.get());
        fields.push_back(empty_series(ctx, column.name, dtype.get()));
    }
    return struct_series(ctx, fields);
}

// pl.struct(*fields, eager=True) gives the same Series, but through Polars'
// query engine, whose thread pool a forked child lacks and would wait for
// forever; a frame of the fields turned into a struct needs no pool.
PyRef struct_series(const CallContext& ctx, const std::vector<PyRef>& fields) {
    PyRef pl = ctx.global(Name::PL);
    PyRef columns = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(fields.size())));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // PyList_SET_ITEM steals a reference, so each field is borrowed and released to give the
        // list its own reference, while `fields` keeps its own.
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(i), PyRef::borrow(fields[i].get()).release());
    }
    PyRef data_frame = attr(pl.get(), "DataFrame");
    PyRef frame = call(data_frame.get(), {columns.get()});
    // The struct takes the first field's name, so `fields` must not be empty.
    PyRef struct_name = attr(fields.front().get(), "name");
    return call_method(frame.get(), "to_struct", {struct_name.get()});
}

}  // namespace pyext
