#include "e2e/e2e_rig.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "orvo_v2_local/overlay/x_session.h"

extern char** environ;

namespace orvo::e2e {

namespace {

bool write_text(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// The program's portal origin is a fixed loopback port; a network namespace
// of our own gives this test a loopback where that port is always free, while
// other test runs on the machine use the same port in theirs.
std::string enter_private_network() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNET) != 0) {
    // Without the right to make one, a user namespace of our own grants it.
    if (errno != EPERM) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNET): ") + std::strerror(errno);
    }
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return "cannot map this user into the new user namespace";
    }
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else {
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
  }
  close(fd);
  return error;
}

// Before main: a user namespace can only be entered while the process has a
// single thread, and every thread and child made later inherits the network.
const bool entered_at_start = (private_network_error(), true);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

HttpAnswer http_exchange(const std::string& url, const std::string* form) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (!curl) return {0, "", "curl_easy_init failed"};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (form) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
    answer.error = curl_easy_strerror(code);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  return answer;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string html_unescaped(std::string text) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::strlen(entity), plain);
    }
  }
  return text;
}

std::string url_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// trayer's windows: its hidden leader and the panel that holds the icons.
std::vector<std::string> trayer_windows() {
  std::istringstream ids(command_output("xdotool search --class '^trayer$' 2>/dev/null"));
  std::vector<std::string> found;
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

}  // namespace

const std::string& private_network_error() {
  static const std::string error = enter_private_network();
  return error;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

HttpAnswer http_get(const std::string& url) {
  return http_exchange(url, nullptr);
}

HttpAnswer http_post_form(const std::string& url, const std::string& form) {
  return http_exchange(url, &form);
}

std::string form_submission(const std::string& page, const std::string& form_id) {
  const std::size_t start = page.find("id=\"" + form_id + "\"");
  if (start == std::string::npos) return "";
  const std::size_t end = page.find("</form>", start);
  const std::string form = page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  static const std::regex input(R"re(<input[^>]*\bname="([^"]*)"[^>]*\bvalue="([^"]*)")re");
  std::string fields;
  for (auto it = std::sregex_iterator(form.begin(), form.end(), input); it != std::sregex_iterator(); ++it) {
    if (!fields.empty()) fields += '&';
    fields += url_encoded(html_unescaped((*it)[1])) + "=" + url_encoded(html_unescaped((*it)[2]));
  }
  return fields;
}

Machine::Machine() {
  char folder[] = "/tmp/orvo-e2e-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  root_ = folder;
  std::filesystem::create_directories(root_ / "data");
  std::filesystem::create_directories(root_ / "bin");
  std::filesystem::create_directories(root_ / "run");
  std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  // The desktop's "open this page": written down, as the page a person would see.
  const auto opener = root_ / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened-pages.txt").string() << "'\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

Machine::~Machine() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::vector<std::string> Machine::opened_pages() const {
  std::vector<std::string> pages;
  std::istringstream lines(read_file(root_ / "opened-pages.txt"));
  for (std::string line; std::getline(lines, line);) pages.push_back(line);
  return pages;
}

Json Machine::shutdown_invocations() const {
  const Json state = Json::parse(read_file(root_ / "simulated-shutdown.json"), nullptr, false);
  if (!state.is_object() || !state.contains("invocations")) return Json::array();
  return state["invocations"];
}

std::vector<std::string> Machine::environment() const {
  const std::pair<std::string, std::string> ours[] = {
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_RUNTIME_DIR", (root_ / "run").string()},
      {"PATH", (root_ / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"ORVO_SHUTDOWN_PROGRAM", ORVO_E2E_SHUTDOWN},
      {"ORVO_SHUTDOWN_SIMULATION_STATE", (root_ / "simulated-shutdown.json").string()},
      {"QT_QPA_PLATFORM", "xcb"},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [ours_name, value] : ours) replaced = replaced || ours_name == name;
    replaced = replaced || name == "ORVO_TEST_TIMINGS";
    if (!replaced) env.push_back(text);
  }
  for (const auto& [name, value] : ours) env.push_back(name + "=" + value);
  if (!shortened_waits_.empty()) env.push_back("ORVO_TEST_TIMINGS=" + shortened_waits_);
  return env;
}

std::string Machine::program_output() const {
  return read_file(root_ / "program.log");
}

AppProcess::AppProcess(const Machine& machine, const std::string& program) {
  const std::vector<std::string> env = machine.environment();
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string output = (machine.root() / "program.log").string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Dies with the test, should the test itself crash.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
}

AppProcess::~AppProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!eventually([&] { return !running(); }, 10s)) kill_hard();
}

bool AppProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void AppProcess::kill_hard() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

DesktopShell::DesktopShell() {
  dunst_ = testing::spawn({"dunst"}, "/dev/null");
  trayer_ = testing::spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "22",
                            "--SetDockType", "true", "--transparent", "false"},
                           "/dev/null");
  // Asked whether the name has an owner, not through dunstctl: a call to the
  // name before dunst owns it would have the bus start a second daemon.
  const auto owned = [] {
    return command_output(
               "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null")
               .find("true") != std::string::npos;
  };
  if (!eventually(owned, 30s)) {
    testing::stop_process(dunst_);
    testing::stop_process(trayer_);
    throw std::runtime_error("dunst did not answer on the session bus");
  }
  if (!eventually([] { return !trayer_windows().empty(); }, 30s)) {
    testing::stop_process(dunst_);
    testing::stop_process(trayer_);
    throw std::runtime_error("trayer did not show its panel");
  }
}

DesktopShell::~DesktopShell() {
  testing::stop_process(trayer_);
  testing::stop_process(dunst_);
}

std::vector<std::string> DesktopShell::tray_icons(const std::string& instance) const {
  std::vector<std::string> icons;
  for (const std::string& panel : trayer_windows()) {
    // xwininfo's tree lines: `0x1a00003 "name": ("instance" "Class")  16x16+0+0  +1200+3`.
    std::istringstream tree(command_output("xwininfo -tree -id " + panel + " 2>/dev/null"));
    for (std::string line; std::getline(tree, line);) {
      std::istringstream words(line);
      std::string id;
      words >> id;
      const bool ours = id.rfind("0x", 0) == 0 && line.find("(\"" + instance + "\" ") != std::string::npos;
      if (ours && std::find(icons.begin(), icons.end(), id) == icons.end()) icons.push_back(id);
    }
  }
  return icons;
}

std::string DesktopShell::notification_history() const {
  // The history holds what has been closed.
  command_output("dunstctl close-all 2>/dev/null");
  // Asked on the bus directly: `dunstctl history` needs systemd's busctl,
  // which a machine without systemd lacks.
  return command_output(
      "dbus-send --session --print-reply --dest=org.freedesktop.Notifications /org/freedesktop/Notifications "
      "org.dunstproject.cmd0.NotificationListHistory 2>/dev/null");
}

bool click_window(const std::string& window, int button) {
  const std::string info = command_output("xwininfo -id " + window + " 2>/dev/null");
  std::smatch x, y, width, height;
  if (!std::regex_search(info, x, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")) ||
      !std::regex_search(info, y, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")) ||
      !std::regex_search(info, width, std::regex(R"(Width:\s+(\d+))")) ||
      !std::regex_search(info, height, std::regex(R"(Height:\s+(\d+))"))) {
    return false;
  }
  const int at_x = std::stoi(x[1]) + std::stoi(width[1]) / 2;
  const int at_y = std::stoi(y[1]) + std::stoi(height[1]) / 2;
  const std::string command =
      "xdotool mousemove " + std::to_string(at_x) + " " + std::to_string(at_y) + " click " + std::to_string(button);
  return std::system(command.c_str()) == 0;
}

bool close_window(const std::string& window) {
  // Through the window manager, which sends the window its WM_DELETE_WINDOW.
  return std::system(("wmctrl -i -c " + window).c_str()) == 0;
}

std::vector<std::string> visible_windows(const std::string& title_regex) {
  // The regex goes in single quotes; titles the tests look for have none.
  std::istringstream ids(command_output("xdotool search --onlyvisible --name '" + title_regex + "' 2>/dev/null"));
  std::vector<std::string> found;
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

bool type_keys(const std::string& window, const std::string& keys) {
  const std::string command = "xdotool windowactivate --sync " + window + " key --clearmodifiers --delay 60 " + keys;
  return std::system(command.c_str()) == 0;
}

void screenshot(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(ORVO_SCREENSHOT_ROOT) / "e2e";
  std::filesystem::create_directories(folder);
  const std::string command = "import -window root '" + (folder / (name + ".png")).string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "no screenshot %s\n", name.c_str());
}

}  // namespace orvo::e2e
