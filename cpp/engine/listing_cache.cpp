/*
 * A most-recently-used cache of listings, keyed by their weights and bounded in bytes, with one
 * mutex per cache, plus a thread-local pointer that Scope installs and current() reads. Each cache
 * registers itself, so the pthread_atfork handlers can lock every cache's mutex before fork and
 * unlock them in both parent and child.
 */
#include "listing_cache.hpp"

#include <pthread.h>

#include <list>
#include <mutex>
#include <set>

#include "listing.hpp"

namespace FormulaAnnotation {

struct ListingCache::Kept {
    struct Entry {
        Key key;
        std::shared_ptr<const detail::Listing> listing;
    };
    explicit Kept(std::size_t byte_budget) : budget(byte_budget) {}
    const std::size_t budget;
    std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    // Sum of bytes() over the listings in entries.
    std::size_t bytes = 0;
};

// Every live cache, so that fork() can take their locks: a child must not
// inherit a lock that a thread of its parent, absent in the child, holds.
struct ListingCacheFork {
    static std::mutex& registry_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<ListingCache*>& registry() {
        static std::set<ListingCache*> caches;
        return caches;
    }
    static void prepare() {
        registry_mutex().lock();
        for (ListingCache* cache : registry()) cache->kept_->mutex.lock();
    }
    static void release() {
        for (ListingCache* cache : registry()) cache->kept_->mutex.unlock();
        registry_mutex().unlock();
    }
    static void add(ListingCache* cache) {
        // The handlers are registered once per process, when the first cache is made.
        static const bool handlers = pthread_atfork(prepare, release, release) == 0;
        (void)handlers;
        const std::lock_guard<std::mutex> lock(registry_mutex());
        registry().insert(cache);
    }
    static void remove(ListingCache* cache) {
        const std::lock_guard<std::mutex> lock(registry_mutex());
        registry().erase(cache);
    }
};

namespace {

thread_local ListingCache* installed = nullptr;

}  // namespace

ListingCache::ListingCache(std::size_t byte_budget) : kept_(std::make_unique<Kept>(byte_budget)) {
    ListingCacheFork::add(this);
}

ListingCache::~ListingCache() { ListingCacheFork::remove(this); }

std::shared_ptr<const detail::Listing> ListingCache::find_or_build(const Key& key, const Build& build) {
    Kept& k = *kept_;
    {
        const std::lock_guard<std::mutex> lock(k.mutex);
        for (auto it = k.entries.begin(); it != k.entries.end(); ++it) {
            if (it->key != key) continue;
            // splice moves the hit to the front without invalidating it, so it can still be
            // returned.
            k.entries.splice(k.entries.begin(), k.entries, it);
            return it->listing;
        }
    }
    // Building outside the lock keeps a long build from holding up other callers' lookups.
    std::shared_ptr<const detail::Listing> listing = build();
    const std::lock_guard<std::mutex> lock(k.mutex);
    for (const Kept::Entry& e : k.entries) {
        // Only one listing per key is kept; this caller's build is dropped.
        if (e.key == key) return e.listing;  // kept by another caller meanwhile
    }
    const std::size_t size = listing->bytes();
    // A listing larger than the whole budget is returned unkept, since keeping it would evict
    // everything else.
    if (size > k.budget) return listing;
    k.entries.push_front({key, listing});
    k.bytes += size;
    // Eviction works from the least recently used end. The new entry fits the budget alone, so it
    // is never evicted itself.
    while (k.bytes > k.budget) {
        k.bytes -= k.entries.back().listing->bytes();
        k.entries.pop_back();
    }
    return listing;
}

std::size_t ListingCache::bytes() const {
    const std::lock_guard<std::mutex> lock(kept_->mutex);
    return kept_->bytes;
}

ListingCache* ListingCache::current() { return installed; }

// Scopes nest: each restores the cache that was installed before it, so they must end in reverse
// order on their thread.
ListingCache::Scope::Scope(ListingCache* cache) : previous_(installed) { installed = cache; }

ListingCache::Scope::~Scope() { installed = previous_; }

}  // namespace FormulaAnnotation
