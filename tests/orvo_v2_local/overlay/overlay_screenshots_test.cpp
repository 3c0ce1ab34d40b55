// Pictures of the overlay in every language and phase, for a person to look
// at, written to screenshots/overlay/ in the build folder. Each
// picture is also checked for what a person would notice first: text cut off
// or running out of the window, and characters drawn as empty boxes.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <string>
#include <vector>

#include "orvo_v2_local/overlay/countdown_overlay.h"
#include "orvo_v2_local/overlay/overlay_test_support.h"
#include "orvo_v2_local/overlay/qt_test_application.h"
#include "orvo_v2_local/overlay_text.h"

namespace orvo {
namespace {

using testing::leave_record;
using testing::missing_glyphs;
using testing::rect_in_window;
using testing::spin_for;

const std::vector<std::string> kLanguages = {"en", "id", "zh-TW", "th", "vi"};

struct Scene {
  const char* name;
  long long remaining;
  const char* phase;
  bool cloud_confirmed;
};

const std::vector<Scene> kScenes = {
    {"normal-pending", 1800, "normal", false},
    {"normal-confirmed", 1800, "normal", true},
    {"warning-pending", 300, "normal", false},
    {"warning-confirmed", 125, "normal", true},
    {"verify", 0, "verify", false},
    {"final", 42, "final", true},
};

QString screenshot_dir() {
  const QString dir = QStringLiteral(ORVO_SCREENSHOT_ROOT "/overlay");
  QDir().mkpath(dir);
  return dir;
}

// Text that a label needs more room for than it has, or that leaves the window.
void expect_fits(const QLabel* label) {
  SCOPED_TRACE(label->objectName().toStdString());
  const QRect area = rect_in_window(label);
  EXPECT_TRUE(QRect(0, 0, 560, 300).contains(area))
      << "label at " << area.x() << "," << area.y() << " size " << area.width() << "x" << area.height();
  if (label->wordWrap()) {
    EXPECT_LE(label->heightForWidth(label->width()), label->height()) << "wrapped text is cut off at the bottom";
  } else {
    EXPECT_LE(label->sizeHint().width(), label->width()) << "text is cut off at the sides";
    EXPECT_LE(label->sizeHint().height(), label->height()) << "text is cut off at the bottom";
  }
  // Qt lets a run it cannot break run out of the label: lay the text out at
  // the label's width and look at every line.
  for (double width : testing::line_widths(label->text(), label->font(), label->contentsRect().width())) {
    EXPECT_LE(width, label->contentsRect().width()) << "a line runs out of the label";
  }
  EXPECT_EQ(missing_glyphs(label->text(), label->font()), 0) << "characters without a glyph";
}

TEST(OverlayScreenshots, EveryLanguageInEveryPhaseFitsItsWindow) {
  const QString dir = screenshot_dir();
  QWidget root;
  CountdownOverlay overlay(&root);
  for (const std::string& language : kLanguages) {
    for (const Scene& scene : kScenes) {
      SCOPED_TRACE(language + " " + scene.name);
      overlay.show(leave_record(language, scene.cloud_confirmed), scene.remaining, scene.phase);
      spin_for(10);
      for (const QLabel* label :
           {overlay.title_label(), overlay.timer_label(), overlay.message_label(), overlay.sync_label()}) {
        expect_fits(label);
      }
      const QPushButton* button = overlay.back_button();
      EXPECT_LE(button->sizeHint().width(), button->width());
      EXPECT_LE(rect_in_window(button).bottom(), 300 - 3 - 1) << "the button leaves the window";
      EXPECT_EQ(missing_glyphs(button->text(), button->font()), 0);

      const QString file = QString("%1/overlay-%2-%3.png").arg(dir, QString::fromStdString(language), scene.name);
      ASSERT_TRUE(overlay.window()->grab().save(file)) << file.toStdString();
    }
  }
}

TEST(OverlayScreenshots, MessageBoxesInEveryLanguage) {
  const QString dir = screenshot_dir();
  for (const std::string& language : kLanguages) {
    struct Box {
      const char* key;
      OverlayMessageBox::Kind kind;
    };
    for (const Box& box : {Box{"back_confirm", OverlayMessageBox::Kind::Question},
                           Box{"back_saved", OverlayMessageBox::Kind::Information}}) {
      SCOPED_TRACE(language + " " + box.key);
      const QString text = QString::fromStdString(overlay_text(language, box.key));
      auto message_box = CountdownOverlay::make_message_box({box.kind, nullptr, "Orvo Attendance", text});
      message_box->show();
      spin_for(10);
      for (const QLabel* label : message_box->findChildren<QLabel*>()) {
        EXPECT_EQ(missing_glyphs(label->text(), label->font()), 0) << label->text().toStdString();
      }
      const QString file = QString("%1/dialog-%2-%3.png").arg(dir, QString::fromStdString(language), box.key);
      ASSERT_TRUE(message_box->grab().save(file)) << file.toStdString();
      message_box->hide();
    }
  }
}

}  // namespace
}  // namespace orvo
