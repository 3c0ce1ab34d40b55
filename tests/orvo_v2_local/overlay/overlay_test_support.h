#pragma once

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QTextLayout>
#include <QThread>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "orvo_v2_local/journal_records.h"

namespace orvo::testing {

inline TimerRecord leave_record(const std::string& language, bool cloud_confirmed) {
  TimerRecord timer;
  timer.state = cloud_confirmed ? TimerState::Active : TimerState::PendingCloud;
  timer.session_id = cloud_confirmed ? "session-1" : "";
  timer.language = language;
  timer.cloud_confirmed = cloud_confirmed;
  return timer;
}

// Runs the event loop until `done` holds or `timeout_ms` passes; the result of `done`.
inline bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
  return true;
}

inline void spin_for(int ms) {
  spin_until([] { return false; }, ms);
}

// How many characters of `text` no installed font can draw in `font`
// (with Qt's font fallback): glyph 0 is the "missing glyph" box.
inline int missing_glyphs(const QString& text, const QFont& font) {
  if (text.isEmpty()) return 0;
  QTextLayout layout(text, font);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  line.setLineWidth(1e6);
  layout.endLayout();
  int missing = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 index : run.glyphIndexes()) missing += index == 0 ? 1 : 0;
  }
  return missing;
}

// The natural width of each line of `text` wrapped at `width` pixels.
inline std::vector<double> line_widths(const QString& text, const QFont& font, int width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<double> widths;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    widths.push_back(line.naturalTextWidth());
  }
  layout.endLayout();
  return widths;
}

// Pixels of exactly `colour` inside `area` of `image`.
inline int count_colour(const QImage& image, const QRect& area, const QColor& colour) {
  int count = 0;
  const QRect clipped = area.intersected(image.rect());
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    for (int x = clipped.left(); x <= clipped.right(); ++x) count += image.pixelColor(x, y).rgb() == colour.rgb();
  }
  return count;
}

// Where a widget lies in its top-level window.
inline QRect rect_in_window(const QWidget* widget) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

}  // namespace orvo::testing
