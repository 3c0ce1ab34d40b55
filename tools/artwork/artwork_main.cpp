// Draws the Orvo Attendance symbol and writes the logo PNG and the Windows icon.
//
// The symbol (a gold clock face whose hand points to the door-shaped "leave"
// mark) sits in the upper 74 % of the PNG: the window header cuts the image
// there, while the tray shows it whole with the word mark below.
//
// The tray's state pictures (assets/tray/) are the symbol alone, filling the
// square, with a badge at the lower right: what is shown at 16 pixels must
// tell the states apart by colour and shape, so the word mark stays out.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "orvo_leave_back_support/shell/rgba_qimage.h"

namespace {

const QColor GOLD("#f5c451");
const QColor NAVY("#071322");
const QColor CARD("#0d1b2e");
const QColor WHITE("#ffffff");

struct FacePalette {
  QColor ring, hour_hand, leave_hand;
};
const FacePalette GOLD_FACE{GOLD, WHITE, GOLD};
// Offline: the same face without its colour, as a person expects of a
// program that has lost its link.
const FacePalette GREY_FACE{QColor("#8b96a8"), QColor("#c4ccd8"), QColor("#8b96a8")};

void draw_face(QPainter& p, const QRectF& face, const FacePalette& colours, double ring_share = 0.1) {
  const double d = face.width();
  p.setPen(Qt::NoPen);
  p.setBrush(colours.ring);
  p.drawEllipse(face);
  const double ring = d * ring_share;
  p.setBrush(NAVY);
  p.drawEllipse(face.adjusted(ring, ring, -ring, -ring));

  // the "leave" door on the right half of the face
  const QPointF c = face.center();
  const double r = d / 2 - ring;
  QPainterPath door;
  door.addRoundedRect(QRectF(c.x() + r * 0.18, c.y() - r * 0.55, r * 0.5, r * 1.1), r * 0.08, r * 0.08);
  p.setBrush(CARD);
  p.drawPath(door);
  p.setBrush(colours.leave_hand);
  p.drawEllipse(QPointF(c.x() + r * 0.58, c.y()), r * 0.06, r * 0.06);

  // clock hands: one up, one pointing at the door
  QPen hand(colours.hour_hand, r * 0.13, Qt::SolidLine, Qt::RoundCap);
  p.setPen(hand);
  p.drawLine(c, QPointF(c.x(), c.y() - r * 0.62));
  hand.setColor(colours.leave_hand);
  p.setPen(hand);
  p.drawLine(c, QPointF(c.x() + r * 0.42, c.y() + r * 0.18));
  p.setPen(Qt::NoPen);
  p.setBrush(colours.leave_hand);
  p.drawEllipse(c, r * 0.11, r * 0.11);
}

void draw_symbol(QPainter& p, double size, bool with_word_mark) {
  p.setRenderHint(QPainter::Antialiasing);
  const double symbol_height = size * 0.74;
  const double d = symbol_height * 0.9;
  const QRectF face((size - d) / 2, (symbol_height - d) / 2 + size * 0.02, d, d);
  draw_face(p, face, GOLD_FACE);

  if (with_word_mark) {
    QFont font("DejaVu Sans");
    font.setBold(true);
    font.setPixelSize(static_cast<int>(size * 0.17));
    font.setLetterSpacing(QFont::PercentageSpacing, 112);
    p.setFont(font);
    p.setPen(GOLD);
    p.drawText(QRectF(0, symbol_height, size, size - symbol_height), Qt::AlignCenter, "ORVO");
  }
}

// --- the tray's state pictures

enum class Badge { none, online, leave, shutdown, update };

struct TrayPicture {
  const char* stem;  // the file names the application looks for
  const FacePalette* face;
  Badge badge;
};

const TrayPicture TRAY_PICTURES[] = {
    {"orvo_tray_online", &GOLD_FACE, Badge::online}, {"orvo_tray_offline", &GREY_FACE, Badge::none},
    {"orvo_tray_leave", &GOLD_FACE, Badge::leave},   {"orvo_tray_shutdown", &GOLD_FACE, Badge::shutdown},
    {"orvo_tray_update", &GOLD_FACE, Badge::update},
};

// The signs at 16 pixels: five by five, drawn without smoothing. A sign
// smoothed at that size blurs into a white spot.
const char* const SMALL_LEAVE[] = {"#####", ".###.", "..#..", ".###.", "#####"};
const char* const SMALL_SHUTDOWN[] = {"..#..", "#.#.#", "#...#", "#...#", ".###."};
const char* const SMALL_UPDATE[] = {"..#..", "..#..", "#.#.#", ".###.", "..#.."};

void draw_small_sign(QPainter& p, int centre, Badge badge) {
  const char* const* rows = badge == Badge::leave      ? SMALL_LEAVE
                            : badge == Badge::shutdown ? SMALL_SHUTDOWN
                                                       : SMALL_UPDATE;
  p.save();
  p.setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x) {
      if (rows[y][x] == '#') p.fillRect(QRect(centre - 2 + x, centre - 2 + y, 1, 1), WHITE);
    }
  }
  p.restore();
}

// A disc at the lower right with a white sign on it, rimmed in the dark blue
// so that it stands off the face it overlaps.
void draw_badge(QPainter& p, double size, Badge badge) {
  if (badge == Badge::none) return;
  const bool small = size < 24;
  const double radius = size * (badge == Badge::online ? 0.2 : small ? 0.29 : 0.27);
  // At 16 pixels the sign is set pixel by pixel, so the badge sits on a pixel centre.
  const double centre = small ? std::floor(size - radius) + 0.5 : size - radius - size * 0.01;
  const QPointF c(centre, centre);
  const double rim = std::max(1.0, size * 0.06);
  p.setPen(Qt::NoPen);
  p.setBrush(NAVY);
  p.drawEllipse(c, radius + rim, radius + rim);
  const QColor fill = badge == Badge::online     ? QColor("#22c55e")
                      : badge == Badge::leave    ? QColor("#f97316")
                      : badge == Badge::shutdown ? QColor("#ef4444")
                                                 : QColor("#3b82f6");
  p.setBrush(fill);
  p.drawEllipse(c, radius, radius);
  if (small && badge != Badge::online) {
    draw_small_sign(p, static_cast<int>(std::floor(centre)), badge);
    return;
  }
  const double s = radius * 0.62;  // half the sign's extent
  const double stroke = radius * 0.26;
  QPen pen(WHITE, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  switch (badge) {
    case Badge::none:
    case Badge::online:
      break;
    case Badge::leave: {
      // an hourglass: two triangles point to point
      p.setPen(Qt::NoPen);
      p.setBrush(WHITE);
      QPolygonF glass;
      glass << QPointF(c.x() - s * 0.8, c.y() - s) << QPointF(c.x() + s * 0.8, c.y() - s) << QPointF(c.x(), c.y())
            << QPointF(c.x() + s * 0.8, c.y() + s) << QPointF(c.x() - s * 0.8, c.y() + s) << QPointF(c.x(), c.y());
      p.drawPolygon(glass);
      break;
    }
    case Badge::shutdown: {
      // the power sign: an open ring and a bar through its gap
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      const QRectF ring(c.x() - s * 0.85, c.y() - s * 0.7, s * 1.7, s * 1.7);
      p.drawArc(ring, 55 * 16, -290 * 16);
      p.drawLine(QPointF(c.x(), c.y() - s * 1.05), QPointF(c.x(), c.y() + s * 0.05));
      break;
    }
    case Badge::update: {
      // an arrow down, as a download
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(c.x(), c.y() - s), QPointF(c.x(), c.y() + s * 0.85));
      QPolygonF head;
      head << QPointF(c.x() - s * 0.75, c.y() + s * 0.1) << QPointF(c.x(), c.y() + s * 0.9)
           << QPointF(c.x() + s * 0.75, c.y() + s * 0.1);
      p.drawPolyline(head);
      break;
    }
  }
}

QImage render_tray(int size, const TrayPicture& picture) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double d = size * 0.94;
  // A thicker ring at small sizes keeps it a whole pixel wide.
  draw_face(p, QRectF(0, 0, d, d), *picture.face, size < 24 ? 0.14 : 0.11);
  draw_badge(p, size, picture.badge);
  p.end();
  return image;
}

bool write_tray_pictures(const QString& folder) {
  const QString tray = folder + "/tray";
  if (!QDir().mkpath(tray)) return false;
  for (const TrayPicture& picture : TRAY_PICTURES) {
    for (int size : {16, 24, 32, 48}) {
      const QString file = QStringLiteral("%1/%2_%3.png").arg(tray, QString::fromUtf8(picture.stem)).arg(size);
      if (!render_tray(size, picture).save(file, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        return false;
      }
    }
  }
  return true;
}

QImage render(int size, bool with_word_mark) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  draw_symbol(p, size, with_word_mark);
  p.end();
  return image;
}

// The clock face alone, centred and filling the square: a theme icon has no
// header to cut it, and small sizes need every pixel.
QImage render_theme_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double margin = size * 0.03;
  draw_face(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin), GOLD_FACE);
  p.end();
  return image;
}

// An .ico file whose entries are PNG images (understood by Windows since Vista).
bool write_ico(const QString& path, const std::vector<int>& sizes) {
  std::vector<QByteArray> images;
  for (int s : sizes) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // Icons are small: the symbol alone reads better than with the word mark.
    render(s, false).save(&buffer, "PNG");
    images.push_back(png);
  }
  QByteArray out;
  auto u16 = [&out](quint16 v) {
    const quint16 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 2);
  };
  auto u32 = [&out](quint32 v) {
    const quint32 le = qToLittleEndian(v);
    out.append(reinterpret_cast<const char*>(&le), 4);
  };
  u16(0);  // reserved
  u16(1);  // type: icon
  u16(static_cast<quint16>(sizes.size()));
  quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char dim = static_cast<char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.append(dim);
    out.append(dim);
    out.append('\0');  // no palette
    out.append('\0');  // reserved
    u16(1);            // colour planes
    u16(32);           // bits per pixel
    u32(static_cast<quint32>(images[i].size()));
    u32(offset);
    offset += static_cast<quint32>(images[i].size());
  }
  for (const auto& img : images) out.append(img);
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}

// From the symbol as the folder holds it, so that it is what the window would
// make of that file.
bool write_header_logo(const QString& folder) {
  const QImage symbol(folder + "/orvo_attendance.png");
  if (symbol.isNull() || !orvo::qimage_from_rgba(orvo::header_logo(orvo::rgba_from_qimage(symbol)))
                              .save(folder + "/orvo_attendance_header.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/orvo_attendance_header.png\n", qPrintable(folder));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  // `--hicolor DIR` writes the symbol alone in the theme's sizes for the
  // desktop menu and the login autostart, which name it orvo-attendance.
  if (argc > 2 && QByteArray(argv[1]) == "--hicolor") {
    const QString theme = QString::fromLocal8Bit(argv[2]);
    for (int s : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
      const QString size_dir = QString("%1/%2x%2/apps").arg(theme).arg(s);
      if (!QDir().mkpath(size_dir) || !render_theme_icon(s).save(size_dir + "/orvo-attendance.png", "PNG")) {
        std::fprintf(stderr, "cannot write %s/orvo-attendance.png\n", qPrintable(size_dir));
        return 1;
      }
    }
    std::printf("wrote the hicolor icons under %s\n", qPrintable(theme));
    return 0;
  }
  // `--header DIR` writes the header logo alone, from the symbol already there.
  if (argc > 2 && QByteArray(argv[1]) == "--header") return write_header_logo(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  if (!render(512, true).save(folder + "/orvo_attendance.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/orvo_attendance.png\n", qPrintable(folder));
    return 1;
  }
  if (!write_ico(folder + "/orvo_attendance.ico", {16, 24, 32, 48, 64, 128, 256})) {
    std::fprintf(stderr, "cannot write %s/orvo_attendance.ico\n", qPrintable(folder));
    return 1;
  }
  if (!write_tray_pictures(folder)) return 1;
  if (!write_header_logo(folder)) return 1;
  std::printf("wrote %s/orvo_attendance.png, orvo_attendance_header.png, orvo_attendance.ico and tray/\n",
              qPrintable(folder));
  return 0;
}
