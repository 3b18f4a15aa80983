// The address texts the attach reads from BoxIP and PcIP.
#include "link/attach.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string Octets(const uint8_t* o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

}  // namespace

// Only four dotted decimal numbers 0..255 are an address; anything else leaves the
// destination as it was (no part of a bad text reaches the box) and never throws.
TEST(ParseIPv4, OnlyFourDottedNumbersUpTo255AreAnAddress) {
  struct Case {
    const char* text;
    const char* octets;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.168.1.10", "192.168.1.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.0.256", nullptr},
      {"10.0.0.300", nullptr},  // not 10.0.0.44
      {"300.0.0.1", nullptr},
      {"10.0.0.1000", nullptr},
      {"10.0.0.-1", nullptr},  // not 10.0.0.255
      {"10.0.0", nullptr},     // not two typed octets and two announced ones
      {"10.0.0.", nullptr},
      {"10..0.1", nullptr},
      {"10.0.0.1.5", nullptr},
      {"10.0.0.1.", nullptr},
      {"10.0.x.1", nullptr},
      {"", nullptr},
      {" 10.0.0.1", nullptr},
      {"10.0.0.1 ", nullptr},
      {"10.0. 0.1", nullptr},
      {"+10.0.0.1", nullptr},
      {"010.0.0.1", nullptr},  // octal to other readers
      {"$A.0.0.1", nullptr},
      {"0x0A.0.0.1", nullptr},
      {"99999999999.0.0.1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    uint8_t dest[4] = {0xAA, 0xBB, 0xCC, 0xDD};
    int32_t r = 99;
    EXPECT_NO_THROW(r = ParseIPv4(c.text, dest));
    if (c.octets) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(Octets(dest), c.octets);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(Octets(dest), "170.187.204.221") << "the destination is untouched";
    }
  }
}
