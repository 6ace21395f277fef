// Memory for the zone index and its build, taken straight from the kernel
// rather than from malloc: page aligned (the index's blocks are aligned to
// 64 bytes), zeroed, and given back whole when released. The allocator
// would keep the build's large arrays in its arenas after they are freed,
// which the system server would then carry for the rest of its life.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zd {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Zeroed memory of `bytes` (at least one page), or null. Lookups jump around
// the large arrays at random, so those are asked for in huge pages where the
// kernel offers them (fewer TLB misses), unless `hugePages` is false: the
// first touch of a huge page may wait for the kernel to compact memory, for
// many milliseconds, which a build done in slices cannot have.
inline void* MapMemory(size_t bytes, bool hugePages = true) {
  void* memory = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  if (hugePages && bytes >= kHugePageBytes) madvise(memory, bytes, MADV_HUGEPAGE);
#endif
  return memory;
}

// Releases what MapMemory gave for the same `bytes`; null is ignored.
inline void UnmapMemory(void* memory, size_t bytes) {
  if (memory != nullptr) munmap(memory, bytes == 0 ? 1 : bytes);
}

// Giving memory back costs time by the page (about a quarter of a
// microsecond each where it was measured): a build done in slices gives a
// large region back a stretch at a time.
constexpr size_t kPageBytes = 4096;
constexpr size_t kReleaseStretchBytes = size_t{256} << 10;

// Memory of MapMemory's on its way back, a stretch at a time.
struct Releasing {
  uint8_t* memory = nullptr;
  size_t bytes = 0;  // what is left of it
};

// Gives back up to `most` bytes from the start of what is left (whole pages:
// the region starts on one); the pages given back.
inline size_t ReleaseStretch(Releasing* region, size_t most) {
  if (region->memory == nullptr) return 0;
  size_t n = region->bytes <= most ? region->bytes : most / kPageBytes * kPageBytes;
  if (n == 0) n = region->bytes < kPageBytes ? region->bytes : kPageBytes;
  UnmapMemory(region->memory, n);
  region->memory += n;
  region->bytes -= n;
  if (region->bytes == 0) region->memory = nullptr;
  return (n + kPageBytes - 1) / kPageBytes;
}

// An array of T in memory of its own that grows by remapping, for the build.
template <typename T>
struct BuildArray {
  T* data = nullptr;
  size_t capacity = 0;    // elements
  bool hugePages = true;  // see MapMemory

  BuildArray() = default;
  BuildArray(const BuildArray&) = delete;
  BuildArray& operator=(const BuildArray&) = delete;
  ~BuildArray() { Release(); }

  // Room for at least `count` elements, the new ones zero; false when the
  // memory cannot be had (the array is then as it was).
  bool Reserve(size_t count) {
    if (count <= capacity) return true;
    size_t grown = capacity < 64 ? 64 : capacity * 2;
    if (grown < count) grown = count;
    if (grown > SIZE_MAX / sizeof(T)) return false;
    void* memory = data == nullptr
                       ? MapMemory(grown * sizeof(T), hugePages)
                       : mremap(data, capacity * sizeof(T), grown * sizeof(T), MREMAP_MAYMOVE);
    if (memory == nullptr || memory == MAP_FAILED) return false;
    data = static_cast<T*>(memory);
    capacity = grown;
    return true;
  }
  void Release() {
    UnmapMemory(data, capacity * sizeof(T));
    data = nullptr;
    capacity = 0;
  }
  // Hands the memory over to be given back later (see Releasing); the array
  // is then empty.
  Releasing Hand() {
    const Releasing region{reinterpret_cast<uint8_t*>(data), capacity * sizeof(T)};
    data = nullptr;
    capacity = 0;
    return region;
  }
};

}  // namespace zd
