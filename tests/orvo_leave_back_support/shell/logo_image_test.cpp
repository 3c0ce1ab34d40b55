#include "orvo_leave_back_support/shell/logo_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo {
namespace {

RgbaImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return img;
}

// A transparent canvas with an opaque block in it.
RgbaImage canvas_with_block(int w, int h, const PixelBox& block) {
  auto img = filled(w, h, 0, 0, 0, 0);
  for (int y = block.top; y < block.bottom; ++y)
    for (int x = block.left; x < block.right; ++x) {
      auto* p = img.at(x, y);
      p[0] = 245, p[1] = 196, p[2] = 81, p[3] = 255;
    }
  return img;
}

TEST(HeaderLogo, SizeCases) {
  struct Row {
    std::string name;
    RgbaImage source;
    int width, height;
  };
  const std::vector<Row> rows = {
      // the margin goes before scaling, so the symbol itself fills the box
      {"wide symbol in a margin reaches the width", canvas_with_block(1000, 1000, {100, 100, 900, 500}), 96, 48},
      {"tall symbol in a margin reaches the height", canvas_with_block(1000, 1000, {400, 50, 600, 700}), 25, 82},
      {"small symbol keeps its size", canvas_with_block(200, 200, {10, 10, 60, 40}), 50, 30},
      // only the upper 74 % counts: rows from 740 down are cut away first
      {"lower quarter is cut", canvas_with_block(1000, 1000, {0, 0, 1000, 1000}), 96, 71},
      {"transparent upper part is kept whole and fitted", canvas_with_block(100, 400, {0, 300, 100, 400}), 28, 82},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto logo = header_logo(row.source);
    EXPECT_EQ(logo.width, row.width);
    EXPECT_EQ(logo.height, row.height);
  }
}

TEST(HeaderLogo, CutIsTruncatedNotRounded) {
  EXPECT_EQ(cut_top(filled(3, 99, 0, 0, 0, 255), 0.74).height, 73);  // int(73.26)
  EXPECT_EQ(cut_top(filled(3, 1, 0, 0, 0, 255), 0.74).height, 0);
}

TEST(HeaderLogo, BoundingBoxOfVisiblePixels) {
  EXPECT_FALSE(alpha_bounding_box(filled(5, 5, 255, 255, 255, 0)).has_value());
  auto img = filled(10, 8, 0, 0, 0, 0);
  img.at(2, 3)[3] = 1;
  img.at(7, 5)[3] = 255;
  const auto box = alpha_bounding_box(img);
  ASSERT_TRUE(box.has_value());
  EXPECT_EQ(box->left, 2);
  EXPECT_EQ(box->top, 3);
  EXPECT_EQ(box->right, 8);
  EXPECT_EQ(box->bottom, 6);
}

TEST(LanczosResize, FlatColourStaysFlatAndTransparencyDoesNotBleed) {
  const auto flat = lanczos_resize(filled(300, 200, 12, 200, 99, 255), 96, 64);
  for (int y = 0; y < flat.height; ++y)
    for (int x = 0; x < flat.width; ++x) {
      const auto* p = flat.at(x, y);
      ASSERT_EQ(p[0], 12);
      ASSERT_EQ(p[1], 200);
      ASSERT_EQ(p[2], 99);
      ASSERT_EQ(p[3], 255);
    }
  // Red opaque half beside a transparent half whose hidden colour is green:
  // the edge pixels may fade out but never turn green.
  auto img = filled(200, 10, 0, 255, 0, 0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 100; ++x) {
      auto* p = img.at(x, y);
      p[0] = 255, p[1] = 0, p[3] = 255;
    }
  const auto small = lanczos_resize(img, 20, 1);
  for (int x = 0; x < small.width; ++x) {
    const auto* p = small.at(x, 0);
    if (p[3] > 0) {
      EXPECT_EQ(p[1], 0) << "x=" << x;
    }
  }
}

TEST(LanczosResize, StepEdgeRingsAsOnlyAWindowedSincDoes) {
  // A grey step 64 -> 192. Box and bilinear filters stay within [64, 192];
  // the negative lobes of a Lanczos kernel undershoot before the edge and
  // overshoot after it.
  auto img = filled(400, 1, 64, 64, 64, 255);
  for (int x = 200; x < 400; ++x) img.at(x, 0)[0] = img.at(x, 0)[1] = img.at(x, 0)[2] = 192;
  const auto out = lanczos_resize(img, 100, 1);
  int lowest = 255, highest = 0;
  for (int x = 0; x < out.width; ++x) {
    lowest = std::min<int>(lowest, out.at(x, 0)[0]);
    highest = std::max<int>(highest, out.at(x, 0)[0]);
  }
  EXPECT_LT(lowest, 64);
  EXPECT_GT(highest, 192);
  EXPECT_EQ(out.at(0, 0)[0], 64);
  EXPECT_EQ(out.at(99, 0)[0], 192);
}

}  // namespace
}  // namespace orvo
