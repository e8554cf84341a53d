#include "common/memory.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <cstdlib>
#include <dlfcn.h>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

namespace zarn::memory {

namespace {

// Debian's libmimalloc exports malloc, free and operator new. Linked
// normally, it would take over those symbols for part of the process while
// the interpreter and libarrow keep the C library's, and memory freed across
// that line would crash. Loaded with RTLD_LOCAL, none of its exports bind to
// anything; the engine calls its mi_* functions by address.
struct Mimalloc {
  void* (*malloc)(size_t) = nullptr;
  void* (*malloc_aligned)(size_t, size_t) = nullptr;
  void* (*realloc)(void*, size_t) = nullptr;
  void* (*realloc_aligned)(void*, size_t, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  bool loaded = false;

  Mimalloc() {
    void* h = nullptr;
    for (const char* name : {"libmimalloc.so.3", "libmimalloc.so.2", "libmimalloc.so"}) {
      h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (h) break;
    }
    if (!h) return;
    malloc = reinterpret_cast<decltype(malloc)>(::dlsym(h, "mi_malloc"));
    malloc_aligned = reinterpret_cast<decltype(malloc_aligned)>(::dlsym(h, "mi_malloc_aligned"));
    realloc = reinterpret_cast<decltype(realloc)>(::dlsym(h, "mi_realloc"));
    realloc_aligned = reinterpret_cast<decltype(realloc_aligned)>(::dlsym(h, "mi_realloc_aligned"));
    free = reinterpret_cast<decltype(free)>(::dlsym(h, "mi_free"));
    loaded = malloc && malloc_aligned && realloc && realloc_aligned && free;
  }
};

const Mimalloc& mi() {
  static const Mimalloc* m = new Mimalloc();
  return *m;
}

void* mi_malloc_aligned(size_t size, size_t alignment) {
  if (mi().loaded) return mi().malloc_aligned(size, alignment);
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

void* mi_realloc_aligned(void* p, size_t size, size_t alignment) {
  if (mi().loaded) return mi().realloc_aligned(p, size, alignment);
  return nullptr;  // no aligned realloc in the C library; callers copy
}

void mi_free(void* p) {
  if (mi().loaded) mi().free(p);
  else std::free(p);
}

}  // namespace

void* allocate(size_t size) { return mi().loaded ? mi().malloc(size) : std::malloc(size); }
void* allocate_aligned(size_t size, size_t alignment) { return mi_malloc_aligned(size, alignment); }
void* reallocate(void* p, size_t size) { return mi().loaded ? mi().realloc(p, size) : std::realloc(p, size); }
void release(void* p) { mi_free(p); }

namespace {

// Zero-size allocations share one aligned static byte, as Arrow's own pools do.
alignas(64) uint8_t zero_size_area[1];

class MimallocPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size < 0) return arrow::Status::Invalid("negative allocation size");
    if (size == 0) {
      *out = zero_size_area;
      return arrow::Status::OK();
    }
    void* p = mi_malloc_aligned(static_cast<size_t>(size), static_cast<size_t>(alignment));
    if (!p) return arrow::Status::OutOfMemory("mimalloc failed to allocate ", size, " bytes");
    *out = static_cast<uint8_t*>(p);
    account(size, true);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (new_size < 0) return arrow::Status::Invalid("negative allocation size");
    if (*ptr == zero_size_area) return Allocate(new_size, alignment, ptr);
    if (new_size == 0) {
      Free(*ptr, old_size, alignment);
      *ptr = zero_size_area;
      return arrow::Status::OK();
    }
    void* p = mi_realloc_aligned(*ptr, static_cast<size_t>(new_size), static_cast<size_t>(alignment));
    if (!p && !mi().loaded) {
      p = mi_malloc_aligned(static_cast<size_t>(new_size), static_cast<size_t>(alignment));
      if (p) {
        std::memcpy(p, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
        mi_free(*ptr);
      }
    }
    if (!p) return arrow::Status::OutOfMemory("mimalloc failed to reallocate ", new_size, " bytes");
    *ptr = static_cast<uint8_t*>(p);
    bytes_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    if (new_size > old_size) total_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    update_max();
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (buffer == zero_size_area) return;
    mi_free(buffer);
    bytes_.fetch_sub(size, std::memory_order_relaxed);
  }

  int64_t bytes_allocated() const override { return bytes_.load(std::memory_order_relaxed); }
  int64_t max_memory() const override { return max_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total_.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return count_.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return "mimalloc"; }

 private:
  void account(int64_t size, bool fresh) {
    bytes_.fetch_add(size, std::memory_order_relaxed);
    total_.fetch_add(size, std::memory_order_relaxed);
    if (fresh) count_.fetch_add(1, std::memory_order_relaxed);
    update_max();
  }
  void update_max() {
    int64_t cur = bytes_.load(std::memory_order_relaxed);
    int64_t prev = max_.load(std::memory_order_relaxed);
    while (cur > prev && !max_.compare_exchange_weak(prev, cur, std::memory_order_relaxed)) {
    }
  }

  std::atomic<int64_t> bytes_{0}, max_{0}, total_{0}, count_{0};
};

}  // namespace

arrow::MemoryPool* arrow_pool() {
  static MimallocPool* pool = new MimallocPool();
  return pool;
}

}  // namespace zarn::memory
