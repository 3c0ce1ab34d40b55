#include "orvo_v2_local/overlay_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvo {
namespace {

const std::vector<std::string> kLanguages = {"en", "id", "zh-TW", "th", "vi"};
const std::vector<std::string> kKeys = {
    "title",        "normal",     "pending",    "warning",           "final",           "verify", "back",
    "back_confirm", "back_saved", "timer_name", "timer_description", "back_description"};

TimerRecord record(const std::string& language, bool cloud_confirmed) {
  TimerRecord timer;
  timer.state = cloud_confirmed ? TimerState::Active : TimerState::PendingCloud;
  timer.language = language;
  timer.cloud_confirmed = cloud_confirmed;
  return timer;
}

TEST(OverlayText, EveryLanguageHasEveryKeyAndNothingElse) {
  ASSERT_EQ(OVERLAY_TEXT.size(), kLanguages.size());
  for (const std::string& language : kLanguages) {
    SCOPED_TRACE(language);
    ASSERT_EQ(OVERLAY_TEXT.count(language), 1u);
    const OverlayTexts& texts = OVERLAY_TEXT.at(language);
    EXPECT_EQ(texts.size(), kKeys.size());
    for (const std::string& key : kKeys) {
      SCOPED_TRACE(key);
      ASSERT_EQ(texts.count(key), 1u);
      EXPECT_FALSE(texts.at(key).empty());
    }
  }
}

TEST(OverlayText, TextsAreExact) {
  struct Row {
    const char* name;
    std::string language;
    std::string key;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"en title", "en", "title", "ON LEAVE"},
      {"en normal keeps 00:00", "en", "normal", "Your computer will shut down when the countdown reaches 00:00."},
      {"en pending with em dash", "en", "pending", "Leave saved locally \u2014 synchronizing automatically."},
      {"en verify", "en", "verify",
       "Waiting for a safe cloud confirmation. The computer will NOT shut down while state is uncertain."},
      {"en back", "en", "back", "Emergency Back + Cancel Shutdown"},
      {"en back_saved", "en", "back_saved",
       "Back saved locally. Shutdown is cancelled and cloud synchronization continues automatically."},
      {"id final", "id", "final", "PERINGATAN SHUTDOWN TERAKHIR"},
      {"id back_confirm", "id", "back_confirm", "Kembali dari Izin dan batalkan shutdown otomatis sekarang?"},
      {"zh-TW title", "zh-TW", "title", "\u96e2\u958b\u4e2d"},
      {"zh-TW warning, full-width colon", "zh-TW", "warning",
       "\u8b66\u544a\uff1a\u8ddd\u96e2\u81ea\u52d5\u95dc\u6a5f\u4e0d\u5230 5 \u5206\u9418\u3002"},
      {"th title", "th", "title", "\u0e01\u0e33\u0e25\u0e31\u0e07\u0e1e\u0e31\u0e01"},
      {"th normal has no full stop", "th", "normal",
       "\u0e04\u0e2d\u0e21\u0e1e\u0e34\u0e27\u0e40\u0e15\u0e2d\u0e23\u0e4c\u0e08\u0e30\u0e1b\u0e34\u0e14\u0e2d\u0e31"
       "\u0e15\u0e42\u0e19\u0e21\u0e31\u0e15\u0e34\u0e40\u0e21\u0e37\u0e48\u0e2d\u0e40\u0e27\u0e25\u0e32\u0e19\u0e31"
       "\u0e1a\u0e16\u0e2d\u0e22\u0e2b\u0e25\u0e31\u0e07\u0e16\u0e36\u0e07 00:00"},
      {"vi title", "vi", "title", "\u0110ANG NGH\u1ec8"},
      {"vi back", "vi", "back", "Quay l\u1ea1i kh\u1ea9n c\u1ea5p + H\u1ee7y t\u1eaft m\u00e1y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OVERLAY_TEXT.at(row.language).at(row.key), row.text);
  }
}

TEST(OverlayText, UnknownOrEmptyLanguageFallsBackToEnglish) {
  for (const std::string& language : {std::string(), std::string("fr"), std::string("EN"), std::string("zh")}) {
    SCOPED_TRACE("language '" + language + "'");
    EXPECT_EQ(&overlay_texts(language), &OVERLAY_TEXT.at("en"));
    EXPECT_EQ(overlay_text(language, "back_confirm"), "Return from Leave and cancel automatic shutdown now?");
  }
  EXPECT_EQ(overlay_text("vi", "title"), "\u0110ANG NGH\u1ec8");
}

TEST(Hms, FormatsHoursMinutesSeconds) {
  struct Row {
    const char* name;
    double seconds;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"default countdown", 1800, "00:30:00"},
      {"longest countdown", 7200, "02:00:00"},
      {"zero", 0, "00:00:00"},
      {"negative counts as zero", -5, "00:00:00"},
      {"negative fraction", -0.4, "00:00:00"},
      {"fraction truncated", 59.9, "00:00:59"},
      {"one second", 1, "00:00:01"},
      {"mixed", 3723, "01:02:03"},
      {"hours pass 24 unwrapped", 90000, "25:00:00"},
      {"three-digit hours", 360000, "100:00:00"},
      {"NaN counts as zero", std::numeric_limits<double>::quiet_NaN(), "00:00:00"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hms(row.seconds), row.text);
  }
}

TEST(Hms, HugeValuesStayDefined) {
  EXPECT_EQ(hms(std::numeric_limits<double>::infinity()), "2500000000000000:00:00");
  EXPECT_EQ(hms(1e300), "2500000000000000:00:00");
}

TEST(OverlayViewModel, PhaseTable) {
  struct Row {
    const char* name;
    long long remaining;
    std::string phase;
    bool cloud_confirmed;
    std::string title_key;
    std::string message_key;
    std::string sync_key;  // empty: no line
    std::string accent;
    std::string timer_colour;
  };
  const std::vector<Row> rows = {
      {"normal 301 s pending", 301, "normal", false, "title", "normal", "pending", "#f5c451", "#ffffff"},
      {"normal 301 s confirmed", 301, "normal", true, "title", "normal", "", "#f5c451", "#ffffff"},
      {"normal 300 s pending", 300, "normal", false, "title", "warning", "pending", "#ff8f96", "#ffb2b6"},
      {"normal 300 s confirmed", 300, "normal", true, "title", "warning", "", "#ff8f96", "#ffb2b6"},
      {"normal 0 s confirmed", 0, "normal", true, "title", "warning", "", "#ff8f96", "#ffb2b6"},
      {"normal 7200 s", 7200, "normal", false, "title", "normal", "pending", "#f5c451", "#ffffff"},
      {"verify pending", 0, "verify", false, "title", "verify", "pending", "#ff8f96", "#ffb2b6"},
      {"verify confirmed still shows pending", 0, "verify", true, "title", "verify", "pending", "#ff8f96", "#ffb2b6"},
      {"verify above 300 s keeps its accent", 301, "verify", false, "title", "verify", "pending", "#ff8f96", "#ffffff"},
      {"final confirmed", 42, "final", true, "final", "warning", "", "#ff5964", "#ffb2b6"},
      {"final not confirmed shows no line", 42, "final", false, "final", "warning", "", "#ff5964", "#ffb2b6"},
      {"final above 300 s", 301, "final", true, "final", "warning", "", "#ff5964", "#ffffff"},
      {"unknown phase counts as normal", 301, "", false, "title", "normal", "pending", "#f5c451", "#ffffff"},
  };
  for (const std::string& language : kLanguages) {
    for (const Row& row : rows) {
      SCOPED_TRACE(language + ": " + row.name);
      const OverlayTexts& texts = OVERLAY_TEXT.at(language);
      const OverlayViewModel view = overlay_view_model(record(language, row.cloud_confirmed), row.remaining, row.phase);
      EXPECT_EQ(view.title, texts.at(row.title_key));
      EXPECT_EQ(view.message, texts.at(row.message_key));
      EXPECT_EQ(view.sync, row.sync_key.empty() ? std::string() : texts.at(row.sync_key));
      EXPECT_EQ(view.accent, row.accent);
      EXPECT_EQ(view.timer_colour, row.timer_colour);
      EXPECT_EQ(view.timer_text, hms(static_cast<double>(row.remaining)));
      EXPECT_EQ(view.button, texts.at("back"));
    }
  }
}

TEST(OverlayViewModel, UnknownOrEmptyLanguageShowsEnglish) {
  for (const std::string& language : {std::string(), std::string("de"), std::string("zh-CN")}) {
    SCOPED_TRACE("language '" + language + "'");
    const OverlayViewModel view = overlay_view_model(record(language, false), 1800, "normal");
    EXPECT_EQ(view.title, "ON LEAVE");
    EXPECT_EQ(view.message, "Your computer will shut down when the countdown reaches 00:00.");
    EXPECT_EQ(view.sync, "Leave saved locally \u2014 synchronizing automatically.");
    EXPECT_EQ(view.button, "Emergency Back + Cancel Shutdown");
    EXPECT_EQ(view.timer_text, "00:30:00");
  }
}

}  // namespace
}  // namespace orvo
