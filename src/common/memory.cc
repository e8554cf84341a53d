#include "common/memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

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
  size_t (*usable_size)(const void*) = nullptr;
  void (*collect)(bool) = nullptr;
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
    usable_size = reinterpret_cast<decltype(usable_size)>(::dlsym(h, "mi_usable_size"));
    collect = reinterpret_cast<decltype(collect)>(::dlsym(h, "mi_collect"));
    loaded = malloc && malloc_aligned && realloc && realloc_aligned && free;
    if (loaded) keep_freed_pages(h);
  }

  // mimalloc 2.0 returns freed pages to the system 25 ms after their last
  // use (whole segments after 500 ms): a query's buffers then come back as
  // fresh pages the kernel faults in and zeroes, page by page, on every
  // query. Kept for two seconds instead, a query's memory serves the next;
  // closing a database returns it at once (return_free_memory).
  static void keep_freed_pages(void* h) {
    auto version = reinterpret_cast<int (*)()>(::dlsym(h, "mi_version"));
    auto option_set = reinterpret_cast<void (*)(int, long)>(::dlsym(h, "mi_option_set"));
    if (!version || !option_set) return;
    const int v = version();
    if (v < 200 || v >= 210) return;  // the option numbers below are 2.0's
    constexpr int kDecommitDelay = 15, kSegmentDecommitDelay = 23;
    constexpr long kMilliseconds = 2000;
    option_set(kDecommitDelay, kMilliseconds);
    option_set(kSegmentDecommitDelay, kMilliseconds);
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

// Blocks past mimalloc's largest size class get pages of their own, mapped
// at allocation and unmapped at free: every such buffer (a column of a few
// million rows) would fault in and zero fresh pages, query after query. Freed
// ones are kept here and handed out again. The kept blocks never add to the
// process's peak: they are all released when a request none of them fits
// comes, when the engine's live blocks and they together would pass the most
// the live blocks have ever held, and after kKeptFor unused.
class LargeBlocks {
 public:
  static constexpr size_t kFrom = size_t{16} << 20;   // larger blocks are kept
  static constexpr size_t kLimit = size_t{1} << 30;   // bytes kept at most
  static constexpr auto kKeptFor = std::chrono::seconds(2);

  static bool enabled() { return mi().loaded && mi().usable_size; }
  static size_t capacity(void* p) { return mi().usable_size(p); }

  // A kept block of at least `size` bytes (and at most twice that) at the
  // alignment, else a new one, once every kept block is released.
  void* take(size_t size, size_t alignment) {
    std::vector<void*> dropped;
    void* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      expire(dropped);
      size_t best = 0;
      for (size_t i = 0; i < kept_.size(); ++i) {
        const Kept& k = kept_[i];
        if (k.bytes < size || k.bytes / 2 > size || reinterpret_cast<uintptr_t>(k.block) % alignment != 0) continue;
        if (!found || k.bytes < kept_[best].bytes) found = k.block, best = i;
      }
      if (found) {
        bytes_.fetch_sub(kept_[best].bytes, std::memory_order_relaxed);
        kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(best));
      } else {
        drop_all(dropped);
      }
    }
    for (void* p : dropped) mi().free(p);
    return found ? found : mi().malloc_aligned(size, alignment);
  }

  // Keeps the block, or frees it when the limit is reached.
  void give(void* p, size_t bytes) {
    std::vector<void*> dropped;
    {
      std::lock_guard lock(mutex_);
      expire(dropped);
      if (bytes_.load(std::memory_order_relaxed) + bytes <= kLimit) {
        kept_.push_back({p, bytes, Clock::now()});
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
        p = nullptr;
      }
    }
    for (void* d : dropped) mi().free(d);
    if (p) mi().free(p);
  }

  void release_all() {
    std::vector<void*> dropped;
    {
      std::lock_guard lock(mutex_);
      drop_all(dropped);
    }
    for (void* p : dropped) mi().free(p);
  }

  size_t kept_bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // The engine's blocks in use grew or shrank by `delta` bytes. Growth that
  // would take them and the kept blocks together past the most they have
  // ever held releases the kept ones.
  void live_changed(int64_t delta) {
    const int64_t live = live_.fetch_add(delta, std::memory_order_relaxed) + delta;
    int64_t most = most_live_.load(std::memory_order_relaxed);
    while (live > most && !most_live_.compare_exchange_weak(most, live, std::memory_order_relaxed)) {
    }
    const auto kept = static_cast<int64_t>(kept_bytes());
    if (delta > 0 && kept > 0 && live + kept > std::max(most, live)) release_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    void* block;
    size_t bytes;
    Clock::time_point since;
  };

  void drop_all(std::vector<void*>& dropped) {
    for (const Kept& k : kept_) dropped.push_back(k.block);
    kept_.clear();
    bytes_.store(0, std::memory_order_relaxed);
  }

  void expire(std::vector<void*>& dropped) {
    const auto now = Clock::now();
    std::erase_if(kept_, [&](const Kept& k) {
      if (now - k.since < kKeptFor) return false;
      dropped.push_back(k.block);
      bytes_.fetch_sub(k.bytes, std::memory_order_relaxed);
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Kept> kept_;
  std::atomic<size_t> bytes_{0};  // of kept_, changed under the lock
  std::atomic<int64_t> live_{0}, most_live_{0};
};

LargeBlocks& large_blocks() {
  static LargeBlocks* blocks = new LargeBlocks();
  return *blocks;
}

void* allocate_block(size_t size, size_t alignment) {
  if (!LargeBlocks::enabled()) return mi_malloc_aligned(size, alignment);
  void* p = size > LargeBlocks::kFrom ? large_blocks().take(size, alignment) : mi_malloc_aligned(size, alignment);
  if (p) large_blocks().live_changed(static_cast<int64_t>(LargeBlocks::capacity(p)));
  return p;
}

void free_block(void* p) {
  if (p && LargeBlocks::enabled()) {
    const size_t bytes = LargeBlocks::capacity(p);
    large_blocks().live_changed(-static_cast<int64_t>(bytes));
    if (bytes > LargeBlocks::kFrom) return large_blocks().give(p, bytes);
  }
  mi_free(p);
}

// A block of `size` bytes holding the first `used` bytes of `p`; null (and
// `p` untouched) when memory runs out.
void* reallocate_block(void* p, size_t used, size_t size, size_t alignment) {
  if (LargeBlocks::enabled()) {
    const size_t have = LargeBlocks::capacity(p);
    if (size > LargeBlocks::kFrom || have > LargeBlocks::kFrom) {
      if (size <= have && size > LargeBlocks::kFrom && have / 2 <= size) return p;
      void* q = allocate_block(size, alignment);
      if (!q) return nullptr;
      std::memcpy(q, p, std::min({used, have, size}));
      free_block(p);
      return q;
    }
    void* q = mi_realloc_aligned(p, size, alignment);
    if (q) large_blocks().live_changed(static_cast<int64_t>(LargeBlocks::capacity(q)) - static_cast<int64_t>(have));
    return q;
  }
  void* q = mi_realloc_aligned(p, size, alignment);
  if (!q && !mi().loaded) {
    q = mi_malloc_aligned(size, alignment);
    if (q) {
      std::memcpy(q, p, std::min(used, size));
      mi_free(p);
    }
  }
  return q;
}

}  // namespace

void* allocate(size_t size) { return allocate_block(size, alignof(std::max_align_t)); }
void* allocate_aligned(size_t size, size_t alignment) { return allocate_block(size, alignment); }
void* reallocate(void* p, size_t size) {
  if (!p) return allocate(size);
  return mi().loaded ? reallocate_block(p, size, size, alignof(std::max_align_t)) : std::realloc(p, size);
}
void release(void* p) { free_block(p); }

void return_free_memory() {
  large_blocks().release_all();
  if (mi().loaded && mi().collect) mi().collect(true);
}

void return_thread_free_memory() {
  if (mi().loaded && mi().collect) mi().collect(true);
}

size_t kept_large_bytes() { return large_blocks().kept_bytes(); }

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
    void* p = allocate_block(static_cast<size_t>(size), static_cast<size_t>(alignment));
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
    void* p = reallocate_block(*ptr, static_cast<size_t>(old_size), static_cast<size_t>(new_size),
                               static_cast<size_t>(alignment));
    if (!p) return arrow::Status::OutOfMemory("mimalloc failed to reallocate ", new_size, " bytes");
    *ptr = static_cast<uint8_t*>(p);
    bytes_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    if (new_size > old_size) total_.fetch_add(new_size - old_size, std::memory_order_relaxed);
    update_max();
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (buffer == zero_size_area) return;
    free_block(buffer);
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
