/*
 * Decodes the embedded tray PNG by hand with zlib, checking the signature, each chunk's CRC and
 * the header, then tests the pixels as a white plus with rounded corners on a transparent 32×32
 * ground.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace kelvo::test {
namespace {

// Reads four bytes as a big-endian number, the byte order PNG uses for lengths and CRCs.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The pixels of the image, decoded by hand: checks the chunks and their CRCs.
std::vector<std::uint8_t> decode_rgba32(std::span<const std::uint8_t> png) {
  const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(sig, sig + 8, png.begin()));
  std::vector<std::uint8_t> idat;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so it takes 12 bytes
  // plus len; the loop stops once a full chunk header no longer fits.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = be32(&png[at]);
    const std::string type(reinterpret_cast<const char*>(&png[at + 4]), 4);
    const std::uint8_t* data = &png[at + 8];
    // The CRC covers the type and the data but not the length; chaining crc32 over both gives one
    // checksum.
    EXPECT_EQ(crc32(crc32(0, &png[at + 4], 4), data, len), be32(data + len)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(be32(data), 32u);
      EXPECT_EQ(be32(data + 4), 32u);
      EXPECT_EQ(data[8], 8);   // bits per channel
      EXPECT_EQ(data[9], 6);   // RGBA
      EXPECT_EQ(data[12], 0);  // not interlaced
    }
    // IDAT data is joined because one zlib stream may be split across several IDAT chunks.
    if (type == "IDAT") idat.insert(idat.end(), data, data + len);
    at += 12 + len;
  }
  // Each row is one filter byte plus 32 pixels of 4 bytes, 129 bytes; 32 rows make 4128.
  std::vector<std::uint8_t> raw(32 * (1 + 32 * 4));
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), idat.size()), Z_OK);
  EXPECT_EQ(size, raw.size());
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 32; ++y) {
    // Filter 0 means the row bytes are the pixels as stored, so they can be copied straight out.
    EXPECT_EQ(raw[y * 129], 0) << "filter of row " << y;
    rgba.insert(rgba.end(), raw.begin() + y * 129 + 1, raw.begin() + (y + 1) * 129);
  }
  return rgba;
}

TEST(TrayIcon, IsAWhitePlusWithRoundedCornersOnATransparentGround) {
  const auto px = decode_rgba32(shell::TRAY_ICON_PNG);
  ASSERT_EQ(px.size(), 32u * 32 * 4);
  auto alpha = [&](int x, int y) { return px[(y * 32 + x) * 4 + 3]; };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      const bool vertical = x >= 12 && x <= 19 && y >= 4 && y <= 27;
      const bool horizontal = y >= 12 && y <= 19 && x >= 4 && x <= 27;
      // Outside both arms and the 12×12 centre square from 10 to 21, every pixel must be fully
      // transparent; the square leaves room for the rounded inner corners.
      if (!vertical && !horizontal && !(x >= 10 && x <= 21 && y >= 10 && y <= 21))
        EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
      // Any pixel with some alpha must be pure white.
      if (alpha(x, y) > 0) {
        EXPECT_EQ(px[(y * 32 + x) * 4], 255);
        EXPECT_EQ(px[(y * 32 + x) * 4 + 1], 255);
        EXPECT_EQ(px[(y * 32 + x) * 4 + 2], 255);
      }
    }
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(16, 4), 255);
  EXPECT_EQ(alpha(4, 16), 255);
  EXPECT_EQ(alpha(27, 16), 255);
  // Rounded: the arm's outer corners and the inner corners are partly transparent.
  for (auto [x, y] : {std::pair{12, 4}, {19, 27}, {4, 12}, {27, 19}}) {
    EXPECT_GT(alpha(x, y), 0) << x << "," << y;
    EXPECT_LT(alpha(x, y), 255) << x << "," << y;
  }
  // These points lie diagonally just outside where the arms cross, where the inner rounding fills
  // in part.
  for (auto [x, y] : {std::pair{11, 11}, {20, 11}, {11, 20}, {20, 20}}) {
    EXPECT_GT(alpha(x, y), 0) << x << "," << y;
    EXPECT_LT(alpha(x, y), 255) << x << "," << y;
  }
  // (9,9) lies outside the centre square, so the rounding must not reach it.
  EXPECT_EQ(alpha(9, 9), 0);
}

}  // namespace
}  // namespace kelvo::test
