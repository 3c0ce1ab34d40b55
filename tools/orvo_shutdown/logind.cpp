#include "logind.h"

#include <systemd/sd-bus.h>
#include <time.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvo::shutdown_helper {

namespace {

constexpr const char* kDestination = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr uint64_t kCallTimeoutUsec = 8 * 1000000ULL;

struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

struct BusMessage {
  sd_bus_message* message = nullptr;
  ~BusMessage() { sd_bus_message_unref(message); }
};

// A failed call, with what the bus said about it.
class CallFailed : public std::runtime_error {
 public:
  CallFailed(const std::string& what, bool access_denied) : std::runtime_error(what), access_denied(access_denied) {}
  bool access_denied;
};

std::string describe(const std::string& call, const sd_bus_error& error, int result) {
  if (error.message && *error.message) return call + ": " + error.message;
  return call + ": " + std::strerror(-result);
}

[[noreturn]] void fail(const std::string& call, const sd_bus_error& error, int result) {
  const bool denied = sd_bus_error_has_name(&error, SD_BUS_ERROR_ACCESS_DENIED) ||
                      sd_bus_error_has_name(&error, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) ||
                      sd_bus_error_has_name(&error, "org.freedesktop.PolicyKit1.Error.NotAuthorized") ||
                      result == -EACCES || result == -EPERM;
  throw CallFailed(describe(call, error, result), denied);
}

class SystemBus {
 public:
  SystemBus() {
    // sd-bus honours DBUS_SYSTEM_BUS_ADDRESS, as every D-Bus client does.
    const int r = sd_bus_open_system(&bus_);
    if (r < 0) throw CallFailed(std::string("cannot reach the system bus: ") + std::strerror(-r), false);
    // Well inside the 15 seconds the application gives a run, so that a
    // logind that does not answer is reported as such rather than as a hang.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
  }
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;
  ~SystemBus() { sd_bus_flush_close_unref(bus_); }
  sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

struct Scheduled {
  std::string type;
  unsigned long long usec = 0;  // CLOCK_REALTIME; 0 when nothing is scheduled
};

Scheduled scheduled_shutdown(const SystemBus& bus) {
  BusError error;
  BusMessage reply;
  int r = sd_bus_get_property(bus.get(), kDestination, kPath, kManager, "ScheduledShutdown", &error.error,
                              &reply.message, "(st)");
  if (r < 0) fail("reading logind's ScheduledShutdown", error.error, r);
  const char* type = nullptr;
  uint64_t usec = 0;
  r = sd_bus_message_read(reply.message, "(st)", &type, &usec);
  if (r < 0) fail("reading logind's ScheduledShutdown", error.error, r);
  return Scheduled{type ? type : "", usec};
}

unsigned long long realtime_usec() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
         static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
}

template <typename Body>
Outcome answer(Body body) {
  try {
    return body();
  } catch (const CallFailed& e) {
    if (e.access_denied) return access_denied_outcome();
    return failed_outcome(e.what());
  }
}

}  // namespace

Outcome logind_schedule(const ScheduleRequest& request) {
  return answer([&] {
    SystemBus bus;
    if (scheduled_shutdown(bus).usec != 0) return already_scheduled_outcome();
    // The wall message is a courtesy: an older logind without it, or a
    // policy that withholds it, does not stop the shutdown being armed.
    {
      BusError error;
      sd_bus_call_method(bus.get(), kDestination, kPath, kManager, "SetWallMessage", &error.error, nullptr, "sb",
                         request.comment.c_str(), request.comment.empty() ? 0 : 1);
    }
    const unsigned long long due = realtime_usec() + static_cast<unsigned long long>(request.seconds) * 1000000ULL;
    BusError error;
    const int r = sd_bus_call_method(bus.get(), kDestination, kPath, kManager, "ScheduleShutdown", &error.error,
                                     nullptr, "st", "poweroff", static_cast<uint64_t>(due));
    if (r < 0) fail("ScheduleShutdown", error.error, r);
    return scheduled_outcome();
  });
}

Outcome logind_abort() {
  return answer([&] {
    SystemBus bus;
    if (scheduled_shutdown(bus).usec == 0) return nothing_to_abort_outcome();
    BusError error;
    BusMessage reply;
    int r = sd_bus_call_method(bus.get(), kDestination, kPath, kManager, "CancelScheduledShutdown", &error.error,
                               &reply.message, "");
    if (r < 0) fail("CancelScheduledShutdown", error.error, r);
    int cancelled = 0;
    r = sd_bus_message_read(reply.message, "b", &cancelled);
    if (r < 0) fail("CancelScheduledShutdown", error.error, r);
    return cancelled ? aborted_outcome() : nothing_to_abort_outcome();
  });
}

std::string logind_status() {
  try {
    SystemBus bus;
    const Scheduled scheduled = scheduled_shutdown(bus);
    return nlohmann::ordered_json{{"mode", "logind"},
                                  {"scheduled", scheduled.usec != 0},
                                  {"due_epoch", static_cast<double>(scheduled.usec) / 1e6},
                                  {"type", scheduled.type}}
        .dump();
  } catch (const CallFailed& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace orvo::shutdown_helper
