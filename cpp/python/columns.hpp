// Column builders: NumPy buffers of exact size, filled once, handed to Arrow
// without copying, and turned into Polars Series.
//
// Every builder takes the same steps: count first, check the int32 offset
// limits, then allocate and fill. Cursors and products are 64-bit; only the
// stored offsets are int32, which the limit checks guarantee.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "conversions.hpp"
#include "formula_blocks.hpp"
#include "limits.hpp"
#include "signal_poll.hpp"

namespace pyext {

// Shared list offsets of one level: entry 0 is 0, entry r + 1 ends row r.
class OffsetsWriter {
  public:
    OffsetsWriter(const CallContext& ctx, std::uint64_t rows)
        : out_(ctx, rows + 1, Elem::Int32), data_(out_.buffer.data<int32_t>()) {
        data_[0] = 0;
    }
    static std::uint64_t pooled_bytes(std::uint64_t rows) { return OutputArray::pooled_bytes(rows + 1, Elem::Int32); }
    void end_row(std::uint64_t row_size) {
        current_ += row_size;
        data_[++row_] = static_cast<int32_t>(current_);
    }
    PyObject* array() const { return out_.array.get(); }

  private:
    OutputArray out_;
    int32_t* data_;
    std::uint64_t row_ = 0;
    std::uint64_t current_ = 0;
};

// The flat formula buffer: 15 int32 counts per formula, in output order.
// Each formula written is a step of the signal check: millions of them take
// a second or more, written to pages that the spectrum results map for the
// call (only the mass lists' buffers come from the page pool, and those are
// filled by drain()).
class FlatFormulaWriter {
  public:
    FlatFormulaWriter(const CallContext& ctx, std::uint64_t formulas);
    static std::uint64_t pooled_bytes(std::uint64_t formulas) {
        return OutputArray::pooled_bytes(formulas * FormulaAnnotation::NUM_ELEMENTS, Elem::Int32);
    }
    void write(const Formula& f) {
        signals_.step();
        std::memcpy(cursor_, FormulaAnnotation::formula_data_const(f), FORMULA_NBYTES);
        cursor_ += FormulaAnnotation::NUM_ELEMENTS;
    }
    // Moves every formula of `blocks` here, in item order, releasing the blocks.
    void drain(FormulaAnnotation::FormulaBlocks& blocks, std::uint64_t formulas) {
        blocks.drain(cursor_);
        cursor_ += formulas * FormulaAnnotation::NUM_ELEMENTS;
    }
    const int32_t* data() const { return out_.buffer.data<int32_t>(); }
    PyObject* array() const { return out_.array.get(); }

  private:
    OutputArray out_;
    int32_t* cursor_;
    SignalPoll signals_;
};

// A flat float64 buffer (masses, intensities, ppm errors), in output order.
class FlatDoubleWriter {
  public:
    FlatDoubleWriter(const CallContext& ctx, std::uint64_t count)
        : out_(ctx, count, Elem::Float64), cursor_(out_.buffer.data<double>()) {}
    void write(const double* values, std::size_t count) {
        if (count != 0) std::memcpy(cursor_, values, count * sizeof(double));
        cursor_ += count;
    }
    PyObject* array() const { return out_.array.get(); }

  private:
    OutputArray out_;
    double* cursor_;
};

// The text bytes of a result's formulas, in output order, by runs of
// TEXT_CHUNK_FORMULAS formulas, with the formula count and their total:
// worked out from the engine's formulas on the OpenMP threads before any
// buffer is made, so that the total is checked against the int32 offset
// limit first.
struct TextSizes {
    std::vector<std::uint64_t> chunk_bytes;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
};

// The text sizes of every formula of `lists`, in order; OverflowError
// "Total string length exceeds int32 limits for Arrow offsets" past the limit.
TextSizes text_sizes_of(const std::vector<FormulaAnnotation::FormulaList>& lists);

// Where the formulas of an engine record lie: a list, a list of them, or the
// items of a batch's blocks.
inline void add_lists(std::vector<FormulaAnnotation::FormulaList>& lists, const std::vector<Formula>& list) {
    lists.push_back({list.data(), list.size()});
}
inline void add_lists(std::vector<FormulaAnnotation::FormulaList>& lists,
                      const std::vector<std::vector<Formula>>& nested) {
    for (const std::vector<Formula>& list : nested) add_lists(lists, list);
}

// For a verbose result, the text sizes of the formulas of every row of an
// engine result, in order: `lists_of(row)` is a row's list of formulas or
// its lists of them. Nothing for a plain result.
template <class Row, class ListsOf>
std::optional<TextSizes> text_sizes_if(bool verbose, const std::vector<Row>& rows, ListsOf lists_of) {
    if (!verbose) return std::nullopt;
    std::vector<FormulaAnnotation::FormulaList> lists;
    for (const Row& row : rows) add_lists(lists, lists_of(row));
    return text_sizes_of(lists);
}

// The same for the formulas of a mass-list batch's blocks, item by item.
std::optional<TextSizes> text_sizes_if(bool verbose, const FormulaAnnotation::FormulaBlocks& blocks);

// Formula texts back to back, with their int32 byte offsets, sized in
// advance and spelled from the flat formula buffer once it is filled. Every
// verbose function runs its plain driver and spells its texts here, exactly
// as the engine's verbose drivers do.
class TextWriter {
  public:
    TextWriter(const CallContext& ctx, TextSizes sizes)
        : offsets_(ctx, sizes.count + 1, Elem::Int32),
          chars_(ctx, sizes.total, Elem::UInt8),
          chunk_bytes_(std::move(sizes.chunk_bytes)) {}
    static std::uint64_t pooled_bytes(const TextSizes& sizes) {
        return OutputArray::pooled_bytes(sizes.count + 1, Elem::Int32) +
               OutputArray::pooled_bytes(sizes.total, Elem::UInt8);
    }
    // Every text and its offsets at once, on the OpenMP threads, formula
    // i's 15 counts at `flat + 15 i`.
    void write_formulas(const int32_t* flat) {
        FormulaAnnotation::write_formula_texts(flat, count(), chunk_bytes_, offsets_.buffer.data<int32_t>(),
                                               chars_.buffer.data<char>());
        chunk_bytes_ = {};
    }
    std::uint64_t count() const { return static_cast<std::uint64_t>(offsets_.buffer.length()) - 1; }
    PyObject* offsets_array() const { return offsets_.array.get(); }
    PyObject* data_array() const { return chars_.array.get(); }

  private:
    OutputArray offsets_;
    OutputArray chars_;
    std::vector<std::uint64_t> chunk_bytes_;
};

// Text buffers only where a verbose result needs them (those given sizes);
// a prvalue, so that it can initialise a column struct member in place.
inline std::optional<TextWriter> texts_if(const CallContext& ctx, std::optional<TextSizes> sizes) {
    if (!sizes) return std::nullopt;
    return std::optional<TextWriter>(std::in_place, ctx, std::move(*sizes));
}

// ------------------------------------------------------- Arrow and Polars

// Arrow arrays over the NumPy buffers, which they keep alive, made with
// pa.Array.from_buffers and pa.py_buffer without copying.

// The int32 array of <offsets>: one per offsets level, shared by every list
// column of that level.
PyRef arrow_offsets(const CallContext& ctx, PyObject* offsets);

// The float64 array of <flat>.
PyRef float64_array(const CallContext& ctx, PyObject* flat_values);

// pa.FixedSizeListArray.from_arrays(<the int32 array of flat>, 15)
PyRef fixed_formula_array(const CallContext& ctx, PyObject* flat_formulas);

// pa.Array.from_buffers(pa.utf8(), <count>, [None, <text offsets>, <text data>]),
// the buffers wrapped by pa.py_buffer without copying.
PyRef utf8_array(const CallContext& ctx, const TextWriter& texts);

// pa.ListArray.from_arrays(<Arrow offsets>, <values>)
PyRef list_array(const CallContext& ctx, PyObject* arrow_offsets, PyObject* values);

// pa.ListArray.from_arrays(<row offsets>, pa.FixedSizeListArray.from_arrays(<flat>, 15))
PyRef formula_list_array(const CallContext& ctx, PyObject* row_offsets, PyObject* flat_formulas);

PyRef list_dtype(const CallContext& ctx, PyObject* inner);  // pl.List(inner)
PyRef formula_list_dtype(const CallContext& ctx);           // pl.List(pl.Array(pl.Int32, 15))
PyRef string_list_dtype(const CallContext& ctx);            // pl.List(pl.Utf8)
PyRef nested_formula_list_dtype(const CallContext& ctx);    // pl.List(pl.List(pl.Array(pl.Int32, 15)))
PyRef nested_string_list_dtype(const CallContext& ctx);     // pl.List(pl.List(pl.Utf8))

// pl.Series(name, <PyArrow array>): one chunk over the array's buffers,
// handed over as an export (arrow_export.hpp) so that Polars imports nothing.
PyRef named_series(const CallContext& ctx, Name name, PyObject* arrow_array);
PyRef typed_series(const CallContext& ctx, Name name, PyObject* values,
                   PyObject* dtype);                                            // pl.Series(name, values, dtype=)
PyRef empty_series(const CallContext& ctx, Name name, PyObject* dtype);         // pl.Series(name, [], dtype=)
PyRef struct_series(const CallContext& ctx, const std::vector<PyRef>& fields);  // named after the first

// --------------------------------------------- struct of list columns

// What a list column holds at its innermost level.
enum class Values { Float64, Formula, Text };

// One field of a struct Series of list columns: its name, its values and how
// many offsets levels wrap them (1: a list per row, 2: a list of lists).
// A column that is not `present` (the texts of a plain result) is left out.
struct ListColumn {
    Name name;
    Values kind;
    int depth;
    bool present = true;
    PyObject* flat = nullptr;           // the flat NumPy buffer of Float64 and Formula values
    const TextWriter* texts = nullptr;  // the texts of a Text column
};

// The struct Series of `columns`, named after the first. `levels` are the
// NumPy offsets arrays, outermost first, each made one Arrow offsets array
// that every column of that depth shares: a column of depth d lies in the
// first d levels.
PyRef struct_of_lists(const CallContext& ctx, std::initializer_list<PyObject*> levels,
                      const std::vector<ListColumn>& columns);

// The same struct without rows, each column's dtype given in full.
PyRef empty_struct_of_lists(const CallContext& ctx, const std::vector<ListColumn>& columns);

// ------------------------------------------------- formula list per row

struct FormulaTotals {
    std::uint64_t lists = 0;  // formula lists (rows of the list level)
    std::uint64_t formulas = 0;

    FormulaTotals& operator+=(const FormulaTotals& other) {
        lists += other.lists;
        formulas += other.formulas;
        return *this;
    }
};

inline FormulaTotals count_formulas(const std::vector<std::vector<Formula>>& rows) {
    FormulaTotals totals;
    totals.lists = rows.size();
    for (const std::vector<Formula>& row : rows) totals.formulas += row.size();
    return totals;
}

// One list of formulas per row: the row offsets, the flat formula buffer and,
// for verbose rows, the formula texts (written once the formulas are).
struct FormulaRowColumns {
    OffsetsWriter offsets;
    FlatFormulaWriter formulas;
    std::optional<TextWriter> texts;
};

inline void fill_formula_rows(const std::vector<std::vector<Formula>>& rows, FormulaRowColumns& out) {
    for (const std::vector<Formula>& row : rows) {
        for (const Formula& formula : row) out.formulas.write(formula);
        out.offsets.end_row(row.size());
    }
}

// ------------------------------------------ list of formula lists per row

// Totals over every row's formula lists: `lists` counts the lists of all rows.
inline FormulaTotals count_nested_formulas(const std::vector<std::vector<std::vector<Formula>>>& rows) {
    FormulaTotals totals;
    for (const std::vector<std::vector<Formula>>& row : rows) totals += count_formulas(row);
    return totals;
}

// One list of formula lists per row: the row offsets count lists, and the
// list level below is exactly the one-level columns above.
struct NestedFormulaColumns {
    OffsetsWriter rows;
    FormulaRowColumns lists;
};

// Each engine row is freed once it is copied: a signal during the fill
// or the conversions after it then has little left to free, and the
// conversions do not hold it beside the buffers. The cleaning fills do the
// same.
inline void fill_nested_formula_rows(std::vector<std::vector<std::vector<Formula>>>&& rows, NestedFormulaColumns& out) {
    for (std::vector<std::vector<Formula>>& row : rows) {
        fill_formula_rows(row, out.lists);
        out.rows.end_row(row.size());
        row = {};
    }
}

}  // namespace pyext
