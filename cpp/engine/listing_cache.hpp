// Listings of the lightest weights kept from one batch to the next.
//
// An engine that expects many queries lists its lightest weights'
// combinations when it is set up: a shared-bounds batch of many masses before
// its threads start (1.9 ms for W1's bounds, 18% of a W5 call on eight
// threads), a spectrum's fragment engine of many fragments on a worker
// thread. Callers that run batch after batch over the same bounds install a
// cache for the batches they start, and those engines take the listing from
// it.
// The cache is bounded in bytes, safe for callers on several threads, and
// usable in a process forked while another thread was inside it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace FormulaAnnotation {

namespace detail {
class Listing;
struct ListedWeight;
}  // namespace detail

class ListingCache {
  public:
    explicit ListingCache(std::size_t byte_budget);
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    using Key = std::vector<detail::ListedWeight>;
    using Build = std::function<std::shared_ptr<const detail::Listing>()>;

    // The listing of `key` from the cache, or `build()`'s, kept while the
    // most recently used listings fit the budget. `build` runs unlocked:
    // two callers may build the same listing at once, and the first one kept
    // serves both afterwards.
    std::shared_ptr<const detail::Listing> find_or_build(const Key& key, const Build& build);

    std::size_t bytes() const;

    // The cache installed for the batches the current thread starts, or
    // null. A batch installs its caller's on every thread it runs on, so
    // that an engine set up on any of them, or listing its weights later
    // there, takes its listing from it.
    static ListingCache* current();

    // Installs `cache` (null: none) for the batches this thread starts, and
    // for lone engines that list on it, while the scope lives.
    class Scope {
      public:
        explicit Scope(ListingCache* cache);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ListingCache* previous_;
    };

  private:
    friend struct ListingCacheFork;
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

}  // namespace FormulaAnnotation
