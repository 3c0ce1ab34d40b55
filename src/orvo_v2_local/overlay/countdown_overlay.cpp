#include "orvo_v2_local/overlay/countdown_overlay.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFont>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#include "orvo_v2_local/overlay_text.h"

namespace orvo {

namespace {

constexpr int kBorderWidth = 3;
constexpr int kHeaderHeight = 46;
constexpr int kBodyPaddingX = 24;
constexpr int kBodyPaddingY = 18;
constexpr int kWrapWidth = 500;
// The body's width inside its padding, a little more than the wrap width.
constexpr int kBodyInnerWidth = CountdownOverlay::kWidth - 2 * kBorderWidth - 2 * kBodyPaddingX;
static_assert(kBodyInnerWidth >= kWrapWidth);
const char kBoxTitle[] = "Orvo Attendance";

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The first of the preferred families that is installed, else the platform's
// own choice for the kind of font.
QString pick_family(const QStringList& preferred, QFontDatabase::SystemFont kind) {
  const QStringList installed = QFontDatabase::families();
  for (const QString& family : preferred) {
    if (installed.contains(family, Qt::CaseInsensitive)) return family;
  }
  return QFontDatabase::systemFont(kind).family();
}

QFont overlay_font(const QString& family, int point_size, bool bold) {
  return QFont(family, point_size, bold ? QFont::Bold : QFont::Normal);
}

QLabel* wrapped_label(const char* name, const char* colour, const QFont& font) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setFont(font);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The label spans the body and its margins narrow the text to the wrap
  // width. (A label of exactly the wrap width, centred by the layout, would
  // be given the height for the body's width and lose its last line.)
  const int side = (kBodyInnerWidth - kWrapWidth) / 2;
  label->setContentsMargins(side, 0, kBodyInnerWidth - kWrapWidth - side, 0);
  // An empty line keeps its height, so the button does not jump when the
  // synchronisation line comes and goes.
  label->setMinimumHeight(label->fontMetrics().height());
  label->setStyleSheet(
      QString("#%1 { color: %2; background-color: %3; }").arg(name, colour, overlay_colour::kBackground));
  return label;
}

}  // namespace

CountdownOverlay::CountdownOverlay(QWidget* root) : _root(root) {
  _restore_timer.setSingleShot(true);
  _restore_timer.setTimerType(Qt::PreciseTimer);
  _restore_timer.setInterval(kRestoreDelayMs);
  connect(&_restore_timer, &QTimer::timeout, this, &CountdownOverlay::_restore);
  if (root) {
    // The overlay window is not a Qt child of the root (see the header), so
    // it is taken down with the root by hand.
    connect(root, &QObject::destroyed, this, [this] {
      _visible = false;
      _restore_timer.stop();
      delete _window;
    });
  }
}

CountdownOverlay::~CountdownOverlay() {
  _visible = false;
  _restore_timer.stop();
  delete _window;
}

void CountdownOverlay::set_emergency_callback(std::function<void()> callback) {
  _emergency_callback = std::move(callback);
}

void CountdownOverlay::set_message_box_answerer(OverlayMessageBoxAnswerer answerer) {
  _answerer = std::move(answerer);
}

QString CountdownOverlay::sans_family() {
  static const QString family =
      pick_family({"Segoe UI", "Selawik", "Noto Sans", "Open Sans", "DejaVu Sans", "Liberation Sans", "Arial"},
                  QFontDatabase::GeneralFont);
  return family;
}

QString CountdownOverlay::mono_family() {
  static const QString family =
      pick_family({"Consolas", "Cascadia Mono", "Noto Sans Mono", "DejaVu Sans Mono", "Liberation Mono", "Courier New"},
                  QFontDatabase::FixedFont);
  return family;
}

void CountdownOverlay::_create_window() {
  // Qt::Tool keeps it off the taskbar; without a Qt parent it is a top-level
  // of its own (on Windows an owned window would vanish with a minimised owner).
  auto* window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  window->setObjectName("orvoOverlay");
  window->setWindowTitle(kBoxTitle);
  window->setAttribute(Qt::WA_StyledBackground);
  window->setFixedSize(kWidth, kHeight);
  window->move(kX, kY);

  // The window's own background shows only as the highlight border around
  // the header and the body.
  auto* outer = new QVBoxLayout(window);
  outer->setContentsMargins(kBorderWidth, kBorderWidth, kBorderWidth, kBorderWidth);
  outer->setSpacing(0);

  auto* header = new QWidget;
  header->setObjectName("orvoHeader");
  header->setAttribute(Qt::WA_StyledBackground);
  header->setFixedHeight(kHeaderHeight);
  header->setStyleSheet(QString("#orvoHeader { background-color: %1; }").arg(overlay_colour::kHeader));
  auto* header_layout = new QHBoxLayout(header);
  header_layout->setContentsMargins(0, 0, 0, 0);
  _title = new QLabel("ON LEAVE");
  _title->setObjectName("orvoTitle");
  _title->setFont(overlay_font(sans_family(), 15, true));
  header_layout->addWidget(_title, 0, Qt::AlignCenter);
  outer->addWidget(header);

  auto* body = new QWidget;
  body->setObjectName("orvoBody");
  body->setAttribute(Qt::WA_StyledBackground);
  body->setStyleSheet(QString("#orvoBody { background-color: %1; }").arg(overlay_colour::kBackground));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(kBodyPaddingX, kBodyPaddingY, kBodyPaddingX, kBodyPaddingY);
  layout->setSpacing(0);

  _timer = new QLabel("00:30:00");
  _timer->setObjectName("orvoTimer");
  _timer->setFont(overlay_font(mono_family(), 48, true));
  _timer->setAlignment(Qt::AlignCenter);
  layout->addWidget(_timer, 0, Qt::AlignHCenter);

  _message = wrapped_label("orvoMessage", overlay_colour::kMessage, overlay_font(sans_family(), 11, true));
  layout->addSpacing(4);
  layout->addWidget(_message);
  layout->addSpacing(4);

  _sync = wrapped_label("orvoSync", overlay_colour::kSync, overlay_font(sans_family(), 9, false));
  layout->addWidget(_sync);
  layout->addSpacing(10);

  _button = new QPushButton("Emergency Back + Cancel Shutdown");
  _button->setObjectName("orvoBack");
  _button->setFont(overlay_font(sans_family(), 10, true));
  _button->setCursor(Qt::PointingHandCursor);
  _button->setFlat(true);
  _button->setFocusPolicy(Qt::TabFocus);
  // Outside a dialog a push button answers Space only; Enter presses it too.
  _button->setAutoDefault(true);
  _button->setStyleSheet(
      QString("#orvoBack { background-color: %1; color: %3; border: none; padding: 8px 16px; }"
              "#orvoBack:pressed { background-color: %2; color: %3; }")
          .arg(overlay_colour::kButton, overlay_colour::kButtonPressed, overlay_colour::kButtonText));
  layout->addWidget(_button, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  outer->addWidget(body, 1);

  connect(_button, &QPushButton::clicked, this, [this] {
    if (_emergency_callback) _emergency_callback();
  });

  // One filter on the window and every element: close, Alt+F4, unmapping and
  // dragging are the window's, whichever element the pointer or focus is on.
  window->installEventFilter(this);
  for (QWidget* child : window->findChildren<QWidget*>()) child->installEventFilter(this);

  _window = window;
  _accent.clear();
  _timer_colour.clear();
}

void CountdownOverlay::show(const TimerRecord& timer, long long remaining_seconds, const std::string& phase) {
  if (!_window) _create_window();
  const OverlayViewModel view = overlay_view_model(timer, remaining_seconds, phase);

  // Called several times a second: style sheets are re-applied only when the
  // colour really changes, since each one restyles the widget.
  const QString accent = qs(view.accent);
  if (accent != _accent) {
    _accent = accent;
    _title->setStyleSheet(QString("#orvoTitle { background-color: %1; color: %2; padding: 2px 6px; }")
                              .arg(accent, overlay_colour::kTitleText));
    _window->setStyleSheet(QString("#orvoOverlay { background-color: %1; }").arg(accent));
  }
  const QString timer_colour = qs(view.timer_colour);
  if (timer_colour != _timer_colour) {
    _timer_colour = timer_colour;
    _timer->setStyleSheet(
        QString("#orvoTimer { color: %1; background-color: %2; }").arg(timer_colour, overlay_colour::kBackground));
  }
  _title->setText(qs(view.title));
  _timer->setText(qs(view.timer_text));
  _message->setText(qs(view.message));
  _sync->setText(qs(view.sync));
  _button->setText(qs(view.button));
  // Each change is an event to the screen reader, and show runs several times
  // a second: only what really changed is set.
  const auto set_accessible = [](QWidget* widget, const std::string& name, const std::string& description) {
    if (widget->accessibleName() != qs(name)) widget->setAccessibleName(qs(name));
    if (widget->accessibleDescription() != qs(description)) widget->setAccessibleDescription(qs(description));
  };
  set_accessible(_timer, view.timer_accessible_name, view.timer_accessible_description);
  set_accessible(_button, view.button, view.button_accessible_description);
  set_accessible(_window, view.title, view.message);

  _visible = true;
  _force_visible();
}

void CountdownOverlay::hide() {
  _visible = false;
  _restore_timer.stop();
  if (_window) _window->hide();
}

void CountdownOverlay::_force_visible() {
  if (!_window) return;
  if (!_window->isVisible()) {
    _window->show();
  } else if (_window->isMinimized()) {
    _window->setWindowState(_window->windowState() & ~Qt::WindowMinimized);
  }
  _window->raise();
}

void CountdownOverlay::_restore() {
  if (!_visible || !_window) return;
  _force_visible();
  // Put the stays-on-top state to the window system once more: a window that
  // was minimised or unmapped by someone else may come back without it.
  // QWindow ignores a request for the flags it already has, hence the toggle.
  if (QWindow* handle = _window->windowHandle()) {
    handle->setFlag(Qt::WindowStaysOnTopHint, false);
    handle->setFlag(Qt::WindowStaysOnTopHint, true);
  }
}

bool CountdownOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (!_window) return false;
  const bool on_window = watched == _window.data();
  switch (event->type()) {
    case QEvent::Close:
      // The window manager's close request; accepting it would close the window.
      event->ignore();
      return true;
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier)) {
        event->accept();
        return true;
      }
      return false;
    }
    case QEvent::Hide:
      // Our own hide() clears _visible first, so only someone else's unmapping
      // (the user minimising, the system hiding) gets here.
      if (on_window && _visible && !_restore_timer.isActive()) _restore_timer.start();
      return false;
    case QEvent::WindowStateChange:
      if (on_window && _visible && _window->isMinimized() && !_restore_timer.isActive()) _restore_timer.start();
      return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      return _drag_event(watched, event);
    default:
      return false;
  }
}

bool CountdownOverlay::_drag_event(QObject* watched, QEvent* event) {
  // A press that an element ignores travels on to its parents, each of which
  // runs this filter again; every step is computed from the pointer's screen
  // position alone, so running it twice for one event changes nothing.
  auto* mouse = static_cast<QMouseEvent*>(event);
  const QPoint pointer = mouse->globalPosition().toPoint();
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (mouse->button() == Qt::LeftButton) {
        const QPoint origin = _window->frameGeometry().topLeft();
        _drag_x = pointer.x() - origin.x();
        _drag_y = pointer.y() - origin.y();
        _drag_start = pointer;
        _dragging = true;
        _dragged = false;
      }
      return false;
    case QEvent::MouseMove:
      if (!_dragging || !(mouse->buttons() & Qt::LeftButton)) return false;
      _window->move(pointer.x() - _drag_x, pointer.y() - _drag_y);
      if ((pointer - _drag_start).manhattanLength() >= QApplication::startDragDistance()) _dragged = true;
      if (_dragged && watched == _button) {
        // Dragging the window by its button is a drag, not a press of it:
        // release the button so that letting go does not start an Emergency Back.
        _button->setDown(false);
        return true;
      }
      return false;
    case QEvent::MouseButtonRelease:
      if (mouse->button() == Qt::LeftButton) _dragging = false;
      return false;
    default:
      return false;
  }
}

std::unique_ptr<QMessageBox> CountdownOverlay::make_message_box(const OverlayMessageBox& request) {
  const bool question = request.kind == OverlayMessageBox::Kind::Question;
  auto box = std::make_unique<QMessageBox>(
      question ? QMessageBox::Question : QMessageBox::Information, request.title, request.text,
      question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, request.owner);
  box->setDefaultButton(question ? QMessageBox::Yes : QMessageBox::Ok);
  return box;
}

bool CountdownOverlay::_ask(OverlayMessageBox::Kind kind, QWidget* owner, const std::string& text) {
  const OverlayMessageBox request{kind, owner, kBoxTitle, qs(text)};
  if (_answerer) return _answerer(request);
  // The owner may go away while the box waits; then Qt deletes the box with it.
  QPointer<QMessageBox> box = make_message_box(request).release();
  const int answer = box->exec();
  delete box.data();
  return answer == QMessageBox::Yes;
}

bool CountdownOverlay::confirm_emergency(const std::string& language) {
  QWidget* owner = _window ? _window.data() : _root.data();
  return _ask(OverlayMessageBox::Kind::Question, owner, overlay_text(language, "back_confirm"));
}

void CountdownOverlay::notify_back_saved(const std::string& language) {
  _ask(OverlayMessageBox::Kind::Information, _root.data(), overlay_text(language, "back_saved"));
}

}  // namespace orvo
