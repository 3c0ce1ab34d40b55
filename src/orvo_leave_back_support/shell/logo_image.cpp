#include "orvo_leave_back_support/shell/logo_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvo {

namespace {

constexpr double LANCZOS_A = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos(double x) {
  return (x > -LANCZOS_A && x < LANCZOS_A) ? sinc(x) * sinc(x / LANCZOS_A) : 0.0;
}

struct Contribution {
  int first = 0;
  std::vector<double> weights;
};

// For each output sample, the input samples it draws on and their weights. When
// shrinking, the kernel is stretched by the scale so that it also filters.
std::vector<Contribution> contributions(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = LANCZOS_A * filter_scale;
  std::vector<Contribution> out(out_size);
  for (int i = 0; i < out_size; ++i) {
    const double centre = (i + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int last = std::min(in_size, static_cast<int>(std::ceil(centre + support)));
    auto& c = out[i];
    c.first = first;
    double sum = 0;
    for (int j = first; j < last; ++j) {
      const double w = lanczos((j + 0.5 - centre) / filter_scale);
      c.weights.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (auto& w : c.weights) w /= sum;
    }
  }
  return out;
}

std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

RgbaImage cut_top(const RgbaImage& image, double fraction) {
  const int rows = std::clamp(static_cast<int>(image.height * fraction), 0, image.height);
  return crop(image, {0, 0, image.width, rows});
}

std::optional<PixelBox> alpha_bounding_box(const RgbaImage& image) {
  PixelBox box{image.width, image.height, 0, 0};
  bool any = false;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.at(x, y)[3] == 0) continue;
      any = true;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x + 1);
      box.bottom = std::max(box.bottom, y + 1);
    }
  }
  if (!any) return std::nullopt;
  return box;
}

RgbaImage crop(const RgbaImage& image, const PixelBox& box) {
  RgbaImage out;
  out.width = std::max(0, box.right - box.left);
  out.height = std::max(0, box.bottom - box.top);
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(image.at(box.left, box.top + y), static_cast<std::size_t>(out.width) * 4, out.at(0, y));
  }
  return out;
}

RgbaImage lanczos_resize(const RgbaImage& image, int width, int height) {
  if (image.width == 0 || image.height == 0 || width <= 0 || height <= 0) return RgbaImage{};
  // premultiplied, floating point
  std::vector<double> src(image.pixels.size());
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    const double a = image.pixels[i + 3] / 255.0;
    src[i] = image.pixels[i] * a;
    src[i + 1] = image.pixels[i + 1] * a;
    src[i + 2] = image.pixels[i + 2] * a;
    src[i + 3] = image.pixels[i + 3];
  }

  const auto horizontal = contributions(image.width, width);
  std::vector<double> mid(static_cast<std::size_t>(width) * image.height * 4, 0.0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& c = horizontal[x];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < c.weights.size(); ++k) {
        const double* p = &src[(static_cast<std::size_t>(y) * image.width + c.first + k) * 4];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * c.weights[k];
      }
      std::copy_n(acc, 4, &mid[(static_cast<std::size_t>(y) * width + x) * 4]);
    }
  }

  const auto vertical = contributions(image.height, height);
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const auto& c = vertical[y];
    for (int x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < c.weights.size(); ++k) {
        const double* p = &mid[((c.first + k) * width + x) * 4];
        for (int ch = 0; ch < 4; ++ch) acc[ch] += p[ch] * c.weights[k];
      }
      auto* d = out.at(x, y);
      const auto alpha = clamp_byte(acc[3]);
      d[3] = alpha;
      const double a = alpha / 255.0;
      for (int ch = 0; ch < 3; ++ch) d[ch] = a > 0 ? clamp_byte(acc[ch] / a) : 0;
    }
  }
  return out;
}

RgbaImage fit_within(const RgbaImage& image, int max_width, int max_height) {
  if (image.width <= max_width && image.height <= max_height) return image;
  const double scale =
      std::min(static_cast<double>(max_width) / image.width, static_cast<double>(max_height) / image.height);
  const int w = std::clamp(static_cast<int>(std::lround(image.width * scale)), 1, max_width);
  const int h = std::clamp(static_cast<int>(std::lround(image.height * scale)), 1, max_height);
  return lanczos_resize(image, w, h);
}

RgbaImage header_logo(const RgbaImage& image, int max_width, int max_height) {
  RgbaImage top = cut_top(image, 0.74);
  if (const auto box = alpha_bounding_box(top)) top = crop(top, *box);
  return fit_within(top, max_width, max_height);
}

}  // namespace orvo
