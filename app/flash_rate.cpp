/*
 * Turns the bytes acknowledged and the seconds elapsed into one text with the average rate and the
 * time left at that rate.
 */
#include "app/flash_rate.h"

#include "texts/format.h"
#include "texts/lang.h"

std::string FlashRateText(int32_t sent, int32_t size, int64_t secs) {
  const double perSec = static_cast<double>(sent) / static_cast<double>(secs);
  const auto rate = static_cast<int64_t>(perSec / 1024.0);
  std::string text = FormatText(Lang(56, "uploading (%u kb/s)"), {rate});
  // With 102400 of 1024000 bytes after 10 seconds, 921600 / 10240 gives 90: 1 minute and 30
  // seconds.
  const auto left = static_cast<int64_t>(static_cast<double>(size - sent) / perSec);
  const int64_t minutes = left / 60;
  const int64_t seconds = left - 60 * minutes;
  text += "   " + FormatText(Lang(57, "approx. %2.2u minutes and %2.2u seconds left"),
                             {minutes, seconds});
  return text;
}
