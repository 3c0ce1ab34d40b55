// libFuzzer target for reloading the activity log at start. The first byte
// picks how many lines to reload (0 to 119), the rest is written as
// application.log and ActivityLog::load_existing reads it. Besides the
// sanitizers' findings, it aborts when the reloaded lines are not the last
// lines of the whole file as decoded text (undecodable bytes as U+FFFD, every
// line separator dropped), when a line is not valid UTF-8 or still holds a
// separator, or when a line logged afterwards does not reload as written.
// The same file is also taken as the tail of a larger one, cut at a point the
// first byte picks as well.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "orvo_leave_back_support/cloud/utf8_decode.h"
#include "orvo_leave_back_support/shell/activity_log.h"

namespace {

using orvo::fuzz::require;

const std::filesystem::path& folder() {
  return orvo::fuzz::scratch_folder("log");
}

std::tm fixed_time() {
  std::tm t{};
  t.tm_hour = 8;
  t.tm_min = 30;
  t.tm_sec = 5;
  return t;
}

std::vector<std::string> reload(const std::filesystem::path& path, std::size_t count) {
  orvo::ActivityLog log(path, fixed_time);
  log.load_existing(count);
  return log.take_queued();
}

// A log larger than the reload reads is taken from a tail that begins
// anywhere, maybe inside a line, a character or a CR LF. The lines given must
// still be the file's own last lines (never a piece of a longer one), at most
// `count`, and only the line cut at the start of the tail may be missing.
void require_sound_tail(const std::string& bytes, std::size_t cut, std::size_t count,
                        const std::vector<std::string>& all) {
  const std::string_view tail = std::string_view(bytes).substr(cut);
  const std::vector<std::string> lines = orvo::last_log_lines(tail, cut == 0, count);
  require(lines.size() <= count && lines.size() <= all.size());
  for (std::size_t i = 0; i < lines.size(); ++i) require(lines[i] == all[all.size() - lines.size() + i]);
  const std::size_t in_tail = orvo::split_text_lines(orvo::decode_utf8_lossy(tail)).size();
  const std::size_t whole = cut == 0 ? in_tail : (in_tail == 0 ? 0 : in_tail - 1);
  require(lines.size() >= std::min(count, whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t count = data[0] % 120;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  const std::filesystem::path path = folder() / "application.log";
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  const std::vector<std::string> lines = reload(path, count);
  const std::vector<std::string> all = orvo::split_text_lines(orvo::decode_utf8_lossy(bytes));
  const std::size_t expected = all.size() < count ? all.size() : count;
  require(lines.size() == expected);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    require(lines[i] == all[all.size() - expected + i]);
    require(orvo::fuzz::is_valid_utf8(lines[i]));
    const std::vector<std::string> parts = orvo::split_text_lines(lines[i]);
    require(parts.size() <= 1);
    if (!parts.empty()) require(parts.front() == lines[i]);
  }

  require_sound_tail(bytes, static_cast<std::size_t>(data[0]) * 2654435761u % (bytes.size() + 1), count, all);

  // A line logged after a file that ends in a line break reloads as the last
  // line, and the reload never stamps or writes anything itself.
  if (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) {
    const std::string message = "Fuzz probe: ok";
    {
      orvo::ActivityLog log(path, fixed_time);
      log.log(message);
      const std::vector<std::string> queued = log.take_queued();
      require(queued.size() == 1 && queued.front() == orvo::ActivityLog::format_line(fixed_time(), message));
    }
    const std::vector<std::string> after = reload(path, 1);
    require(after.size() == 1 && after.front() == orvo::ActivityLog::format_line(fixed_time(), message));
  }
  std::filesystem::remove_all(folder());
  return 0;
}
