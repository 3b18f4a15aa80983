#pragma once
#include <cstdint>
#include <string>

#include "link/box_constants.h"
#include "link/context.h"


int32_t OnDiscover(nv_context& ctx, uint8_t* pkt);
int32_t LinkAttach(nv_context& ctx);
int32_t PrepareSerialAttach(nv_context& ctx);
// 0 with the four octets in dest, or -1 with dest untouched when text is not four dotted
// decimal numbers 0..255; never throws.
int32_t ParseIPv4(const std::string& text, uint8_t* dest);
