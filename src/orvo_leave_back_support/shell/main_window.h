#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace orvo {

// Texts from outside (an account name from the cloud, say) can be of any
// length; a label lays out its whole text on the UI thread, so each shows at
// most this many characters and an ellipsis.
inline constexpr std::size_t MAX_LABEL_CHARS = 120;

// `text` (UTF-8) as a label shows it: cut after MAX_LABEL_CHARS code points,
// never inside one, with "…" added when cut.
QString elided_label_text(const std::string& text);

// The application's window: header, status card, authorization card, timer
// card and log card, in the dark theme. It shows what the application
// controller tells it and reports button presses through callbacks; it holds
// no application state of its own.
class MainWindow : public QWidget {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void()> open_portal;
    std::function<void()> connection_button;
    std::function<void()> reauthorize;
    std::function<void()> shutdown_button;
    std::function<void()> close_requested;  // the title bar's close button
  };

  struct FirstState {
    std::string portal_origin;
    std::string portal_host;
    std::string version;
    std::string status_text;
    std::string account_text;
    std::string device_text;
    std::string countdown_text;
    std::string note_text;
    std::string shutdown_button_text;
    bool shutdown_button_enabled = true;
  };

  explicit MainWindow(QWidget* parent = nullptr);

  // The full path of a file in the asset folder.
  static QString _asset_path(const QString& file_name);
  // The style sheet of every style of the window, with the installed fonts.
  static QString _build_style();
  // The header logo; none when the PNG cannot be read.
  static std::optional<QPixmap> _load_symbol_photo(int max_width = 96, int max_height = 82,
                                                   const QString& path = _asset_path("orvo_attendance.png"));
  // The header logo as the artwork tool scaled it once (the same scaling),
  // or, for a copy without that file or with one that does not fit the
  // header, the symbol scaled here.
  static std::optional<QPixmap> _load_header_logo(
      const QString& scaled_path = _asset_path("orvo_attendance_header.png"),
      const QString& symbol_path = _asset_path("orvo_attendance.png"));

  void _build_ui(const FirstState& state, Callbacks callbacks);

  // The lines the activity log shows at the window's first size.
  static constexpr int kLogFirstLines = 12;
  void _apply_icon();

  void set_status(const std::string& text, const std::string& colour);
  void set_account(const std::string& text);
  void set_device(const std::string& text);
  void set_countdown(const std::string& text);
  void set_note(const std::string& text);
  void set_connection_button_text(const std::string& text);
  void set_reauthorize_enabled(bool enabled);
  void set_shutdown_button(const std::string& text, bool enabled);
  // Appends each line at the end of the log card and keeps the end in view.
  void append_log_lines(const std::vector<std::string>& lines);

  bool built() const { return status_label != nullptr; }

  QLabel* status_label = nullptr;
  QPushButton* connection_button = nullptr;
  QPushButton* reauthorize_button = nullptr;
  QPushButton* shutdown_button = nullptr;
  QPlainTextEdit* log_text = nullptr;
  std::optional<QPixmap> logo_photo;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Makes the window tall enough for `lines` lines of the log at first.
  void _fit_log_lines(int lines);

  QLabel* account_label_ = nullptr;
  QLabel* device_label_ = nullptr;
  QLabel* countdown_label_ = nullptr;
  QLabel* note_label_ = nullptr;
  Callbacks callbacks_;
};

}  // namespace orvo
