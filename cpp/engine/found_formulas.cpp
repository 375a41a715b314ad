#include "found_formulas.hpp"

#include <algorithm>
#include <numeric>

#include "batch_control.hpp"
#include "tuning.hpp"

namespace FormulaAnnotation::detail {

namespace {

// Runs `step(i)` for i in [0, n), asking the batch whether to stop between
// pieces of a few milliseconds; a small result never asks.
template <class Step>
void in_pieces(std::size_t n, Step step) {
    constexpr std::size_t PIECE = tuning::STOP_CHECK_INTERVAL;
    for (std::size_t from = 0; from < n; from += PIECE) {
        if (from > 0) throw_if_batch_stopped();
        const std::size_t to = std::min(n, from + PIECE);
        for (std::size_t i = from; i < to; ++i) step(i);
    }
}

// Moves formula i to position place[i] for a permutation `place` of the
// positions, using `place` up on the way.
class PlacePermutation {
  public:
    PlacePermutation(Formula* formulas, int64_t* place) : formulas_(formulas), place_(place) {}

    // Sorts the positions [lo, hi), which hold exactly the formulas placed there.
    void apply(std::size_t lo, std::size_t hi) {
        constexpr int LEAF_BITS = tuning::PERMUTATION_LEAF_BITS;
        constexpr int RADIX_BITS = tuning::PERMUTATION_RADIX_BITS;
        const std::size_t n = hi - lo;
        if (n <= (std::size_t{1} << LEAF_BITS)) {
            follow_cycles(lo, hi);
            return;
        }
        // The bits left to split, shared evenly among the passes they need.
        int bits = 0;
        while ((std::size_t{1} << bits) < n) ++bits;
        const int split = bits - LEAF_BITS;
        const int passes = (split + RADIX_BITS - 1) / RADIX_BITS;
        const int shift = bits - (split + passes - 1) / passes;
        const std::size_t buckets = ((n - 1) >> shift) + 1;
        partition(lo, hi, shift, buckets);
        for (std::size_t b = 0; b < buckets; ++b) {
            apply(lo + (b << shift), std::min(hi, lo + ((b + 1) << shift)));
        }
    }

  private:
    static constexpr std::size_t MAX_BUCKETS = std::size_t{1} << tuning::PERMUTATION_RADIX_BITS;
    // Formulas ahead of a bucket's next free position that are fetched
    // early, since the bucket comes round again a few moves later: the
    // permutation of 8.3 million formulas took 0.30 s without, 0.25 s
    // fetching 2 ahead and 0.22 s fetching 4 to 16.
    static constexpr std::size_t PREFETCH_AHEAD = 8;

    // Moves every formula of [lo, hi) into its bucket of 2^shift places,
    // carrying each one along the chain of formulas it displaces.
    void partition(std::size_t lo, std::size_t hi, int shift, std::size_t buckets) {
        std::size_t next[MAX_BUCKETS];  // each bucket's first position not yet filled
        for (std::size_t b = 0; b < buckets; ++b) next[b] = lo + (b << shift);
        const auto bucket_of = [&](int64_t place) { return (static_cast<std::size_t>(place) - lo) >> shift; };
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t end = std::min(hi, lo + ((b + 1) << shift));
            while (next[b] < end) {
                const std::size_t i = next[b];
                std::size_t d = bucket_of(place_[i]);
                if (d != b) {
                    Formula carried = formulas_[i];
                    int64_t carried_place = place_[i];
                    do {
                        // Bucket d's unfilled positions hold at least one
                        // formula of another bucket: the one carried belongs here.
                        std::size_t j = next[d];
                        while (bucket_of(place_[j]) == d) ++j;
                        next[d] = j + 1;
                        if (j + PREFETCH_AHEAD < hi) {
                            __builtin_prefetch(&formulas_[j + PREFETCH_AHEAD], 1);
                            __builtin_prefetch(&place_[j + PREFETCH_AHEAD], 1);
                        }
                        std::swap(carried, formulas_[j]);
                        std::swap(carried_place, place_[j]);
                        d = bucket_of(carried_place);
                        count_move();
                    } while (d != b);
                    formulas_[i] = carried;
                    place_[i] = carried_place;
                }
                ++next[b];
            }
        }
    }

    // Each cycle of the permutation within [lo, hi) followed once, carrying
    // one formula to its place and picking up the one there; a place of -1
    // marks a formula already moved.
    void follow_cycles(std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
            if (place_[i] < 0 || place_[i] == static_cast<int64_t>(i)) continue;
            Formula carried = formulas_[i];
            auto j = static_cast<std::size_t>(place_[i]);
            place_[i] = -1;
            while (j != i) {
                const auto next = static_cast<std::size_t>(place_[j]);
                std::swap(carried, formulas_[j]);
                place_[j] = -1;
                j = next;
                count_move();
            }
            formulas_[i] = carried;
        }
    }

    // A few milliseconds of moves between two questions to the batch.
    static_assert((tuning::STOP_CHECK_INTERVAL & (tuning::STOP_CHECK_INTERVAL - 1)) == 0, "a power of two");
    void count_move() {
        if ((++moves_ & (tuning::STOP_CHECK_INTERVAL - 1)) == 0) throw_if_batch_stopped();
    }

    Formula* formulas_;
    int64_t* place_;
    uint64_t moves_ = 0;
};

}  // namespace

void permute_to_places(Formula* formulas, int64_t* place, std::size_t n) {
    PlacePermutation(formulas, place).apply(0, n);
}

void FoundFormulas::hand_over(int64_t first, int64_t last, FormulaSink& out) {
    const std::size_t n = formulas_.size();
    if (n * sizeof(Formula) <= tuning::SCRATCH_KEEP_BYTES) {
        if (n > 0) sort_into(first, last, out.room(n));
    } else {
        sort_in_place(first, last);
        hand_over_in_pieces(out);
    }
    release_large_scratch();
}

// Each formula's integer mass is replaced by its place in the order by
// integer mass, stably: a counting sort over the window's masses where they
// are few for the formulas, otherwise a stable sort of the positions, by
// digits of the mass for a large result.
void FoundFormulas::place_by_mass(int64_t first, int64_t last) {
    const std::size_t n = formulas_.size();
    const int64_t* mass = integer_masses_.data();
    const int64_t span = last - first + 1;
    if (span > tuning::COUNTING_SORT_SPAN_PER_FORMULA * static_cast<int64_t>(n) + tuning::COUNTING_SORT_MIN_SPAN) {
        if (n <= tuning::COMPARISON_SORT_MAX_FORMULAS) {
            order_.resize(n);
            std::iota(order_.begin(), order_.end(), std::size_t{0});
            std::stable_sort(order_.begin(), order_.end(),
                             [&](std::size_t a, std::size_t b) { return mass[a] < mass[b]; });
        } else {
            order_by_digits(first, span);
        }
        int64_t* place = places();
        in_pieces(n, [&](std::size_t r) { place[order_[r]] = static_cast<int64_t>(r); });
        return;
    }
    bucket_starts_.assign(static_cast<std::size_t>(span) + 1, 0);
    in_pieces(n, [&](std::size_t i) { ++bucket_starts_[static_cast<std::size_t>(mass[i] - first) + 1]; });
    for (std::size_t b = 1; b < bucket_starts_.size(); ++b) bucket_starts_[b] += bucket_starts_[b - 1];
    int64_t* place = places();
    in_pieces(n, [&](std::size_t i) {
        place[i] = static_cast<int64_t>(bucket_starts_[static_cast<std::size_t>(mass[i] - first)]++);
    });
}

// The positions in order_, ordered stably by integer mass with one counting
// pass per digit of the mass above `first`, lowest digit first: unlike a
// comparison sort, each pass can stop between its pieces.
void FoundFormulas::order_by_digits(int64_t first, int64_t span) {
    constexpr int DIGIT_BITS = 16;
    constexpr std::size_t DIGITS = std::size_t{1} << DIGIT_BITS;
    const std::size_t n = formulas_.size();
    const int64_t* mass = integer_masses_.data();
    order_.resize(n);
    std::vector<std::size_t> sorted(n);
    std::vector<std::size_t> starts(DIGITS + 1);
    // Up to four passes: a span has at most 63 bits.
    for (int shift = 0; shift < 64 && (shift == 0 || ((span - 1) >> shift) > 0); shift += DIGIT_BITS) {
        const auto digit = [&](std::size_t i) {
            return static_cast<std::size_t>(static_cast<uint64_t>(mass[i] - first) >> shift) & (DIGITS - 1);
        };
        // The first pass starts from the walk's order itself.
        const auto at = [&](std::size_t r) { return shift == 0 ? r : order_[r]; };
        std::fill(starts.begin(), starts.end(), 0);
        in_pieces(n, [&](std::size_t r) { ++starts[digit(at(r)) + 1]; });
        for (std::size_t d = 1; d <= DIGITS; ++d) starts[d] += starts[d - 1];
        in_pieces(n, [&](std::size_t r) { sorted[starts[digit(at(r))]++] = at(r); });
        order_.swap(sorted);
    }
}

void FoundFormulas::sort_into(int64_t first, int64_t last, Formula* out) {
    place_by_mass(first, last);
    const int64_t* place = places();
    for (std::size_t i = 0; i < formulas_.size(); ++i) out[place[i]] = formulas_[i];
}

// A result too large to hold twice is sorted where it lies. Every place is
// unique, so the formulas whose places fall in [a, b) fill exactly the
// positions [a, b): a range is split into buckets of consecutive places by
// moving each formula once into its bucket, the buckets filling along a few
// sequential streams, until a bucket fits in a core's cache and its cycles
// are followed there. Following the cycles through the whole result instead
// missed the TLB on nearly every step: 2.0 s of a 3.1 s query of 2500 Da at
// 1000 ppm.
void FoundFormulas::sort_in_place(int64_t first, int64_t last) {
    place_by_mass(first, last);
    permute_to_places(formulas_.data(), places(), formulas_.size());
}

// The sorted formulas, a piece at a time, each piece's pages given back once
// it has been handed over.
void FoundFormulas::hand_over_in_pieces(FormulaSink& out) {
    constexpr std::size_t PIECE = tuning::BLOCK_BYTES / sizeof(Formula);
    const std::size_t n = formulas_.size();
    out.begin(n);
    for (std::size_t done = 0; done < n;) {
        throw_if_batch_stopped();
        const std::size_t count = std::min(PIECE, n - done);
        out.append(formulas_.data() + done, count);
        done += count;
        formulas_.release_front(done);
    }
}

// Scratch grown past SCRATCH_KEEP_BYTES by one large query is given back, so
// that it is not held for the rest of the batch.
void FoundFormulas::release_large_scratch() {
    if (formulas_.capacity_bytes() > tuning::SCRATCH_KEEP_BYTES) formulas_.release();
    if (integer_masses_.capacity_bytes() > tuning::SCRATCH_KEEP_BYTES) integer_masses_.release();
    for (std::vector<std::size_t>* positions : {&bucket_starts_, &order_}) {
        if (positions->capacity() * sizeof(std::size_t) > tuning::SCRATCH_KEEP_BYTES) {
            std::vector<std::size_t>().swap(*positions);
        }
    }
}

}  // namespace FormulaAnnotation::detail
