#pragma once

#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// The program's one log: every line is stamped with the local time of day,
// appended to application.log (opened and closed per line) and queued for the
// window's log card, which takes the queue on the UI thread.
class ActivityLog {
 public:
  using LocalTime = std::function<std::tm()>;

  explicit ActivityLog(std::filesystem::path log_path, LocalTime local_time = current_local_time);

  // Callable from any thread; never fails towards the caller. A file that
  // cannot be written still lets the line reach the window.
  void log(const std::string& message);

  // UI thread: every queued line, oldest first, without waiting.
  std::vector<std::string> take_queued();

  // Queues the last `count` lines of an existing log file (undecodable bytes
  // become U+FFFD); neither stamped nor written again.
  void load_existing(std::size_t count = 80);

  static std::string format_line(const std::tm& local, const std::string& message);
  static std::tm current_local_time();

 private:
  void append_to_file(const std::string& line);

  std::filesystem::path log_path_;
  LocalTime local_time_;
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  std::mutex file_mutex_;  // the log lock: open, append and close all inside it
};

// Splits at LF, CR LF, CR and the other Unicode line and paragraph separators,
// dropping them; a text ending in a separator gives no empty last line.
std::vector<std::string> split_text_lines(std::string_view utf8);

}  // namespace orvo
