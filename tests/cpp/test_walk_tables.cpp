// The walk's tables against naive loops, the batch's table store against its
// byte budget, and the path each kind of engine takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bounds_helpers.hpp"
#include "leaf_hit_table.hpp"
#include "listing.hpp"
#include "mass_decomposer_common.hpp"
#include "residue_tables.hpp"
#include "residue_window_table.hpp"
#include "test_support.hpp"
#include "tuning.hpp"

using namespace FormulaAnnotation;
using detail::BatchTables;
using detail::LeafHitTable;
using detail::ListedWeight;
using detail::Listing;
using detail::ResidueTables;
using detail::ResidueWindowTable;
using Access = MassDecomposerTestAccess;

namespace {

constexpr int64_t INF = std::numeric_limits<int64_t>::max();

// A random flat table of `rows` x `columns` with unreachable entries and
// entries beyond 32 bits.
std::vector<int64_t> random_ert(std::mt19937_64& rng, std::size_t rows, std::size_t columns) {
    std::vector<int64_t> ert(rows * columns);
    std::uniform_int_distribution<int> kind(0, 9);
    std::uniform_int_distribution<int64_t> small(0, 1 << 20);
    std::uniform_int_distribution<int64_t> huge(int64_t{1} << 32, int64_t{1} << 40);
    for (int64_t& e : ert) {
        const int k = kind(rng);
        e = k == 0 ? INF : k == 1 ? huge(rng) : small(rng);
    }
    return ert;
}

// The least entry of column j over residues hi, hi-1, ..., hi-length+1 (mod rows).
int64_t naive_window_min(const std::vector<int64_t>& ert, std::size_t rows, std::size_t columns, std::size_t j,
                         int64_t hi_residue, int64_t length) {
    int64_t least = INF;
    for (int64_t t = 0; t < std::min<int64_t>(length, static_cast<int64_t>(rows)); ++t) {
        const int64_t q =
            ((hi_residue - t) % static_cast<int64_t>(rows) + static_cast<int64_t>(rows)) % static_cast<int64_t>(rows);
        least = std::min(least, ert[static_cast<std::size_t>(q) * columns + j]);
    }
    return least;
}

TEST(ResidueWindowTable, AnswersAsTheMinimumOverTheWindowWithWrapAround) {
    std::mt19937_64 rng(11);
    for (const std::size_t rows : {1u, 2u, 7u, 64u, 601u, 1000u}) {
        const std::size_t columns = 4;
        const std::vector<int64_t> ert = random_ert(rng, rows, columns);
        const ResidueWindowTable table(ert, static_cast<int64_t>(rows), columns);
        std::uniform_int_distribution<int64_t> length_of(1, static_cast<int64_t>(rows) + 3);
        std::uniform_int_distribution<int64_t> hi_of(0, int64_t{1} << 34);
        for (int q = 0; q < 400; ++q) {
            const int64_t length = length_of(rng);
            const int64_t hi = q % 3 == 0 ? hi_of(rng) % (1 << 21) : hi_of(rng);
            const int64_t residue = hi % static_cast<int64_t>(rows);
            const ResidueWindowTable::Window w = table.window(length);
            for (std::size_t j = 1; j + 1 < columns; ++j) {
                const int64_t least = naive_window_min(ert, rows, columns, j, residue, length);
                // Exact below the saturation point; above it, never stricter.
                const bool expected = least != INF && least <= hi;
                const bool answered = table.reachable(w, j, hi, residue);
                if (least < int64_t{ResidueWindowTable::SATURATED}) {
                    ASSERT_EQ(answered, expected) << "rows " << rows << " length " << length << " hi " << hi;
                } else if (expected) {
                    ASSERT_TRUE(answered) << "rows " << rows << " length " << length << " hi " << hi;
                }
            }
        }
    }
}

TEST(ResidueWindowTable, KeepsNoColumnTheWalkNeverReads) {
    const std::vector<int64_t> ert(601 * 2, 0);
    EXPECT_EQ(ResidueWindowTable(ert, 601, 2).bytes(), 0u);
    EXPECT_EQ(ResidueWindowTable(std::vector<int64_t>(601 * 3, 0), 601, 3).bytes(), 602u * sizeof(uint32_t));
}

// Raises of the second-lightest weight until the rest's residue drops below
// `threshold`, by stepping one raise at a time.
LeafHitTable::Hit naive_hit(int64_t a1, int64_t step, int64_t threshold, int64_t residue) {
    for (int64_t raises = 0; raises <= a1; ++raises) {
        if (residue < threshold) return {static_cast<uint32_t>(raises), static_cast<uint32_t>(residue)};
        residue = ((residue - step) % a1 + a1) % a1;
    }
    return {LeafHitTable::NEVER, 0};
}

TEST(LeafHitTable, EveryResidueJumpsToTheNextHitAsSteppingWould) {
    struct Case {
        int64_t a1, step;
    };
    // Coprime steps (one cycle), common divisors (several cycles, some never hit).
    for (const Case c : {Case{601, 7156}, Case{6010, 71560}, Case{1000, 250}, Case{97, 1}, Case{512, 384}}) {
        for (int64_t length = 1; length < c.a1; length += 1 + length / 3) {
            const LeafHitTable table(c.a1, c.step);
            ASSERT_EQ(table.table(length), nullptr) << "built on the first request";
            const LeafHitTable::Hit* hits = table.table(length);
            int64_t threshold = 1;
            while (threshold < length) threshold *= 2;
            if (threshold >= c.a1) {
                EXPECT_EQ(hits, nullptr) << "every residue is a hit";
                continue;
            }
            ASSERT_NE(hits, nullptr);
            for (int64_t q = 0; q < c.a1; ++q) {
                const LeafHitTable::Hit expected = naive_hit(c.a1, c.step % c.a1, threshold, q);
                ASSERT_EQ(hits[q].raises, expected.raises) << "a1 " << c.a1 << " length " << length << " q " << q;
                if (expected.raises != LeafHitTable::NEVER) {
                    ASSERT_EQ(hits[q].residue, expected.residue);
                }
            }
        }
    }
}

TEST(LeafHitTable, HoldsOneTablePerPowerOfTwoWhateverTheLengths) {
    const int64_t a1 = 6010;
    const LeafHitTable table(a1, 71560);
    for (int round = 0; round < 2; ++round) {
        for (int64_t length = 1; length < a1; ++length) table.table(length);
    }
    // Thresholds 1, 2, 4, ..., 4096: thirteen tables, not one per length.
    EXPECT_EQ(table.bytes(), 13u * static_cast<std::size_t>(a1) * sizeof(LeafHitTable::Hit));
}

// Every combination of the listed weights within their bounds whose mass lies
// in [lo, hi] and whose share of twice the DBE has the parity asked for, with
// that share, in the order for_each_in promises.
TEST(Listing, VisitsExactlyTheCombinationsInTheMassRangeInWalkOrder) {
    std::mt19937_64 rng(3);
    // H, C and N at {C, H, N}'s integer masses after their divisor.
    const std::vector<ListedWeight> weights = {{601, 0, 30, -1}, {7156, 2, 9, 2}, {8351, 0, 4, 1}};
    const Listing listing(weights);
    std::uniform_int_distribution<int64_t> lo_of(-1000, 120000);
    std::uniform_int_distribution<int64_t> width_of(0, 3000);
    std::uniform_int_distribution<int64_t> twice_of(-7, 7);
    struct Seen {
        int64_t mass;
        std::vector<int64_t> counts;
        int64_t dbe_twice;
        bool operator==(const Seen& o) const {
            return mass == o.mass && counts == o.counts && dbe_twice == o.dbe_twice;
        }
    };
    for (int q = 0; q < 300; ++q) {
        const int64_t lo = lo_of(rng), hi = lo + width_of(rng);
        const int64_t twice_above = twice_of(rng);
        const Listing::Part& part = listing.part_for(twice_above);
        std::vector<Seen> seen;
        part.for_each_in(lo, hi, [&](std::size_t e, int64_t mass) {
            std::vector<int64_t> counts(3);
            listing.counts(part.index(e), counts.data());
            seen.push_back({mass, counts, part.dbe_twice(e)});
        });
        std::vector<Seen> expected;
        // By mass, then the heaviest count first; only shares that make the
        // DBE whole.
        for (int64_t c2 = 0; c2 <= 4; ++c2) {
            for (int64_t c1 = 2; c1 <= 9; ++c1) {
                for (int64_t c0 = 0; c0 <= 30; ++c0) {
                    const int64_t mass = 601 * c0 + 7156 * c1 + 8351 * c2;
                    const int64_t share = -c0 + 2 * c1 + c2;
                    if (mass < lo || mass > hi || (share + twice_above) % 2 != 0) continue;
                    expected.push_back({mass, {c0, c1, c2}, share});
                }
            }
        }
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Seen& a, const Seen& b) { return a.mass < b.mass; });
        ASSERT_TRUE(seen == expected) << "[" << lo << ", " << hi << "]: " << seen.size() << " seen, " << expected.size()
                                      << " expected";
    }
}

TEST(Listing, CoversOnlyWhatItsEntriesHold) {
    // Combinations within the limit, integer masses within 32 bits.
    EXPECT_EQ(Listing::coverable({{6010, 0, 120, -1}, {71560, 0, 60, 2}, {83505, 0, 10, 1}, {95383, 0, 20, 0}}), 3);
    EXPECT_EQ(Listing::coverable({{6010, 0, 500, -1}, {71560, 0, 500, 2}}), 0);
    // 2^16 counts of iodine span more integer masses than 32 bits hold.
    EXPECT_EQ(Listing::coverable({{756774, 0, 65535, -1}, {756774 * 2, 0, 1, 0}}), 0);
}

// Tables of `rows` residues and three weights: level 0 keeps one column of
// 4-byte entries, plus that column's minimum.
std::shared_ptr<const ResidueTables> tables_of_rows(std::size_t rows) {
    return std::make_shared<const ResidueTables>(std::vector<int64_t>(rows * 3, 0), static_cast<int64_t>(rows), 3, 1);
}
std::size_t bytes_of_rows(std::size_t rows) { return rows * 4 + 4; }

TEST(BatchTables, KeepsWithinItsBudgetAndReusesWhatItKeeps) {
    // Four fit in the budget, not five.
    const std::size_t rows = 1000, size = bytes_of_rows(rows);
    BatchTables store(4 * size + size / 2);
    std::size_t built = 0;
    const auto build = [&] {
        ++built;
        return tables_of_rows(rows);
    };
    const auto first = store.find_or_build(1, build);
    EXPECT_EQ(store.find_or_build(1, build), first);
    EXPECT_EQ(built, 1u);
    // Rows cycling through ten sets: the four kept keep hitting, the others
    // are built for their row and not kept, and nothing is evicted in turn.
    for (int round = 0; round < 5; ++round) {
        for (uint32_t set = 1; set <= 10; ++set) store.find_or_build(set, build);
    }
    EXPECT_LE(store.peak_bytes(), 4 * size + size / 2);
    EXPECT_EQ(store.bytes(), 4 * size);
    EXPECT_EQ(built, 1u + 3u + 6u * 5u);
    EXPECT_EQ(store.builds(), built);
}

TEST(BatchTables, ASetAskedForMoreOftenReplacesTheLeastAskedOne) {
    const std::size_t rows = 1000, size = bytes_of_rows(rows);
    BatchTables store(2 * size);
    std::size_t built = 0;
    const auto build = [&] {
        ++built;
        return tables_of_rows(rows);
    };
    store.find_or_build(1, build);
    store.find_or_build(2, build);
    store.find_or_build(2, build);
    // Set 3 is asked for more often than set 1 by its third request.
    for (int i = 0; i < 3; ++i) store.find_or_build(3, build);
    const std::size_t before = built;
    store.find_or_build(3, build);
    store.find_or_build(2, build);
    EXPECT_EQ(built, before) << "sets 2 and 3 are kept";
    store.find_or_build(1, build);
    EXPECT_EQ(built, before + 1) << "set 1 was given up";
    EXPECT_LE(store.peak_bytes(), 2 * size);
}

TEST(BatchTables, ATableLargerThanTheBudgetServesOnlyItsEngine) {
    BatchTables store(1000);
    std::size_t built = 0;
    const auto build = [&] {
        ++built;
        return tables_of_rows(1000);
    };
    EXPECT_NE(store.find_or_build(1, build), nullptr);
    EXPECT_NE(store.find_or_build(1, build), nullptr);
    EXPECT_EQ(built, 2u);
    EXPECT_EQ(store.bytes(), 0u);
}

// Hydrogen-free rows, each element set's tables a few MiB, whose window
// levels and hit tables grow as masses (and so windows) grow: the store's
// count must include every growth as it happens and never pass the budget,
// on however many threads the batch runs.
TEST(BatchTables, CountsEveryGrowthOfWhatItKeepsAndStaysWithinItsBudget) {
    const int heavy[] = {Si, P, S, Cl, K, As, Br, I};
    per_mass_bounds rows;
    std::vector<double> masses;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> mass_of(300.0, 1200.0);
    for (int row = 0; row < 24; ++row) {
        Formula maxima{};
        maxima[Na] = 6;
        for (int e : heavy) maxima[static_cast<std::size_t>(e)] = 6;
        maxima[static_cast<std::size_t>(heavy[row % 4])] = 0;  // four element sets
        rows.emplace_back(Formula{}, maxima);
        masses.push_back(mass_of(rng));
    }
    DecompositionParams params{};
    params.tolerance_ppm = 100.0;
    params.min_dbe = -50.0;
    params.max_dbe = 50.0;
    const std::vector<std::vector<Formula>> expected =
        MassDecomposer::decompose_masses_parallel_per_bounds(masses, rows, params);

    for (const std::size_t budget : {std::size_t{8} << 20, std::size_t{24} << 20}) {
        BatchTables store(budget);
        const BatchTables::Scope scope(&store);
        EXPECT_EQ(MassDecomposer::decompose_masses_parallel_per_bounds(masses, rows, params), expected);
        EXPECT_GT(store.builds(), 0u);
        // Whether a set is still kept at the end depends on which thread
        // grew what first; that some were kept does not.
        EXPECT_GT(store.peak_bytes(), 0u) << "budget " << budget;
        EXPECT_LE(store.peak_bytes(), budget);
        EXPECT_EQ(store.bytes(), store.measured_bytes()) << "growth the store did not count";
    }
}

// Which path the walk of an engine takes, chosen when it is set up.
struct PathCase {
    const char* name;
    Formula maxima;
    std::size_t expected_queries;
    bool starts_on_listing;
};

class WalkPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(WalkPath, IsChosenFromTheBoundsAndTheQueriesExpected) {
    const PathCase& c = GetParam();
    MassDecomposer engine(Formula{}, c.maxima);
    Access::expect_queries(engine, c.expected_queries);
    Access::initialize(engine);
    EXPECT_EQ(Access::walks_listing(engine), c.starts_on_listing);
    EXPECT_NE(Access::tables(engine) != nullptr, c.starts_on_listing) << "one path's tables, never both";
}

const Formula CHNOPS = formula({{C, 60}, {H, 120}, {N, 10}, {O, 20}, {P, 4}, {S, 4}});

INSTANTIATE_TEST_SUITE_P(
    Cases, WalkPath,
    ::testing::Values(PathCase{"ChnopsBatch", CHNOPS, 20000, true}, PathCase{"ChnopsSingleQuery", CHNOPS, 1, false},
                      PathCase{"ChnopsFewQueries", CHNOPS, 25, false},
                      PathCase{"HeavyPairSmallBounds", formula({{K, 30}, {As, 30}}), 1, true},
                      PathCase{"SmallSetWithHydrogenSingleQuery", formula({{C, 3}, {H, 8}}), 1, false},
                      PathCase{"HeavyTripleSingleQuery", formula({{P, 6}, {Cl, 6}, {I, 6}}), 1, true},
                      PathCase{"HydrogenFreeBatch", formula({{C, 20}, {F, 41}, {O, 6}, {S, 2}}), 200000, true},
                      PathCase{"HydrogenFreeSingleQuery", formula({{C, 20}, {F, 41}, {O, 6}, {S, 2}}), 1, true},
                      PathCase{"HydrogenFreeTooManyToListAll",
                               formula({{Na, 6}, {Si, 6}, {P, 6}, {S, 6}, {Cl, 6}, {K, 6}, {As, 6}, {Br, 6}}), 1,
                               false},
                      PathCase{"TooManyCombinationsToList", formula({{K, 1000}, {As, 1000}, {I, 1000}}), 20000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An engine of its own with hydrogen starts on the residue tables (its first
// query must not pay for a listing) and lists its lightest weights once it
// has been asked enough queries for the listing to pay; the formulas and
// their order stay those of an engine that answers each query on the tables.
TEST(WalkPath, ALoneEngineListsOnceItHasAnsweredEnoughQueries) {
    MassDecomposer lone(Formula{}, CHNOPS);
    const DecompositionParams params{5.0, 0.0, 40.0, Formula{}, CHNOPS};
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> mass_of(100.0, 1000.0);
    bool listed = false;
    std::size_t switched_at = 0;
    for (std::size_t q = 1; q <= 200; ++q) {
        const double mass = mass_of(rng);
        MassDecomposer fresh(Formula{}, CHNOPS);
        ASSERT_EQ(lone.decompose(mass, params), fresh.decompose(mass, params)) << "query " << q << " mass " << mass;
        ASSERT_FALSE(Access::walks_listing(fresh));
        if (!listed && Access::walks_listing(lone)) {
            listed = true;
            switched_at = q;
            EXPECT_EQ(Access::tables(lone), nullptr) << "its tables go when it lists";
        }
        if (!listed) {
            EXPECT_NE(Access::tables(lone), nullptr);
        }
    }
    EXPECT_TRUE(listed);
    // The query that reaches the count is walked on the listing already.
    EXPECT_EQ(switched_at, FormulaAnnotation::tuning::LISTING_MIN_QUERIES);
}

// Bounds whose lightest weights cannot be listed keep their tables however
// many queries they answer.
TEST(WalkPath, ALoneEngineThatCannotListKeepsItsTables) {
    const Formula maxima = formula({{K, 1000}, {As, 1000}, {I, 1000}});
    MassDecomposer lone(Formula{}, maxima);
    const DecompositionParams params{5.0, -1e9, 1e9, Formula{}, maxima};
    for (int q = 0; q < 100; ++q) lone.decompose(500.0 + q, params);
    EXPECT_FALSE(Access::walks_listing(lone));
    EXPECT_NE(Access::tables(lone), nullptr);
}

}  // namespace
