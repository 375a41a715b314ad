// The batch mechanism shared by all drivers: one result per item in item
// order whatever the thread count, every item processed, the exception of the
// lowest failing index rethrown, and nothing for an empty batch.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "batch.hpp"
#include "batch_test_support.hpp"

using FormulaAnnotation::detail::no_thread_state;
using FormulaAnnotation::detail::NoThreadState;
using FormulaAnnotation::detail::run_batch;

namespace {

// Items 3 and 7 of the mass list below, and fragments 2 and 5 or 3 and 7 of the other inputs, are
// set to this value, so every driver sees two failing items and expect_mass_too_large can check
// what surfaces.
constexpr double TOO_LARGE = 1e16;  // beyond the engine's 64-bit integer space

// ------------------------------------------------------------- run_batch

class RunBatchThreads : public ::testing::TestWithParam<int> {};

// Items 3 and 7 throw exceptions of different types. A runtime_error saying "item 3" passes. A
// logic_error from item 7 falls into the std::exception branch and fails the test. The closing
// loop then requires that the failures stopped no item from running.
TEST_P(RunBatchThreads, LowestFailingIndexWinsAndEveryItemRuns) {
    // The thread count comes from the instantiation at the end of this section: 1, 2, 3, 4 or 8.
    // The guard is held for the whole test body.
    OmpThreads threads(GetParam());
    constexpr std::size_t n = 12;
    // There is one counter per item, and each is atomic because items may run on different threads
    // at once. The final loop requires every counter to be exactly 1, so an item that is skipped
    // or run twice shows up by its index.
    std::vector<std::atomic<int>> runs(n);
    // Set by item 7 just before it throws, and polled by item 3, so that item 3 can delay its own
    // failure until the higher index has failed.
    std::atomic<bool> item7_failed{false};

    auto work = [&](NoThreadState&, std::size_t i) -> int {
        runs[i].fetch_add(1);
        if (i == 3) {
            // With company, hold item 3 back until item 7 has failed, so that
            // the later index fails first in time (bounded, so that a
            // schedule giving both items to one thread cannot hang the test).
            if (omp_get_num_threads() > 1) {
                // The wait is capped at ten seconds. With one thread, or if items 3 and 7 share a
                // thread, the flag may never be set while item 3 waits.
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                // Whether the loop ends on the flag or on the deadline, item 3 still throws
                // afterwards. The expected winner is therefore index 3 however the two failures
                // are ordered in time.
                while (!item7_failed.load() && std::chrono::steady_clock::now() < give_up) {
                    std::this_thread::yield();
                }
            }
            throw std::runtime_error("item 3");
        }
        if (i == 7) {
            // The flag is stored before the throw, so that a waiting item 3 can never see the flag
            // only after item 7's exception is already in flight.
            item7_failed.store(true);
            throw std::logic_error("item 7");
        }
        return static_cast<int>(i);
    };

    try {
        // The result is discarded. The call is only expected to throw, and FAIL on the next line
        // catches a normal return.
        run_batch<int>(n, no_thread_state, work);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 3");
    } catch (const std::exception& e) {
        FAIL() << "rethrew " << e.what();
    }
    // This runs after the exception was caught. It shows that every item, including 3 and 7 and
    // those after them, ran exactly once.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "item " << i;
}

// With 1000 items split among up to 8 threads, each result must still sit at its own index. For
// example, out[31] must be 961 whichever thread computed it.
TEST_P(RunBatchThreads, ResultsLandInItemOrder) {
    OmpThreads threads(GetParam());
    const std::vector<std::size_t> out =
        run_batch<std::size_t>(1000, no_thread_state, [](NoThreadState&, std::size_t i) { return i * i; });
    ASSERT_EQ(out.size(), 1000u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
}

// The state factory records the thread that built the state, and each item compares that with the
// thread running it. A state handed across threads makes the item return 0, and the check names
// that item.
TEST_P(RunBatchThreads, PerThreadStateIsPrivateToItsThread) {
    OmpThreads threads(GetParam());
    struct State {
        int thread;
    };
    // The second argument is a factory called to build a state, here returning State. Elsewhere
    // no_thread_state fills the same slot.
    const std::vector<int> out = run_batch<int>(
        200, [] { return State{omp_get_thread_num()}; },
        [](State& state, std::size_t) { return state.thread == omp_get_thread_num() ? 1 : 0; });
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 1) << "item " << i;
}

// Handed out in another order, the items still fill their own slots, and
// the exception rethrown is the lowest index's, not the first one visited.
TEST_P(RunBatchThreads, AnOrderChangesOnlyWhenEachItemRuns) {
    // Runs once per thread count in the instantiation below.
    OmpThreads threads(GetParam());
    constexpr std::size_t n = 40;
    std::vector<std::size_t> order(n);
    // The visiting order is reversed: with n = 40, order[0] is 39 and order[39] is 0.
    for (std::size_t k = 0; k < n; ++k) order[k] = n - 1 - k;
    const std::vector<std::size_t> out = run_batch<std::size_t>(
        n, no_thread_state, [](NoThreadState&, std::size_t i) { return 3 * i; }, &order);
    // Results are still indexed by item, not by visit, so out[39] must be 117 and out[0] must be
    // 0.
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], 3 * i);
    try {
        // This batch uses the same reversed order, so item 30 is handed out before item 5. The
        // expected message is still "item 5", the lower index.
        run_batch<int>(
            n, no_thread_state,
            [](NoThreadState&, std::size_t i) -> int {
                // The lower of the two failing indices, and the one whose exception must come
                // back.
                if (i == 5) throw std::runtime_error("item 5");
                // This one is visited first under the reversed order, yet it must not be the one
                // rethrown.
                if (i == 30) throw std::logic_error("item 30");
                return 0;
            },
            &order);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "item 5");
    } catch (const std::exception& e) {
        FAIL() << "rethrew " << e.what();
    }
}

// A batch given a vector notes in it which thread ran each item, whatever
// batches run inside its items.
TEST_P(RunBatchThreads, NotesTheThreadOfEachItem) {
    // Runs once per thread count in the instantiation below.
    OmpThreads threads(GetParam());
    constexpr std::size_t n = 64;
    // The vector starts with one stale entry of -1. The final equality with ran (64 entries)
    // requires the batch to size it to n and overwrite every slot.
    std::vector<int> noted{-1};
    const std::vector<int> ran = run_batch<int>(
        n, no_thread_state,
        [](NoThreadState&, std::size_t) {
            // The inner batch is given no vector. Running it inside every item checks that nested
            // batches leave the outer batch's record intact.
            run_batch<int>(3, no_thread_state, [](NoThreadState&, std::size_t) { return 0; });
            // Each item reports the thread that ran it, so ran[i] is the item's own account to
            // compare with noted[i].
            return omp_get_thread_num();
        },
        nullptr, &noted);
    // This compares both size and content: 64 entries that all agree with what the items saw.
    EXPECT_EQ(noted, ran);
}

// Every TEST_P in this section runs five times, once for each listed thread count.
INSTANTIATE_TEST_SUITE_P(ThreadCounts, RunBatchThreads, ::testing::Values(1, 2, 3, 4, 8));

// The work lambda takes `auto i`, so decltype(i) is whatever type run_batch actually passes as the
// index.
TEST(RunBatch, HandsOutIndicesAsSizeT) {
    // Batches are counted in size_t so that no item count overflows.
    bool index_is_size_t = false;
    // A single item on one thread is enough. Only the deduced type matters here, not parallelism.
    OmpThreads threads(1);
    run_batch<int>(1, no_thread_state, [&](NoThreadState&, auto i) {
        index_is_size_t = std::is_same_v<decltype(i), std::size_t>;
        return 0;
    });
    EXPECT_TRUE(index_is_size_t);
}

// The state factory throws on every thread. The batch must fail with that same exception type and
// message rather than run items without a state.
TEST(RunBatch, StateThatCannotBeBuiltFailsTheBatch) {
    OmpThreads threads(3);
    // The explicit int return type makes the state type int, which is why the work lambda takes
    // int&.
    auto failing_state = []() -> int { throw std::runtime_error("no engine"); };
    EXPECT_THROW(
        {
            try {
                // No item can run without its state, so the work's return value is never used
                // here.
                run_batch<int>(5, failing_state, [](int&, std::size_t) { return 0; });
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no engine");
                // The inner catch checks the message and then rethrows, because EXPECT_THROW must
                // still see a runtime_error leave the block.
                throw;
            }
        },
        std::runtime_error);
}

// ------------------------------------------------- failures through drivers

TEST(DriverFailures, EveryDriverRethrowsTheEngineException) {
    // Four threads, so the two failing items of each driver can run on different threads.
    OmpThreads threads(4);
    const DecompositionParams params = chnops_params();
    // The known-precursor and cleaning drivers take kp. The other drivers take params.
    const DecompositionParams kp = known_precursor_params(5.0);
    const Formula glucose = formula({{C, 6}, {H, 12}, {O, 6}});

    // Ten copies of the mass that the chnops bounds decompose to glucose and C7H16OS2, as the
    // spectra tests show.
    std::vector<double> masses(10, 180.063388);
    masses[3] = masses[7] = TOO_LARGE;
    // One bounds pair per mass, each equal to the shared bounds, so only the failing masses differ
    // between items.
    const per_mass_bounds bounds(masses.size(), {params.min_bounds, params.max_bounds});

    std::vector<Spectrum> spectra;
    std::vector<SpectrumWithBounds> spectra_with_bounds;
    for (double m : masses) {
        // Every spectrum uses the mass list entry as its precursor with one fragment, so spectra 3
        // and 7 fail through their precursor.
        spectra.push_back({m, {162.0528}});
        // The same spectra again, with the shared bounds given to each spectrum as its own.
        spectra_with_bounds.push_back({m, {162.0528}, params.min_bounds, params.max_bounds});
    }
    // Eight spectra with glucose as the known precursor. They fail through a fragment mass,
    // because no precursor mass is decomposed.
    std::vector<SpectrumWithKnownPrecursor> known(8, {glucose, {162.0528, 60.0211}});
    known[2].fragment_masses.push_back(TOO_LARGE);
    known[5].fragment_masses.push_back(TOO_LARGE);
    // Each entry holds the precursor formula, fragment masses, fragment intensities, precursor
    // mass and a value of 5.0, in the order the cleaning calls later in this file read them.
    std::vector<CleanInput> clean(10, {glucose, {162.0528, 60.0211}, {1.0, 2.0}, 180.0634, 5.0});
    // The failing mass lies beyond the intensities: it is decomposed all the same.
    clean[3].fragment_masses.push_back(TOO_LARGE);
    clean[7].fragment_masses.push_back(TOO_LARGE);

    // Each driver is wrapped as a named thunk. The name labels any failure reported by
    // expect_mass_too_large.
    const std::vector<std::pair<std::string, std::function<void()>>> drivers = {
        {"decompose_parallel", [&] { MassDecomposer::decompose_parallel(masses, params); }},
        {"decompose_parallel_verbose", [&] { MassDecomposer::decompose_parallel_verbose(masses, params); }},
        {"decompose_masses_parallel_per_bounds",
         [&] { MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, params); }},
        {"decompose_masses_parallel_per_bounds_verbose",
         [&] { MassDecomposer::decompose_masses_parallel_per_bounds_verbose(masses, bounds, params); }},
        {"decompose_spectra_parallel", [&] { MassDecomposer::decompose_spectra_parallel(spectra, params); }},
        {"decompose_spectra_parallel_verbose",
         [&] { MassDecomposer::decompose_spectra_parallel_verbose(spectra, params); }},
        {"decompose_spectra_parallel_per_bounds",
         [&] { MassDecomposer::decompose_spectra_parallel_per_bounds(spectra_with_bounds, params); }},
        {"decompose_spectra_parallel_per_bounds_verbose",
         [&] { MassDecomposer::decompose_spectra_parallel_per_bounds_verbose(spectra_with_bounds, params); }},
        {"decompose_spectra_known_precursor_parallel",
         [&] { MassDecomposer::decompose_spectra_known_precursor_parallel(known, kp); }},
        {"decompose_spectra_known_precursor_parallel_verbose",
         [&] { MassDecomposer::decompose_spectra_known_precursor_parallel_verbose(known, kp); }},
        {"clean_spectra_known_precursor_parallel",
         [&] { MassDecomposer::clean_spectra_known_precursor_parallel(clean, kp); }},
        {"clean_spectra_known_precursor_parallel_verbose",
         [&] { MassDecomposer::clean_spectra_known_precursor_parallel_verbose(clean, kp); }},
        {"clean_and_normalize_spectra_known_precursor_parallel",
         [&] { MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(clean, kp); }},
        {"clean_and_normalize_spectra_known_precursor_parallel_verbose",
         [&] { MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel_verbose(clean, kp); }},
    };
    // Each thunk is checked separately, so one driver that fails to rethrow does not hide the
    // others.
    for (const auto& [name, call] : drivers) expect_mass_too_large(call, name);
}

// ------------------------------------------------------------- empty batch

TEST(EmptyBatch, EveryDriverReturnsNothing) {
    const DecompositionParams params = chnops_params();
    // An empty brace list becomes an empty input. Each driver must return an empty result rather
    // than throw.
    EXPECT_TRUE(MassDecomposer::decompose_parallel({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_parallel_verbose({}, params).empty());
    // The per-bounds mass driver gets both an empty mass list and an empty bounds list.
    EXPECT_TRUE(MassDecomposer::decompose_masses_parallel_per_bounds({}, {}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_masses_parallel_per_bounds_verbose({}, {}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_parallel({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_parallel_verbose({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_parallel_per_bounds({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_parallel_per_bounds_verbose({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_known_precursor_parallel({}, params).empty());
    EXPECT_TRUE(MassDecomposer::decompose_spectra_known_precursor_parallel_verbose({}, params).empty());
    EXPECT_TRUE(MassDecomposer::clean_spectra_known_precursor_parallel({}, params).empty());
    EXPECT_TRUE(MassDecomposer::clean_spectra_known_precursor_parallel_verbose({}, params).empty());
    EXPECT_TRUE(MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel({}, params).empty());
    EXPECT_TRUE(MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel_verbose({}, params).empty());
}

// --------------------------------------------------- thread-count invariance

bool has_content(const std::vector<Formula>& r) { return !r.empty(); }
// A spectrum result counts as content only if it has at least one precursor candidate.
bool has_content(const ProperSpectrumResults& r) { return !r.decompositions.empty(); }
bool has_content(const Cleaned& r) { return !r.masses.empty(); }
bool has_content(const Normalized& r) { return !r.masses_normalized.empty(); }
// A known-precursor result counts as content if any fragment has a formula. A list made only of
// empty fragment lists does not count.
bool has_content(const std::vector<std::vector<Formula>>& r) {
    for (const auto& list : r) {
        if (!list.empty()) return true;
    }
    return false;
}

// Each driver is run with one thread and with four, and both are compared,
// item by item, with the driver's worker called serially in input order.
class DriversAcrossThreadCounts : public ::testing::Test {
  protected:
    // Run and Reference are thunks returning vectors indexed by item. has_content must have an
    // overload for their element type.
    template <class Run, class Reference>
    static void expect_same_everywhere(const char* name, Run run, Reference reference) {
        // The reference is a serial loop, so it is computed once, outside any thread guard.
        const auto expected = reference();
        // The immediately invoked lambda ends the guard's scope before the four-thread run begins,
        // so the two runs do not share a thread setting.
        const auto one = [&] {
            OmpThreads threads(1);
            return run();
        }();
        const auto four = [&] {
            OmpThreads threads(4);
            return run();
        }();
        // Sizes are asserted before the loop indexes one and four by the reference's positions.
        ASSERT_EQ(one.size(), expected.size()) << name;
        ASSERT_EQ(four.size(), expected.size()) << name;
        std::size_t non_empty = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(one[i] == expected[i]) << name << ", one thread, item " << i;
            EXPECT_TRUE(four[i] == expected[i]) << name << ", four threads, item " << i;
            // Only the reference is counted. The check below needs more than a quarter of the
            // items to have content, for example more than 75 of the 300 masses.
            if (has_content(expected[i])) ++non_empty;
        }
        // Inputs whose results are all empty would prove nothing.
        EXPECT_GT(non_empty, expected.size() / 4) << name;
    }
};

// The generator is seeded with a fixed value, so every run draws the same masses and bounds.
TEST_F(DriversAcrossThreadCounts, MassLists) {
    std::mt19937_64 rng(20240601);
    const DecompositionParams params = chnops_params();
    const std::vector<double> masses = random_masses(rng, 300);
    per_mass_bounds bounds;
    // One random bounds pair per mass, drawn from the same generator after the masses.
    for (std::size_t i = 0; i < masses.size(); ++i) bounds.push_back(random_bounds(rng));

    expect_same_everywhere(
        "decompose_parallel", [&] { return MassDecomposer::decompose_parallel(masses, params); },
        [&] {
            // One engine built from the shared bounds is reused for every mass, in input order.
            MassDecomposer engine(params.min_bounds, params.max_bounds);
            std::vector<std::vector<Formula>> out;
            for (double m : masses) out.push_back(engine.decompose(m, params));
            return out;
        });
    expect_same_everywhere(
        "decompose_masses_parallel_per_bounds",
        [&] { return MassDecomposer::decompose_masses_parallel_per_bounds(masses, bounds, params); },
        [&] {
            std::vector<std::vector<Formula>> out;
            for (std::size_t i = 0; i < masses.size(); ++i) {
                // A fresh engine is built for each mass from that mass's own pair, which is what
                // the per-bounds driver is compared against.
                MassDecomposer engine(bounds[i].first, bounds[i].second);
                out.push_back(engine.decompose(masses[i], params));
            }
            return out;
        });
}

TEST_F(DriversAcrossThreadCounts, SpectrumDecomposition) {
    std::mt19937_64 rng(7);
    const DecompositionParams params = chnops_params();
    const std::vector<Spectrum> spectra = random_spectra(rng, 100);
    // These spectra are drawn separately from the ones above, so the two drivers do not see the
    // same inputs.
    const std::vector<SpectrumWithBounds> with_bounds = random_spectra_with_bounds(rng, 100);

    expect_same_everywhere(
        "decompose_spectra_parallel", [&] { return MassDecomposer::decompose_spectra_parallel(spectra, params); },
        [&] {
            MassDecomposer engine(params.min_bounds, params.max_bounds);
            std::vector<ProperSpectrumResults> out;
            for (const Spectrum& s : spectra) {
                out.push_back(engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params));
            }
            return out;
        });
    expect_same_everywhere(
        "decompose_spectra_parallel_per_bounds",
        [&] { return MassDecomposer::decompose_spectra_parallel_per_bounds(with_bounds, params); },
        [&] {
            std::vector<ProperSpectrumResults> out;
            for (const SpectrumWithBounds& s : with_bounds) {
                // Each spectrum's own precursor bounds build its own engine, and the shared bounds
                // in params are not used to build it.
                MassDecomposer engine(s.precursor_min_bounds, s.precursor_max_bounds);
                out.push_back(engine.decompose_spectrum(s.precursor_mass, s.fragment_masses, params));
            }
            return out;
        });
}

TEST_F(DriversAcrossThreadCounts, KnownPrecursorCleaningAndNormalizing) {
    std::mt19937_64 rng(11);
    const DecompositionParams params = known_precursor_params(5.0);
    const std::vector<SpectrumWithKnownPrecursor> known = random_known_precursor_spectra(rng, 120);
    const std::vector<CleanInput> clean = random_clean_inputs(rng, 120);
    // An engine with empty bounds receives every known-precursor and cleaning call. The precursor
    // formula that bounds the search is passed with each call.
    MassDecomposer any_engine(Formula{}, Formula{});

    expect_same_everywhere(
        "decompose_spectra_known_precursor_parallel",
        [&] { return MassDecomposer::decompose_spectra_known_precursor_parallel(known, params); },
        [&] {
            std::vector<std::vector<std::vector<Formula>>> out;
            for (const SpectrumWithKnownPrecursor& s : known) {
                out.push_back(
                    any_engine.decompose_spectrum_known_precursor(s.precursor_formula, s.fragment_masses, params));
            }
            return out;
        });
    expect_same_everywhere(
        "clean_spectra_known_precursor_parallel",
        [&] { return MassDecomposer::clean_spectra_known_precursor_parallel(clean, params); },
        [&] {
            std::vector<Cleaned> out;
            for (const CleanInput& s : clean) {
                out.push_back(any_engine.clean_spectrum_known_precursor(s.precursor_formula, s.fragment_masses,
                                                                        s.fragment_intensities, params));
            }
            return out;
        });
    expect_same_everywhere(
        "clean_and_normalize_spectra_known_precursor_parallel",
        [&] { return MassDecomposer::clean_and_normalize_spectra_known_precursor_parallel(clean, params); },
        [&] {
            std::vector<Normalized> out;
            for (const CleanInput& s : clean) {
                out.push_back(any_engine.clean_and_normalize_spectrum_known_precursor(
                    s.precursor_formula, s.fragment_masses, s.fragment_intensities, s.precursor_mass,
                    s.max_allowed_normalized_mass_error_ppm, params));
            }
            return out;
        });
}

}  // namespace
