// Checked stores and reads of byte buffers.
//
// Every store case starts from a buffer filled with kMarker, so that "nothing stored" is visible
// even when the value in question would store 0.
#include "bytes/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "errors/runtime_error.h"
#include "support/test_support.h"

namespace imgbatch {
namespace {

constexpr std::uint8_t kMarker = 0xAA;
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

using Bytes = std::vector<std::uint8_t>;

ByteBuffer MarkedBuffer(std::size_t size) {
  ByteBuffer buffer(size);
  for (std::size_t i = 0; i < size; ++i) buffer.data()[i] = kMarker;
  return buffer;
}

Bytes Contents(const ByteBuffer& buffer) {
  return {buffer.bytes().begin(), buffer.bytes().end()};
}

struct StoreCase {
  const char* name;
  std::size_t size;
  std::int32_t position;
  std::int32_t value;
  std::optional<ErrorNumber> error;
  Bytes after;  // the whole buffer once the store has returned or failed
};

std::string CaseName(const ::testing::TestParamInfo<StoreCase>& info) {
  return info.param.name;
}

constexpr std::uint8_t M = kMarker;
constexpr auto kOverflow = ErrorNumber::kOverflow;
constexpr auto kSubscript = ErrorNumber::kSubscriptOutOfRange;

class PutWordTest : public ::testing::TestWithParam<StoreCase> {};

TEST_P(PutWordTest, StoresOrFails) {
  const StoreCase& c = GetParam();
  ByteBuffer buffer = MarkedBuffer(c.size);
  EXPECT_EQ(testing::ErrorNumberOf([&] { PutWord(buffer, c.position, c.value); }), c.error);
  EXPECT_EQ(Contents(buffer), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PutWordTest,
    ::testing::Values(
        StoreCase{"Hex1234AtFourIsLittleEndian",
                  8,
                  4,
                  0x1234,
                  std::nullopt,
                  {M, M, M, M, 0x34, 0x12, M, M}},
        StoreCase{"Value65535StoresFFFF", 4, 1, 65535, std::nullopt, {M, 0xFF, 0xFF, M}},
        StoreCase{"Value65536DropsHighBits", 4, 1, 65536, std::nullopt, {M, 0, 0, M}},
        StoreCase{"Value70000StoresLow16Bits", 4, 1, 70000, std::nullopt, {M, 0x70, 0x11, M}},
        StoreCase{"Int32MaxStoresLow16Bits", 4, 1, kInt32Max, std::nullopt, {M, 0xFF, 0xFF, M}},
        StoreCase{"MinusMultipleOf65536StoresZeros", 4, 1, -65536, std::nullopt, {M, 0, 0, M}},
        StoreCase{"Int32MinStoresZeros", 4, 1, kInt32Min, std::nullopt, {M, 0, 0, M}},
        StoreCase{"MinusTwoFiftySixStoresLowThenOverflows", 4, 1, -256, kOverflow, {M, 0, M, M}},
        StoreCase{"MinusFiveTwelveStoresLowThenOverflows", 4, 1, -512, kOverflow, {M, 0, M, M}},
        StoreCase{"MinusOneOverflowsNothingStored", 4, 1, -1, kOverflow, {M, M, M, M}},
        StoreCase{"MinusSixtyFiveFiveThreeSevenOverflowsNothingStored",
                  4,
                  1,
                  -65537,
                  kOverflow,
                  {M, M, M, M}},
        StoreCase{"LastIndexStoresLowThenSubscript", 4, 3, 0x1234, kSubscript, {M, M, M, 0x34}},
        StoreCase{"LastIndexMinusTwoFiftySixStoresLowThenSubscript",
                  4,
                  3,
                  -256,
                  kSubscript,
                  {M, M, M, 0}},
        StoreCase{"LastIndexBadLowByteOverflowsFirst", 4, 3, -1, kOverflow, {M, M, M, M}},
        StoreCase{
            "PositionMinusOneIsSubscriptNothingStored", 4, -1, 0x1234, kSubscript, {M, M, M, M}},
        StoreCase{
            "PositionPastEndIsSubscriptNothingStored", 4, 4, 0x1234, kSubscript, {M, M, M, M}},
        StoreCase{"PositionInt32MaxIsSubscript", 4, kInt32Max, 0x1234, kSubscript, {M, M, M, M}},
        StoreCase{"PositionCheckedBeforeValue", 4, -1, -1, kSubscript, {M, M, M, M}},
        StoreCase{"EmptyBufferIsSubscript", 0, 0, 0x1234, kSubscript, {}},
        StoreCase{"OneElementBufferStoresLowThenSubscript", 1, 0, 0x1234, kSubscript, {0x34}}),
    CaseName);

TEST(ByteBufferTest, NewBufferHoldsZeros) {
  const ByteBuffer buffer(5);
  EXPECT_EQ(buffer.size(), 5u);
  EXPECT_FALSE(buffer.empty());
  EXPECT_EQ(Contents(buffer), Bytes(5, 0));
}

TEST(ByteBufferTest, BufferForOverwriteHasTheSizeAndIsChecked) {
  ByteBuffer buffer = ByteBuffer::ForOverwrite(3);
  ASSERT_EQ(buffer.size(), 3u);
  PutWord(buffer, 0, 0x0201);
  buffer.data()[2] = 3;
  EXPECT_EQ(Contents(buffer), (Bytes{1, 2, 3}));
  EXPECT_EQ(testing::ErrorNumberOf([&] { buffer.At(3); }), kSubscript);
  EXPECT_TRUE(ByteBuffer::ForOverwrite(0).empty());
}

TEST(ByteBufferTest, CopyHoldsTheSameBytesApart) {
  ByteBuffer original(3);
  original.data()[1] = 7;
  ByteBuffer copy = original;
  original.data()[1] = 9;
  EXPECT_EQ(Contents(copy), (Bytes{0, 7, 0}));
  EXPECT_EQ(Contents(original), (Bytes{0, 9, 0}));
}

// What an adopted buffer gave back, and with which size.
std::vector<std::pair<std::uint8_t*, std::size_t>> released;
void Release(std::uint8_t* bytes, std::size_t size) {
  released.emplace_back(bytes, size);
}

TEST(ByteBufferTest, AdoptedBytesAreGivenBackOnceWithTheirWholeSize) {
  released.clear();
  std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  {
    ByteBuffer adopted = ByteBuffer::Adopt(bytes, sizeof bytes, Release);
    adopted.Truncate(3);
    const ByteBuffer copy = adopted;  // the copy is the allocator's
    ByteBuffer moved = std::move(adopted);
    EXPECT_EQ(moved.data(), bytes);
    EXPECT_EQ(copy.size(), 3U);
    EXPECT_NE(copy.data(), bytes);
    EXPECT_EQ(copy.At(2), 3);
    EXPECT_TRUE(released.empty());
  }
  ASSERT_EQ(released.size(), 1U);
  EXPECT_EQ(released[0].first, bytes);
  EXPECT_EQ(released[0].second, sizeof bytes);
}

TEST(ByteBufferTest, DefaultBufferIsEmptyAndEveryReadFails) {
  const ByteBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  for (const std::int64_t index : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{1}}) {
    EXPECT_EQ(testing::ErrorNumberOf([&] { buffer.At(index); }), kSubscript) << "index " << index;
  }
}

struct ReadCase {
  const char* name;
  std::int64_t index;
  std::optional<ErrorNumber> error;
  std::uint8_t expected;
};

class AtTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AtTest, ReadsInsideBoundsOnly) {
  const ReadCase& c = GetParam();
  ByteBuffer buffer(4);
  for (std::uint8_t i = 0; i < 4; ++i) buffer.data()[i] = static_cast<std::uint8_t>(10 + i);
  std::uint8_t got = 0;
  EXPECT_EQ(testing::ErrorNumberOf([&] { got = buffer.At(c.index); }), c.error);
  if (!c.error) {
    EXPECT_EQ(got, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AtTest,
    ::testing::Values(ReadCase{"FirstIndex", 0, std::nullopt, 10},
                      ReadCase{"LastIndex", 3, std::nullopt, 13},
                      ReadCase{"MinusOneIsSubscript", -1, kSubscript, 0},
                      ReadCase{"PastEndIsSubscript", 4, kSubscript, 0},
                      ReadCase{"Int64MinIsSubscript", std::numeric_limits<std::int64_t>::min(),
                               kSubscript, 0},
                      ReadCase{"BeyondUint32IsSubscript", std::int64_t{1} << 32, kSubscript, 0}),
    testing::CaseName());

struct TruncateCase {
  const char* name;
  std::size_t size;
  Bytes after;
};

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateTest, KeepsTheFirstBytesAndNeverGrows) {
  const TruncateCase& c = GetParam();
  ByteBuffer buffer(5);
  for (std::uint8_t i = 0; i < 5; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i + 1);
  buffer.Truncate(c.size);
  EXPECT_EQ(Contents(buffer), c.after);
  EXPECT_EQ(testing::ErrorNumberOf([&] { buffer.At(static_cast<std::int64_t>(c.after.size())); }),
            kSubscript);
}

INSTANTIATE_TEST_SUITE_P(Table, TruncateTest,
                         ::testing::Values(TruncateCase{"ShorterKeepsPrefix", 3, {1, 2, 3}},
                                           TruncateCase{"SameSizeUnchanged", 5, {1, 2, 3, 4, 5}},
                                           TruncateCase{"LargerDoesNotGrow", 9, {1, 2, 3, 4, 5}},
                                           TruncateCase{"ZeroEmpties", 0, {}}),
                         testing::CaseName());

}  // namespace
}  // namespace imgbatch
