// Spectra given as dictionaries (a precursor mass and its fragment masses),
// with one pair of bounds for the whole batch or a pair in every dictionary.
// Both functions return, per spectrum, one decomposition dict per candidate
// precursor formula.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "batch_control.hpp"
#include "conversions.hpp"
#include "limits.hpp"
#include "registry.hpp"
#include "signal_poll.hpp"

namespace pyext {
namespace {

// Argument positions of the shared-bounds function, then of the per-bounds one.
enum : int { SPECTRA_DATA, MIN_BOUNDS, MAX_BOUNDS, TOLERANCE_PPM, MIN_DBE, MAX_DBE };
enum : int { PB_SPECTRA_DATA, PB_TOLERANCE_PPM, PB_MIN_DBE, PB_MAX_DBE };

// ------------------------------------------------------------ spectrum dicts

// An exact dict is read with its own lookup; any other mapping through the
// general subscription, so that a subclass's __missing__ applies.
PyRef lookup(PyObject* spectrum_dict, Name which) {
    PyObject* key = name(which);
    if (!PyDict_CheckExact(spectrum_dict)) return PyRef::steal(PyObject_GetItem(spectrum_dict, key));
    PyObject* value = PyDict_GetItemWithError(spectrum_dict, key);
    if (value == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        throw PythonError();
    }
    return PyRef::borrow(value);
}

// The next item of an iterator; an empty reference once it is exhausted.
PyRef next_item(PyObject* iterator) {
    PyObject* item = PyIter_Next(iterator);
    if (item == nullptr) {
        if (PyErr_Occurred()) throw PythonError();
        return PyRef();
    }
    return PyRef::steal(item);
}

// A length hint is only advice: beyond this many items the vector grows as
// the items arrive, so that a bogus hint cannot fail the call.
constexpr Py_ssize_t MAX_RESERVED_FRAGMENTS = Py_ssize_t{1} << 20;

// Copies the numbers of any iterable. Each item is held while it is converted:
// a __float__ may change the very list it came from, which is also why a
// list's size is read anew on every step.
std::vector<double> to_double_vector(SignalPoll& signals, PyObject* values) {
    const Py_ssize_t hint = PyObject_LengthHint(values, 0);
    if (hint < 0) throw PythonError();
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(std::min(hint, MAX_RESERVED_FRAGMENTS)));
    if (PyList_CheckExact(values) || PyTuple_CheckExact(values)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(values); ++i) {
            signals.step();
            PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(values, i));
            out.push_back(as_double(item.get()));
        }
        return out;
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(values));
    while (PyRef item = next_item(iterator.get())) {
        signals.step();
        out.push_back(as_double(item.get()));
    }
    return out;
}

Spectrum read_spectrum(SignalPoll& signals, PyObject* spectrum_dict) {
    PyRef precursor = lookup(spectrum_dict, Name::PRECURSOR_MASS);
    const double precursor_mass = as_double(precursor.get());
    PyRef fragments = lookup(spectrum_dict, Name::FRAGMENT_MASSES);
    return {precursor_mass, to_double_vector(signals, fragments.get())};
}

// The value of "min_bounds" or "max_bounds", which has to be an ndarray before
// anything reads its shape.
PyRef bounds_value(PyObject* spectrum_dict, Name key) {
    PyRef value = lookup(spectrum_dict, key);
    require_ndarray(value.get());
    return value;
}

// Bad bounds in the first dictionary are reported under their own names before
// any other key of any dictionary is read.
void check_first_bounds(const CallContext& ctx, PyObject* first) {
    PyRef min_bounds = bounds_value(first, Name::MIN_BOUNDS);
    validate_bounds_array(ctx, min_bounds.get(), "min_bounds in spectra_data[0]");
    PyRef max_bounds = bounds_value(first, Name::MAX_BOUNDS);
    validate_bounds_array(ctx, max_bounds.get(), "max_bounds in spectra_data[0]");
}

SpectrumWithBounds read_spectrum_with_bounds(const CallContext& ctx, SignalPoll& signals, PyObject* spectrum_dict) {
    Spectrum spectrum = read_spectrum(signals, spectrum_dict);
    PyRef min_bounds = bounds_value(spectrum_dict, Name::MIN_BOUNDS);
    const Formula min_formula = convert_numpy_to_formula(ctx, min_bounds.get());
    PyRef max_bounds = bounds_value(spectrum_dict, Name::MAX_BOUNDS);
    const Formula max_formula = convert_numpy_to_formula(ctx, max_bounds.get());
    return {spectrum.precursor_mass, std::move(spectrum.fragment_masses), min_formula, max_formula};
}

// One record per element of the materialised list, in order; the first
// element that fails ends the call. Millions of dictionaries, or one with
// millions of fragment masses, take seconds to read: a step per dictionary
// and per mass keeps the reading answering Ctrl-C.
template <class Record, class Read>
std::vector<Record> read_records(PyObject* spectra_data_list, Read read) {
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(PyList_GET_SIZE(spectra_data_list)));
    SignalPoll signals;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spectra_data_list); ++i) {
        signals.step();
        PyRef spectrum_dict = PyRef::borrow(PyList_GET_ITEM(spectra_data_list, i));
        records.push_back(read(signals, spectrum_dict.get()));
    }
    return records;
}

// ------------------------------------------------------------ output

// What the values of a spectrum result are made with: the call's prepared
// array lookups, and the signal check of the whole build.
struct ResultMaker {
    explicit ResultMaker(const CallContext& ctx) : arrays(ctx) {}
    FormulaArrays arrays;
    SignalPoll signals;
};

PyRef py_float(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }

// Every value of a result lies in one of its lists, or in a dictionary that
// does, so a step per item keeps the whole build answering Ctrl-C.
template <class Items, class Make>
PyRef list_of(SignalPoll& signals, Items& items, Make make) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        signals.step();
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(items[i]).release());
    }
    return list;
}

PyRef float_rows(SignalPoll& signals, const std::vector<std::vector<double>>& rows) {
    return list_of(signals, rows, [&](const std::vector<double>& row) { return list_of(signals, row, py_float); });
}

void set_key(PyObject* dict, Name key, PyRef value) { check(PyDict_SetItem(dict, name(key), value.get())); }

// Every array and float is made anew, so no two values of a result share an
// object even where the engine repeats a formula.
PyRef decomposition_dict(ResultMaker& maker, const SpectrumDecomposition& d) {
    const auto formula_array = [&](const Formula& formula) { return convert_formula_to_array(maker.arrays, formula); };
    const auto formula_row = [&](const std::vector<Formula>& row) {
        return list_of(maker.signals, row, formula_array);
    };
    PyRef dict = PyRef::steal(PyDict_New());
    set_key(dict.get(), Name::PRECURSOR, formula_array(d.precursor));
    set_key(dict.get(), Name::PRECURSOR_MASS, py_float(d.precursor_mass));
    set_key(dict.get(), Name::PRECURSOR_ERROR_PPM, py_float(d.precursor_error_ppm));
    set_key(dict.get(), Name::FRAGMENTS, list_of(maker.signals, d.fragments, formula_row));
    set_key(dict.get(), Name::FRAGMENT_MASSES, float_rows(maker.signals, d.fragment_masses));
    set_key(dict.get(), Name::FRAGMENT_ERRORS_PPM, float_rows(maker.signals, d.fragment_errors_ppm));
    return dict;
}

// The cyclic garbage collector stays off while the result is built: its
// millions of new lists and dicts hold no cycles, yet each thousand of them
// set off a collection over the young ones (8% of a W4 call in a profile).
class CollectorPaused {
  public:
    CollectorPaused() : was_enabled_(PyGC_Disable() == 1) {}
    ~CollectorPaused() {
        if (was_enabled_ && !interpreter_finalizing()) PyGC_Enable();
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;

  private:
    bool was_enabled_;
};

std::uint64_t fragment_formula_count(const SpectrumDecomposition& record) {
    std::uint64_t formulas = 0;
    for (const std::vector<Formula>& fragment : record.fragments) formulas += fragment.size();
    return formulas;
}

std::uint64_t fragment_formula_count(const std::vector<SpectrumDecomposition>& records) {
    std::uint64_t formulas = 0;
    for (const SpectrumDecomposition& d : records) formulas += fragment_formula_count(d);
    return formulas;
}

std::uint64_t fragment_formula_count(const std::vector<ProperSpectrumResults>& all_results) {
    std::uint64_t formulas = 0;
    for (const ProperSpectrumResults& spectrum : all_results) {
        formulas += fragment_formula_count(spectrum.decompositions);
    }
    return formulas;
}

// Frees a spectrum's records once their dicts are made, in runs of
// consecutive candidates, so that a spectrum with millions of formulas is
// never held twice and the arrays made after a run take its memory: those
// of the calling thread reuse it, and the runs of a large record that a
// worker thread made are trimmed for them (call_memory.hpp).
class FreedInRuns {
  public:
    FreedInRuns(std::vector<SpectrumDecomposition>& records, int made_on_thread, FormulaAnnotation::CallMemory& memory)
        : next_(records.data()),
          memory_(memory),
          trimmed_(FormulaAnnotation::CallMemory::trims_runs_of(fragment_formula_count(records), made_on_thread)) {}
    // `record`, the next one after those already freed or counted, has its dict.
    void made(SpectrumDecomposition& record) {
        formulas_ += fragment_formula_count(record);
        if (formulas_ < RUN_FORMULAS) return;
        for (; next_ <= &record; ++next_) *next_ = SpectrumDecomposition{};
        if (trimmed_) memory_.run_freed(formulas_);
        formulas_ = 0;
    }

  private:
    // Fragment formulas of consecutive candidates that are let go together
    // while a spectrum's dicts are made. A group's shares are handed out
    // fragment by fragment, so one candidate's small vectors lie between
    // those of the other members of its group: freed alone, they leave holes
    // that cannot coalesce, and the arrays made next scatter into them. W4 at
    // one thread ran 0.91 to 0.93x as fast freed candidate by candidate as
    // freed spectrum by spectrum (call_benchmark.py, a --build for each,
    // --threads 1 --workloads W4 --rounds 20), on the same instruction count
    // and system calls. Runs
    // of this many were within 2 to 3% of whole spectra, and one spectrum of
    // 1.14 million fragment formulas grows the process by 331 MiB as when
    // freed candidate by candidate (freed whole: 416 MiB; runs of 16,384:
    // 0.6 MiB more; memory_benchmark.py one-large-spectrum).
    static constexpr std::size_t RUN_FORMULAS = 4096;

    SpectrumDecomposition* next_;  // the first record not freed
    FormulaAnnotation::CallMemory& memory_;
    bool trimmed_;                // the runs as they are freed
    std::uint64_t formulas_ = 0;  // in the records from next_ to the last made
};

// A signal whose handler raises ends the build: the partial result is freed
// on the way out, before the collector is back on. A spectrum's records are
// freed in runs as its dicts are made, the rest at its end. `made_on_thread`
// tells which thread of the batch made each spectrum's records (the batch
// notes one for every spectrum).
PyRef python_results(const CallContext& ctx, std::vector<ProperSpectrumResults> all_results,
                     const std::vector<int>& made_on_thread) {
    const CollectorPaused paused;
    ResultMaker maker(ctx);
    ctx.memory->will_free(fragment_formula_count(all_results));
    std::size_t index = 0;
    return list_of(maker.signals, all_results, [&](ProperSpectrumResults& spectrum) {
        FreedInRuns freed(spectrum.decompositions, made_on_thread[index++], *ctx.memory);
        PyRef dicts = list_of(maker.signals, spectrum.decompositions, [&](SpectrumDecomposition& d) {
            PyRef dict = decomposition_dict(maker, d);
            freed.made(d);
            return dict;
        });
        spectrum = ProperSpectrumResults{};
        return dicts;
    });
}

// The Python results of the batch `run(made_on_thread)`, which notes the
// thread that made each spectrum's records.
template <class Run>
PyRef python_results(const CallContext& ctx, Run run) {
    std::vector<int> made_on_thread;
    std::vector<ProperSpectrumResults> all_results = run(&made_on_thread);
    return python_results(ctx, std::move(all_results), made_on_thread);
}

// ------------------------------------------------------------ bodies

// The input is iterated exactly once, before anything else is looked at. A
// list or tuple is copied at once; any other iterable item by item with the
// signal check, since an iterator written in C runs no bytecode between its
// items, where the interpreter would run the handlers itself.
PyRef materialise(PyObject* spectra_data) {
    if (PyList_CheckExact(spectra_data) || PyTuple_CheckExact(spectra_data)) {
        return PyRef::steal(PySequence_List(spectra_data));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(spectra_data));
    PyRef list = PyRef::steal(PyList_New(0));
    SignalPoll signals;
    while (PyRef item = next_item(iterator.get())) {
        signals.step();
        check(PyList_Append(list.get(), item.get()));
    }
    return list;
}

PyRef decompose_spectra_parallel_impl(const CallContext& ctx, const BoundArgs& args) {
    PyRef spectra_data_list = materialise(args.objects[SPECTRA_DATA]);
    const Py_ssize_t n = PyList_GET_SIZE(spectra_data_list.get());
    if (n == 0) return spectra_data_list;  // a new empty list of our own
    require_batch_size(static_cast<std::uint64_t>(n));
    const DecompositionParams params =
        convert_params(ctx, args.doubles[TOLERANCE_PPM], args.doubles[MIN_DBE], args.doubles[MAX_DBE],
                       args.objects[MIN_BOUNDS], args.objects[MAX_BOUNDS]);
    const std::vector<Spectrum> spectra_vec = read_records<Spectrum>(spectra_data_list.get(), read_spectrum);
    return python_results(ctx, [&](std::vector<int>* made_on_thread) {
        return MassDecomposer::decompose_spectra_parallel(spectra_vec, params, made_on_thread);
    });
}

PyRef decompose_spectra_parallel_per_bounds_impl(const CallContext& ctx, const BoundArgs& args) {
    PyRef spectra_data_list = materialise(args.objects[PB_SPECTRA_DATA]);
    const Py_ssize_t n = PyList_GET_SIZE(spectra_data_list.get());
    if (n == 0) return spectra_data_list;
    require_batch_size(static_cast<std::uint64_t>(n));
    check_first_bounds(ctx, PyList_GET_ITEM(spectra_data_list.get(), 0));
    // Every spectrum's engine is built from its own bounds; only the three
    // numbers of the parameters are read.
    PyRef zeros = dummy_bounds(ctx);
    const DecompositionParams params = convert_params(ctx, args.doubles[PB_TOLERANCE_PPM], args.doubles[PB_MIN_DBE],
                                                      args.doubles[PB_MAX_DBE], zeros.get(), zeros.get());
    const std::vector<SpectrumWithBounds> spectra_vec = read_records<SpectrumWithBounds>(
        spectra_data_list.get(),
        [&](SignalPoll& signals, PyObject* d) { return read_spectrum_with_bounds(ctx, signals, d); });
    return python_results(ctx, [&](std::vector<int>* made_on_thread) {
        return MassDecomposer::decompose_spectra_parallel_per_bounds(spectra_vec, params, made_on_thread);
    });
}

// ------------------------------------------------------------ definitions

#define NUMBER_PARAMS                                                                                 \
    {"tolerance_ppm", ParamKind::Float, 5.0, "float"}, {"min_dbe", ParamKind::Float, 0.0, "float"}, { \
        "max_dbe", ParamKind::Float, 40.0, "float"                                                    \
    }

constexpr Param SHARED_BOUNDS_PARAMS[] = {
    {"spectra_data", ParamKind::Object, 0.0, "Iterable[dict]"},
    {"min_bounds", ParamKind::Array, 0.0, "np.ndarray"},
    {"max_bounds", ParamKind::Array, 0.0, "np.ndarray"},
    NUMBER_PARAMS,
};

constexpr Param PER_BOUNDS_PARAMS[] = {
    {"spectra_data", ParamKind::Object, 0.0, "Iterable[dict]"},
    NUMBER_PARAMS,
};

#undef NUMBER_PARAMS

static_assert(MAX_DBE + 1 == std::size(SHARED_BOUNDS_PARAMS));
static_assert(param_at(SHARED_BOUNDS_PARAMS, SPECTRA_DATA, "spectra_data") &&
              param_at(SHARED_BOUNDS_PARAMS, MIN_BOUNDS, "min_bounds") &&
              param_at(SHARED_BOUNDS_PARAMS, MAX_BOUNDS, "max_bounds") &&
              param_at(SHARED_BOUNDS_PARAMS, TOLERANCE_PPM, "tolerance_ppm") &&
              param_at(SHARED_BOUNDS_PARAMS, MIN_DBE, "min_dbe") && param_at(SHARED_BOUNDS_PARAMS, MAX_DBE, "max_dbe"));
static_assert(PB_MAX_DBE + 1 == std::size(PER_BOUNDS_PARAMS));
static_assert(param_at(PER_BOUNDS_PARAMS, PB_SPECTRA_DATA, "spectra_data") &&
              param_at(PER_BOUNDS_PARAMS, PB_TOLERANCE_PPM, "tolerance_ppm") &&
              param_at(PER_BOUNDS_PARAMS, PB_MIN_DBE, "min_dbe") && param_at(PER_BOUNDS_PARAMS, PB_MAX_DBE, "max_dbe"));

#define NUMBER_DOC \
    "double tolerance_ppm: float = 5.0, double min_dbe: float = 0.0, double max_dbe: float = 40.0) -> list"

}  // namespace

constexpr FunctionDef DECOMPOSE_SPECTRA_PARALLEL = function_def(
    "decompose_spectra_parallel",
    "decompose_spectra_parallel(spectra_data: Iterable[dict], ndarray min_bounds: np.ndarray, ndarray max_bounds: "
    "np.ndarray, " NUMBER_DOC,
    SHARED_BOUNDS_PARAMS, Floats::Positional, "list", decompose_spectra_parallel_impl);

constexpr FunctionDef DECOMPOSE_SPECTRA_PARALLEL_PER_BOUNDS =
    function_def("decompose_spectra_parallel_per_bounds",
                 "decompose_spectra_parallel_per_bounds(spectra_data: Iterable[dict], " NUMBER_DOC, PER_BOUNDS_PARAMS,
                 Floats::Positional, "list", decompose_spectra_parallel_per_bounds_impl);

#undef NUMBER_DOC

}  // namespace pyext
