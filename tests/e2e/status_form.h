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

// Puts a StatusForm where the fixture's plain window was (same sandbox, same set-up).
template <class Fixture>
class WithStatusForm : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    delete Form1;
    form = new StatusForm;
    Form1 = form;
    form->dialogs().setScripted(true);
    form->FormCreate(nullptr);
    this->w = form;
  }
  void TearDown() override {
    Fixture::TearDown();
    form = nullptr;
    ResetTerminated();
  }
  StatusForm* form = nullptr;
};
