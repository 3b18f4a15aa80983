#pragma once
#include <stdexcept>
#include <string>

// A workflow leaves a step with it; the failed step's text is already in the status line.
class EFlashError : public std::runtime_error {
 public:
  explicit EFlashError(const std::string& m = "") : std::runtime_error(m) {}
};
// The user stopped the HTTP upload.
class EAbortError : public std::runtime_error {
 public:
  explicit EAbortError(const std::string& m = "") : std::runtime_error(m) {}
};
