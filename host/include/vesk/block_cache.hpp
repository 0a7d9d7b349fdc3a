// Memory for small values made and dropped at high rates (numbers): each
// thread keeps a few freed blocks of one size for its next allocations.
// Blocks freed on another thread go to that thread's cache.
#pragma once

#include <cstddef>
#include <new>

namespace vesk::detail {

template <std::size_t Size>
class block_cache {
 public:
  static void* allocate() {
#ifndef __SANITIZE_ADDRESS__
    per_thread& cache = local();
    if (cache.count > 0) return cache.blocks[--cache.count];
#endif
    return ::operator new(Size);
  }

  static void release(void* block) noexcept {
#ifndef __SANITIZE_ADDRESS__
    per_thread& cache = local();
    if (!cache.closed && cache.count < capacity) {
      cache.blocks[cache.count++] = block;
      return;
    }
#endif
    ::operator delete(block);
  }

 private:
  static constexpr int capacity = 64;

  struct per_thread {
    per_thread() = default;
    per_thread(const per_thread&) = delete;
    per_thread& operator=(const per_thread&) = delete;
    ~per_thread() {
      // Values released later on this thread (by other thread-local
      // destructors) go straight back to the allocator.
      closed = true;
      while (count > 0) ::operator delete(blocks[--count]);
    }
    void* blocks[capacity] = {};
    int count = 0;
    bool closed = false;
  };

  static per_thread& local() {
    [[gnu::tls_model("initial-exec")]] static thread_local per_thread cache;
    return cache;
  }
};

// Gives a class its allocation through the cache of its size.
#define VESK_CACHED_ALLOCATION(Class)                                                               \
  static void* operator new(std::size_t) { return ::vesk::detail::block_cache<sizeof(Class)>::allocate(); } \
  static void operator delete(void* block) noexcept { ::vesk::detail::block_cache<sizeof(Class)>::release(block); }

}  // namespace vesk::detail
