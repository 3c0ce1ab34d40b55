#pragma once

#include <map>
#include <string>

#include "orvo_v2_local/journal_records.h"

namespace orvo {

// The countdown overlay's texts, by language code ("en", "id", "zh-TW", "th",
// "vi") and text key (title, normal, pending, warning, final, verify, back,
// back_confirm, back_saved, and for screen readers timer_name,
// timer_description and back_description). UTF-8.
using OverlayTexts = std::map<std::string, std::string>;
extern const std::map<std::string, OverlayTexts> OVERLAY_TEXT;

// The texts of a language; the English ones for an empty or unknown code.
const OverlayTexts& overlay_texts(const std::string& language);

// One text of a language, with the same fallback.
const std::string& overlay_text(const std::string& language, const std::string& key);

// Seconds as "HH:MM:SS": truncated to whole seconds, negative (and NaN) as 0,
// hours not wrapped at 24 and widened past two digits when needed.
std::string hms(double seconds);

// The overlay's colours, "#rrggbb".
namespace overlay_colour {
inline constexpr char kBackground[] = "#071322";
inline constexpr char kHeader[] = "#f5c451";  // the header bar, and the accent while more than 300 s remain
inline constexpr char kTitleText[] = "#071322";
inline constexpr char kAccentWarning[] = "#ff8f96";
inline constexpr char kAccentFinal[] = "#ff5964";
inline constexpr char kTimer[] = "#ffffff";
inline constexpr char kTimerWarning[] = "#ffb2b6";
inline constexpr char kMessage[] = "#d7e2f3";
inline constexpr char kSync[] = "#8fc6ff";
inline constexpr char kButton[] = "#b4232d";
inline constexpr char kButtonPressed[] = "#c72a35";
inline constexpr char kButtonText[] = "#ffffff";
}  // namespace overlay_colour

// With at most this many seconds left the overlay turns to its warning look.
inline constexpr long long OVERLAY_WARNING_SECONDS = 300;

// Everything `show` puts on the overlay, decided from the timer record's
// language and cloud confirmation, the remaining seconds and the phase
// ("normal", "verify" or "final"; any other phase counts as "normal").
struct OverlayViewModel {
  std::string title;
  std::string message;
  std::string sync;  // empty: no synchronisation line
  std::string accent;
  std::string timer_text;
  std::string timer_colour;
  std::string button;
  // What a screen reader says: the countdown's name carries the time itself,
  // since a reader announces the name, not a label's changing text.
  std::string timer_accessible_name;
  std::string timer_accessible_description;
  std::string button_accessible_description;
};

OverlayViewModel overlay_view_model(const TimerRecord& timer, long long remaining_seconds, const std::string& phase);

}  // namespace orvo
