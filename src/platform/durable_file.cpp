#include "platform/durable_file.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

namespace orvo::platform {
namespace {

std::atomic<DurableFileTrace*> trace_{nullptr};

constexpr std::size_t kHexDigits = 16;
constexpr std::string_view kSuffix = ".tmp";

std::string temporary_prefix(const std::filesystem::path& target) {
  return target.filename().string() + ".";
}

bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void set_durable_file_trace(DurableFileTrace* trace) {
  trace_.store(trace, std::memory_order_release);
}

DurableFileTrace* durable_file_trace() {
  return trace_.load(std::memory_order_acquire);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  // Random, so replacements from two processes never share a temporary file.
  thread_local std::mt19937_64 generator{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                         std::random_device{}()};
  char digits[kHexDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
  return target.parent_path() / (temporary_prefix(target) + digits + std::string(kSuffix));
}

void remove_stale_temporaries(const std::filesystem::path& target, std::chrono::seconds min_age) try {
  const std::string prefix = temporary_prefix(target);
  const auto cutoff = std::filesystem::file_time_type::clock::now() - min_age;
  std::error_code ec;
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kHexDigits + kSuffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) continue;
    if (!is_hex(std::string_view(name).substr(prefix.size(), kHexDigits))) continue;
    std::error_code entry_ec;
    const auto written = std::filesystem::last_write_time(it->path(), entry_ec);
    if (entry_ec || written > cutoff) continue;
    if (std::filesystem::remove(it->path(), entry_ec)) {
      if (auto* trace = durable_file_trace()) trace->removed(it->path());
    }
  }
} catch (const std::exception&) {
  // A name that has no narrow form, say: leftovers only take up room.
}

}  // namespace orvo::platform
