#pragma once
// A pty master/slave pair for tests: the code under test opens slavePath() as its serial
// device, the test plays the far end on the master.
#include <cstddef>
#include <string>

class PtyPair {
 public:
  PtyPair();  // throws std::runtime_error when no pty can be had
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slavePath() const { return slave_; }
  int masterFd() const { return master_; }

  // Keeps a descriptor of the slave open, so the master neither sees a hang-up nor loses
  // what it wrote while the code under test has the device closed.
  void holdSlave();

  // Writes all bytes to the master; false on error.
  bool write(const void* data, size_t len);
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  // Waits up to timeoutMs for the first byte, then returns what is there (at most max).
  std::string readSome(size_t max, int timeoutMs);
  // Collects up to n bytes within timeoutMs; shorter only when the time ran out.
  std::string readExact(size_t n, int timeoutMs);
  // Drops what is waiting on the master.
  void drain();

 private:
  int master_ = -1;
  int heldSlave_ = -1;
  std::string slave_;
};
