/*
 * Each wrapper hides the ProgramSession step of the same name, calls it by its qualified name and
 * hands the returned error text to Check, where an empty string passes and any other text becomes
 * the failure message.
 */
#pragma once

// ProgramSession as a gtest fixture: each step fails the test with the
// session's own account of what went wrong.

#include <gtest/gtest.h>

#include <string>

#include "tests/program/testing/program_session.h"

namespace brennvale::testing {

class ProgramSessionTest : public ::testing::Test, public ProgramSession {
 protected:
  // gtest calls this after a failed step too, so the session is stopped either way.
  void TearDown() override { Stop(); }

  // ASSERT_EQ returns from Check alone: the test body runs on after a failed step unless it asks
  // HasFatalFailure().
  static void Check(const std::string& error) { ASSERT_EQ(error, ""); }
  void StartProgram(const std::string& instance_name) { Check(ProgramSession::StartProgram(instance_name)); }
  void WaitForMainWindow(ShownWindow* main) { Check(ProgramSession::WaitForMainWindow(main)); }
  void RequestConnection(const ShownWindow& main, const std::string& device_id) {
    Check(ProgramSession::RequestConnection(main, device_id));
  }
  void WaitForPromptCard(const ShownWindow& main, ui::testing::Box* card) {
    Check(ProgramSession::WaitForPromptCard(main, card));
  }
  static void EnterPassword(const ShownWindow& main, const ui::testing::Box& card, const std::string& password) {
    Check(ProgramSession::EnterPassword(main, card, password));
  }
  void WaitForStreamWindow(const ShownWindow& main, ShownWindow* stream) {
    Check(ProgramSession::WaitForStreamWindow(main, stream));
  }
  void QuitProgram() { Check(ProgramSession::QuitProgram()); }
};

}  // namespace brennvale::testing
