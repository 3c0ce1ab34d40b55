#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orvo {

// A straight-alpha RGBA image, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4

  std::uint8_t* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

struct PixelBox {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// Rows from the top down to, not including, row int(height * fraction).
RgbaImage cut_top(const RgbaImage& image, double fraction);

// The smallest box holding every pixel whose alpha is not zero; none for a
// fully transparent image.
std::optional<PixelBox> alpha_bounding_box(const RgbaImage& image);

RgbaImage crop(const RgbaImage& image, const PixelBox& box);

// Lanczos (a = 3) resampling, separable, on premultiplied colour so that
// transparent pixels do not bleed their colour into the edges.
RgbaImage lanczos_resize(const RgbaImage& image, int width, int height);

// Keeps the aspect ratio; an image that already fits is returned unchanged,
// a larger one is scaled down until one side reaches its limit.
RgbaImage fit_within(const RgbaImage& image, int max_width, int max_height);

// The header logo: top 74 %, cut to its visible pixels, fitted into the box.
RgbaImage header_logo(const RgbaImage& image, int max_width = 96, int max_height = 82);

}  // namespace orvo
