#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvo_leave_back_support/json.h"
#include "orvo_leave_back_support/text.h"
#include "orvo_v2_local/journal_records.h"

namespace orvo::safety {

using text::lower;
using text::trim;
using text::upper;
// The first 8 characters (UTF-8 code points) of an identifier, as the log
// lines show it.
std::string id8(std::string_view id);

// A member as text: a string as it stands, a number or a boolean as written in
// JSON; empty for a missing, null, object or array member, and for a value
// that is not an object.
std::string json_text(const Json& object, const char* key);

// A request value that counts as present: not null, not empty (or blank)
// text and not the number zero.
bool is_present(const Json& value);

// A request field that counts as present: there, not null, not empty text and
// not the number zero; given as trimmed text, empty when not present.
std::string present_text(const Json& payload, const char* key);

// True when the member is the JSON value true (nothing else counts).
bool json_true(const Json& object, const char* key);

// An answer counts only with "ok" true. The JSON request operation already
// refuses "ok" false; this keeps a reply without "ok" from counting either.
// Throws std::runtime_error with the answer's "message" (or "Request failed.").
void require_ok(const Json& answer);

// A JSON object parsed from stored text; an empty object for text that is
// empty, does not parse or is not an object.
Json parse_object(const std::optional<std::string>& text);

// Whole seconds left to a deadline: floor(deadline - now + 0.999), at least 0;
// 0 for a missing deadline (0).
long long remaining_seconds(double deadline_epoch, double now);

// Whether utc_iso can write the instant (finite, within the years 1 to 9999).
bool iso_writable(double instant);

// A safety state (is_safety_state), or the final shutdown armed.
bool is_safety_active(const TimerRecord& timer);

// Seconds since an earlier instant of the wall clock. A clock set back
// behind that instant counts as "long ago", so that no throttle stalls until
// the clock has caught up again.
double seconds_since(double earlier, double now);

// Percent-encodes UTF-8 text for a query value: letters, digits and "_.-~/"
// stay, every other byte becomes "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// A whole number of seconds from a JSON value: a number's fraction is cut off,
// a text must hold a whole number. nullopt for anything else.
std::optional<long long> whole_seconds(const Json& value);

}  // namespace orvo::safety
