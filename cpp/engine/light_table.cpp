#include "light_table.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <utility>

namespace FormulaAnnotation::detail {

int LightTable::coverable(const std::vector<Weight>& weights) {
    std::size_t combinations = 1;
    int light = 0;
    for (const Weight& w : weights) {
        const int64_t choices = std::max<int64_t>(w.max_count - w.min_count + 1, 0);
        if (choices > static_cast<int64_t>(MAX_COMBINATIONS)) break;
        combinations *= static_cast<std::size_t>(std::max<int64_t>(choices, 1));
        if (combinations > MAX_COMBINATIONS) break;
        ++light;
    }
    return light >= 2 ? light : 0;
}

std::size_t LightTable::combinations(const std::vector<Weight>& weights, int light) {
    std::size_t total = 1;
    for (std::size_t j = 0; j < static_cast<std::size_t>(light); ++j) {
        total *= static_cast<std::size_t>(std::max<int64_t>(weights[j].max_count - weights[j].min_count + 1, 0));
    }
    return total;
}

LightTable::LightTable(const std::vector<Weight>& weights, int light) : light_(light) {
    const auto m = static_cast<std::size_t>(light);
    std::size_t total = 1;
    for (std::size_t j = 0; j < m; ++j) {
        if (weights[j].min_count > weights[j].max_count) return;  // nothing fits
        total *= static_cast<std::size_t>(weights[j].max_count - weights[j].min_count + 1);
    }
    // Every combination, the heaviest light count outermost and the lightest
    // innermost: ascending in the walk's order.
    std::vector<int64_t> masses(total);
    std::vector<int32_t> counts(total * m);
    std::vector<int64_t> c(m);
    int64_t mass = 0;
    for (std::size_t j = 0; j < m; ++j) {
        c[j] = weights[j].min_count;
        mass += c[j] * weights[j].mass;
    }
    for (std::size_t e = 0;; ++e) {
        masses[e] = mass;
        for (std::size_t j = 0; j < m; ++j) counts[e * m + j] = static_cast<int32_t>(c[j]);
        std::size_t j = 0;
        while (j < m && c[j] == weights[j].max_count) {
            mass -= (c[j] - weights[j].min_count) * weights[j].mass;
            c[j] = weights[j].min_count;
            ++j;
        }
        if (j == m) break;
        ++c[j];
        mass += weights[j].mass;
    }

    const std::size_t n = masses.size();
    lowest_ = *std::min_element(masses.begin(), masses.end());
    highest_ = *std::max_element(masses.begin(), masses.end());
    // About one combination per bucket.
    const auto span = static_cast<uint64_t>(highest_ - lowest_);
    while ((span >> (shift_ + 1)) >= n) ++shift_;
    const std::size_t buckets = static_cast<std::size_t>(span >> shift_) + 1;

    // Stable counting sort by bucket, then by mass within each bucket.
    bucket_start_.assign(buckets + 1, 0);
    for (int64_t mass : masses) ++bucket_start_[bucket_of(mass) + 1];
    std::partial_sum(bucket_start_.begin(), bucket_start_.end(), bucket_start_.begin());
    std::vector<std::size_t> order(n);
    std::vector<std::size_t> next(bucket_start_.begin(), bucket_start_.end() - 1);
    for (std::size_t e = 0; e < n; ++e) order[next[bucket_of(masses[e])]++] = e;
    // Buckets hold about one combination: a stable insertion sort each.
    for (std::size_t b = 0; b < buckets; ++b) {
        for (std::size_t e = bucket_start_[b] + 1; e < bucket_start_[b + 1]; ++e) {
            const std::size_t moving = order[e];
            std::size_t at = e;
            for (; at > bucket_start_[b] && masses[order[at - 1]] > masses[moving]; --at) order[at] = order[at - 1];
            order[at] = moving;
        }
    }

    mass_.resize(n);
    counts_.resize(n * m);
    for (std::size_t e = 0; e < n; ++e) {
        mass_[e] = masses[order[e]];
        std::copy_n(&counts[order[e] * m], m, &counts_[e * m]);
    }
}

std::shared_ptr<const LightTable> LightTable::shared(const std::vector<Weight>& weights, int light) {
    // A handful of listings of a few megabytes each, most recent first.
    constexpr std::size_t KEPT = 4;
    static std::mutex mutex;
    static std::vector<std::pair<std::vector<Weight>, std::shared_ptr<const LightTable>>> recent;

    const std::vector<Weight> key(weights.begin(), weights.begin() + light);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        for (std::size_t i = 0; i < recent.size(); ++i) {
            if (recent[i].first != key) continue;
            std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                        recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
            return recent.front().second;
        }
    }
    auto table = std::make_shared<const LightTable>(weights, light);
    const std::lock_guard<std::mutex> lock(mutex);
    recent.insert(recent.begin(), {key, table});
    if (recent.size() > KEPT) recent.pop_back();
    return table;
}

}  // namespace FormulaAnnotation::detail
