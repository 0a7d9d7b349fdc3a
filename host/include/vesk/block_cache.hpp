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
    per_thread& cache = t_cache;
    if (cache.count > 0) return cache.blocks[--cache.count];
#endif
    return ::operator new(Size);
  }

  static void release(void* block) noexcept {
#ifndef __SANITIZE_ADDRESS__
    per_thread& cache = t_cache;
    if (cache.count < cache.limit || open(cache)) {
      cache.blocks[cache.count++] = block;
      return;
    }
#endif
    ::operator delete(block);
  }

 private:
  static constexpr int capacity = 64;

  // Plain data, constant-initialised: reaching it needs no check whether
  // the thread has set it up.
  struct per_thread {
    void* blocks[capacity];
    int count;
    // 0 until the thread's first release arranges the clean-up at thread
    // exit, and 0 again once that ran.
    int limit;
  };

  struct closer {
    closer() noexcept { t_cache.limit = capacity; }
    closer(const closer&) = delete;
    closer& operator=(const closer&) = delete;
    ~closer() {
      // Values released later on this thread (by other thread-local
      // destructors) go straight back to the allocator.
      per_thread& cache = t_cache;
      cache.limit = 0;
      while (cache.count > 0) ::operator delete(cache.blocks[--cache.count]);
    }
  };

  // The thread's first release opens its cache; false once the thread is
  // ending.
  [[gnu::noinline]] static bool open(const per_thread& cache) noexcept {
    [[maybe_unused]] static thread_local const closer closing;
    return cache.count < cache.limit;
  }

  [[gnu::tls_model("initial-exec")]] static constinit inline thread_local per_thread t_cache{};
};

// Gives a class its allocation through the cache of its size.
#define VESK_CACHED_ALLOCATION(Class)                                                               \
  static void* operator new(std::size_t) { return ::vesk::detail::block_cache<sizeof(Class)>::allocate(); } \
  static void operator delete(void* block) noexcept { ::vesk::detail::block_cache<sizeof(Class)>::release(block); }

}  // namespace vesk::detail
