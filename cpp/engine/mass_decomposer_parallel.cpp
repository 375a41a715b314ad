// Batch drivers, per-spectrum workers and their verbose twins.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "batch.hpp"
#include "batch_control.hpp"
#include "candidate_groups.hpp"
#include "formula_blocks.hpp"
#include "formula_sink.hpp"
#include "linear_fit.hpp"
#include "mass_decomposer_common.hpp"
#include "mass_order.hpp"
#include "tuning.hpp"

using FormulaAnnotation::detail::CallerWork;
using FormulaAnnotation::detail::CandidateGroup;
using FormulaAnnotation::detail::finalize_fit;
using FormulaAnnotation::detail::FitSums;
using FormulaAnnotation::detail::FragmentShares;
using FormulaAnnotation::detail::group_by_element_set;
using FormulaAnnotation::detail::Line;
using FormulaAnnotation::detail::no_thread_state;
using FormulaAnnotation::detail::NoThreadState;
using FormulaAnnotation::detail::run_batch;

namespace {

// A value-initialized formula. It is the lower bound of every fragment engine made here, so a
// fragment may range from it up to its precursor, and it fills the peaks that get no formula.
constexpr Formula ZERO_FORMULA{};

// The per-spectrum workers of the known-precursor, cleaning and
// clean-and-normalize drivers are members of the class, its surface for
// callers that take spectra one at a time, and each builds its own fragment
// engine from the spectrum's precursor. Their drivers call them on an engine
// per thread made here, from the batch's parameters, that is never queried.
auto engine_from_params(const DecompositionParams& params) {
    // The maker captures params by reference, so it must not be called after the batch's
    // parameters go away. Each call builds a new engine from the batch's bounds.
    return [&params] { return MassDecomposer(params.min_bounds, params.max_bounds); };
}

// ---- verbose post-pass helpers: move a plain record over, adding formula texts ----
//
// They run in the calling thread once the batch is done; the drivers wrap
// them in a CallerWork, so that they stop between lists (and every so many
// formulas) when the caller's interrupt check asks to.

std::vector<std::vector<std::string>> texts_of(const std::vector<std::vector<Formula>>& lists) {
    // One text list per formula list, in the same order and of the same length, so text list i
    // describes formula list i.
    std::vector<std::vector<std::string>> texts;
    texts.reserve(lists.size());
    for (const auto& list : lists) texts.push_back(formula_texts(list));
    return texts;
}

// Each plain list is released as soon as its twin is made, so a post-pass
// never holds a whole batch twice.
std::vector<std::vector<FormulaWithString>> lists_with_texts(std::vector<std::vector<Formula>>&& lists) {
    // Sized up front so that each result keeps its list's index. An empty input gives an empty
    // result.
    std::vector<std::vector<FormulaWithString>> out(lists.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        out[i] = with_formula_texts(lists[i]);
        lists[i] = {};
    }
    return out;
}

// For the mass-list drivers. The guard is held across every list's conversion and ends when the
// result is returned.
std::vector<std::vector<FormulaWithString>> with_texts(std::vector<std::vector<Formula>>&& lists) {
    const CallerWork caller;
    return lists_with_texts(std::move(lists));
}

// For batches of spectra: each spectrum's lists are moved out and converted in turn. Three spectra
// of two fragments each give three outer entries, each of two lists with texts.
std::vector<std::vector<std::vector<FormulaWithString>>> with_texts(
    std::vector<std::vector<std::vector<Formula>>>&& batches) {
    const CallerWork caller;
    std::vector<std::vector<std::vector<FormulaWithString>>> out(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) out[i] = lists_with_texts(std::move(batches[i]));
    return out;
}

// The texts are made before the lists they describe are moved away.
ProperSpectrumResultsVerbose verbose_of(ProperSpectrumResults&& base) {
    ProperSpectrumResultsVerbose out;
    out.decompositions.reserve(base.decompositions.size());
    for (SpectrumDecomposition& d : base.decompositions) {
        std::vector<std::vector<std::string>> fragment_texts = texts_of(d.fragments);
        // The braces follow the member order of the verbose record. The precursor is copied
        // together with its text, the fragment lists and their texts are moved in, and the masses
        // and errors are moved across unchanged.
        out.decompositions.push_back({d.precursor, MassDecomposer::formula_to_string(d.precursor),
                                      std::move(d.fragments), std::move(fragment_texts), d.precursor_mass,
                                      d.precursor_error_ppm, std::move(d.fragment_masses),
                                      std::move(d.fragment_errors_ppm)});
    }
    return out;
}

MassDecomposer::CleanedSpectrumResultVerbose verbose_of(MassDecomposer::CleanedSpectrumResult&& base) {
    std::vector<std::vector<std::string>> texts = texts_of(base.fragment_formulas);
    return {std::move(base.masses), std::move(base.intensities), std::move(base.fragment_formulas), std::move(texts),
            std::move(base.fragment_errors_ppm)};
}

MassDecomposer::CleanedAndNormalizedSpectrumResultVerbose verbose_of(
    MassDecomposer::CleanedAndNormalizedSpectrumResult&& base) {
    // Each kept peak here holds one formula, so a single flat text list is made instead of one
    // list per peak.
    std::vector<std::string> texts = formula_texts(base.fragment_formulas);
    return {std::move(base.masses_normalized), std::move(base.intensities), std::move(base.fragment_formulas),
            std::move(texts), std::move(base.fragment_errors_ppm)};
}

template <class Verbose, class Plain>
std::vector<Verbose> verbose_batch(std::vector<Plain>&& base) {
    // The guard covers the whole loop, which converts one record at a time.
    const CallerWork caller;
    std::vector<Verbose> out(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        out[i] = verbose_of(std::move(base[i]));
        // The moved-from record is reset to an empty Plain before the next index is taken.
        base[i] = Plain{};
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- mass lists

namespace {

// Every item's formulas as a list of its own, copied out of the blocks on
// the OpenMP threads; an enormous item in pieces, so that the batch can be
// stopped between them and the item is not held twice.
std::vector<std::vector<Formula>> item_lists(FormulaBlocks& blocks) {
    // Formulas per piece, set by a byte budget rather than by a count of formulas.
    constexpr std::size_t PIECE = FormulaAnnotation::tuning::DRAIN_TASK_BYTES / sizeof(Formula);
    // One list per item, in item order, whatever order the threads finish the items in.
    std::vector<std::vector<Formula>> lists(blocks.items());
    // Called before any span is read or any part released below.
    blocks.decide_where_blocks_go();
    // Each index writes only its own list, so the lists need no locking between threads.
    FormulaAnnotation::detail::parallel_for(lists.size(), [&](std::size_t i) {
        const FormulaBlocks::Span& span = blocks.span(i);
        // An item with no formulas skips the loop and leaves an empty list.
        lists[i].reserve(span.count);
        for (std::size_t done = 0; done < span.count; done += PIECE) {
            // No check before the first piece, so an item of at most one piece is copied without a
            // stop check.
            if (done > 0) FormulaAnnotation::throw_if_batch_stopped();
            // The last piece takes only what is left. For an item of 2.5 pieces, done reaches 2
            // pieces and count becomes half a piece, after checks before the second and third
            // steps.
            const std::size_t count = std::min(PIECE, span.count - done);
            lists[i].insert(lists[i].end(), span.data + done, span.data + done + count);
            // A part is released only after it has been inserted into the item's list.
            blocks.release_part(i, done, count);
        }
    });
    return lists;
}

}  // namespace

std::vector<std::vector<Formula>> MassDecomposer::decompose_parallel(const std::vector<double>& target_masses,
                                                                     const DecompositionParams& params) {
    // The blocks are filled on the OpenMP threads. item_lists then copies them into one list per
    // mass, indexed like target_masses.
    FormulaBlocks blocks = decompose_parallel_blocks(target_masses, params);
    return item_lists(blocks);
}

std::vector<std::vector<FormulaWithString>> MassDecomposer::decompose_parallel_verbose(
    const std::vector<double>& target_masses, const DecompositionParams& params) {
    // The texts are added in the calling thread, only after the whole batch has been decomposed.
    return with_texts(decompose_parallel(target_masses, params));
}

std::vector<std::vector<Formula>> MassDecomposer::decompose_masses_parallel_per_bounds(
    const std::vector<double>& target_masses, const per_mass_bounds& per_mass_bounds,
    const DecompositionParams& params) {
    FormulaBlocks blocks = decompose_masses_parallel_per_bounds_blocks(target_masses, per_mass_bounds, params);
    return item_lists(blocks);
}

std::vector<std::vector<FormulaWithString>> MassDecomposer::decompose_masses_parallel_per_bounds_verbose(
    const std::vector<double>& target_masses, const per_mass_bounds& per_mass_bounds,
    const DecompositionParams& params) {
    return with_texts(decompose_masses_parallel_per_bounds(target_masses, per_mass_bounds, params));
}

namespace {

// Writes each query's formulas straight into the blocks of the thread that
// runs it (the thread's number picks its own block list).
class BlockSink final : public FormulaAnnotation::FormulaSink {
  public:
    // The sink keeps a reference, so the blocks must outlive it.
    explicit BlockSink(FormulaBlocks& blocks) : blocks_(blocks) {}

    // Starts an item: nothing found so far.
    void start() {
        span_ = FormulaBlocks::Span{};
        // The span records which thread's block list its formulas live in.
        span_.thread = static_cast<uint32_t>(thread_);
        // begin sets the cursor again before any append.
        cursor_ = nullptr;
    }
    const FormulaBlocks::Span& span() const { return span_; }

    // Both entry points open room for n formulas in this thread's blocks and tie it to the current
    // span. With room, the query writes there itself; with begin, the writing is left to append.
    Formula* room(std::size_t n) override { return blocks_.open_item(thread_, n, span_); }
    void begin(std::size_t n) override { cursor_ = blocks_.open_item(thread_, n, span_); }
    void append(const Formula* formulas, std::size_t count) override {
        // Copies bytewise into the space begin opened and advances the cursor. The appends of one
        // item must together stay within the n passed to begin.
        std::memcpy(cursor_, formulas, count * sizeof(Formula));
        cursor_ += count;
    }

  private:
    FormulaBlocks& blocks_;
    // Read once when the sink is built, so a sink must be used only on the thread that built it.
    std::size_t thread_ = static_cast<std::size_t>(omp_get_thread_num());
    FormulaBlocks::Span span_;
    Formula* cursor_ = nullptr;
};

// Runs `decompose(thread_state, i, sink)` for every mass, in the order
// `order` gives (none: in item order), and keeps the results in blocks. Each
// mass is one query, which hands its formulas to the sink at most once.
template <class MakeState, class Decompose>
FormulaBlocks decompose_into_blocks(std::size_t n, MakeState make_state, Decompose decompose, bool size_texts,
                                    std::vector<std::size_t> order = {}) {
    // One block list per possible OpenMP thread, matching the thread numbers the sinks read.
    FormulaBlocks blocks(static_cast<std::size_t>(omp_get_max_threads()));
    std::vector<FormulaBlocks::Span> spans = run_batch<FormulaBlocks::Span>(
        n, [&] { return std::make_pair(make_state(), BlockSink(blocks)); },
        [&](auto& state, std::size_t i) {
            BlockSink& sink = state.second;
            // Reset per item, so an item with no formulas yields an empty span rather than the
            // previous item's.
            sink.start();
            decompose(state.first, i, sink);
            FormulaBlocks::Span span = sink.span();
            // Text sizes are measured on the worker while the item's formulas are at hand, and
            // only when asked for.
            if (size_texts) span.text_bytes = FormulaAnnotation::formula_text_bytes(span.data, span.count);
            return span;
        },
        order.empty() ? nullptr : &order);
    // The order is moved in only after run_batch has used it. The spans are indexed by item either
    // way.
    blocks.set_spans(std::move(spans), size_texts, std::move(order));
    return blocks;
}

}  // namespace

FormulaBlocks MassDecomposer::decompose_parallel_blocks(const std::vector<double>& target_masses,
                                                        const DecompositionParams& params, bool size_texts) {
    // Built once on the calling thread and told how many queries the batch has. Each thread's
    // engine is a sibling of it, which copies its initialized state and shares its tables.
    const MassDecomposer prototype = for_batch(params.min_bounds, params.max_bounds, target_masses.size());
    return decompose_into_blocks(
        target_masses.size(), [&] { return prototype.sibling(); },
        [&](MassDecomposer& engine, std::size_t i, FormulaAnnotation::FormulaSink& out) {
            engine.decompose_into(target_masses[i], params, out);
        },
        size_texts, FormulaAnnotation::detail::mass_order(target_masses));
}

FormulaBlocks MassDecomposer::decompose_masses_parallel_per_bounds_blocks(const std::vector<double>& target_masses,
                                                                          const per_mass_bounds& per_mass_bounds,
                                                                          const DecompositionParams& params,
                                                                          bool size_texts) {
    return decompose_into_blocks(
        target_masses.size(), no_thread_state,
        [&](NoThreadState&, std::size_t i, FormulaAnnotation::FormulaSink& out) {
            // No thread state: each mass builds an engine from its own bounds, so no two masses
            // share an engine.
            MassDecomposer engine(per_mass_bounds[i].first, per_mass_bounds[i].second);
            engine.decompose_into(target_masses[i], params, out);
        },
        size_texts);
}

// ------------------------------------------------------ spectrum decomposition

std::vector<std::vector<Formula>> MassDecomposer::decompose_spectrum_known_precursor(
    const Formula& precursor_formula, const std::vector<double>& fragment_masses, const DecompositionParams& params) {
    std::vector<std::vector<Formula>> fragment_results(fragment_masses.size());
    // Fragments range from the zero formula up to the precursor as the engine's bounds. The
    // fragment count is passed as the expected number of queries, which for_batch uses when
    // setting the engine up.
    MassDecomposer fragment_decomposer = for_batch(ZERO_FORMULA, precursor_formula, fragment_masses.size());
    for (std::size_t j = 0; j < fragment_masses.size(); ++j) {
        // A spectrum may hold thousands of fragments.
        FormulaAnnotation::throw_if_batch_stopped();
        // One list per fragment, in input order. A fragment with no formula leaves its list empty.
        fragment_results[j] = fragment_decomposer.decompose(fragment_masses[j], params);
    }
    return fragment_results;
}

std::vector<std::vector<FormulaWithString>> MassDecomposer::decompose_spectrum_known_precursor_verbose(
    const Formula& precursor_formula, const std::vector<double>& fragment_masses, const DecompositionParams& params) {
    // Calls the list helper directly, without a CallerWork of its own.
    return lists_with_texts(decompose_spectrum_known_precursor(precursor_formula, fragment_masses, params));
}

namespace {

// A candidate's record with one empty list per fragment, filled by the
// fragment work of its group.
SpectrumDecomposition candidate_record(const Formula& precursor, double measured, std::size_t fragments) {
    SpectrumDecomposition record;
    record.precursor = precursor;
    record.precursor_mass = compute_mass_for(precursor);
    // The absolute difference between the candidate's computed mass and the measured precursor
    // mass.
    record.precursor_error_ppm = std::fabs(record.precursor_mass - measured);
    // The three lists are sized to the fragment count, so index j names fragment j in each,
    // whether or not any formula is found for it.
    record.fragments.resize(fragments);
    record.fragment_masses.resize(fragments);
    record.fragment_errors_ppm.resize(fragments);
    return record;
}

// Every fragment decomposed once on the group's engine, and each member
// given its share of it before the next fragment, so that beside the records
// only one fragment's formulas are held.
void share_fragments(MassDecomposer& engine, const CandidateGroup& group, const std::vector<double>& fragment_masses,
                     const DecompositionParams& params, std::vector<SpectrumDecomposition>& records) {
    // Holds one fragment's formulas at a time; each find replaces them.
    FragmentShares shares;
    for (std::size_t j = 0; j < fragment_masses.size(); ++j) {
        // A spectrum may hold thousands of fragments, and a group millions
        // of candidates.
        FormulaAnnotation::throw_if_batch_stopped();
        shares.find(engine, fragment_masses[j], params);
        // A lone member takes the whole answer through give_all. Otherwise each member takes its
        // share through give_share, given the group's bounds.
        if (group.members.size() == 1) {
            shares.give_all(records[group.members.front()], j);
            continue;
        }
        for (std::size_t member : group.members) {
            FormulaAnnotation::throw_if_batch_stopped();
            shares.give_share(records[member], j, group.bounds);
        }
    }
}

}  // namespace

ProperSpectrumResults MassDecomposer::decompose_spectrum(double precursor_mass,
                                                         const std::vector<double>& fragment_masses,
                                                         const DecompositionParams& params) {
    ProperSpectrumResults result;
    // The precursor candidates come from this engine's own bounds.
    const std::vector<Formula> precursor_formulas = decompose(precursor_mass, params);
    result.decompositions.reserve(precursor_formulas.size());
    for (const Formula& precursor : precursor_formulas) {
        // A wide precursor search may give millions of candidates.
        FormulaAnnotation::throw_if_batch_stopped();
        // Records follow the order of precursor_formulas, so the member indices of the groups
        // built from that list index these records.
        result.decompositions.push_back(candidate_record(precursor, precursor_mass, fragment_masses.size()));
    }
    // With no fragments, every candidate keeps its record with empty fragment lists, and no group
    // engine is built.
    if (fragment_masses.empty()) return result;
    // A group's engine answers each fragment once, and expects as many
    // queries as there are fragments: with fewer than
    // tuning::LISTING_MIN_QUERIES it walks the residue tables that the batch
    // shares by element set (a listing as if it answered every member's
    // queries made W4 5.3x slower), unless it has no hydrogen
    // (tuning::COSTLY_TABLE_ROWS); with more it lists, as any engine does.
    for (const CandidateGroup& group : group_by_element_set(precursor_formulas)) {
        // One engine per group, bounded by the group's bounds, so each fragment is searched once
        // for all the group's members rather than once per candidate.
        MassDecomposer engine = for_batch(ZERO_FORMULA, group.bounds, fragment_masses.size());
        share_fragments(engine, group, fragment_masses, params, result.decompositions);
    }
    return result;
}

ProperSpectrumResultsVerbose MassDecomposer::decompose_spectrum_verbose(double precursor_mass,
                                                                        const std::vector<double>& fragment_masses,
                                                                        const DecompositionParams& params) {
    return verbose_of(decompose_spectrum(precursor_mass, fragment_masses, params));
}

std::vector<ProperSpectrumResults> MassDecomposer::decompose_spectra_parallel(const std::vector<Spectrum>& spectra,
                                                                              const DecompositionParams& params,
                                                                              std::vector<int>* made_on_thread) {
    // Made once and used as the template of each thread's engine. Its bounds bound every
    // spectrum's precursor search.
    const MassDecomposer prototype = for_batch(params.min_bounds, params.max_bounds, spectra.size());
    // Results are indexed by spectrum. made_on_thread is handed to run_batch unchanged.
    return run_batch<ProperSpectrumResults>(
        spectra.size(), [&] { return prototype.sibling(); },
        [&](MassDecomposer& engine, std::size_t i) {
            return engine.decompose_spectrum(spectra[i].precursor_mass, spectra[i].fragment_masses, params);
        },
        nullptr, made_on_thread);
}

std::vector<ProperSpectrumResultsVerbose> MassDecomposer::decompose_spectra_parallel_verbose(
    const std::vector<Spectrum>& spectra, const DecompositionParams& params) {
    // The plain batch finishes first; the texts are then added on the calling thread.
    return verbose_batch<ProperSpectrumResultsVerbose>(decompose_spectra_parallel(spectra, params));
}

std::vector<ProperSpectrumResults> MassDecomposer::decompose_spectra_parallel_per_bounds(
    const std::vector<SpectrumWithBounds>& spectra, const DecompositionParams& params,
    std::vector<int>* made_on_thread) {
    return run_batch<ProperSpectrumResults>(
        spectra.size(), no_thread_state,
        [&](NoThreadState&, std::size_t i) {
            const SpectrumWithBounds& s = spectra[i];
            // Each spectrum gets an engine from its own precursor bounds, so no prototype is
            // involved.
            MassDecomposer engine(s.precursor_min_bounds, s.precursor_max_bounds);
            return engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params);
        },
        nullptr, made_on_thread);
}

std::vector<ProperSpectrumResultsVerbose> MassDecomposer::decompose_spectra_parallel_per_bounds_verbose(
    const std::vector<SpectrumWithBounds>& spectra, const DecompositionParams& params) {
    return verbose_batch<ProperSpectrumResultsVerbose>(decompose_spectra_parallel_per_bounds(spectra, params));
}

std::vector<std::vector<std::vector<Formula>>> MassDecomposer::decompose_spectra_known_precursor_parallel(
    const std::vector<SpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return run_batch<std::vector<std::vector<Formula>>>(
        spectra.size(), engine_from_params(params), [&](MassDecomposer& engine, std::size_t i) {
            const SpectrumWithKnownPrecursor& s = spectra[i];
            return engine.decompose_spectrum_known_precursor(s.precursor_formula, s.fragment_masses, params);
        });
}

std::vector<std::vector<std::vector<FormulaWithString>>>
MassDecomposer::decompose_spectra_known_precursor_parallel_verbose(
    const std::vector<SpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return with_texts(decompose_spectra_known_precursor_parallel(spectra, params));
}

// ------------------------------------------------------------------ cleaning

MassDecomposer::CleanedSpectrumResult MassDecomposer::clean_spectrum_known_precursor(
    const Formula& precursor_formula, const std::vector<double>& fragment_masses,
    const std::vector<double>& fragment_intensities, const DecompositionParams& params) {
    const std::vector<std::vector<Formula>> fragment_solutions =
        decompose_spectrum_known_precursor(precursor_formula, fragment_masses, params);
    // Only the first n peaks are considered: five masses and three intensities give three peaks.
    const std::size_t n = std::min(fragment_masses.size(), fragment_intensities.size());

    CleanedSpectrumResult result;
    result.masses.reserve(n);
    result.intensities.reserve(n);
    result.fragment_formulas.reserve(n);
    result.fragment_errors_ppm.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double target = fragment_masses[i];
        const std::vector<Formula>& candidates = fragment_solutions[i];
        // Peaks without a candidate are dropped, so an output position need not match the input
        // position.
        if (candidates.empty()) continue;
        // Cleaning reports ppm of the measured mass itself, floored only at 0.
        const double denom_report = (target == 0.0) ? PPM_MASS_FLOOR : target;
        // For example, a target of 500 gives a factor of 2000, so a formula 0.001 heavier is
        // reported as +2 ppm.
        const double factor = 1e6 / denom_report;
        std::vector<double> errors_ppm;
        errors_ppm.reserve(candidates.size());
        for (const Formula& candidate : candidates) {
            // Signed: positive when the formula is heavier than the measured mass.
            const double error = compute_mass_for(candidate) - target;
            errors_ppm.push_back(error * factor);
        }
        result.masses.push_back(target);
        result.intensities.push_back(fragment_intensities[i]);
        // Copied, since the solutions are held as const.
        result.fragment_formulas.push_back(candidates);
        result.fragment_errors_ppm.push_back(std::move(errors_ppm));
    }
    return result;
}

MassDecomposer::CleanedSpectrumResultVerbose MassDecomposer::clean_spectrum_known_precursor_verbose(
    const Formula& precursor_formula, const std::vector<double>& fragment_masses,
    const std::vector<double>& fragment_intensities, const DecompositionParams& params) {
    return verbose_of(clean_spectrum_known_precursor(precursor_formula, fragment_masses, fragment_intensities, params));
}

std::vector<MassDecomposer::CleanedSpectrumResult> MassDecomposer::clean_spectra_known_precursor_parallel(
    const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return run_batch<CleanedSpectrumResult>(
        spectra.size(), engine_from_params(params), [&](MassDecomposer& engine, std::size_t i) {
            const CleanSpectrumWithKnownPrecursor& s = spectra[i];
            return engine.clean_spectrum_known_precursor(s.precursor_formula, s.fragment_masses, s.fragment_intensities,
                                                         params);
        });
}

std::vector<MassDecomposer::CleanedSpectrumResultVerbose>
MassDecomposer::clean_spectra_known_precursor_parallel_verbose(
    const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return verbose_batch<CleanedSpectrumResultVerbose>(clean_spectra_known_precursor_parallel(spectra, params));
}

// ------------------------------------------------ cleaning with normalization

namespace {

// The formula chosen for each peak, and its mass error before normalization.
struct PeakChoices {
    // Nothing is kept at first. The zero formula and a zero error fill each peak until it is
    // chosen.
    explicit PeakChoices(std::size_t n) : keep(n, false), formula(n, ZERO_FORMULA), error(n, 0.0) {}
    std::vector<bool> keep;
    std::vector<Formula> formula;
    std::vector<double> error;
};

// The precursor's point of a fit: its mass error, weighted by its mass.
FitSums with_precursor(double precursor_mass, double precursor_error) {
    FitSums sums;
    // A precursor mass of zero or below adds no point, so the fit then rests on the fragments
    // alone.
    if (precursor_mass > 0.0) sums.add(precursor_mass, precursor_error, precursor_mass);
    return sums;
}

// First fit: the precursor and the fragments with a single candidate, which
// are chosen on the way.
Line fit_unique(const std::vector<std::vector<Formula>>& solutions, const std::vector<double>& masses, FitSums sums,
                PeakChoices& chosen) {
    for (std::size_t i = 0; i < chosen.keep.size(); ++i) {
        // Fragments with no candidate or with several are left for choose_nearest.
        if (solutions[i].size() != 1) continue;
        const double target = masses[i];
        const double err = compute_mass_for(solutions[i][0]) - target;
        chosen.formula[i] = solutions[i][0];
        chosen.keep[i] = true;
        chosen.error[i] = err;
        // A peak at mass zero or below is still chosen but adds no point to the fit.
        if (target > 0.0) sums.add(target, err, target);
    }
    // finalize_fit turns the sums into the line a + b * mass that the later steps use as the
    // expected error at each mass.
    return finalize_fit(sums);
}

// For each fragment with several candidates, the one nearest the model.
void choose_nearest(const std::vector<std::vector<Formula>>& solutions, const std::vector<double>& masses,
                    const Line& line, PeakChoices& chosen) {
    for (std::size_t i = 0; i < chosen.keep.size(); ++i) {
        // Peaks with no candidate stay unchosen. Those already chosen by fit_unique are left as
        // they are.
        if (solutions[i].empty() || chosen.keep[i]) continue;
        const double target = masses[i];
        // The error the first line predicts at this mass.
        const double model = line.a + line.b * target;
        double best_abs = std::numeric_limits<double>::infinity();
        std::ptrdiff_t best_idx = -1;
        double best_err = 0.0;
        for (std::size_t c = 0; c < solutions[i].size(); ++c) {
            const double err = compute_mass_for(solutions[i][c]) - target;
            const double dev = std::fabs(err - model);
            // Strict less-than keeps the earliest candidate on a tie. Errors of 0.002 and -0.002
            // against a model of 0 both deviate by 0.002, and the first one wins.
            if (dev < best_abs) {
                best_abs = dev;
                best_idx = static_cast<std::ptrdiff_t>(c);
                best_err = err;
            }
        }
        // If every deviation compares false, as a NaN does, no candidate is picked and the peak
        // stays unchosen.
        if (best_idx >= 0) {
            chosen.keep[i] = true;
            chosen.formula[i] = solutions[i][static_cast<std::size_t>(best_idx)];
            chosen.error[i] = best_err;
        }
    }
}

// Refit over the precursor and every chosen fragment.
Line refit(const std::vector<double>& masses, FitSums sums, const PeakChoices& chosen) {
    // sums arrives by value, so the refit starts again from the precursor point alone. The
    // fragment points fit_unique added are not counted twice.
    for (std::size_t i = 0; i < chosen.keep.size(); ++i) {
        if (chosen.keep[i] && masses[i] > 0.0) sums.add(masses[i], chosen.error[i], masses[i]);
    }
    return finalize_fit(sums);
}

// Normalizes the kept fragments and drops those still beyond the limit.
MassDecomposer::CleanedAndNormalizedSpectrumResult emit_normalized(const std::vector<double>& masses,
                                                                   const std::vector<double>& intensities,
                                                                   const Line& line, const PeakChoices& chosen,
                                                                   double limit_ppm) {
    const std::size_t n = chosen.keep.size();
    MassDecomposer::CleanedAndNormalizedSpectrumResult result;
    result.masses_normalized.reserve(n);
    result.intensities.reserve(n);
    result.fragment_formulas.reserve(n);
    result.fragment_errors_ppm.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!chosen.keep[i]) continue;
        const double target = masses[i];
        // The line's predicted error at this mass is added to the mass and taken off the error.
        // With a = 0.001 and b = 0, a mass of 300 with error 0.0015 becomes 300.001 with error
        // 0.0005, about 1.67 ppm.
        const double correction = line.a + line.b * target;
        const double normalized_mass = target + correction;
        const double err_after_norm = chosen.error[i] - correction;
        // Masses below PPM_MASS_FLOOR are divided by the floor instead, so masses near zero do not
        // inflate the ppm value.
        const double denom_report = std::max(normalized_mass, PPM_MASS_FLOOR);
        const double ppm_after_norm = (err_after_norm * 1e6) / denom_report;
        // Written negated so that a NaN ppm value is dropped as well as any value beyond the
        // limit. A value exactly at the limit is kept.
        if (!(std::fabs(ppm_after_norm) <= limit_ppm)) continue;
        result.masses_normalized.push_back(normalized_mass);
        result.intensities.push_back(intensities[i]);
        result.fragment_formulas.push_back(chosen.formula[i]);
        result.fragment_errors_ppm.push_back(ppm_after_norm);
    }
    return result;
}

}  // namespace

MassDecomposer::CleanedAndNormalizedSpectrumResult MassDecomposer::clean_and_normalize_spectrum_known_precursor(
    const Formula& precursor_formula, const std::vector<double>& fragment_masses,
    const std::vector<double>& fragment_intensities, double precursor_mass,
    double max_allowed_normalized_mass_error_ppm, const DecompositionParams& params) {
    // n bounds every index below: PeakChoices is sized to it, and each helper loops over
    // chosen.keep.
    const std::size_t n = std::min(fragment_masses.size(), fragment_intensities.size());
    const std::vector<std::vector<Formula>> solutions =
        decompose_spectrum_known_precursor(precursor_formula, fragment_masses, params);
    // The precursor's error uses the same sign convention as the fragments': computed minus
    // measured.
    const FitSums precursor_point =
        with_precursor(precursor_mass, compute_mass_for(precursor_formula) - precursor_mass);

    PeakChoices chosen(n);
    // The order matters. fit_unique picks the single-candidate peaks and fits them with the
    // precursor. choose_nearest skips those peaks and picks for the rest against that first line.
    // refit then fits every chosen peak, and emit_normalized corrects with the final line.
    const Line first = fit_unique(solutions, fragment_masses, precursor_point, chosen);
    choose_nearest(solutions, fragment_masses, first, chosen);
    const Line line = refit(fragment_masses, precursor_point, chosen);
    return emit_normalized(fragment_masses, fragment_intensities, line, chosen, max_allowed_normalized_mass_error_ppm);
}

MassDecomposer::CleanedAndNormalizedSpectrumResultVerbose
MassDecomposer::clean_and_normalize_spectrum_known_precursor_verbose(const Formula& precursor_formula,
                                                                     const std::vector<double>& fragment_masses,
                                                                     const std::vector<double>& fragment_intensities,
                                                                     double precursor_mass,
                                                                     double max_allowed_normalized_mass_error_ppm,
                                                                     const DecompositionParams& params) {
    return verbose_of(clean_and_normalize_spectrum_known_precursor(precursor_formula, fragment_masses,
                                                                   fragment_intensities, precursor_mass,
                                                                   max_allowed_normalized_mass_error_ppm, params));
}

std::vector<MassDecomposer::CleanedAndNormalizedSpectrumResult>
MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(
    const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return run_batch<CleanedAndNormalizedSpectrumResult>(
        spectra.size(), engine_from_params(params), [&](MassDecomposer& engine, std::size_t i) {
            const CleanSpectrumWithKnownPrecursor& s = spectra[i];
            // Each spectrum supplies its own measured precursor mass and error limit; params is
            // shared by all of them.
            return engine.clean_and_normalize_spectrum_known_precursor(s.precursor_formula, s.fragment_masses,
                                                                       s.fragment_intensities, s.precursor_mass,
                                                                       s.max_allowed_normalized_mass_error_ppm, params);
        });
}

std::vector<MassDecomposer::CleanedAndNormalizedSpectrumResultVerbose>
MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel_verbose(
    const std::vector<CleanSpectrumWithKnownPrecursor>& spectra, const DecompositionParams& params) {
    return verbose_batch<CleanedAndNormalizedSpectrumResultVerbose>(
        clean_and_normalize_spectra_known_precursor_parallel(spectra, params));
}
