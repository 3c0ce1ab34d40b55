#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// At this size application.log becomes application.log.1 (replacing an older
// one) and a new file begins, so the log never grows beyond about twice it.
inline constexpr std::uintmax_t LOG_ROTATE_BYTES = 10 * 1024 * 1024;
// The reload at start reads at most this much of the file's end, however
// large the file, so memory and time stay bounded.
inline constexpr std::size_t LOG_TAIL_BYTES = 1024 * 1024;

// The program's one log: every line is stamped with the local time of day,
// appended to application.log (opened and closed per line, created 0600 on
// POSIX) and queued for the window's log card, which takes the queue on the
// UI thread.
class ActivityLog {
 public:
  using LocalTime = std::function<std::tm()>;

  explicit ActivityLog(std::filesystem::path log_path, LocalTime local_time = current_local_time);

  // Callable from any thread; never fails towards the caller. A file that
  // cannot be written still lets the line reach the window, and is said once,
  // with the reason, on standard error and in the window (again only after a
  // line was written in between).
  void log(const std::string& message);

  // UI thread: every queued line, oldest first, without waiting.
  std::vector<std::string> take_queued();

  // Queues the last `count` lines of an existing log file (undecodable bytes
  // become U+FFFD); neither stamped nor written again. Reads only the last
  // LOG_TAIL_BYTES of the file.
  void load_existing(std::size_t count = 80);

  static std::string format_line(const std::tm& local, const std::string& message);
  static std::tm current_local_time();

 private:
  void append_to_file(const std::string& line);
  void rotate_if_full();

  std::filesystem::path log_path_;
  LocalTime local_time_;
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  std::mutex file_mutex_;      // the log lock: open, append and close all inside it
  bool file_failing_ = false;  // under file_mutex_: the last append failed and was said
};

// Splits at LF, CR LF, CR and the other Unicode line and paragraph separators,
// dropping them; a text ending in a separator gives no empty last line.
std::vector<std::string> split_text_lines(std::string_view utf8);

// The last `count` lines of the bytes at the end of a log file, decoded as
// UTF-8 with U+FFFD for undecodable bytes. Unless the bytes begin the file,
// their first line is cut and left out.
std::vector<std::string> last_log_lines(std::string_view tail, bool starts_file, std::size_t count);

}  // namespace orvo
