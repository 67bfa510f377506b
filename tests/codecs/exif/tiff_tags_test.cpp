// The TIFF tag reader on blocks built byte by byte: orientation read and written in both byte
// orders, resolution tags taken out, and blocks whose directory does not lie inside.
#include "codecs/exif/tiff_tags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imgbatch::exif {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t value;  // a SHORT in the first two bytes of the field
};

void Put(Bytes& bytes, std::uint32_t value, int size, bool bigEndian) {
  for (int i = 0; i < size; ++i) {
    const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
    bytes.push_back(static_cast<std::uint8_t>(value >> shift & 0xFF));
  }
}

// A header and one directory at offset 8, then the next-directory offset 0.
Bytes Block(bool bigEndian, const std::vector<Entry>& entries) {
  Bytes bytes = bigEndian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  Put(bytes, 42, 2, bigEndian);
  Put(bytes, 8, 4, bigEndian);
  Put(bytes, static_cast<std::uint32_t>(entries.size()), 2, bigEndian);
  for (const Entry& e : entries) {
    Put(bytes, e.tag, 2, bigEndian);
    Put(bytes, e.type, 2, bigEndian);
    Put(bytes, e.count, 4, bigEndian);
    if (e.type == 3 && e.count == 1) {
      Put(bytes, e.value, 2, bigEndian);
      Put(bytes, 0, 2, bigEndian);
    } else {
      Put(bytes, e.value, 4, bigEndian);
    }
  }
  Put(bytes, 0, 4, bigEndian);
  return bytes;
}

struct ReadCase {
  const char* name;
  Bytes block;
  std::optional<std::uint16_t> orientation;
  bool resolution;
};

class ReadTagsTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTagsTest, FindsOrientationAndResolution) {
  EXPECT_EQ(ReadOrientation(GetParam().block), GetParam().orientation);
  EXPECT_EQ(HasResolution(GetParam().block), GetParam().resolution);
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The directory offset 4 points into the header: its count would be read from the offset.
Bytes InsideHeader() {
  Bytes bytes = Block(false, {{274, 3, 1, 6}, {282, 5, 1, 1}});
  bytes[4] = 4;
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTagsTest,
    ::testing::Values(
        ReadCase{"LittleEndian", Block(false, {{256, 3, 1, 9}, {274, 3, 1, 6}}), 6, false},
        ReadCase{"BigEndian", Block(true, {{274, 3, 1, 8}, {282, 5, 1, 100}}), 8, true},
        ReadCase{"YResolutionAlone", Block(false, {{283, 5, 1, 100}}), std::nullopt, true},
        ReadCase{"NoOrientation", Block(false, {{256, 3, 1, 9}}), std::nullopt, false},
        ReadCase{"OrientationZero", Block(false, {{274, 3, 1, 0}}), std::nullopt, false},
        ReadCase{"OrientationNine", Block(false, {{274, 3, 1, 9}}), std::nullopt, false},
        ReadCase{"OrientationAsLong", Block(false, {{274, 4, 1, 6}}), std::nullopt, false},
        ReadCase{"TwoOrientations", Block(false, {{274, 3, 2, 6}}), std::nullopt, false},
        // The entry count says 2 but the block holds one entry: only that one is read.
        ReadCase{"CountPastTheEnd", Cut(Block(false, {{274, 3, 1, 5}, {282, 5, 1, 1}}), 22), 5,
                 false},
        ReadCase{"EntryCutShort", Cut(Block(false, {{274, 3, 1, 5}}), 21), std::nullopt, false},
        ReadCase{"DirectoryPastTheEnd", Cut(Block(false, {{274, 3, 1, 5}}), 9), std::nullopt,
                 false},
        ReadCase{"DirectoryInsideTheHeader", InsideHeader(), std::nullopt, false},
        ReadCase{"NotTiff", Bytes{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0}, std::nullopt, false},
        ReadCase{"Empty", Bytes{}, std::nullopt, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(WriteOrientationTest, ChangesOnlyTheValueInEitherByteOrder) {
  for (const bool bigEndian : {false, true}) {
    Bytes block = Block(bigEndian, {{256, 3, 1, 9}, {274, 3, 1, 6}});
    const Bytes before = block;
    ASSERT_TRUE(WriteOrientation(block, 1));
    EXPECT_EQ(ReadOrientation(block), 1);
    EXPECT_EQ(ReadOrientation(before), 6);
    int changed = 0;
    for (std::size_t i = 0; i < block.size(); ++i) changed += block[i] != before[i] ? 1 : 0;
    EXPECT_EQ(changed, 1) << (bigEndian ? "MM" : "II");
  }
}

TEST(WriteOrientationTest, RefusesABlockWithoutTheTag) {
  Bytes block = Block(false, {{256, 3, 1, 9}});
  const Bytes before = block;
  EXPECT_FALSE(WriteOrientation(block, 6));
  EXPECT_EQ(block, before);
}

TEST(RemoveResolutionTest, TakesOutTheThreeTagsAndKeepsTheRestInOrder) {
  for (const bool bigEndian : {false, true}) {
    Bytes block = Block(bigEndian, {{256, 3, 1, 9},
                                    {274, 3, 1, 6},
                                    {282, 5, 1, 100},
                                    {283, 5, 1, 108},
                                    {296, 3, 1, 2},
                                    {320, 3, 1, 7}});
    const std::size_t size = block.size();
    ASSERT_TRUE(RemoveResolution(block));
    EXPECT_EQ(block.size(), size);
    EXPECT_FALSE(HasResolution(block));
    EXPECT_EQ(ReadOrientation(block), 6);
    Bytes expected = Block(bigEndian, {{256, 3, 1, 9}, {274, 3, 1, 6}, {320, 3, 1, 7}});
    block.resize(expected.size());
    EXPECT_EQ(block, expected) << (bigEndian ? "MM" : "II");
  }
}

TEST(RemoveResolutionTest, LeavesADirectoryThatDoesNotLieWhollyInside) {
  Bytes block = Cut(Block(false, {{274, 3, 1, 6}, {282, 5, 1, 100}}), 30);
  const Bytes before = block;
  EXPECT_FALSE(RemoveResolution(block));
  EXPECT_EQ(block, before);
}

TEST(OrientationOnlyExifTest, IsTheDocumentedBlock) {
  EXPECT_EQ(OrientationOnlyExif(6), (Bytes{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                           0,    1,    0,    0, 0, 6, 0, 0, 0, 0, 0,    0,    0}));
  for (std::uint16_t v = 1; v <= 8; ++v) EXPECT_EQ(ReadOrientation(OrientationOnlyExif(v)), v);
}

TEST(WithoutExifPrefixTest, DropsOnlyTheAppSegmentPrefix) {
  const Bytes tiff = OrientationOnlyExif(3);
  Bytes segment = {'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  const auto stripped = WithoutExifPrefix(segment);
  EXPECT_EQ(Bytes(stripped.begin(), stripped.end()), tiff);
  const auto unchanged = WithoutExifPrefix(tiff);
  EXPECT_EQ(Bytes(unchanged.begin(), unchanged.end()), tiff);
}

}  // namespace
}  // namespace imgbatch::exif
