// A second reference for the desktop program's resident memory: what any
// program with its window and its libraries must hold before it idles, and
// nothing of the program itself. Beside the empty window it draws text in the
// faces the program uses (sans and monospace, regular and bold, a read-only
// text area) at the program's window size, opens the journal and reads it
// once (SQLite), and makes one HTTPS request through libcurl on a thread of
// its own, as the unpaired start's first requests do. The request goes to a
// closed loopback port, so it fails before any TLS, as the program's requests
// to an unreachable portal do. scripts/bench-startup.sh measures it beside
// the program; it runs until closed.
//
//   stack_floor_window TITLE WIDTHxHEIGHT FOLDER

#include <curl/curl.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "orvo_v2_local/action_journal.h"

namespace {

QLabel* label(const QString& text, const QFont& font) {
  auto* shown = new QLabel(text);
  shown->setFont(font);
  return shown;
}

QFont bold(QFont font, int points) {
  font.setBold(true);
  font.setPointSize(points);
  return font;
}

void one_failed_request() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_URL, "https://127.0.0.1:1/api/version");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  (void)curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0;
  int height = 0;
  if (argc != 4 || std::sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: stack_floor_window TITLE WIDTHxHEIGHT FOLDER\n");
    return 2;
  }
  {
    orvo::ActionJournal journal(std::filesystem::path(argv[3]) / "v2_action_journal.db");
    (void)journal.timer();
  }
  std::thread request(one_failed_request);
  request.detach();

  QApplication app(argc, argv);
  const QFont sans = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  QWidget window;
  window.setWindowTitle(QString::fromUtf8(argv[1]));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(label(QStringLiteral("Orvo Attendance"), bold(sans, 20)));
  layout->addWidget(label(QStringLiteral("Not connected. Authorize this computer in the portal."), sans));
  layout->addWidget(label(QStringLiteral("00:00:00"), bold(mono, 28)));
  auto* log = new QPlainTextEdit;
  log->setReadOnly(true);
  log->setFont(mono);
  for (int line = 0; line < 8; ++line)
    log->appendPlainText(QStringLiteral("08:00:%1  A line of the activity log.").arg(line, 2, 10, QLatin1Char('0')));
  layout->addWidget(log);
  window.resize(width, height);
  window.show();
  return app.exec();
}
