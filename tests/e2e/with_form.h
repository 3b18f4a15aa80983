#pragma once
// Puts a window of a test's own class (a TForm1 that watches some of its calls) where the
// fixture's plain window was: same sandbox, same set-up.
#include <gtest/gtest.h>

#include "app/form1.h"

template <class Form, class Fixture>
class WithForm : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
    delete Form1;
    form = new Form;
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
  Form* form = nullptr;
};
