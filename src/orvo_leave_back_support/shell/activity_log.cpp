#include "orvo_leave_back_support/shell/activity_log.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/utf8_decode.h"
#include "platform/local_text.h"
#include "platform/private_files.h"

namespace orvo {

namespace {

// The file is a text file: a line break inside a message is written as the
// platform's line ending too, so each physical line reloads as one line.
std::string with_platform_line_ends(const std::string& line) {
  std::string out;
  const std::string_view line_end = platform::text_line_end();
  out.reserve(line.size() + line_end.size());
  for (char c : line) {
    if (c == '\n') {
      out += line_end;
    } else {
      out += c;
    }
  }
  out += line_end;
  return out;
}

// Length of the line separator starting at `i`, or 0.
std::size_t separator_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;  // NEL
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xa8 || d == 0xa9) return 3;  // LINE / PARAGRAPH SEPARATOR
  }
  return 0;
}

}  // namespace

ActivityLog::ActivityLog(std::filesystem::path log_path, LocalTime local_time)
    : log_path_(std::move(log_path)), local_time_(std::move(local_time)) {}

std::tm ActivityLog::current_local_time() {
  return platform::local_time(std::time(nullptr));
}

std::string ActivityLog::format_line(const std::tm& local, const std::string& message) {
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(stamp) + "  " + message;
}

void ActivityLog::log(const std::string& message) {
  std::string line;
  try {
    line = format_line(local_time_(), message);
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(line);
    }
    append_to_file(line);
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

void ActivityLog::append_to_file(const std::string& line) {
  std::lock_guard lock(file_mutex_);
  rotate_if_full();
  try {
    platform::append_to_private_file(log_path_, with_platform_line_ends(line));
    file_failing_ = false;
  } catch (const std::exception& error) {
    if (file_failing_) return;
    file_failing_ = true;
    // Where the lines still go is the window; stderr reaches whoever started
    // the program from a terminal or a service manager.
    const std::string notice =
        "The log file cannot be written (" + std::string(error.what()) + "); lines are shown in this window only.";
    const std::string out = std::string(APP_NAME) + ": " + notice + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    std::lock_guard queue_lock(queue_mutex_);
    queue_.push_back(format_line(local_time_(), notice));
  }
}

void ActivityLog::rotate_if_full() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log_path_, ec);
  if (ec || size < LOG_ROTATE_BYTES) return;
  auto older = log_path_;
  older += ".1";
  // A rename that fails leaves the file growing; losing lines would be worse.
  std::filesystem::rename(log_path_, older, ec);
}

std::vector<std::string> ActivityLog::take_queued() {
  std::lock_guard lock(queue_mutex_);
  std::vector<std::string> lines(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return lines;
}

void ActivityLog::load_existing(std::size_t count) {
  std::string bytes;
  std::streamoff start = 0;
  try {
    std::error_code ec;
    if (!std::filesystem::exists(log_path_, ec)) return;
    std::ifstream in(log_path_, std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff size = in.tellg();
    if (size < 0) return;
    start = size > static_cast<std::streamoff>(LOG_TAIL_BYTES) ? size - static_cast<std::streamoff>(LOG_TAIL_BYTES) : 0;
    in.seekg(start);
    bytes.resize(static_cast<std::size_t>(size - start));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  } catch (...) {
    return;
  }
  auto lines = last_log_lines(bytes, start == 0, count);
  std::lock_guard lock(queue_mutex_);
  for (auto& line : lines) queue_.push_back(std::move(line));
}

std::vector<std::string> last_log_lines(std::string_view tail, bool starts_file, std::size_t count) {
  auto lines = split_text_lines(decode_utf8_lossy(tail));
  std::size_t first = starts_file || lines.empty() ? 0 : 1;
  if (lines.size() - first > count) first = lines.size() - count;
  return {std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first)),
          std::make_move_iterator(lines.end())};
}

std::vector<std::string> split_text_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (const auto n = separator_length(s, i)) {
      lines.emplace_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

}  // namespace orvo
