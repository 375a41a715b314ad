// The window walk against decomposing each integer mass of the window in turn.
//
// `decompose` walks the whole integer window at once and sorts by integer
// mass; the reference here runs the exact single-mass walk over every integer
// mass of the same window and applies the same exact-mass and DBE checks. Both
// must give the same formulas in the same order, over bounds too wide for the
// exhaustive enumerator: all fifteen elements, minima above zero, zero
// tolerance, and windows of hundreds of integer masses and of more than the
// lightest weight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "batch_control.hpp"
#include "batch_test_support.hpp"
#include "formula_blocks.hpp"
#include "mass_decomposer_common.hpp"
#include "test_support.hpp"

using namespace FormulaAnnotation;
using Access = MassDecomposerTestAccess;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Decomposes each integer mass of the window the engine derives for the query.
std::vector<Formula> per_mass_reference(MassDecomposer& engine, double target, const DecompositionParams& params) {
    Access::initialize(engine);
    std::vector<Formula> out;
    if (Access::weights(engine).empty()) return out;
    const double tolerance = params.tolerance_ppm * (std::max(target, PPM_MASS_FLOOR) * 1e-6);
    const auto [start, end] = Access::integer_bound(engine, target - tolerance, target + tolerance);
    const auto [lowest, highest] = Access::reachable_integer_masses(engine);
    for (int64_t m = std::max(start, lowest); m <= std::min(end, highest); ++m) {
        for (const Formula& f : Access::integer_decompose(engine, m)) {
            if (std::fabs(compute_mass_for(f) - target) > tolerance) continue;
            if (!Access::check_dbe(engine, f, params.min_dbe, params.max_dbe)) continue;
            out.push_back(f);
        }
    }
    return out;
}

struct Bounds {
    Formula min{};
    Formula max{};
};

std::string describe(const Bounds& b, double target, const DecompositionParams& p) {
    std::ostringstream out;
    out.precision(17);
    out << "target " << target << ", " << p.tolerance_ppm << " ppm, DBE [" << p.min_dbe << ", " << p.max_dbe
        << "], bounds";
    for (int i = 0; i < NUM_ELEMENTS; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        if (b.min[idx] != 0 || b.max[idx] != 0) {
            out << ' ' << element_symbol_at(i) << ' ' << b.min[idx] << ".." << b.max[idx];
        }
    }
    return out.str();
}

class Generator {
  public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    Bounds bounds() {
        Bounds b;
        const int kind = pick(10);
        std::vector<int> elements;
        if (kind < 3) {
            for (int e = 0; e < NUM_ELEMENTS; ++e) elements.push_back(e);  // all fifteen
        } else if (kind < 5) {
            elements = {H, C, N, O, P, S};
        } else {
            for (int e = 0; e < NUM_ELEMENTS; ++e) {
                if (pick(3) == 0) elements.push_back(e);
            }
            if (kind < 8 && std::find(elements.begin(), elements.end(), H) == elements.end()) elements.push_back(H);
        }
        const bool wide = elements.size() <= 6;
        for (int e : elements) {
            const auto idx = static_cast<std::size_t>(e);
            const int cap = (e == H) ? (wide ? 80 : 30) : (wide ? 25 : 3);
            b.max[idx] = 1 + pick(static_cast<std::size_t>(cap));
            const int roll = pick(8);
            if (roll == 0) b.min[idx] = 1 + pick(static_cast<std::size_t>(std::min(b.max[idx], 4)));
            if (roll == 1) b.min[idx] = -1 - pick(3);
        }
        return b;
    }

    // A query near a formula within the bounds, or anywhere.
    double target(const Bounds& b) {
        Formula f{};
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (b.max[i] <= 0) continue;
            const int lo = std::max(b.min[i], 0);
            f[i] = lo + pick(static_cast<std::size_t>(std::max(b.max[i] / 3 - lo, 0) + 1));
        }
        const double mass = compute_mass_for(f);
        switch (pick(4)) {
            case 0:
                return mass;
            case 1:
                return mass + uniform(-0.01, 0.01);
            case 2:
                return mass + uniform(-2.0, 2.0);
            default:
                return uniform(0.0, 600.0);
        }
    }

    // `widest` false leaves out the windows of thousands of masses.
    DecompositionParams params(bool widest = true) {
        // 2000 ppm at 200 Da and above is a window of thousands of integer
        // masses, more than the lightest weight when hydrogen takes part.
        static constexpr double kTolerances[] = {0.0, 1.0, 5.0, 5.0, 10.0, 50.0, 200.0, 2000.0};
        static constexpr double kMinDbe[] = {-kInf, -5.0, 0.0, 0.0, 2.0};
        static constexpr double kMaxDbe[] = {kInf, 40.0, 40.0, 10.0, 3.0};
        DecompositionParams p{};
        p.tolerance_ppm = kTolerances[pick(std::size(kTolerances) - (widest ? 0 : 1))];
        p.min_dbe = kMinDbe[pick(std::size(kMinDbe))];
        p.max_dbe = kMaxDbe[pick(std::size(kMaxDbe))];
        return p;
    }

  private:
    int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    std::mt19937_64 rng_;
};

// One run of engines with random bounds, each answering random queries that
// are compared with the per-mass walk.
struct CrossCheckRun {
    int engines;
    int queries;                   // per engine
    int rounds;                    // times each query is asked
    bool widest;                   // include windows of thousands of masses
    int min_with_results;          // guard against cases that never find anything
    std::size_t expected_queries;  // what each engine is told to expect: chooses its walk's path
    int min_listing;               // engines that must have taken the listing
};

void cross_check(uint64_t seed, const CrossCheckRun& run) {
    Generator gen(seed);
    int with_results = 0;
    int mismatches = 0;
    int listing = 0;
    for (int e = 0; e < run.engines && mismatches < 5; ++e) {
        const Bounds b = gen.bounds();
        MassDecomposer engine(b.min, b.max);
        Access::expect_queries(engine, run.expected_queries);
        for (int q = 0; q < run.queries && mismatches < 5; ++q) {
            const double target = gen.target(b);
            const DecompositionParams params = gen.params(run.widest);
            const std::vector<Formula> expected = per_mass_reference(engine, target, params);
            for (int round = 0; round < run.rounds; ++round) {
                const std::vector<Formula> found = engine.decompose(target, params);
                if (found != expected) {
                    ++mismatches;
                    ADD_FAILURE() << describe(b, target, params) << ", query " << q << " round " << round << ": "
                                  << found.size() << " formulas, per-mass walk " << expected.size();
                }
            }
            with_results += !expected.empty();
        }
        listing += Access::walks_listing(engine);
    }
    EXPECT_GT(with_results, run.min_with_results);
    EXPECT_GE(listing, run.min_listing);
}

// Engines that expect one query at a time walk down to the lightest weight
// with the residue tables. Each query is asked twice: the walk's hit table
// for a window length is built on its second use, so both ways are checked.
class WindowWalkCrossCheck : public ::testing::TestWithParam<uint64_t> {};

TEST_P(WindowWalkCrossCheck, SameFormulasInSameOrderAsPerMassWalk) {
    cross_check(0xa11ce5u + GetParam(), {30, 6, 2, true, 30 * 6 / 4, 1, 0});
}

INSTANTIATE_TEST_SUITE_P(Seeds, WindowWalkCrossCheck, ::testing::Range<uint64_t>(0, 16));

// Engines that expect many queries list their lightest weights'
// combinations where the bounds allow, and stop walking below the heavier
// levels; their answers must match the per-mass walk alike.
class ListingCrossCheck : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ListingCrossCheck, SameFormulasInSameOrderAsPerMassWalk) {
    cross_check(0xb0b0u + GetParam(), {12, 30, 1, false, 12 * 30 / 6, 1000, 6});
}

INSTANTIATE_TEST_SUITE_P(Seeds, ListingCrossCheck, ::testing::Range<uint64_t>(0, 8));

// Engines that share their tables through a batch's store answer as engines
// that built their own, whatever the order in which the bounds arrive.
TEST(WindowWalkSharedTables, EnginesOfOneElementSetShareTablesAndAnswersAlike) {
    Generator gen(77);
    detail::BatchTables store(std::size_t{1} << 30);
    for (int n = 0; n < 40; ++n) {
        Bounds b = gen.bounds();
        const double target = gen.target(b);
        const DecompositionParams params = gen.params();
        MassDecomposer own(b.min, b.max);
        const std::vector<Formula> expected = own.decompose(target, params);
        // Same elements, other maxima: the tables must not carry bounds over.
        Bounds other = b;
        for (std::size_t i = 0; i < other.max.size(); ++i) {
            if (other.max[i] > 1) other.max[i] = other.max[i] / 2;
        }
        const detail::BatchTables::Scope scope(&store);
        MassDecomposer first(other.min, other.max);
        first.decompose(target, params);
        MassDecomposer shared(b.min, b.max);
        EXPECT_EQ(shared.decompose(target, params), expected) << describe(b, target, params);
        if (!Access::walks_listing(shared) && !Access::walks_listing(first)) {
            EXPECT_EQ(Access::tables(shared), Access::tables(first));
        }
        EXPECT_EQ(shared.decompose(target, params), expected) << describe(b, target, params);
    }
}

}  // namespace

// Residue-window entries are 32-bit: those beyond it are stored saturated and
// only prune less. Integer masses above 2^32, element sets without hydrogen
// (whose large lightest weight makes large entries) and {H, I} give the
// formulas the per-mass walk over the exact 64-bit table gives.
struct LargeCase {
    const char* name;
    Formula maxima;
    Formula near;  // a formula the targets sit near
    double tolerance_ppm;
    bool saturates;  // some stored window entry is beyond 32 bits
};

class WideEntries : public ::testing::TestWithParam<LargeCase> {};

TEST_P(WideEntries, SameFormulasAsThePerMassWalk) {
    const LargeCase& c = GetParam();
    MassDecomposer engine(Formula{}, c.maxima);
    Access::initialize(engine);
    DecompositionParams params{};
    params.tolerance_ppm = c.tolerance_ppm;
    params.min_dbe = -kInf;
    params.max_dbe = kInf;
    std::mt19937_64 rng(9);
    int with_results = 0;
    for (int q = 0; q < 12; ++q) {
        Formula f = c.near;
        for (int32_t& count : f) count = std::max(count - std::uniform_int_distribution<int32_t>(0, 3)(rng), 0);
        const double target = compute_mass_for(f) + std::uniform_real_distribution<double>(-0.02, 0.02)(rng);
        const std::vector<Formula> expected = per_mass_reference(engine, target, params);
        EXPECT_EQ(engine.decompose(target, params), expected) << c.name << " target " << target;
        with_results += !expected.empty();
    }
    EXPECT_GE(with_results, 3);  // half the random formulas have a half-whole DBE
    const auto [lowest, highest] = Access::reachable_integer_masses(engine);
    EXPECT_GT(highest, int64_t{1} << 32) << "the bounds reach integer masses beyond 32 bits";
    // Entry [r][j] of the columns the window table keeps (1 to k-2).
    const auto ert = Access::ert(engine);
    bool beyond = false;
    for (const auto& row : ert) {
        for (std::size_t j = 1; j + 1 < row.size(); ++j) {
            beyond |= row[j] != std::numeric_limits<int64_t>::max() && row[j] >= (int64_t{1} << 32) - 2;
        }
    }
    EXPECT_EQ(beyond, c.saturates);
}

// {Na, Si, ...}: the least sums of Na and Si run up to 4.6e9, beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(Cases, WideEntries,
                         ::testing::Values(LargeCase{"HydrogenAndIodine", formula({{H, 120}, {I, 16000}}),
                                                     formula({{H, 50}, {I, 12000}}), 0.05, false},
                                           LargeCase{"WithoutHydrogen", formula({{Na, 40000}, {Si, 6}, {P, 6}, {S, 6}}),
                                                     formula({{Na, 36000}, {Si, 5}, {P, 4}, {S, 6}}), 0.02, true},
                                           LargeCase{"WithoutHydrogenChno",
                                                     formula({{C, 70000}, {N, 20}, {O, 30}, {S, 4}}),
                                                     formula({{C, 65000}, {N, 10}, {O, 15}, {S, 2}}), 0.02, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Polls of the running batch: the walk, each growth of its scratch, the
// in-place sort and each piece handed over ask whether to stop.
std::atomic<int> polls{0};
int stop_at_poll = 0;  // 0: never
bool counting_check() noexcept { return polls.fetch_add(1) + 1 == stop_at_poll; }

// A query whose formulas outgrow the scratch a query keeps is sorted in place
// and handed over in pieces; through a vector and through a batch's blocks it
// must give what the per-mass walk gives, in the same order.
TEST(EnormousQuery, SortedInPlaceAsThePerMassWalkOrdersIt) {
    const Formula maxima = formula({{C, 90}, {H, 180}, {N, 20}, {O, 40}, {S, 3}});
    const double target = 1300.0;
    DecompositionParams params{5000.0, -kInf, kInf, Formula{}, maxima};
    MassDecomposer engine(Formula{}, maxima);
    const std::vector<Formula> expected = per_mass_reference(engine, target, params);
    ASSERT_GT(expected.size() * sizeof(Formula), std::size_t{16} << 20) << "large enough to be sorted in place";
    EXPECT_EQ(engine.decompose(target, params), expected);
    // A batch lists its lightest weights and writes into its blocks, whose
    // drain gives back the enormous item's block piece by piece.
    const std::vector<Formula> small = engine.decompose(180.063388, params);
    FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks({target, 180.063388}, params);
    std::vector<Formula> drained(expected.size() + small.size());
    blocks.drain(drained.data()->data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), drained.begin()));
    EXPECT_TRUE(std::equal(small.begin(), small.end(), drained.begin() + static_cast<std::ptrdiff_t>(expected.size())));
}

// How far a one-thread drain has filled its output at each poll: the
// formulas before the first one still unwritten (-1 in its first count).
const int32_t* draining_into = nullptr;
std::size_t draining_count = 0;
std::vector<std::size_t> drained_at_polls;
bool drain_watching_check() noexcept {
    std::size_t lo = 0, hi = draining_count;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (draining_into[mid * NUM_ELEMENTS] >= 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    drained_at_polls.push_back(lo);
    return false;
}

// One enormous item is copied out of its batch's blocks in pieces, and the
// batch is asked whether to stop between them: by its drain, by the count of
// its text sizes and by the copy into a list of its own. Each asks at least
// once for every 4 MiB of formulas, and a stop during any of them throws.
TEST(EnormousQuery, ItsCopiesAskBetweenPieces) {
    const OmpThreads one(1);
    const Formula maxima = formula({{C, 90}, {H, 180}, {N, 20}, {O, 40}, {S, 3}});
    const DecompositionParams params{5000.0, -kInf, kInf, Formula{}, maxima};
    const std::vector<double> masses = {1300.0};
    std::size_t count = 0;
    std::vector<int32_t> flat;
    {
        FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks(masses, params);
        count = blocks.span(0).count;
        flat.assign(count * NUM_ELEMENTS, -1);
        draining_into = flat.data();
        draining_count = count;
        const FormulaAnnotation::InterruptCheckScope scope(drain_watching_check);
        blocks.drain(flat.data());
    }
    const std::size_t pieces = (count * sizeof(Formula)) >> 22;
    ASSERT_GE(pieces, 4u) << count << " formulas";
    // Asked while the item is copied, not only before or after it.
    std::vector<std::size_t> partly(drained_at_polls.size());
    const auto end = std::copy_if(drained_at_polls.begin(), drained_at_polls.end(), partly.begin(),
                                  [&](std::size_t done) { return done > 0 && done < count; });
    partly.erase(std::unique(partly.begin(), end), partly.end());
    EXPECT_GE(partly.size(), pieces) << "drain";

    const FormulaAnnotation::InterruptCheckScope scope(counting_check);
    stop_at_poll = 0;
    polls = 0;
    FormulaBlocks blocks = MassDecomposer::decompose_parallel_blocks(masses, params);
    const int walk_polls = polls.load();
    polls = 0;
    EXPECT_EQ(formula_text_chunk_bytes(blocks.lists()).size(), (count + 16383) / 16384);
    EXPECT_GE(polls.load(), static_cast<int>(pieces)) << "text sizes";
    // The list driver runs the same walk, then copies the item into its list.
    polls = 0;
    EXPECT_EQ(MassDecomposer::decompose_parallel(masses, params)[0].size(), count);
    EXPECT_GE(polls.load() - walk_polls, static_cast<int>(pieces)) << "copy into the list";

    const auto stopped_after = [&](int after, const auto& work) {
        polls = 0;
        stop_at_poll = after;
        EXPECT_THROW(work(), FormulaAnnotation::BatchInterrupted) << "stopped at poll " << after;
        stop_at_poll = 0;
    };
    stopped_after(2, [&] { formula_text_chunk_bytes(blocks.lists()); });
    stopped_after(2, [&] { blocks.drain(flat.data()); });
    stopped_after(walk_polls + 2, [&] { MassDecomposer::decompose_parallel(masses, params); });
}

// Stopped at any of its last polls (the walk's end, the in-place sort, the
// pieces handed over), an enormous query throws and leaves its engine's
// batch driver as it was: the next call gives the whole result.
TEST(EnormousQuery, StopsWhileItSortsAndHandsOver) {
    const OmpThreads one(1);
    const Formula maxima = formula({{C, 90}, {H, 180}, {N, 20}, {O, 40}, {S, 3}});
    const DecompositionParams params{5000.0, -kInf, kInf, Formula{}, maxima};
    const std::vector<double> masses = {1300.0};
    const FormulaAnnotation::InterruptCheckScope scope(counting_check);
    polls = 0;
    stop_at_poll = 0;
    const std::vector<std::vector<Formula>> expected = MassDecomposer::decompose_parallel(masses, params);
    const int total = polls.load();
    ASSERT_GT(total, 12);
    for (const int from_end : {1, 2, 3, 5, 8, 12}) {
        polls = 0;
        stop_at_poll = total - from_end;
        EXPECT_THROW(MassDecomposer::decompose_parallel(masses, params), FormulaAnnotation::BatchInterrupted)
            << "stopped " << from_end << " polls before the end";
    }
    stop_at_poll = 0;
    EXPECT_EQ(MassDecomposer::decompose_parallel(masses, params), expected);
}
