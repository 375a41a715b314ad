// NumPy's allocator for the module's mass-list result buffers: their data
// comes from the page pool (page_pool.hpp) where they are large, and goes
// back there when their Series is dropped.
#pragma once

#include <cstdint>

#include "py_ref.hpp"

namespace pyext {

// NumPy takes the data of the arrays that np.empty makes while this object
// is in force from the page pool where they are large (and from its own
// default handler otherwise). Set for the current context only.
class PooledArrays {
  public:
    // Whether an array of `bytes` takes its data from the pool.
    static bool takes(std::uint64_t bytes) noexcept;
    // What it takes from the pool: its whole pages, or nothing.
    static std::uint64_t pool_bytes(std::uint64_t bytes) noexcept;

    PooledArrays();
    // Where restore() was not reached (an exception is on its way), puts the
    // previous handler back; should NumPy refuse, the exception goes on and
    // the refusal is reported as unraisable, since the pool's handler then
    // stays in force for the context.
    ~PooledArrays();
    PooledArrays(const PooledArrays&) = delete;
    PooledArrays& operator=(const PooledArrays&) = delete;

    // Puts the previous handler back; PythonError where NumPy refuses.
    void restore();

  private:
    PyRef previous_;  // the handler in force before; null once restored
};

}  // namespace pyext
