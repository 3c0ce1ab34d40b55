#include "orvo_leave_back_support/shell/rgba_qimage.h"

#include <QImageReader>
#include <cstring>

namespace orvo {

RgbaImage rgba_from_qimage(const QImage& image) {
  const QImage source = image.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage rgba{source.width(), source.height(), {}};
  rgba.pixels.resize(static_cast<std::size_t>(rgba.width) * rgba.height * 4);
  for (int y = 0; y < rgba.height; ++y) {
    std::memcpy(rgba.at(0, y), source.constScanLine(y), static_cast<std::size_t>(rgba.width) * 4);
  }
  return rgba;
}

QImage qimage_from_rgba(const RgbaImage& image) {
  QImage out(image.width, image.height, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(out.scanLine(y), image.at(0, y), static_cast<std::size_t>(image.width) * 4);
  }
  return out;
}

QImage read_png_image(const QString& path) {
  QImageReader reader(path, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

}  // namespace orvo
