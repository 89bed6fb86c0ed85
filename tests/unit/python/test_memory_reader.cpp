/*
 * Checks that MemoryReader reads eight-byte values from this process's own memory by address.
 * Unmapped or freed addresses must come back as errors, never as crashes or partial values. Each
 * parameterised case runs twice: once with the way MemoryReader::new_ picks, once with the pipe
 * fallback. A separate test checks that the pick is made once per process and that a reader still
 * works after a move.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "processmem/linux.h"

using kestrovin::processmem::linux::MemoryReader;

namespace {

// Every test runs with the process's chosen way of reading and with the pipe fallback.
class MemoryReaderTest : public ::testing::TestWithParam<bool> {
 protected:
  MemoryReader make() const {
    // The parameter true selects the pipe fallback; false selects the way the process decided on.
    auto reader = GetParam() ? MemoryReader::new_with_pipe_for_testing() : MemoryReader::new_();
    EXPECT_TRUE(reader.has_value()) << reader.error().display();
    return std::move(*reader);
  }
};

}  // namespace

TEST_P(MemoryReaderTest, ReadsMappedValuesInNativeOrder) {
  MemoryReader reader = make();
  const uint64_t values[] = {0, 1, 0x0123456789abcdefULL, UINT64_MAX};
  for (uint64_t v : values) {
    // volatile forces the value to be stored in memory, so the address being read really holds v.
    volatile uint64_t held = v;
    auto got = reader.read_u64(reinterpret_cast<uintptr_t>(&held));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, v);
  }
  // Heap memory and an unaligned address read the same way.
  auto* bytes = static_cast<unsigned char*>(std::malloc(16));
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
  // Offsets 3 to 10 hold the bytes 4 through 11. Read least significant first, they give
  // 0x0b0a090807060504, so this expects a little-endian machine and no alignment requirement.
  EXPECT_EQ(reader.read_u64(reinterpret_cast<uintptr_t>(bytes + 3)).value(), 0x0b0a090807060504ULL);
  std::free(bytes);
}

TEST_P(MemoryReaderTest, UnmappedAddressesAreErrors) {
  MemoryReader reader = make();
  for (uintptr_t address : {uintptr_t{0}, uintptr_t{8}, uintptr_t{0xffff'ffff'ffff'fff0ULL}}) {
    auto got = reader.read_u64(address);
    ASSERT_FALSE(got.has_value()) << std::hex << address;
    // Both ways must report the failure with OS error code 14 in its text, rather than returning a
    // value.
    EXPECT_NE(got.error().display().find("os error 14"), std::string::npos) << got.error().display();
  }
  // The reader stays usable after a failed read.
  volatile uint64_t held = 42;
  EXPECT_EQ(reader.read_u64(reinterpret_cast<uintptr_t>(&held)).value(), 42u);
}

TEST_P(MemoryReaderTest, FreedPageIsAnErrorNotAFault) {
  MemoryReader reader = make();
  long page = sysconf(_SC_PAGESIZE);
  void* mapping = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* first = static_cast<uint64_t*>(mapping);
  first[0] = 77;
  // Four bytes before the end of the first page, so the read takes four bytes from each page.
  uintptr_t straddling = reinterpret_cast<uintptr_t>(mapping) + page - 4;
  EXPECT_EQ(reader.read_u64(reinterpret_cast<uintptr_t>(first)).value(), 77u);
  EXPECT_TRUE(reader.read_u64(straddling).has_value());

  // Unmapping only the second page leaves the first page readable but cuts the straddling read in
  // half.
  ASSERT_EQ(munmap(static_cast<char*>(mapping) + page, page), 0);
  // Half of these 8 bytes are gone: never a partial value.
  EXPECT_FALSE(reader.read_u64(straddling).has_value());
  ASSERT_EQ(munmap(mapping, page), 0);
  EXPECT_FALSE(reader.read_u64(reinterpret_cast<uintptr_t>(first)).has_value());
}

INSTANTIATE_TEST_SUITE_P(Ways, MemoryReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Pipe") : std::string("Decided"); });

TEST(MemoryReader, ProcessDecidesOnceAndReadersMove) {
  auto a = MemoryReader::new_();
  auto b = MemoryReader::new_();
  ASSERT_TRUE(a && b);
  // The first new_ settles the method, and a second reader must get the same one.
  EXPECT_NE(a->method(), MemoryReader::Method::Undecided);
  EXPECT_EQ(a->method(), b->method());
  MemoryReader moved = std::move(*a);
  volatile uint64_t held = 5;
  EXPECT_EQ(moved.read_u64(reinterpret_cast<uintptr_t>(&held)).value(), 5u);
}
