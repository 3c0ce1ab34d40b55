#pragma once

// Which application versions the cloud still accepts: the version numbers and
// their comparison, the version request, how each path reads a block out of
// what the cloud said, and where the download page lies.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvo_leave_back_support/app_constants.h"
#include "orvo_leave_back_support/cloud/json_request.h"
#include "orvo_leave_back_support/json.h"

namespace orvo {

// The numbers of the first run of digits and full-stop-separated digit groups
// in `text` ("v2.10-rc3" gives 2, 10); a text without digits gives 0. Each
// number is kept as its decimal digits without leading zeros ("0" for zero),
// so a version number of any length compares exactly and nothing overflows.
std::vector<std::string> version_parts(std::string_view text);

// True when `current` is lower than `required`, the shorter sequence padded
// with zeros; equal versions are not older.
bool version_is_older(std::string_view current, std::string_view required);

// The version answer: GET {origin}/api/application/version?current={APP_VERSION}
// through `request`, without authorization. Throws what the request throws.
Json application_version_info(const JsonRequest& request, std::string_view origin = PORTAL_URL,
                              std::string_view current = APP_VERSION);

// The text of a field when it is a non-empty string after trimming blanks;
// empty otherwise (absent, null, a number, whitespace).
std::string trimmed_text(const Json& object, const char* field);

// What the half-hourly check makes of a version answer: the minimum is
// "minimumVersion", else "latestVersion"; the version is blocked when
// "updateRequired" is true or `current` is older than that minimum.
struct VersionVerdict {
  bool blocked = false;
  std::string minimum;
  std::string latest;  // "latestVersion", else the minimum: for the log line
};
VersionVerdict judge_version_answer(const Json& answer, std::string_view current = APP_VERSION);

// The update info a WebSocket "hello" stands for when its
// "minimumApplicationVersion" (else "latestApplicationVersion") is above
// `current`; nothing when the greeting lets this version work.
std::optional<Json> hello_update_info(const Json& hello, std::string_view current = APP_VERSION);

// The half-hourly check of a running connection ("Orvo-Version-Check"): asks
// at once and then after every `interval_seconds` until the stop is set. A
// block found is logged, handed to `update_state`, and ends the connection:
// the stop is set and the session closed. A failed request, an error status
// with update info included, is logged and tried again next time.
struct VersionCheckLoop {
  JsonRequest json_request;
  std::string origin = PORTAL_URL;
  std::function<void(const std::string&)> log;
  std::function<void(const Json&)> update_state;
  std::function<bool()> stopped;              // the stop is set
  std::function<void()> stop;                 // sets it
  std::function<void()> close_session;        // failures are ignored
  std::function<bool(double)> wait_for_stop;  // true when the stop came within the seconds
  double interval_seconds = 1800.0;
};
void run_version_check_loop(const VersionCheckLoop& loop);

// The versions the block shows: "latestVersion", else "minimumVersion", else
// "latest"; the minimum is "minimumVersion", else that latest.
struct UpdateVersions {
  std::string latest;
  std::string minimum;
};
UpdateVersions update_versions(const Json& info);

// The download page of an update info's "downloadUrl" (trimmed; the default
// path when empty), resolved as a URI reference (RFC 3986, section 5) against
// the portal origin followed by "/". Only an http or https address with a
// host is ever used; anything else gives the portal's download page and the
// reason, for the log.
struct DownloadTarget {
  std::string url;
  std::string refused_reason;  // empty when the cloud's address is used
};
DownloadTarget resolve_download_url(const Json& info, std::string_view origin = PORTAL_URL);

// `reference` resolved against `base` by RFC 3986, section 5.2 (strict: a
// reference with a scheme is absolute). `base` must be absolute.
std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// The portal's own download page.
std::string default_download_url(std::string_view origin = PORTAL_URL);

}  // namespace orvo
