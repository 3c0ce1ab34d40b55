#pragma once

#include <QImage>

#include "orvo_leave_back_support/shell/logo_image.h"

namespace orvo {

// Between Qt's images and the straight-alpha RGBA buffers the logo
// processing works on; any format is converted to RGBA first.
RgbaImage rgba_from_qimage(const QImage& image);
QImage qimage_from_rgba(const RgbaImage& image);

}  // namespace orvo
