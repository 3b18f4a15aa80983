#pragma once
// Panel 2 during the link upload: the transfer rate and the time left.
#include <cstdint>
#include <string>

// After secs whole seconds (at least 1) with sent of size bytes acknowledged.
std::string FlashRateText(int32_t sent, int32_t size, int64_t secs);
