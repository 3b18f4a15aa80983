// Wraps read() and write() of the benchmark process for the port probe (transfer_bench.h).
#include <dlfcn.h>
#include <unistd.h>

#include "bench/transfer/transfer_bench.h"

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(::dlsym(RTLD_NEXT, "read"));
  const ssize_t got = real(fd, buf, n);
  if (got > 0) transfer::notePortCall(fd, got);
  return got;
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(::dlsym(RTLD_NEXT, "write"));
  if (n > 0) transfer::notePortCall(fd, -static_cast<int64_t>(n));
  return real(fd, buf, n);
}
