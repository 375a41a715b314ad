// The engine's tuning constants, each with the measurement that chose it.
// None of them changes a result; they trade time against memory. Figures are
// from this project's benchmarks (benchmarks/) on an eight-core machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace FormulaAnnotation::tuning {

// ---- the walk's paths

// The most combinations a listing of the lightest weights holds: W1's 81,191
// take 1.63 MiB with their buckets, within a core's 2 MiB second-level cache.
constexpr std::size_t LISTING_MAX_COMBINATIONS = std::size_t{1} << 17;

// Buckets of a listing per combination of each parity part (a power of
// two). With 1, 2, 4 and 8, W5's engine at one thread took 42-51, 41-49,
// 33-53 and 45-46 ms (interleaved rounds on a loaded machine; 56-77 ms
// with both parities in one part), W1's 255-377, 265-358, 246-362 and 271-308 ms: 2 and 4
// are within noise of each other, and 2 keeps W1's listing at 1.63 MiB,
// inside a core's 2 MiB second-level cache (4: 2.32 MiB).
constexpr std::size_t LISTING_BUCKETS_PER_ENTRY = 2;

// Engines that expect at least this many queries list their lightest
// weights' combinations: W1's listing takes 1.9 ms to make and saves about
// 50 us a query (66 us on the residue tables, 17 us with it), so it pays
// after some 40 queries. An engine that expected fewer lists from its
// query of this number on: a lone engine then answered W1 at 70,000
// masses/s instead of 12,000.
constexpr std::size_t LISTING_MIN_QUERIES = 64;

// Where the lightest weight has COSTLY_TABLE_ROWS rows or more (no
// hydrogen), a listing that covers every allowed weight is taken even for one
// query. An engine of a hydrogen-free set answered its first query 3.3 to 4x
// faster on a listing of up to 2^17 combinations than on its residue tables
// ({C, F, O, S}: 0.6 against 2.1 ms; {Na, P, S, Cl, K, Br} at 0-5: 2.1
// against 9.4 ms), and 3,000 random known-precursor spectra over Na..I ran
// in 0.6 s instead of 11 s. With hydrogen the tables are cheap and shared by
// a batch: small listings per fragment engine made W4 12% slower.
constexpr int64_t COSTLY_TABLE_ROWS = 16384;

// The walk sorts a query's formulas by integer mass with a counting sort
// unless its window spans more masses than this many per formula plus a few,
// where the counts' pass over the window would cost more than a comparison
// sort of the formulas.
constexpr int64_t COUNTING_SORT_SPAN_PER_FORMULA = 8;
constexpr int64_t COUNTING_SORT_MIN_SPAN = 32;
// Beyond this many formulas a wider window is ordered by digits of the
// integer mass, pass by pass, so that the sort can stop between its pieces
// (a comparison sort of them takes several milliseconds).
constexpr std::size_t COMPARISON_SORT_MAX_FORMULAS = std::size_t{1} << 16;

// A result sorted in place is split into buckets of consecutive places,
// 2^PERMUTATION_RADIX_BITS at most per pass, until a bucket holds at most
// 2^PERMUTATION_LEAF_BITS formulas, whose cycles are then followed within
// the second-level cache: a leaf of 2,048 formulas (120 KiB) and sixteen
// streams of buckets fit it. Following the cycles through the whole result
// instead took 2.0 s of the 3.1 s that the build which did so spent on
// memory_benchmark.py --threads 1 one-enormous-query; this one takes 0.90 to
// 0.98 s (five runs).
constexpr int PERMUTATION_RADIX_BITS = 4;
constexpr int PERMUTATION_LEAF_BITS = 11;

// ---- memory

// Residue tables a batch keeps for its engines, by element set: W3's sixteen
// sets keep 8.8 MiB; one heavy lightest element (K: 232,000 residues) 10 to
// 30 MiB. Rows cycling through 32 heavy pairs that cannot be listed peaked
// at 249 MiB with this bound, 8.2 GB with one cache per thread.
constexpr std::size_t TABLE_BYTES_PER_BATCH = std::size_t{64} << 20;

// Listings a process keeps between calls: nine of W1's (1.63 MiB each). A
// W5 call on eight threads spent 18% of its time making its listing.
constexpr std::size_t LISTING_CACHE_BYTES = std::size_t{16} << 20;

// A query's scratch grows on the heap up to this size, then mapped and by
// moving pages (mapped_pages.hpp), so that its doublings copy nothing and
// its pages can go back while it is handed over. memory_benchmark.py
// --threads 1 one-enormous-query peaked at 1,021 MiB with its scratch on the
// heap all the way, 548 MiB mapped from 1, 4 or 64 MiB on (builds of each
// value, one run each); W2's largest queries (1.4 MiB) stay on the heap.
constexpr std::size_t SCRATCH_MAPPED_BYTES = std::size_t{4} << 20;

// A query's scratch beyond this is released after the query, so that one
// enormous query does not keep its memory for the rest of a batch; W2's
// largest queries (about 20,000 formulas) use 1.4 MiB.
constexpr std::size_t SCRATCH_KEEP_BYTES = std::size_t{8} << 20;

// A mass-list thread's first block of formulas is 1 MiB of small pages,
// which holds its share of a small result (W5's 5 MiB over eight threads)
// without touching a 2 MiB page; later blocks are 4 MiB of 2 MiB pages, so a
// gigabyte of formulas maps a few hundred blocks (page faults of a W1 call at
// one thread: 19,601 with small pages, 1,338 with these).
constexpr std::size_t FIRST_BLOCK_BYTES = std::size_t{1} << 20;
constexpr std::size_t BLOCK_BYTES = std::size_t{4} << 20;

// The page pool's cap, the most it holds spare between calls: enough for a
// W1 call's blocks and result buffers, texts included. Of a call that takes
// more, the pool holds its result and the blocks that fit beside it, and
// the other blocks go to the system as they are copied out (page_pool.hpp).
// The module sets this cap when it is loaded; the engine alone holds
// nothing spare.
constexpr std::size_t SPARE_PAGES_CAP = std::size_t{256} << 20;

// Spare pages that no call takes for this long go back to the system, as
// jemalloc's dirty pages do after about 10 s: calls made a second apart
// still find them warm, and a process that stops calling gives them back.
constexpr std::chrono::seconds SPARE_PAGES_DECAY{5};

// The drain copies windows of 16 MiB of formulas in tasks of 1 MiB: sixteen
// tasks keep eight threads busy.
constexpr std::size_t DRAIN_WINDOW_BYTES = std::size_t{16} << 20;
constexpr std::size_t DRAIN_TASK_BYTES = std::size_t{1} << 20;

// A shared-bounds batch visits its masses by ascending mass within runs of
// this many consecutive masses. Sorted across a whole batch, the drain wrote
// scattered pages of the result early, while the blocks holding the rest
// were still mapped: memory_benchmark.py w1-large (300,000 masses) grew by
// 1.23x its result at one thread and 1.24-1.25x on eight (three runs each).
// With runs of 8,192 masses it grows by 1.07x at one thread and 1.09x on
// eight (three runs each); with runs of 16,384, by 1.10x and 1.12x (one run
// each); both with the result's buffers on huge pages (page_pool.cpp). W1
// and W5 at one thread ran within 2% of the whole-batch order with either
// (call_benchmark.py --build NAME=DIR for each build --threads 1 --rounds 5).
constexpr std::size_t MASS_ORDER_RUN = 8192;

// ---- threads

// Formulas per task of the parallel text pass: handing out a task costs
// nothing next to it, and eight threads stay balanced on W5.
constexpr std::size_t TEXT_CHUNK_FORMULAS = 16384;

// A walk asks its batch whether to stop every this many nodes and formulas,
// and a calling thread with no item left runs the interrupt check this
// often: SIGINT into a 2000 Da spectrum over all fifteen elements raises
// within 70 ms.
constexpr uint64_t STOP_CHECK_INTERVAL = uint64_t{1} << 16;
constexpr std::chrono::milliseconds IDLE_CHECK_INTERVAL{1};

}  // namespace FormulaAnnotation::tuning
