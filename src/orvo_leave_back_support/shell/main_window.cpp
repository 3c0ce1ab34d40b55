#include "orvo_leave_back_support/shell/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "orvo_leave_back_support/shell/logo_image.h"
#include "orvo_leave_back_support/shell/rgba_qimage.h"
#include "orvo_v2_local/overlay/countdown_overlay.h"

#ifndef ORVO_SOURCE_ASSETS_DIR
#define ORVO_SOURCE_ASSETS_DIR ""
#endif

namespace orvo {

namespace {

QLabel* label(const QString& text, const char* object_name, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(object_name);
  return l;
}

QFrame* card(const char* object_name, int padding, QWidget* parent) {
  auto* f = new QFrame(parent);
  f->setObjectName(object_name);
  f->setProperty("orvoPadding", padding);
  return f;
}

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

QString elided_label_text(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == MAX_LABEL_CHARS) return QString::fromUtf8(text.data(), static_cast<qsizetype>(i)) + QChar(0x2026);
    ++chars;
  }
  return q(text);
}

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {
  setObjectName("Root");
  setAttribute(Qt::WA_StyledBackground, true);
  resize(790, 720);
  setMinimumSize(740, 650);
}

QString MainWindow::_asset_path(const QString& file_name) {
  // The build tree and the Windows installation keep assets/ beside the
  // program; the Linux package keeps it in share/ beside bin/ (relative, so a
  // package installed under another prefix still finds it); a run of a test
  // program without a copy falls back to the source tree's folder.
  const QDir program_dir(QCoreApplication::applicationDirPath());
  const QString beside = program_dir.filePath("assets");
  if (QFileInfo(beside).isDir()) return QDir(beside).filePath(file_name);
  const QString shared = QDir::cleanPath(program_dir.filePath("../share/orvo-attendance/assets"));
  if (QFileInfo(shared).isDir() || std::strlen(ORVO_SOURCE_ASSETS_DIR) == 0) return QDir(shared).filePath(file_name);
  return QDir(QString::fromUtf8(ORVO_SOURCE_ASSETS_DIR)).filePath(file_name);
}

QString MainWindow::_build_style() {
  const QString sans = CountdownOverlay::sans_family();
  const QString mono = CountdownOverlay::mono_family();
  // Every rule names the window's own widgets by object name: the sheet also
  // reaches the message boxes the window owns, which keep the system's look.
  QString css = R"(
    #Root { background: #071322; }
    QFrame#Card, QFrame#CardInner { background: #0d1b2e; }
    QLabel#Plain { background: #071322; color: #f8fbff; font: 10pt "@SANS@"; }
    QLabel#Card { background: #0d1b2e; color: #f8fbff; font: 10pt "@SANS@"; }
    QLabel#CardHeading9 { background: #0d1b2e; color: #f8fbff; font: bold 9pt "@SANS@"; }
    QLabel#CardHeading10 { background: #0d1b2e; color: #f8fbff; font: bold 10pt "@SANS@"; }
    QLabel#CardHeading11 { background: #0d1b2e; color: #f8fbff; font: bold 11pt "@SANS@"; }
    QLabel#CardBold { background: #0d1b2e; color: #f8fbff; font: bold 10pt "@SANS@"; }
    QLabel#CardMuted { background: #0d1b2e; color: #9fb0c8; font: 10pt "@SANS@"; }
    QLabel#Status { background: #0d1b2e; color: #ef4444; font: bold 15pt "@SANS@"; }
    QLabel#TitleGold { background: #071322; color: #f5c451; font: bold 20pt "@SANS@"; }
    QLabel#TitleWhite { background: #071322; color: #ffffff; font: bold 20pt "@SANS@"; }
    QLabel#Countdown { background: #0d1b2e; color: #ffffff; font: bold 28pt "@MONO@"; }
    QLabel#Muted { background: #071322; color: #9fb0c8; font: 9pt "@SANS@"; }
    QLabel#LogoText { background: #f5c451; color: #071322; font: bold 24pt "@SANS@"; padding: 5px 12px; }
    QPushButton#Gold { background: #f5c451; color: #071322; font: bold 10pt "@SANS@"; border: none;
                       padding: 9px 16px; }
    QPushButton#Gold:hover { background: #ffe08a; }
    QPushButton#Dark { background: #162844; color: #f8fbff; font: bold 9pt "@SANS@"; border: none;
                       padding: 8px 12px; }
    QPushButton#Dark:hover { background: #203b64; }
    QPushButton#Dark:disabled { color: #6f819c; }
    QPlainTextEdit#Log { background: #081426; color: #e5edf8; font: 10pt "@MONO@"; border: none; padding: 8px; }
  )";
  css.replace("@SANS@", sans);
  css.replace("@MONO@", mono);
  return css;
}

std::optional<QPixmap> MainWindow::_load_symbol_photo(int max_width, int max_height, const QString& path) {
  const QImage source = read_png_image(path);
  if (source.isNull()) return std::nullopt;
  const RgbaImage logo = header_logo(rgba_from_qimage(source), max_width, max_height);
  if (logo.width == 0 || logo.height == 0) return std::nullopt;
  return QPixmap::fromImage(qimage_from_rgba(logo));
}

std::optional<QPixmap> MainWindow::_load_header_logo(const QString& scaled_path, const QString& symbol_path) {
  // Decoding the 512-pixel symbol and scaling it took about a tenth of the
  // time before the window could show.
  constexpr int max_width = 96;
  constexpr int max_height = 82;
  const QImage scaled = read_png_image(scaled_path);
  if (!scaled.isNull() && scaled.width() <= max_width && scaled.height() <= max_height) {
    return QPixmap::fromImage(scaled);
  }
  return _load_symbol_photo(max_width, max_height, symbol_path);
}

void MainWindow::_build_ui(const FirstState& state, Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  auto call = [](const std::function<void()>& fn) {
    return [&fn] {
      if (fn) fn();
    };
  };

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 18, 18, 18);
  outer->setSpacing(0);

  // Header: logo, title box, Open Portal.
  auto* header = new QHBoxLayout();
  header->setSpacing(0);
  logo_photo = _load_header_logo();
  if (logo_photo) {
    auto* logo = label(QString(), "Plain", this);
    logo->setPixmap(*logo_photo);
    header->addWidget(logo);
    header->addSpacing(14);
  } else {
    header->addWidget(label("Orvo", "LogoText", this));
  }
  auto* title_box = new QVBoxLayout();
  title_box->setSpacing(0);
  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(0);
  title_row->addWidget(label("Orvo", "TitleGold", this));
  title_row->addWidget(label(" Attendance", "TitleWhite", this));
  title_row->addStretch(1);
  title_box->addLayout(title_row);
  title_box->addWidget(
      label(q("Secure connection to " + state.portal_host + " \u00b7 Version " + state.version), "Muted", this));
  header->addLayout(title_box, 1);
  auto* open_portal = new QPushButton("Open Portal", this);
  open_portal->setAccessibleDescription("Opens the employee portal in your browser.");
  open_portal->setObjectName("Dark");
  connect(open_portal, &QPushButton::clicked, this, call(callbacks_.open_portal));
  header->addWidget(open_portal, 0, Qt::AlignVCenter);
  outer->addLayout(header);
  outer->addSpacing(14);

  // Status card.
  auto* status_card = card("Card", 16, this);
  auto* grid = new QGridLayout(status_card);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  grid->addWidget(label("CLOUD CONNECTION", "CardHeading9", status_card), 0, 0, Qt::AlignLeft);
  status_label = label(elided_label_text(state.status_text), "Status", status_card);
  status_label->setContentsMargins(0, 3, 0, 10);
  grid->addWidget(status_label, 1, 0, 1, 2, Qt::AlignLeft);
  account_label_ = label(elided_label_text(state.account_text), "CardBold", status_card);
  device_label_ = label(elided_label_text(state.device_text), "Card", status_card);
  auto* portal_label = label(q(state.portal_origin), "Card", status_card);
  int row = 2;
  for (auto [caption, value] : {std::pair{"Account", account_label_}, std::pair{"Device ID", device_label_},
                                std::pair{"Portal", portal_label}}) {
    grid->addWidget(label(caption, "Card", status_card), row, 0, Qt::AlignLeft);
    value->setContentsMargins(12, 0, 0, 0);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addWidget(value, row, 1, Qt::AlignLeft);
    ++row;
  }
  outer->addWidget(status_card);
  outer->addSpacing(12);

  // Authorization card.
  auto* auth_card = card("Card", 16, this);
  auto* auth = new QVBoxLayout(auth_card);
  auth->setContentsMargins(16, 16, 16, 16);
  auth->setSpacing(0);
  auth->addWidget(label("AUTOMATIC AUTHORIZATION", "CardHeading11", auth_card));
  auth->addSpacing(7);
  auto* description = label(
      "Authorization is automatic through the employee portal. The button below changes based on the current "
      "connection state.",
      "CardMuted", auth_card);
  description->setWordWrap(true);
  description->setMaximumWidth(680);
  description->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auth->addWidget(description);
  auth->addSpacing(10);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(0);
  connection_button = new QPushButton("Authorize", auth_card);
  connection_button->setAccessibleDescription(
      "Pairs this computer with the portal through your browser, or connects it again.");
  connection_button->setObjectName("Gold");
  connect(connection_button, &QPushButton::clicked, this, call(callbacks_.connection_button));
  reauthorize_button = new QPushButton("Reauthorize Device", auth_card);
  reauthorize_button->setAccessibleDescription("Asks the portal to authorize this computer again.");
  reauthorize_button->setObjectName("Dark");
  connect(reauthorize_button, &QPushButton::clicked, this, call(callbacks_.reauthorize));
  buttons->addWidget(connection_button);
  buttons->addSpacing(10);
  buttons->addWidget(reauthorize_button);
  buttons->addStretch(1);
  auth->addLayout(buttons);
  outer->addWidget(auth_card);
  outer->addSpacing(12);

  // Timer card.
  auto* timer_card = card("Card", 16, this);
  auto* timer = new QHBoxLayout(timer_card);
  timer->setContentsMargins(16, 16, 16, 16);
  timer->setSpacing(0);
  auto* timer_left = new QVBoxLayout();
  timer_left->setSpacing(0);
  timer_left->addWidget(label("MANUAL AUTO SHUTDOWN", "CardHeading10", timer_card));
  timer_left->addSpacing(4);
  countdown_label_ = label(elided_label_text(state.countdown_text), "Countdown", timer_card);
  timer_left->addWidget(countdown_label_);
  countdown_label_->setAccessibleDescription("Time left on the manual auto shutdown.");
  timer_left->addSpacing(2);
  note_label_ = label(elided_label_text(state.note_text), "CardMuted", timer_card);
  timer_left->addWidget(note_label_);
  timer->addLayout(timer_left, 1);
  timer->addSpacing(14);
  shutdown_button = new QPushButton(q(state.shutdown_button_text), timer_card);
  shutdown_button->setAccessibleDescription("Starts or stops the manual countdown to an automatic shutdown.");
  shutdown_button->setObjectName("Dark");
  shutdown_button->setEnabled(state.shutdown_button_enabled);
  connect(shutdown_button, &QPushButton::clicked, this, call(callbacks_.shutdown_button));
  timer->addWidget(shutdown_button, 0, Qt::AlignVCenter);
  outer->addWidget(timer_card);
  outer->addSpacing(12);

  // Log card: takes the rest of the window.
  auto* log_card = card("Card", 12, this);
  auto* log = new QVBoxLayout(log_card);
  log->setContentsMargins(12, 12, 12, 12);
  log->setSpacing(0);
  log->addWidget(label("RECENT CONNECTION ACTIVITY", "CardHeading10", log_card));
  log->addSpacing(7);
  log_text = new QPlainTextEdit(log_card);
  log_text->setObjectName("Log");
  log_text->setAccessibleName("Recent connection activity");
  log_text->setReadOnly(true);
  log_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log_text->setWordWrapMode(QTextOption::WordWrap);
  log_text->setFrameShape(QFrame::NoFrame);
  log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->addWidget(log_text, 1);
  log->addSpacing(8);
  log->addWidget(label("Clicking X minimizes to tray. Use Close Application in the tray menu to fully exit.",
                       "CardMuted", log_card));
  outer->addWidget(log_card, 1);
  _fit_log_lines(kLogFirstLines);
}

void MainWindow::_fit_log_lines(int lines) {
  // The text area's font and padding come from the style sheet; with a
  // sheet, the frame width holds the padding too.
  log_text->ensurePolished();
  const int margin = static_cast<int>(std::ceil(log_text->document()->documentMargin()));
  const int text_height =
      lines * QFontMetrics(log_text->font()).lineSpacing() + 2 * margin + 2 * log_text->frameWidth();
  // The window grows at first until the text area has its lines, every other
  // part at its natural size; it may be made smaller afterwards, down to the
  // window's minimum size.
  log_text->setFixedHeight(text_height);
  layout()->activate();
  int target = std::max(height(), sizeHint().height());
  log_text->setMinimumHeight(0);
  log_text->setMaximumHeight(QWIDGETSIZE_MAX);
  layout()->activate();
  if (const QScreen* shown_on = screen()) {
    // Never taller than the screen has room for, title bar included; on a
    // screen too small even for the minimum size nothing a cap does helps.
    constexpr int kTitleBarAllowance = 40;
    const int room = shown_on->availableGeometry().height() - kTitleBarAllowance;
    if (room >= minimumHeight()) target = std::min(target, std::max(room, height()));
  }
  resize(width(), target);
}

void MainWindow::_apply_icon() {
#ifdef _WIN32
  const QString path = _asset_path("orvo_attendance.ico");
  if (QFileInfo::exists(path)) setWindowIcon(QIcon(path));
#endif
}

void MainWindow::set_status(const std::string& text, const std::string& colour) {
  if (!status_label) return;
  status_label->setText(elided_label_text(text));
  status_label->setStyleSheet(q("color: " + colour + ";"));
}

void MainWindow::set_account(const std::string& text) {
  if (account_label_) account_label_->setText(elided_label_text(text));
}

void MainWindow::set_device(const std::string& text) {
  if (device_label_) device_label_->setText(elided_label_text(text));
}

void MainWindow::set_countdown(const std::string& text) {
  if (countdown_label_) countdown_label_->setText(elided_label_text(text));
}

void MainWindow::set_note(const std::string& text) {
  if (note_label_) note_label_->setText(elided_label_text(text));
}

void MainWindow::set_connection_button_text(const std::string& text) {
  if (connection_button) connection_button->setText(q(text));
}

void MainWindow::set_reauthorize_enabled(bool enabled) {
  if (reauthorize_button) reauthorize_button->setEnabled(enabled);
}

void MainWindow::set_shutdown_button(const std::string& text, bool enabled) {
  if (!shutdown_button) return;
  shutdown_button->setText(q(text));
  shutdown_button->setEnabled(enabled);
}

void MainWindow::append_log_lines(const std::vector<std::string>& lines) {
  if (!log_text || lines.empty()) return;
  log_text->setReadOnly(false);
  for (const auto& line : lines) log_text->appendPlainText(q(line));
  log_text->setReadOnly(true);
  log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The close button hides to the tray; only the application decides to quit.
  if (callbacks_.close_requested) {
    event->ignore();
    callbacks_.close_requested();
  } else {
    event->accept();
  }
}

// A push button outside a dialog takes Space only; keyboard users press Enter
// as well, and it reaches the window unhandled.
void MainWindow::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  auto* button = qobject_cast<QPushButton*>(focusWidget());
  // The keypad's Enter comes with the keypad modifier.
  const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
  if (enter && plain && button && button->isEnabled() && button->isVisible()) {
    event->accept();
    button->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace orvo
