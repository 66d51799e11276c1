// Counts the heap allocations of the program it is preloaded into, for the footprint bench
// (headless_footprint.sh): every malloc, calloc, realloc and aligned allocation (operator new
// included, which comes here through malloc) adds one to a 64-bit counter in the first 8 bytes
// of the file named by KAVREN_ALLOC_COUNT, shared with the kernel's page cache, so a script
// reads the running total with `od -An -tu8 -N8 FILE` while the program runs. Without the
// variable it counts into memory nobody reads. Put the file on a file system that maps files
// for writing (tmpfs, a local disk; not 9p).
//   KAVREN_ALLOC_COUNT=/run/allocs LD_PRELOAD=build/bench/libkavren_alloc_count.so kavren-vuvo
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static uint64_t unread;
static uint64_t* counter = &unread;

// Runs before the program's own constructors; what the loader allocated before is not counted.
__attribute__((constructor)) static void openCounter(void) {
  const char* path = getenv("KAVREN_ALLOC_COUNT");
  if (path == NULL) return;
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* page = ftruncate(fd, 4096) == 0
                   ? mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
  close(fd);
  if (page != MAP_FAILED) counter = page;
}

static inline void count(void) {
  __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
}

void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

void* realloc(void* old, size_t size) {
  count();
  return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}
