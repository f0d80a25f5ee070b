#include "shared/httpclient/block_cache.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace httpclient::internal {
namespace {

// Each block starts with a header of 16 bytes (the C library's alignment, kept for the
// caller's part): its size class, or kLarge with its size.
struct alignas(16) Header {
  std::uint32_t cls;
  std::size_t size;  // bytes the caller may use
  Header* next;      // while the block is kept
};
static_assert(sizeof(Header) <= 32);
constexpr std::size_t kHeader = 32;

constexpr std::uint32_t kClasses = 8;  // 32, 64, ..., 4096 bytes
constexpr std::uint32_t kLarge = kClasses;
constexpr std::size_t kSmallest = 32;
constexpr std::size_t kLargest = kSmallest << (kClasses - 1);
// Blocks kept per class: enough for what one request frees, at most some 70 KiB a thread.
constexpr std::array<std::uint16_t, kClasses> kKeep = {32, 32, 32, 32, 16, 16, 4, 4};

std::uint32_t ClassOf(std::size_t size) {
  std::uint32_t cls = 0;
  while ((kSmallest << cls) < size) ++cls;
  return cls;
}

Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }
void* BodyOf(Header* h) { return reinterpret_cast<char*>(h) + kHeader; }

struct Kept {
  std::array<Header*, kClasses> head{};
  std::array<std::uint16_t, kClasses> count{};
  ~Kept();
};

// Set once the thread's kept blocks are gone: its later frees go to the C library.
thread_local bool ended = false;
thread_local Kept kept;

Kept::~Kept() {
  ended = true;
  for (Header*& h : head) {
    while (h != nullptr) {
      Header* next = h->next;
      std::free(h);
      h = next;
    }
  }
}

}  // namespace

void* CachedMalloc(std::size_t size) {
  if (size > kLargest) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* h = static_cast<Header*>(std::malloc(kHeader + size));
    if (h == nullptr) return nullptr;
    h->cls = kLarge;
    h->size = size;
    return BodyOf(h);
  }
  const std::uint32_t cls = ClassOf(size);
  if (!ended) {
    Kept& k = kept;
    if (Header* h = k.head[cls]) {
      k.head[cls] = h->next;
      --k.count[cls];
      return BodyOf(h);
    }
  }
  auto* h = static_cast<Header*>(std::malloc(kHeader + (kSmallest << cls)));
  if (h == nullptr) return nullptr;
  h->cls = cls;
  h->size = kSmallest << cls;
  return BodyOf(h);
}

void CachedFree(void* p) {
  if (p == nullptr) return;
  Header* h = HeaderOf(p);
  if (h->cls != kLarge && !ended) {
    Kept& k = kept;
    if (k.count[h->cls] < kKeep[h->cls]) {
      h->next = k.head[h->cls];
      k.head[h->cls] = h;
      ++k.count[h->cls];
      return;
    }
  }
  std::free(h);
}

void* CachedRealloc(void* p, std::size_t size) {
  if (p == nullptr) return CachedMalloc(size);
  Header* h = HeaderOf(p);
  if (size <= h->size) return p;
  if (h->cls == kLarge) {
    if (size > SIZE_MAX - kHeader) return nullptr;
    auto* grown = static_cast<Header*>(std::realloc(h, kHeader + size));
    if (grown == nullptr) return nullptr;
    grown->size = size;
    return BodyOf(grown);
  }
  void* q = CachedMalloc(size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, h->size);
  CachedFree(p);
  return q;
}

char* CachedStrdup(const char* s) {
  const std::size_t n = std::strlen(s) + 1;
  auto* p = static_cast<char*>(CachedMalloc(n));
  if (p != nullptr) std::memcpy(p, s, n);
  return p;
}

void* CachedCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = CachedMalloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

std::size_t CachedBlocks() {
  if (ended) return 0;
  std::size_t n = 0;
  for (std::uint16_t c : kept.count) n += c;
  return n;
}

}  // namespace httpclient::internal
