#pragma once

#include <QImage>

#include "orvo_leave_back_support/shell/logo_image.h"

namespace orvo {

// Between Qt's images and the straight-alpha RGBA buffers the logo
// processing works on; any format is converted to RGBA first.
RgbaImage rgba_from_qimage(const QImage& image);
QImage qimage_from_rgba(const RgbaImage& image);

// A PNG file read by Qt's own reader alone; a null image when the file is
// missing or is not a PNG it can read. With format detection on, Qt loads and
// asks every image plugin it has (JPEG, GIF, ICO, ...) before its PNG reader,
// which cost the start their libraries for pictures that are all PNG.
QImage read_png_image(const QString& path);

}  // namespace orvo
