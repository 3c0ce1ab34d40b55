#pragma once

// A child process of the tests, talked to line by line through its standard
// input and output (see kernel_object_child.cpp).

#include <memory>
#include <optional>
#include <string>

namespace orvo::test {

// A name of our own for a kernel object, in the session namespace, unique to
// this test process and call: "Local\OrvoTest_{pid}_{n}_{tag}".
std::string unique_object_name(const std::string& tag);

// Keeps the kernel objects of one test apart from everything else: on POSIX
// a fresh session runtime folder (XDG_RUNTIME_DIR) for as long as it lives,
// inherited by the children started meanwhile; on Windows nothing (the
// unique names suffice).
class PrivateObjectFolder {
 public:
  PrivateObjectFolder();
  ~PrivateObjectFolder();
  PrivateObjectFolder(const PrivateObjectFolder&) = delete;
  PrivateObjectFolder& operator=(const PrivateObjectFolder&) = delete;
  const std::string& path() const { return path_; }  // empty on Windows

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

// The absolute path of a helper program built beside the running test program
// ("kernel_object_child" -> ".../bin/kernel_object_child", on Windows with ".exe").
std::string helper_program(const std::string& name);

class ScriptedChild {
 public:
  explicit ScriptedChild(const std::string& program);
  ~ScriptedChild();  // ends the child if it still runs
  ScriptedChild(const ScriptedChild&) = delete;
  ScriptedChild& operator=(const ScriptedChild&) = delete;

  void send(const std::string& line);
  // The next line the child writes; nullopt when none comes within timeout_ms
  // or the child has ended.
  std::optional<std::string> reply(int timeout_ms = 10000);
  // send, then reply; "" when no reply came.
  std::string ask(const std::string& line, int timeout_ms = 10000);
  // The exit code once the child has ended; nullopt when it still runs after timeout_ms.
  std::optional<int> wait_for_exit(int timeout_ms = 10000);
  // Ends the child at once, as a crash would.
  void kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::test
