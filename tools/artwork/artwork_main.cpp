// Draws the Orvo Attendance symbol and writes the logo PNG and the Windows icon.
//
// The symbol (a gold clock face whose hand points to the door-shaped "leave"
// mark) sits in the upper 74 % of the PNG: the window header cuts the image
// there, while the tray shows it whole with the word mark below.

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

const QColor GOLD("#f5c451");
const QColor NAVY("#071322");
const QColor CARD("#0d1b2e");
const QColor WHITE("#ffffff");

void draw_symbol(QPainter& p, double size, bool with_word_mark) {
  p.setRenderHint(QPainter::Antialiasing);
  const double symbol_height = size * 0.74;
  const double d = symbol_height * 0.9;
  const QRectF face((size - d) / 2, (symbol_height - d) / 2 + size * 0.02, d, d);

  p.setPen(Qt::NoPen);
  p.setBrush(GOLD);
  p.drawEllipse(face);
  const double ring = d * 0.1;
  p.setBrush(NAVY);
  p.drawEllipse(face.adjusted(ring, ring, -ring, -ring));

  // the "leave" door on the right half of the face
  const QPointF c = face.center();
  const double r = d / 2 - ring;
  QPainterPath door;
  door.addRoundedRect(QRectF(c.x() + r * 0.18, c.y() - r * 0.55, r * 0.5, r * 1.1), r * 0.08, r * 0.08);
  p.setBrush(CARD);
  p.drawPath(door);
  p.setBrush(GOLD);
  p.drawEllipse(QPointF(c.x() + r * 0.58, c.y()), r * 0.06, r * 0.06);

  // clock hands: one up, one pointing at the door
  QPen hand(WHITE, r * 0.13, Qt::SolidLine, Qt::RoundCap);
  p.setPen(hand);
  p.drawLine(c, QPointF(c.x(), c.y() - r * 0.62));
  hand.setColor(GOLD);
  p.setPen(hand);
  p.drawLine(c, QPointF(c.x() + r * 0.42, c.y() + r * 0.18));
  p.setPen(Qt::NoPen);
  p.setBrush(GOLD);
  p.drawEllipse(c, r * 0.11, r * 0.11);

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

QImage render(int size, bool with_word_mark) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  draw_symbol(p, size, with_word_mark);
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
      if (!QDir().mkpath(size_dir) || !render(s, false).save(size_dir + "/orvo-attendance.png", "PNG")) {
        std::fprintf(stderr, "cannot write %s/orvo-attendance.png\n", qPrintable(size_dir));
        return 1;
      }
    }
    std::printf("wrote the hicolor icons under %s\n", qPrintable(theme));
    return 0;
  }
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
  if (!render(512, true).save(folder + "/orvo_attendance.png", "PNG")) {
    std::fprintf(stderr, "cannot write %s/orvo_attendance.png\n", qPrintable(folder));
    return 1;
  }
  if (!write_ico(folder + "/orvo_attendance.ico", {16, 24, 32, 48, 64, 128, 256})) {
    std::fprintf(stderr, "cannot write %s/orvo_attendance.ico\n", qPrintable(folder));
    return 1;
  }
  std::printf("wrote %s/orvo_attendance.png and orvo_attendance.ico\n", qPrintable(folder));
  return 0;
}
