// The engine allocates its large buffers from mimalloc. The process's own
// malloc and operator new are left alone: the interpreter and libarrow free
// memory across that boundary, so replacing them would mix allocators.
#pragma once

#include <cstddef>

namespace arrow {
class MemoryPool;
}

namespace zarn::memory {

void* allocate(size_t size);
void* allocate_aligned(size_t size, size_t alignment);
void* reallocate(void* p, size_t size);
void release(void* p);

// The Arrow memory pool the engine builds its arrays from (mimalloc-backed).
arrow::MemoryPool* arrow_pool();

}  // namespace zarn::memory
