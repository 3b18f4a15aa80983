#pragma once
// One HTTP upload to the second stage, over the serial line or a TCP connection:
// "PUT /FLASH HTTP/1.1" with Content-Length and X-Content-CRC, the answer, exactly the
// announced body, then the status lines while the image goes into the flash.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boxsim {

class Box;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Send = std::function<void(const std::string&)>;
  HttpSession(Box& box, std::string via, Send send) : box_(box), via_(std::move(via)), send_(std::move(send)) {}
  void feed(const uint8_t* p, size_t n);
  // How the session ends its connection (TCP only; the serial line has none to end).
  void onHangUp(std::function<void()> fn) { hangUp_ = std::move(fn); }

 private:
  enum class State { Header, Body, Working };
  void headerDone(const std::string& block);
  void respond(int code, const char* text);
  void bodyDone();
  void status(const std::string& line);
  void later(int64_t ms, std::function<void(HttpSession&)> fn);
  void eraseStep();
  void writeStep();
  void finish();

  Box& box_;
  std::string via_;
  Send send_;
  std::function<void()> hangUp_;
  State state_ = State::Header;
  std::string head_;
  std::string body_;
  uint32_t length_ = 0;
  uint32_t expectedCrc_ = 0;
  uint32_t written_ = 0;
  int64_t stepMs_ = 0;
};

}  // namespace boxsim
