#pragma once
// HTTP-mode flash: the image goes to the box's second stage as the body of one PUT.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HttpChannel;
class HttpHost;

// Each runs HttpFlash on the main window, over the serial line that Connect opened or over a
// TCP connection to port 80 of the box. Only TForm1::Bt_FlashClick calls them.
void HttpFlashSerial();
void HttpFlashNet();

// One run: file choice, checksum, request, answer, upload, the box's status lines, report
// and clean-up. Returns the run's FlashRc (0 only after the box's success line).
int32_t HttpFlash(HttpHost& host, HttpChannel& channel);

// The request header, one string per send: request line, length, type, CRC, lone LF.
std::vector<std::string> HttpPutRows(int32_t size, uint32_t crc);
// Panel 2 during the upload, after secs whole seconds (at least 1) with sent of size bytes done.
std::string HttpRateText(int64_t sent, int64_t size, int64_t secs);
// The box's progress value in a "--- 009 progress:" line; none when it is not a number.
std::optional<int32_t> HttpProgressValue(const std::string& line);
