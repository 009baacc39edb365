#include "internal/utility/send_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/utility/address_limit_testutil.h"

namespace utility {
namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// The lines of /proc/self/maps that overlap [p, p + n).
size_t MappingsOver(const void* p, size_t n) {
  const auto lo = reinterpret_cast<uintptr_t>(p), hi = lo + n;
  std::ifstream in("/proc/self/maps");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> a >> dash >> b;
    count += a < hi && lo < b;
  }
  return count;
}

// Whether the page at p is mapped, and resident.
struct PageState {
  bool mapped = false;
  bool resident = false;
};
PageState StateOf(const void* p) {
  unsigned char v = 0;
  if (::mincore(const_cast<void*>(p), kPage, &v) != 0) return {};
  return {true, (v & 1) != 0};
}

// Bytes added and taken out in many sizes, across growth and the moves
// that reuse what was taken out, read back in order; the whole stays in
// one mapping, and the last byte taken out frees it.
TEST(SendBuffer, KeepsTheBytesInOrderInOneMapping) {
  struct Step {
    size_t add;
    size_t take;  // taken out after the add, at most what waits
  };
  const std::vector<Step> steps = {
      {1, 0},     {140, 0},   {4095, 100},   {4096, 0},      {4097, 5000},   {70000, 0},
      {300, 70000}, {300000, 0}, {10, 300000}, {2000000, 1000}, {140, 2000000}, {5, 0},
  };
  SendBuffer b;
  std::string want;
  char next = 'a';
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    std::string add(steps[i].add, next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
    ASSERT_TRUE(b.Append(add));
    want += add;
    const size_t take = std::min(steps[i].take, want.size());
    b.Consume(take);
    want.erase(0, take);
    ASSERT_EQ(b.size(), want.size());
    EXPECT_TRUE(b.view() == want);
    EXPECT_EQ(b.capacity() % kPage, 0u);
    EXPECT_GE(b.capacity(), b.size());
    EXPECT_EQ(MappingsOver(b.view().data(), b.size()), 1u);
  }
  b.Consume(b.size());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_TRUE(b.Append("again"));
  EXPECT_EQ(b.view(), "again");
  SendBuffer moved = std::move(b);
  EXPECT_EQ(moved.view(), "again");
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  const char* at = moved.view().data();
  moved.Clear();
  EXPECT_FALSE(StateOf(at).mapped);
}

// When no memory can be had, Append refuses and what waits is kept as it
// was; the buffer works again once memory is there.
TEST(SendBuffer, RefusedMemoryKeepsWhatWaits) {
  SendBuffer b;
  ASSERT_TRUE(b.Append(std::string(3000, 'k')));
  b.Consume(1000);
  const std::string big(64u << 20, 'b');
  bool taken = true;
  {
    testutil::AddressLimit limit(1u << 20);
    ASSERT_TRUE(limit.ok());
    taken = b.Append(big);
  }
  EXPECT_FALSE(taken);
  EXPECT_EQ(b.view(), std::string(2000, 'k'));
  ASSERT_TRUE(b.Append(big));
  EXPECT_EQ(b.size(), 2000 + big.size());
}

// At the process's limit of mappings an unmap inside a merged neighbour is
// refused (it would split one mapping in two); the pages go back all the
// same, and the range is unmapped at a later free.
TEST(SendBuffer, PagesGoBackWhenTheUnmapIsRefused) {
  // A free that works first, so nothing below needs memory of its own.
  {
    SendBuffer warm;
    ASSERT_TRUE(warm.Append("x"));
  }
  // A buffer inside one mapping with its neighbours: pages of the same kind
  // mapped on either side, where nothing else is, merge with it.
  SendBuffer b;
  ASSERT_TRUE(b.Append(std::string(kPage, 'm')));
  char* mid = const_cast<char*>(b.view().data());
  const size_t cap = b.capacity();
  auto neighbour = [](char* at) {
    return ::mmap(at, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                  -1, 0) == at;
  };
  char* below = mid - kPage;
  char* above = mid + cap;
  const bool own_below = neighbour(below), own_above = neighbour(above);
  if (MappingsOver(below, cap + 2 * kPage) != 1)
    GTEST_SKIP() << "the buffer is not inside one mapping with its neighbours";

  size_t limit = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> limit;
  ASSERT_GT(limit, 0u);
  // Up to the limit: every other page of a reserved range made readable
  // splits it, until the system refuses.
  const size_t pages = 2 * limit + 8;
  char* fill = static_cast<char*>(::mmap(nullptr, pages * kPage, PROT_NONE,
                                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  ASSERT_NE(fill, MAP_FAILED);
  size_t i = 1;
  while (i < pages && ::mprotect(fill + i * kPage, kPage, PROT_READ) == 0) i += 2;
  const int refused = i < pages ? errno : 0;
  b.Clear();
  const PageState freed = StateOf(mid);
  ::munmap(fill, pages * kPage);
  ASSERT_EQ(refused, ENOMEM);

  EXPECT_TRUE(freed.mapped) << "the unmap was not refused";
  EXPECT_FALSE(freed.resident);
  // The next free that works unmaps the range too.
  {
    SendBuffer later;
    ASSERT_TRUE(later.Append("x"));
  }
  EXPECT_FALSE(StateOf(mid).mapped);
  EXPECT_TRUE(StateOf(below).mapped);
  EXPECT_TRUE(StateOf(above).mapped);
  if (own_below) ::munmap(below, kPage);
  if (own_above) ::munmap(above, kPage);
}

}  // namespace
}  // namespace utility
