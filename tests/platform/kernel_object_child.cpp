// A second process for the kernel-object tests, driven line by line on
// standard input; every command but "exit" answers one line on standard
// output. It holds at most one mutex and one event at a time.
//
//   mutex NAME OWN      create or open the mutex (OWN 1: initial owner) -> last error
//   event NAME SET      create or open the event (SET 1: initially signalled) -> last error
//   wait MS             wait for the mutex -> wait result (0, 128, 258, 4294967295)
//   release             release the mutex -> 1 or 0
//   ewait MS            wait for the event -> wait result
//   set / reset         set or reset the event -> 1 or 0
//   close               close both handles -> ok
//   exit CODE           end the process at once, releasing nothing
//
// It uses the platform layer only, so the same program serves every platform.

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/kernel_objects.h"

using namespace orvo::platform;

int main() {
  auto objects = system_kernel_objects();
  std::unique_ptr<NamedMutex> mutex;
  std::unique_ptr<NamedEvent> event;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string reply = "unknown command";
    if (command == "mutex" || command == "event") {
      std::string name;
      int flag = 0;
      words >> name >> flag;
      if (command == "mutex") {
        auto created = objects->create_mutex(name, flag != 0);
        mutex = std::move(created.handle);
        reply = std::to_string(created.last_error);
      } else {
        auto created = objects->create_event(name, flag != 0);
        event = std::move(created.handle);
        reply = std::to_string(created.last_error);
      }
    } else if (command == "wait" || command == "ewait") {
      std::uint32_t ms = 0;
      words >> ms;
      WaitResult result = WaitResult::failed;
      if (command == "wait" && mutex) result = mutex->wait(ms);
      if (command == "ewait" && event) result = event->wait(ms);
      reply = std::to_string(static_cast<std::uint32_t>(result));
    } else if (command == "release") {
      reply = mutex && mutex->release() ? "1" : "0";
    } else if (command == "set") {
      reply = event && event->set() ? "1" : "0";
    } else if (command == "reset") {
      reply = event && event->reset() ? "1" : "0";
    } else if (command == "close") {
      mutex.reset();
      event.reset();
      reply = "ok";
    } else if (command == "exit") {
      int code = 0;
      words >> code;
      std::cout.flush();
      std::_Exit(code);  // no destructors, no release: as if the process crashed
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
