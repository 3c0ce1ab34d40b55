#include "orvo_leave_back_support/config/app_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/config/config_test_support.h"
#include "support/posix_only.h"

namespace orvo {
namespace {

using test::read_file;
using test::TempFolder;
using test::write_file;

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// A fixed clock for the name of a set-aside file.
constexpr double kNow = 1765000123.75;
AppConfig::NowFn fixed_now() {
  return [] { return kNow; };
}

// A file as the application writes it, with every field set.
std::string full_file(const std::string& device_id, const std::string& extra_member = "") {
  return std::string("{\n") + "  \"portal_url\": \"https://elsewhere.example\",\n" +
         "  \"email\": \"ana@example.com\",\n" + "  \"account_name\": \"Ana\",\n" + "  \"device_id\": \"" + device_id +
         "\",\n" + "  \"encrypted_device_token\": \"DEV:dG9rZW4=\",\n" + "  \"ws_url\": \"wss://ws.example/d\",\n" +
         "  \"fallback_command_url\": \"https://f.example/c\",\n" +
         "  \"fallback_ack_url\": \"https://f.example/a\",\n" + "  \"shutdown_seconds\": 900,\n" +
         "  \"shutdown_session_id\": \"S-1\",\n" + "  \"shutdown_deadline_epoch\": 1765000000.5,\n" + extra_member +
         "  \"recent_commands\": {\n    \"c1\": {\n      \"ok\": true\n    }\n  }\n}";
}

TEST(AppConfigLoad, WithoutFileWritesDefaultsAtOnceAndKeepsTheDeviceId) {
  TempFolder folder;
  const auto path = folder / "config.json";
  const auto first = AppConfig::load(path);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::regex_match(first->device_id, kUuid4)) << first->device_id;
  EXPECT_EQ(first->portal_url, PORTAL_URL);
  EXPECT_EQ(first->shutdown_seconds, 1800);
  EXPECT_EQ(first->shutdown_deadline_epoch, 0.0);
  EXPECT_TRUE(first->recent_commands.is_object());
  EXPECT_TRUE(first->recent_commands.empty());
  EXPECT_FALSE(first->paired());
  EXPECT_EQ(first->config_path(), path);

  const auto second = AppConfig::load(path);
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"config.json"});
}

TEST(AppConfigLoad, EveryRecordWithDefaultsDrawsItsOwnDeviceId) {
  TempFolder folder;
  const auto a = AppConfig::load(folder / "a.json");
  const auto b = AppConfig::load(folder / "b.json");
  EXPECT_NE(a->device_id, b->device_id);
  EXPECT_NE(AppConfig(folder / "c.json").device_id, AppConfig(folder / "c.json").device_id);
}

TEST(AppConfigFormat, DefaultsAreWrittenExactly) {
  TempFolder folder;
  const auto path = folder / "config.json";
  const auto config = AppConfig::load(path);
  const std::string expected =
      std::string("{\n") + "  \"portal_url\": \"" + PORTAL_URL + "\",\n" + "  \"email\": \"\",\n" +
      "  \"account_name\": \"\",\n" + "  \"device_id\": \"" + config->device_id + "\",\n" +
      "  \"encrypted_device_token\": \"\",\n" + "  \"ws_url\": \"\",\n" + "  \"fallback_command_url\": \"\",\n" +
      "  \"fallback_ack_url\": \"\",\n" + "  \"shutdown_seconds\": 1800,\n" + "  \"shutdown_session_id\": \"\",\n" +
      "  \"shutdown_deadline_epoch\": 0.0,\n" + "  \"recent_commands\": {}\n" + "}";
  EXPECT_EQ(read_file(path), expected);
}

TEST(AppConfigFormat, EveryFieldIsWrittenInOrderWithNestedObjectsIndentedAndLettersAsThemselves) {
  TempFolder folder;
  const auto path = folder / "config.json";
  AppConfig config(path);
  config.device_id = "0b7e4c1a-2f0d-4c4e-9a51-6f2c8d3e1b27";
  config.email = "ana@example.com";
  config.account_name = "Añá Šťastná 王小明 นภา";
  config.encrypted_device_token = "DEV:dG9rZW4=";
  config.ws_url = "wss://ws.example/device";
  config.fallback_command_url = "https://fallback.example/commands";
  config.fallback_ack_url = "https://fallback.example/ack";
  config.shutdown_seconds = 900;
  config.shutdown_session_id = "MANUAL_TIMER";
  config.shutdown_deadline_epoch = 1.0e9;
  config.recent_commands["cmd-1"] = {{"ok", true}, {"code", "V2_LEAVE_ACCEPTED"}, {"detail", Json::object()}};
  config.recent_commands["cmd-2"] = {{"list", {1, 2}}, {"empty", Json::array()}};
  config.save();

  const std::string expected =
      std::string("{\n") + "  \"portal_url\": \"" + PORTAL_URL + "\",\n" + "  \"email\": \"ana@example.com\",\n" +
      "  \"account_name\": \"Añá Šťastná 王小明 นภา\",\n" +
      "  \"device_id\": \"0b7e4c1a-2f0d-4c4e-9a51-6f2c8d3e1b27\",\n" +
      "  \"encrypted_device_token\": \"DEV:dG9rZW4=\",\n" + "  \"ws_url\": \"wss://ws.example/device\",\n" +
      "  \"fallback_command_url\": \"https://fallback.example/commands\",\n" +
      "  \"fallback_ack_url\": \"https://fallback.example/ack\",\n" + "  \"shutdown_seconds\": 900,\n" +
      "  \"shutdown_session_id\": \"MANUAL_TIMER\",\n" + "  \"shutdown_deadline_epoch\": 1000000000.0,\n" +
      "  \"recent_commands\": {\n" + "    \"cmd-1\": {\n" + "      \"ok\": true,\n" +
      "      \"code\": \"V2_LEAVE_ACCEPTED\",\n" + "      \"detail\": {}\n" + "    },\n" + "    \"cmd-2\": {\n" +
      "      \"list\": [\n" + "        1,\n" + "        2\n" + "      ],\n" + "      \"empty\": []\n" + "    }\n" +
      "  }\n" + "}";
  EXPECT_EQ(read_file(path), expected);
}

TEST(AppConfigFormat, TheDeadlineAlwaysHasAFractionAndReadsBackAsTheSameNumber) {
  struct Row {
    const char* name;
    double value;
    const char* written;
  };
  const std::vector<Row> rows = {
      {"zero", 0.0, "0.0"},
      {"whole epoch", 1.0e9, "1000000000.0"},
      {"epoch with quarter", 1765000000.25, "1765000000.25"},
      {"epoch with microseconds", 1765000000.123456, "1765000000.123456"},
      {"whole small", 123.0, "123.0"},
      {"ten to the fifteen", 1.0e15, "1000000000000000.0"},
      {"ten to the twenty", 1.0e20, "1.0e+20"},
      {"tiny", 1.5e-7, "1.5e-07"},
      {"negative", -2.5, "-2.5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const auto path = folder / "config.json";
    AppConfig config(path);
    config.shutdown_deadline_epoch = row.value;
    config.save();
    EXPECT_NE(read_file(path).find(std::string("\"shutdown_deadline_epoch\": ") + row.written + ",\n"),
              std::string::npos)
        << read_file(path);
    EXPECT_EQ(AppConfig::load(path)->shutdown_deadline_epoch, row.value);
  }
}

TEST(AppConfigFormat, ANumberJsonCannotHoldIsWrittenAsZero) {
  for (const double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    TempFolder folder;
    AppConfig config(folder / "config.json");
    config.shutdown_deadline_epoch = value;
    config.save();
    EXPECT_NE(read_file(folder / "config.json").find("\"shutdown_deadline_epoch\": 0.0,"), std::string::npos);
  }
}

TEST(AppConfigLoad, ReadsEveryFieldAndReimposesThePortal) {
  TempFolder folder;
  const auto path = folder / "config.json";
  write_file(path, full_file("11111111-2222-4333-8444-555555555555"));
  const auto config = AppConfig::load(path);
  EXPECT_EQ(config->portal_url, PORTAL_URL);
  EXPECT_EQ(config->email, "ana@example.com");
  EXPECT_EQ(config->account_name, "Ana");
  EXPECT_EQ(config->device_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(config->encrypted_device_token, "DEV:dG9rZW4=");
  EXPECT_EQ(config->ws_url, "wss://ws.example/d");
  EXPECT_EQ(config->fallback_command_url, "https://f.example/c");
  EXPECT_EQ(config->fallback_ack_url, "https://f.example/a");
  EXPECT_EQ(config->shutdown_seconds, 900);
  EXPECT_EQ(config->shutdown_session_id, "S-1");
  EXPECT_EQ(config->shutdown_deadline_epoch, 1765000000.5);
  EXPECT_EQ(config->recent_commands, Json::parse(R"({"c1":{"ok":true}})"));
  EXPECT_TRUE(config->paired());
  EXPECT_EQ(config->device_token(), "token");
  // Loading does not rewrite the file.
  EXPECT_EQ(read_file(path), full_file("11111111-2222-4333-8444-555555555555"));
}

TEST(AppConfigLoad, AnUnknownMemberIsDroppedAndGoneAfterTheNextSave) {
  TempFolder folder;
  const auto path = folder / "config.json";
  write_file(path, full_file("11111111-2222-4333-8444-555555555555", "  \"theme\": \"dark\",\n"));
  const auto config = AppConfig::load(path);
  EXPECT_EQ(config->device_id, "11111111-2222-4333-8444-555555555555");
  config->save();
  EXPECT_EQ(read_file(path).find("theme"), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(path)).size(), 12u);
}

TEST(AppConfigLoad, AFileWithoutAUsableDeviceIdGetsANewOne) {
  struct Row {
    const char* name;
    const char* file;
  };
  const std::vector<Row> rows = {
      {"member missing", R"({"email": "ana@example.com"})"},
      {"empty text", R"({"email": "ana@example.com", "device_id": ""})"},
      {"not text", R"({"email": "ana@example.com", "device_id": 42})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    write_file(folder / "config.json", row.file);
    const auto config = AppConfig::load(folder / "config.json");
    EXPECT_TRUE(std::regex_match(config->device_id, kUuid4)) << config->device_id;
    EXPECT_EQ(config->email, "ana@example.com");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"config.json"});
  }
}

// A known member of the wrong JSON type takes its default; every other member
// is kept, above all the device identity.
TEST(AppConfigLoad, AMemberOfTheWrongTypeTakesItsDefaultAndTheOthersAreKept) {
  struct Row {
    const char* name;
    const char* member;  // replaces the member of that name in a full file
    std::function<void(const AppConfig&)> check;
  };
  const std::vector<Row> rows = {
      {"seconds as text", R"("shutdown_seconds": "900")", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds with a fraction", R"("shutdown_seconds": 900.5)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds as a whole float", R"("shutdown_seconds": 900.0)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 900); }},
      {"seconds as a flag", R"("shutdown_seconds": true)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds null", R"("shutdown_seconds": null)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds past int64", R"("shutdown_seconds": 18446744073709551615)",
       [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds huge float", R"("shutdown_seconds": 1e300)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, 1800); }},
      {"seconds negative", R"("shutdown_seconds": -5)", [](auto& c) { EXPECT_EQ(c.shutdown_seconds, -5); }},
      {"deadline as text", R"("shutdown_deadline_epoch": "soon")",
       [](auto& c) { EXPECT_EQ(c.shutdown_deadline_epoch, 0.0); }},
      {"deadline as an integer", R"("shutdown_deadline_epoch": 1765000000)",
       [](auto& c) { EXPECT_EQ(c.shutdown_deadline_epoch, 1765000000.0); }},
      {"email as a number", R"("email": 5)",
       [](auto& c) {
         EXPECT_EQ(c.email, "");
         EXPECT_FALSE(c.paired());
       }},
      {"account name as an object", R"("account_name": {"first": "Ana"})",
       [](auto& c) { EXPECT_EQ(c.account_name, ""); }},
      {"token null", R"("encrypted_device_token": null)", [](auto& c) { EXPECT_EQ(c.encrypted_device_token, ""); }},
      {"session as a list", R"("shutdown_session_id": ["S-1"])", [](auto& c) { EXPECT_EQ(c.shutdown_session_id, ""); }},
      {"commands as a list", R"("recent_commands": [1, 2])",
       [](auto& c) {
         EXPECT_TRUE(c.recent_commands.is_object());
         EXPECT_TRUE(c.recent_commands.empty());
       }},
      {"portal as a number", R"("portal_url": 1)", [](auto& c) { EXPECT_EQ(c.portal_url, PORTAL_URL); }},
  };
  const std::string device_id = "11111111-2222-4333-8444-555555555555";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    // The row's member is written last; a repeated name counts once, the last one.
    std::string file = full_file(device_id);
    file.insert(file.size() - 2, std::string(",\n  ") + row.member);
    write_file(folder / "config.json", file);
    const auto config = AppConfig::load(folder / "config.json");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(config->device_id, device_id);
    row.check(*config);
    // What the row did not touch is as the file says.
    EXPECT_EQ(config->ws_url, "wss://ws.example/d");
    // The next save writes the types of the field table again.
    config->save();
    const Json saved = Json::parse(read_file(folder / "config.json"));
    EXPECT_TRUE(saved["shutdown_seconds"].is_number_integer());
    EXPECT_TRUE(saved["shutdown_deadline_epoch"].is_number_float());
    EXPECT_TRUE(saved["email"].is_string());
    EXPECT_TRUE(saved["recent_commands"].is_object());
  }
}

// Anything that is not a JSON object in UTF-8 is set aside under the broken
// name and replaced by defaults with a new device ID.
TEST(AppConfigLoad, AnUnreadableFileIsSetAsideAndReplacedByDefaults) {
  struct Row {
    const char* name;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"invalid JSON", "{\"device_id\": \"11111111-2222-4333-8444-555555555555\","},
      {"a JSON array", "[{\"device_id\": \"11111111-2222-4333-8444-555555555555\"}]"},
      {"a JSON string", "\"config\""},
      {"a JSON number", "42"},
      {"JSON null", "null"},
      {"empty file", ""},
      {"two objects", "{} {}"},
      {"not UTF-8 inside a string", "{\"device_id\": \"\xff\xfe\"}"},
      {"Latin-1 letters", "{\"account_name\": \"Jos\xe9\"}"},
      {"UTF-16 text", std::string("\xff\xfe{\0}\0", 6)},
      {"nesting deeper than any written file",
       "{\"recent_commands\": {\"c\": " + std::string(100000, '[') + std::string(100000, ']') + "}}"},
      {"a NUL byte", std::string("{\"email\": \"a\"}\0", 15)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const auto path = folder / "config.json";
    write_file(path, row.content);
    const auto config = AppConfig::load(path, fixed_now());
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"config.broken-1765000123.json", "config.json"}));
    EXPECT_EQ(read_file(folder / "config.broken-1765000123.json"), row.content);
    EXPECT_TRUE(std::regex_match(config->device_id, kUuid4));
    EXPECT_NE(config->device_id, "11111111-2222-4333-8444-555555555555");
    EXPECT_FALSE(config->paired());
    EXPECT_EQ(AppConfig::load(path)->device_id, config->device_id);
  }
}

TEST(AppConfigLoad, SetAsidesWithinOneSecondKeepEveryBrokenFile) {
  TempFolder folder;
  const auto path = folder / "config.json";
  for (const char* content : {"first", "second", "third"}) {
    write_file(path, content);
    AppConfig::load(path, fixed_now());
  }
  EXPECT_EQ(folder.names(),
            (std::vector<std::string>{"config.broken-1765000123-2.json", "config.broken-1765000123-3.json",
                                      "config.broken-1765000123.json", "config.json"}));
  EXPECT_EQ(read_file(folder / "config.broken-1765000123.json"), "first");
  EXPECT_EQ(read_file(folder / "config.broken-1765000123-2.json"), "second");
  EXPECT_EQ(read_file(folder / "config.broken-1765000123-3.json"), "third");
}

TEST(AppConfigLoad, ASetAsideIsLoggedWithTheFileAndTheReason) {
  struct Row {
    const char* name;
    std::string content;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"invalid JSON", "{", "not valid JSON in UTF-8"},
      {"an array", "[]", "not a JSON object"},
      {"larger than any file the application writes",
       "{\"account_name\": \"" + std::string(MAX_CONFIG_BYTES, 'a') + "\"}",
       "larger than " + std::to_string(MAX_CONFIG_BYTES) + " bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const auto path = folder / "config.json";
    write_file(path, row.content);
    std::vector<std::string> lines;
    const auto config =
        AppConfig::load(path, fixed_now(), [&lines](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"config.broken-1765000123.json", "config.json"}));
    EXPECT_EQ(read_file(folder / "config.broken-1765000123.json"), row.content);
    EXPECT_TRUE(config->account_name.empty());
    EXPECT_EQ(lines, (std::vector<std::string>{"Configuration file " + path.string() + " is not usable (" + row.reason +
                                               "); it was set aside as config.broken-1765000123.json and replaced by "
                                               "defaults; the device must be authorized again."}));
  }
}

// An open or read error says nothing about the content: the pairing in it
// must survive, so the start stops instead of replacing it.
TEST(AppConfigLoad, AFileThatCannotBeReadStopsTheLoadAndStaysAsItIs) {
  TempFolder folder;
  const auto path = folder / "config.json";
  std::filesystem::create_directory(path);  // reading a folder fails with an I/O error, even for root
  write_file(path / "inside", "kept");
  std::vector<std::string> lines;
  try {
    AppConfig::load(path, fixed_now(), [&lines](const std::string& line) { lines.push_back(line); });
    FAIL() << "loaded";
  } catch (const ConfigReadError& error) {
    EXPECT_NE(std::string(error.what()).find("Cannot read the configuration file " + path.string() + ": "),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"config.json"}));
  EXPECT_EQ(read_file(path / "inside"), "kept");
  EXPECT_TRUE(lines.empty());
}

TEST(AppConfigLoad, AFileWithoutReadPermissionStopsTheLoad) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no owner read permission to take away: permissions() sets only the read-only attribute";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
#endif
  TempFolder folder;
  const auto path = folder / "config.json";
  const std::string paired = full_file("11111111-2222-4333-8444-555555555555");
  write_file(path, paired);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  EXPECT_THROW(AppConfig::load(path, fixed_now()), ConfigReadError);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"config.json"}));
  EXPECT_EQ(read_file(path), paired);
}

TEST(AppConfigLoad, LeftoversOfASaveThatDiedAreRemovedOnceTheyAreOld) {
  TempFolder folder;
  const auto path = folder / "config.json";
  AppConfig::load(path);
  const auto old_leftover = folder / "config.json.0123456789abcdef.tmp";
  const auto fresh_leftover = folder / "config.json.fedcba9876543210.tmp";
  write_file(old_leftover, "{");
  write_file(fresh_leftover, "{");
  write_file(folder / "config.json.notes.tmp", "keep");
  std::filesystem::last_write_time(old_leftover,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
  AppConfig::load(path);
  EXPECT_EQ(folder.names(),
            (std::vector<std::string>{"config.json", "config.json.fedcba9876543210.tmp", "config.json.notes.tmp"}));
}

TEST(AppConfigSave, KeepsTheLastHundredCommandsInTheOrderTheyWereAdded) {
  TempFolder folder;
  const auto path = folder / "config.json";
  AppConfig config(path);
  for (int i = 0; i < 150; ++i) config.recent_commands["cmd-" + std::to_string(149 - i)] = {{"n", i}};
  config.save();
  EXPECT_EQ(config.recent_commands.size(), RECENT_COMMAND_LIMIT);
  const Json saved = Json::parse(read_file(path))["recent_commands"];
  ASSERT_EQ(saved.size(), 100u);
  int expected = 50;
  for (auto it = saved.begin(); it != saved.end(); ++it, ++expected) {
    EXPECT_EQ(it.key(), "cmd-" + std::to_string(149 - expected));
    EXPECT_EQ(it.value()["n"], expected);
  }
}

TEST(AppConfigLoad, KeepsTheFileOrderOfCommandsAndTrimsOnlyAtTheNextSave) {
  TempFolder folder;
  const auto path = folder / "config.json";
  Json commands = Json::object();
  for (int i = 0; i < 120; ++i) commands["z" + std::to_string(i % 2) + "-" + std::to_string(i)] = i;
  write_file(path, Json{{"device_id", "11111111-2222-4333-8444-555555555555"}, {"recent_commands", commands}}.dump());
  const auto config = AppConfig::load(path);
  EXPECT_EQ(config->recent_commands, commands);
  config->recent_commands["new"] = 1;
  config->save();
  const Json saved = Json::parse(read_file(path))["recent_commands"];
  ASSERT_EQ(saved.size(), 100u);
  EXPECT_EQ(saved.begin().key(), "z1-21");
  EXPECT_EQ((--saved.end()).key(), "new");
}

TEST(AppConfigSave, AFailedWriteGoesToTheCallerAndLeavesNoTemporaryFile) {
  TempFolder folder;
  const auto path = folder / "config.json";
  std::filesystem::create_directory(path);
  write_file(path / "inside", "x");  // a non-empty folder cannot be renamed over
  AppConfig config(path);
  EXPECT_ANY_THROW(config.save());
  EXPECT_EQ(folder.names(), std::vector<std::string>{"config.json"});

  AppConfig nowhere(folder / "missing" / "config.json");
  EXPECT_ANY_THROW(nowhere.save());
}

TEST(AppConfigAuthorization, ClearingKeepsIdentityShutdownAndCommands) {
  TempFolder folder;
  write_file(folder / "config.json", full_file("11111111-2222-4333-8444-555555555555"));
  const auto config = AppConfig::load(folder / "config.json");
  ASSERT_TRUE(config->paired());
  config->clear_device_authorization();
  EXPECT_FALSE(config->paired());
  EXPECT_EQ(config->email, "");
  EXPECT_EQ(config->account_name, "");
  EXPECT_EQ(config->encrypted_device_token, "");
  EXPECT_EQ(config->ws_url, "");
  EXPECT_EQ(config->fallback_command_url, "");
  EXPECT_EQ(config->fallback_ack_url, "");
  EXPECT_EQ(config->portal_url, PORTAL_URL);
  EXPECT_EQ(config->device_id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(config->shutdown_seconds, 900);
  EXPECT_EQ(config->shutdown_session_id, "S-1");
  EXPECT_EQ(config->shutdown_deadline_epoch, 1765000000.5);
  EXPECT_EQ(config->recent_commands, Json::parse(R"({"c1":{"ok":true}})"));
  EXPECT_EQ(config->device_token(), "");
  // Not saved by itself.
  EXPECT_NE(read_file(folder / "config.json").find("ana@example.com"), std::string::npos);
}

TEST(AppConfigAuthorization, PairedNeedsPortalEmailDeviceTokenAndWebSocketButNoFallback) {
  struct Row {
    const char* name;
    std::string AppConfig::*emptied;  // nullptr: nothing emptied
    bool paired;
  };
  const std::vector<Row> rows = {
      {"all set", nullptr, true},
      {"no portal", &AppConfig::portal_url, false},
      {"no email", &AppConfig::email, false},
      {"no device id", &AppConfig::device_id, false},
      {"no token", &AppConfig::encrypted_device_token, false},
      {"no WebSocket URL", &AppConfig::ws_url, false},
      {"no account name", &AppConfig::account_name, true},
      {"no fallback command URL", &AppConfig::fallback_command_url, true},
      {"no fallback ack URL", &AppConfig::fallback_ack_url, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppConfig config("unused.json");
    config.email = "ana@example.com";
    config.encrypted_device_token = "DEV:dG9rZW4=";
    config.ws_url = "wss://ws.example/d";
    if (row.emptied) (config.*row.emptied).clear();
    EXPECT_EQ(config.paired(), row.paired);
  }
}

TEST(AppConfigLock, IsReentrantAcrossAChangeAndSave) {
  TempFolder folder;
  const auto config = AppConfig::load(folder / "config.json");
  {
    std::lock_guard outer(config->mutex);
    std::lock_guard inner(config->mutex);
    config->shutdown_seconds = 600;
    config->trim_recent_commands();
    EXPECT_FALSE(config->paired());
    EXPECT_EQ(config->device_token(), "");
    config->clear_device_authorization();
    config->save();

    // Another thread waits for the lock meanwhile.
    std::atomic<bool> got{false};
    std::thread other([&] {
      got = config->mutex.try_lock();
      if (got) config->mutex.unlock();
    });
    other.join();
    EXPECT_FALSE(got);
  }
  EXPECT_EQ(AppConfig::load(folder / "config.json")->shutdown_seconds, 600);
}

TEST(AppConfigLock, ChangeAndSaveFromManyThreadsLeavesAConsistentFile) {
  TempFolder folder;
  const auto config = AppConfig::load(folder / "config.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard lock(config->mutex);
        config->shutdown_seconds = t * 1000 + i;
        config->shutdown_session_id = "S-" + std::to_string(t * 1000 + i);
        config->recent_commands["t" + std::to_string(t) + "-" + std::to_string(i)] = i;
        config->save();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto reloaded = AppConfig::load(folder / "config.json");
  EXPECT_EQ(reloaded->device_id, config->device_id);
  EXPECT_EQ(reloaded->shutdown_session_id, "S-" + std::to_string(reloaded->shutdown_seconds));
  EXPECT_EQ(reloaded->recent_commands.size(), 100u);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"config.json"});
}

// Sets or clears environment variables for one test and puts them back.
class ScopedEnvironment {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDataDir, PrefersAppDataThenLocalAppDataThenTheDataHome) {
  ORVO_POSIX_ONLY("without APPDATA and LOCALAPPDATA Windows falls back to USERPROFILE, not the XDG data home");
  struct Row {
    const char* name;
    std::optional<std::string> appdata, localappdata, xdg_data_home;  // relative to the temp folder
    const char* expected;                                             // relative to the temp folder
  };
  const std::vector<Row> rows = {
      {"APPDATA", "roaming", "local", "xdg", "roaming/OrvoLeaveAttendance"},
      {"empty APPDATA", "", "local", "xdg", "local/OrvoLeaveAttendance"},
      {"no APPDATA", std::nullopt, "local", "xdg", "local/OrvoLeaveAttendance"},
      {"data home", std::nullopt, "", "xdg", "xdg/OrvoLeaveAttendance"},
      {"no data home", std::nullopt, std::nullopt, std::nullopt, "home/.local/share/OrvoLeaveAttendance"},
      {"empty data home", "", "", "", "home/.local/share/OrvoLeaveAttendance"},
      {"nested, created with parents", "a/b/c", std::nullopt, std::nullopt, "a/b/c/OrvoLeaveAttendance"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    const auto absolute = [&](const std::optional<std::string>& value) -> std::optional<std::string> {
      if (!value || value->empty()) return value;
      return (folder.path() / *value).string();
    };
    ScopedEnvironment environment;
    environment.set("APPDATA", absolute(row.appdata));
    environment.set("LOCALAPPDATA", absolute(row.localappdata));
    environment.set("XDG_DATA_HOME", absolute(row.xdg_data_home));
    environment.set("HOME", (folder.path() / "home").string());
    const auto dir = app_data_dir();
    EXPECT_EQ(dir, folder.path() / row.expected);
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(app_data_dir(), dir);  // an existing folder is no error
  }
}

// The folder holds the attendance journal and the log: no other local user
// may list or open them. A folder an earlier version made 0755 is narrowed.
TEST(AppDataDir, TheFolderIsOpenToItsUserAlone) {
  ORVO_POSIX_ONLY("Windows folders carry the user's access list, not mode bits");
  namespace fs = std::filesystem;
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "made 0755 before" : "new");
    TempFolder folder;
    ScopedEnvironment environment;
    environment.set("APPDATA", folder.path().string());
    if (existed) {
      fs::create_directory(folder / "OrvoLeaveAttendance");
      fs::permissions(folder / "OrvoLeaveAttendance", fs::perms::owner_all | fs::perms::group_read |
                                                          fs::perms::group_exec | fs::perms::others_read |
                                                          fs::perms::others_exec);
    }
    const auto dir = app_data_dir();
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(AppDataDir, IgnoresARelativeDataHome) {
  ORVO_POSIX_ONLY("XDG_DATA_HOME is not read on Windows");
  TempFolder folder;
  ScopedEnvironment environment;
  environment.set("APPDATA", std::nullopt);
  environment.set("LOCALAPPDATA", std::nullopt);
  environment.set("XDG_DATA_HOME", "relative/share");
  environment.set("HOME", folder.path().string());
  EXPECT_EQ(app_data_dir(), folder.path() / ".local/share/OrvoLeaveAttendance");
}

TEST(AppDataDir, ConfigAndLogPathsAreFixedAtTheirFirstUse) {
  TempFolder folder;
  ScopedEnvironment environment;
  environment.set("APPDATA", (folder.path() / "first").string());
  const std::filesystem::path config = CONFIG_PATH();
  environment.set("APPDATA", (folder.path() / "second").string());
  EXPECT_EQ(CONFIG_PATH(), config);
  EXPECT_EQ(LOG_PATH().parent_path(), config.parent_path());
  EXPECT_EQ(config.filename(), "config.json");
  EXPECT_EQ(LOG_PATH().filename(), "application.log");
  // Each test runs in a process of its own under CTest; run alone, this one
  // may find the paths fixed by an earlier test.
  if (config.parent_path() == folder.path() / "first" / "OrvoLeaveAttendance") {
    EXPECT_TRUE(std::filesystem::is_directory(config.parent_path()));
  }
}

}  // namespace
}  // namespace orvo
