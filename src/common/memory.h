// The engine allocates its large buffers from mimalloc. The process's own
// malloc and operator new are left alone: the interpreter and libarrow free
// memory across that boundary, so replacing them would mix allocators.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace arrow {
class MemoryPool;
}

namespace zarn::memory {

void* allocate(size_t size);
void* allocate_aligned(size_t size, size_t alignment);
void* reallocate(void* p, size_t size);
void release(void* p);

// Blocks of more than 16 MiB (a column of a few million rows) are kept when
// freed and handed to the next request they fit, so that query after query
// does not fault in and zero fresh pages for its largest buffers. They never
// raise the process's peak: a request none fits releases them first, and so
// does growth of the blocks in use that would take both past the most ever
// in use; unused, they go back to the system after two seconds, or here.
// Gives every kept block and the allocator's free pages back to the system.
void return_free_memory();
// The calling thread's share of that: the free pages its own heap holds
// (each thread's heap is its own, so the pool's threads each call this).
void return_thread_free_memory();
// Bytes of freed large blocks kept for reuse.
size_t kept_large_bytes();

// The Arrow memory pool the engine builds its arrays from (mimalloc-backed).
arrow::MemoryPool* arrow_pool();

// A vector allocator for scratch buffers of plain values that a loop fills
// whole: memory from mimalloc, which keeps freed pages for a while (a buffer
// of the next query reuses them, not fresh pages the kernel faults in and
// zeroes) and returns them to the system once they lie unused; and a resize
// leaves new elements uninitialised rather than zeroing them.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = memory::allocate(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { release(p); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const ScratchAllocator<U>&) const { return true; }
};

// A scratch buffer of plain values (see ScratchAllocator).
template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

}  // namespace zarn::memory
