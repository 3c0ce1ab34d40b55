#include "orvo_leave_back_support/shell/timings_override.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orvo {
namespace {

TEST(TimingsOverride, ShortensOnlyTheNamedWaits) {
  const Timings product;
  const Timings shortened =
      apply_timings_override(product, " FALLBACK_POLL_SECONDS = 0.3 ;fallback_poll_min_seconds=0.25;;");
  EXPECT_DOUBLE_EQ(shortened.FALLBACK_POLL_SECONDS, 0.3);
  EXPECT_DOUBLE_EQ(shortened.fallback_poll_min_seconds, 0.25);
  EXPECT_DOUBLE_EQ(shortened.fallback_poll_max_seconds, product.fallback_poll_max_seconds);
  EXPECT_DOUBLE_EQ(shortened.recovery_idle_interval_seconds, product.recovery_idle_interval_seconds);
  EXPECT_DOUBLE_EQ(apply_timings_override(product, "").FALLBACK_POLL_SECONDS, product.FALLBACK_POLL_SECONDS);
}

TEST(TimingsOverride, RefusesWhatItCannotApplyAndNamesIt) {
  struct Case {
    const char* text;
    const char* named;
  };
  const Case cases[] = {
      {"FALLBACK_POLL_SECONDS", "not name=seconds"},
      {"FALLBACK_POLL_SECONDS=", "FALLBACK_POLL_SECONDS"},
      {"FALLBACK_POLL_SECONDS=soon", "soon"},
      {"FALLBACK_POLL_SECONDS=1s", "1s"},
      {"FALLBACK_POLL_SECONDS=0", "positive"},
      {"FALLBACK_POLL_SECONDS=-2", "-2"},
      {"FALLBACK_POLL_SECONDS=nan", "nan"},
      {"FALLBACK_POLL_SECONDS=inf", "inf"},
      // The shutdown's own waits are not among those a test may shorten.
      {"FALLBACK_POLL_SECONDS=1;FINAL_WINDOWS_GRACE_SECONDS=1", "FINAL_WINDOWS_GRACE_SECONDS"},
      {"fallback_poll_seconds=1", "fallback_poll_seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      apply_timings_override(Timings{}, c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(TIMINGS_OVERRIDE_VARIABLE), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace orvo
