#include "pooled_arrays.hpp"

#include <numpy/ndarraytypes.h>

#include <cstring>

#include "module_state.hpp"
#include "page_pool.hpp"

namespace pyext {
namespace {

using FormulaAnnotation::detail::PagePool;

// Arrays from this size up take their data from the pool: glibc maps
// anything from 128 KiB up (its threshold grows to 32 MiB as such blocks
// are freed), so these would be fresh pages each call.
constexpr std::size_t POOLED_ARRAY_BYTES = std::size_t{256} << 10;

// ---- NumPy's allocator for the module's result buffers

// NumPy's own handler, for the arrays too small for the pool and for data
// that did not come from it. NumPy may call a handler without the
// interpreter lock, so these functions touch nothing of Python's.
const PyDataMem_Handler* numpy_default = nullptr;

void* pooled_malloc(void*, std::size_t size) {
    if (size >= POOLED_ARRAY_BYTES) return PagePool::process().allocate(size);
    return numpy_default->allocator.malloc(numpy_default->allocator.ctx, size);
}

void* pooled_calloc(void*, std::size_t count, std::size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const std::size_t bytes = count * size;
    if (bytes < POOLED_ARRAY_BYTES) return numpy_default->allocator.calloc(numpy_default->allocator.ctx, count, size);
    void* data = PagePool::process().allocate(bytes);
    // Spare pages hold what they held.
    if (data != nullptr) std::memset(data, 0, bytes);
    return data;
}

void* pooled_realloc(void*, void* data, std::size_t size) {
    PagePool& pool = PagePool::process();
    if (data != nullptr && pool.owns(data)) return pool.reallocate(data, size);
    if (data == nullptr && size >= POOLED_ARRAY_BYTES) return pool.allocate(size);
    return numpy_default->allocator.realloc(numpy_default->allocator.ctx, data, size);
}

void pooled_free(void*, void* data, std::size_t size) {
    if (data == nullptr || PagePool::process().free(data)) return;
    numpy_default->allocator.free(numpy_default->allocator.ctx, data, size);
}

PyDataMem_Handler pooled_handler = {
    "velkarotix_page_pool", 1, {nullptr, pooled_malloc, pooled_calloc, pooled_realloc, pooled_free}};

using SetHandler = PyObject* (*)(PyObject*);

SetHandler set_handler() { return reinterpret_cast<SetHandler>(module_state().numpy_api[NUMPY_SET_HANDLER_SLOT]); }

// The capsule NumPy takes a handler in, made on first use.
PyObject* pooled_handler_capsule() {
    ModuleState& state = module_state();
    if (state.pooled_arrays_handler != nullptr) return state.pooled_arrays_handler;
    if (numpy_default == nullptr) {
        PyObject* capsule = *static_cast<PyObject**>(state.numpy_api[NUMPY_DEFAULT_HANDLER_SLOT]);
        numpy_default = static_cast<const PyDataMem_Handler*>(PyCapsule_GetPointer(capsule, "mem_handler"));
        if (numpy_default == nullptr) throw PythonError();
    }
    PyRef capsule = PyRef::steal(PyCapsule_New(&pooled_handler, "mem_handler", nullptr));
    state.pooled_arrays_handler = capsule.release();
    return state.pooled_arrays_handler;
}

}  // namespace

bool PooledArrays::takes(std::uint64_t bytes) noexcept { return bytes >= POOLED_ARRAY_BYTES; }

std::uint64_t PooledArrays::pool_bytes(std::uint64_t bytes) noexcept {
    if (!takes(bytes)) return 0;
    const std::uint64_t page = FormulaAnnotation::detail::MappedPages::page_size();
    return (bytes + page - 1) / page * page;
}

PooledArrays::PooledArrays() {
    previous_ = PyRef::steal(set_handler()(pooled_handler_capsule()));
    if (!previous_) throw PythonError();
}

PooledArrays::~PooledArrays() {
    if (!previous_ || interpreter_finalizing()) return;
    // The exception in flight stays as it is.
    PyObject* type;
    PyObject* value;
    PyObject* traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef ours = PyRef::steal(set_handler()(previous_.get()));
    if (!ours) PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

void PooledArrays::restore() {
    PyRef ours = PyRef::steal(set_handler()(previous_.get()));
    if (!ours) throw PythonError();
    previous_ = PyRef();
}

}  // namespace pyext
