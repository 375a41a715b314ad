// The listings kept from one batch to the next: within their byte budget,
// shared by callers on several threads, and usable in a forked child.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "batch_test_support.hpp"
#include "formula_blocks.hpp"
#include "listing.hpp"
#include "listing_cache.hpp"

namespace {

using detail::Listing;

// The listing of H 0-h and C 0-12 (their integer masses before any divisor).
ListingCache::Key key_of(int h) { return {{6010, 0, h, -1}, {71560, 0, 12, 2}}; }

std::shared_ptr<const Listing> listing_of(const ListingCache::Key& key) { return std::make_shared<const Listing>(key); }

TEST(ListingCache, KeepsTheMostRecentlyUsedWithinItsBudget) {
    const std::size_t one = listing_of(key_of(99))->bytes();
    ListingCache cache(3 * one + one / 2);
    int built = 0;
    const auto get = [&](int h) {
        return cache.find_or_build(key_of(h), [&] {
            ++built;
            return listing_of(key_of(h));
        });
    };
    const auto first = get(99);
    EXPECT_EQ(get(99), first);
    get(98);
    get(97);
    get(99);  // the most recent again
    get(96);  // 98 goes: the least recently used
    EXPECT_EQ(built, 4);
    get(97);
    get(99);
    EXPECT_EQ(built, 4);
    get(98);
    EXPECT_EQ(built, 5);
    EXPECT_LE(cache.bytes(), 3 * one + one / 2);
}

// Batches over different bounds started by several threads at once, all
// with the one cache installed, give what they give one after the other.
TEST(ListingCache, BatchesOnSeveralThreadsGiveTheirSerialResults) {
    std::mt19937_64 rng(21);
    const std::vector<double> masses = random_masses(rng, 300);
    std::vector<DecompositionParams> params(6, chnops_params());
    for (std::size_t i = 0; i < params.size(); ++i) params[i].max_bounds[H] = static_cast<int32_t>(20 + 4 * i);
    std::vector<std::vector<std::vector<Formula>>> serial;
    for (const DecompositionParams& p : params) serial.push_back(MassDecomposer::decompose_parallel(masses, p));

    ListingCache cache(std::size_t{1} << 30);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            const ListingCache::Scope installed(&cache);
            for (int round = 0; round < 3; ++round) {
                for (std::size_t i = 0; i < params.size(); ++i) {
                    const std::size_t which = (i + static_cast<std::size_t>(t)) % params.size();
                    if (drained(MassDecomposer::decompose_parallel_blocks(masses, params[which])) != serial[which]) {
                        ++mismatches;
                    }
                }
            }
        });
    }
    for (std::thread& c : callers) c.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(cache.bytes(), 0u);
}

// Engines set up on any thread of a batch take their listings from the
// caller's cache: spectra with enough fragments for their fragment engines
// to list, each over its own precursor, leave the same listings in it at
// one thread and at four.
TEST(ListingCache, EveryThreadOfABatchUsesTheCallersCache) {
    std::vector<SpectrumWithKnownPrecursor> spectra;
    for (int32_t c = 6; c < 14; ++c) {
        std::vector<double> fragments;
        for (int f = 0; f < 80; ++f) fragments.push_back(60.0 + 2.5 * f);
        spectra.push_back({formula({{C, c}, {H, 2 * c + 2}, {N, 2}, {O, 4}}), fragments});
    }
    const DecompositionParams params = known_precursor_params(5.0);
    std::vector<std::size_t> kept;
    for (const int threads : {1, 4}) {
        const OmpThreads omp(threads);
        ListingCache cache(std::size_t{1} << 30);
        const ListingCache::Scope installed(&cache);
        MassDecomposer::decompose_spectra_known_precursor_parallel(spectra, params);
        kept.push_back(cache.bytes());
    }
    EXPECT_GT(kept[0], 0u);
    EXPECT_EQ(kept[1], kept[0]);
}

// An engine of one's own lists its weights once it has been asked enough
// queries, from the cache installed on its thread at that moment: the one
// installed when it was set up may be gone by then.
TEST(ListingCache, ALoneEngineListsFromTheCacheInstalledWhenItLists) {
    const DecompositionParams params = chnops_params();
    MassDecomposer engine(params.min_bounds, params.max_bounds);
    std::vector<Formula> first;
    {
        ListingCache gone(std::size_t{1} << 30);
        const ListingCache::Scope installed(&gone);
        first = engine.decompose(180.063388, params);
        EXPECT_EQ(gone.bytes(), 0u) << "one query lists nothing";
    }
    ASSERT_FALSE(first.empty());
    ListingCache cache(std::size_t{1} << 30);
    const ListingCache::Scope installed(&cache);
    for (int q = 0; q < 100; ++q) ASSERT_EQ(engine.decompose(180.063388, params), first) << "query " << q;
    EXPECT_GT(cache.bytes(), 0u);
}

// A listing goes into the installed cache when its walk serves many
// queries: an engine set up for many, or one that has been asked many on its
// residue tables. A hydrogen-free engine that lists for one query keeps its
// listing to itself.
struct KeptCase {
    const char* name;
    Formula maxima;
    std::size_t expected_queries;
    int queries;
    bool walks_listing;
    bool kept;
};

class ListingsKept : public ::testing::TestWithParam<KeptCase> {};

TEST_P(ListingsKept, OnlyForWalksThatServeManyQueries) {
    const KeptCase& c = GetParam();
    ListingCache cache(std::size_t{1} << 30);
    const ListingCache::Scope installed(&cache);
    MassDecomposer engine(Formula{}, c.maxima);
    MassDecomposerTestAccess::expect_queries(engine, c.expected_queries);
    const DecompositionParams params{5.0, -1e9, 1e9, Formula{}, c.maxima};
    for (int q = 0; q < c.queries; ++q) engine.decompose(300.0 + q, params);
    EXPECT_EQ(MassDecomposerTestAccess::walks_listing(engine), c.walks_listing);
    EXPECT_EQ(cache.bytes() > 0, c.kept);
}

const Formula CHNOPS_MAXIMA = chnops_params().max_bounds;
const Formula NO_HYDROGEN = formula({{C, 20}, {F, 41}, {O, 6}, {S, 2}});

INSTANTIATE_TEST_SUITE_P(Cases, ListingsKept,
                         ::testing::Values(KeptCase{"BatchEngine", CHNOPS_MAXIMA, 20000, 1, true, true},
                                           KeptCase{"LoneEngineFirstQuery", CHNOPS_MAXIMA, 1, 1, false, false},
                                           KeptCase{"LoneEngineAfterManyQueries", CHNOPS_MAXIMA, 1, 100, true, true},
                                           KeptCase{"HydrogenFreeFewQueries", NO_HYDROGEN, 1, 3, true, false},
                                           KeptCase{"HydrogenFreeManyExpected", NO_HYDROGEN, 64, 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child forked while other threads keep using the cache finds it usable:
// fork() waits for the cache's lock and the child gets it released. The
// child only looks up a listing the parent kept before, so that it allocates
// nothing (a sanitizer's allocator may not survive fork() in a process with
// threads).
TEST(ListingCache, AForkedChildCanUseIt) {
    ListingCache cache(std::size_t{1} << 30);
    const ListingCache::Key key = key_of(500);
    const auto kept = cache.find_or_build(key, [&] { return listing_of(key); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&, t] {
            for (int h = 10; !stop.load(); h = h % 200 + 1) {
                cache.find_or_build(key_of(h + t), [&] { return listing_of(key_of(h + t)); });
            }
        });
    }
    std::vector<pid_t> children;
    for (int n = 0; n < 20; ++n) {
        const pid_t pid = fork();
        if (pid == 0) {
            const auto listing = cache.find_or_build(key, [] { return nullptr; });
            _exit(listing == kept ? 0 : 1);
        }
        children.push_back(pid);
    }
    stop = true;
    for (std::thread& u : users) u.join();
    for (pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        for (int waited = 0; waited < 1000 && done == 0; ++waited) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "a forked child hung on the cache";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
