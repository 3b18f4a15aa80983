#pragma once
// The real window, watched from inside the link's waits: the link asks whether the
// connection still runs before each transmission and on every turn of its wait, so the
// status line seen there is the one a request was sent under, also where the workflow
// processes no events. It can also throw, once, an error nobody expects.
#include <gtest/gtest.h>

#include <QLabel>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/form1.h"
#include "tests/e2e/with_form.h"

class StatusForm : public TForm1 {
 public:
  bool running() const override {
    const std::string s = Lb_Status->text().toStdString();
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    if (!throwAt.empty() && s == throwAt) {
      throwAt.clear();
      throw std::runtime_error("unexpected");
    }
    return TForm1::running();
  }
  bool saw(const std::string& s) const {
    for (const std::string& x : seen)
      if (x == s) return true;
    return false;
  }
  mutable std::vector<std::string> seen;
  mutable std::string throwAt;
};

template <class Fixture>
using WithStatusForm = WithForm<StatusForm, Fixture>;
