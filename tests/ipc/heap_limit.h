// Test fixture for allocation failure: runs a check in a forked child whose address space is
// capped, after the child has used up its heap, so that every further allocation fails.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#define QL_HEAP_LIMIT_UNAVAILABLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QL_HEAP_LIMIT_UNAVAILABLE 1
#endif
#endif

namespace ql_test {

// Keeps the compiler from dropping the exhausting allocations.
inline void *volatile HeapSink = nullptr;

// True when the sanitizer's own allocator makes the cap unusable (the test should skip).
inline bool HeapLimitUnavailable() {
#ifdef QL_HEAP_LIMIT_UNAVAILABLE
  return true;
#else
  return false;
#endif
}

// Exhausts the heap in a child (under an address-space cap, block by block down to single
// bytes) unless `exhaust` is false, runs `check` there and returns its result
// (true when the child exited with status 0).
inline bool WithHeapExhausted(const std::function<bool()> &check, bool exhaust = true) {
  pid_t child = fork();
  if (child == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = 512ul << 20;
    setrlimit(RLIMIT_AS, &limit);
    if (exhaust) {
      // Large blocks first, then every small size: freed chunks are kept per size class.
      for (size_t n = 64ul << 20; n > 4096; n /= 2) {
        for (void *p; (p = malloc(n)) != nullptr;) HeapSink = p;
      }
      for (size_t n = 4096; n > 0; n--) {
        for (void *p; (p = malloc(n)) != nullptr;) HeapSink = p;
      }
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ql_test
