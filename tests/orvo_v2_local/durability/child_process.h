#pragma once

// A child process whose standard output the durability test reads, killed
// without warning: SIGKILL on POSIX, TerminateProcess on Windows.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test {

class KillableChild {
 public:
  // args[0] is the program's path.
  explicit KillableChild(const std::vector<std::string>& args);
  ~KillableChild();  // kills and reaps a child still running
  KillableChild(const KillableChild&) = delete;
  KillableChild& operator=(const KillableChild&) = delete;

  // Appends what the child writes within `limit` to `text` (nothing when the
  // time runs out); false once its output has ended.
  bool read_some(std::string& text, std::chrono::milliseconds limit);

  // Kills the child at once and waits until it is gone; true when the kill
  // ended it, false when it had already ended by itself.
  bool kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::test
