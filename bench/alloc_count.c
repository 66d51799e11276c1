// Counts the heap allocations and file writes of the program it is preloaded into, for the
// footprint bench (headless_footprint.sh), with no tracer attached (a traced program wakes for
// its tracer). Running totals, 64 bits each, in the file named by KAVREN_ALLOC_COUNT, shared
// with the kernel's page cache so that a script reads them while the program runs
// (`od -An -tu8 -N48 FILE`), in this order:
//   0 heap allocations: malloc, calloc, realloc and aligned allocations (operator new comes
//     here through malloc);
//   1 files opened for writing (open/openat with a write flag or O_CREAT, not under /dev);
//   2 renames (every atomic replacement of a file ends in one);
//   3 fsync and fdatasync;  4 msync;  5 pwrite.
// Only calls the program makes through the C library's exported functions are seen, which is
// how this program and libstdc++ reach them. Without the variable it counts into memory nobody
// reads. Put the file on a file system that maps files for writing (tmpfs, a local disk; not
// 9p).
//   KAVREN_ALLOC_COUNT=/run/counts LD_PRELOAD=build/bench/libkavren_alloc_count.so kavren-vuvo
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* old, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

enum { kAllocations, kOpenedForWriting, kRenames, kFsyncs, kMsyncs, kPwrites, kCounters };
static uint64_t unread[kCounters];
static uint64_t* counters = unread;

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
  if (page != MAP_FAILED) counters = page;
}

static inline void countOf(int which) {
  __atomic_fetch_add(&counters[which], 1, __ATOMIC_RELAXED);
}
static inline void count(void) {
  countOf(kAllocations);
}

// The C library's own function of that name; looked up once, never from an allocation.
#define NEXT(name)                      \
  static __typeof__(&name) next_##name; \
  if (next_##name == NULL) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static void countOpen(const char* path, int flags) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 && strncmp(path, "/dev/", 5) != 0)
    countOf(kOpenedForWriting);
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

int open(const char* path, int flags, ...) {
  NEXT(open);
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  countOpen(path, flags);
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  NEXT(open64);
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  countOpen(path, flags);
  return next_open64(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  NEXT(openat);
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  countOpen(path, flags);
  return next_openat(folder, path, flags, mode);
}

int rename(const char* from, const char* to) {
  NEXT(rename);
  countOf(kRenames);
  return next_rename(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
  NEXT(renameat);
  countOf(kRenames);
  return next_renameat(fromFolder, from, toFolder, to);
}

int fsync(int fd) {
  NEXT(fsync);
  countOf(kFsyncs);
  return next_fsync(fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  countOf(kFsyncs);
  return next_fdatasync(fd);
}

int msync(void* start, size_t length, int flags) {
  NEXT(msync);
  countOf(kMsyncs);
  return next_msync(start, length, flags);
}

ssize_t pwrite(int fd, const void* bytes, size_t length, off_t at) {
  NEXT(pwrite);
  countOf(kPwrites);
  return next_pwrite(fd, bytes, length, at);
}

ssize_t pwrite64(int fd, const void* bytes, size_t length, off_t at) {
  NEXT(pwrite64);
  countOf(kPwrites);
  return next_pwrite64(fd, bytes, length, at);
}
