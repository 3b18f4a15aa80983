// The rate and time-left text of the link upload, from fixed figures.
#include <gtest/gtest.h>

#include "app/flash_rate.h"
#include "texts/lang.h"

namespace {

TEST(FlashRateText, RateAndTimeLeftFromWholeSeconds) {
  InitLangTable();
  CurLang = 0;
  struct Case {
    int32_t sent, size;
    int64_t secs;
    const char* text;
  } cases[] = {
      {1048576, 8388608, 4, "uploading (256 kb/s)   approx. 00 minutes and 28 seconds left"},
      {1024, 31744, 1, "uploading (1 kb/s)   approx. 00 minutes and 30 seconds left"},
      // Both figures are cut, not rounded: 1.46 kb/s and 4.67 seconds.
      {3000, 10000, 2, "uploading (1 kb/s)   approx. 00 minutes and 04 seconds left"},
      {1024, 1024000, 1, "uploading (1 kb/s)   approx. 16 minutes and 39 seconds left"},
      // Minutes beyond two digits keep all of them.
      {1024, 8126464, 1, "uploading (1 kb/s)   approx. 132 minutes and 15 seconds left"},
      {8126464, 8126464, 3, "uploading (2645 kb/s)   approx. 00 minutes and 00 seconds left"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FlashRateText(c.sent, c.size, c.secs), c.text) << c.sent << " of " << c.size;
}

}  // namespace
