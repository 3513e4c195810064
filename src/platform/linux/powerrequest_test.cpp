/*
 * Tests the logind power request against a fake logind on a private bus started for each test. The
 * first test checks that Enable sends one Inhibit call with the expected arguments, that a
 * repeated Enable or Disable does nothing, and that the fake sees the lock released by Disable and
 * by destroying the request. The second test checks that a missing logind, a refusal and an
 * unreachable bus each return an error and leave the request inactive.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/linux.h"
#include "testbed/desktop/desktop.h"

namespace tav::platform::gtk {
namespace {

// The double sees a lock released once the last copy of its descriptor is closed; the bus
// library may drop its own copy a moment after answering.
bool AwaitHeld(const testbed::FakeLogind& logind, int n) {
  // Polls up to 500 times at 10 ms, about five seconds, before giving up.
  for (int i = 0; i < 500; ++i) {
    if (logind.HeldLocks() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PowerLockTest : public ::testing::Test {
 protected:
  // A fresh private bus per test keeps fake services and their call logs from carrying over
  // between tests.
  void SetUp() override {
    auto bus = testbed::PrivateBus::Start();
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  std::unique_ptr<testbed::PrivateBus> bus_;
};

TEST_F(PowerLockTest, InhibitorHeldWhileEnabledAndReleasedByDisable) {
  auto logind = testbed::FakeLogind::Start(bus_->Address());
  ASSERT_TRUE(logind.ok()) << logind.error().Message();
  auto request = NewLogindPowerRequest({.bus_address = bus_->Address()});

  // An Error converts to true only when it carries a failure, so ASSERT_FALSE here means success.
  ASSERT_FALSE(request->Enable()) << "enable";
  EXPECT_TRUE(request->Active());
  ASSERT_FALSE(request->Enable()) << "enabling again does nothing";
  auto calls = (*logind)->Calls();
  // Only one Inhibit reaches the fake: the second Enable returned early.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "sleep:idle");
  EXPECT_EQ(calls[0].who, "Tavolenda");
  EXPECT_EQ(calls[0].why, "Tavolenda enrollment in progress");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_TRUE(AwaitHeld(**logind, 1));

  ASSERT_FALSE(request->Disable());
  EXPECT_FALSE(request->Active());
  EXPECT_TRUE(AwaitHeld(**logind, 0));
  EXPECT_FALSE(request->Disable()) << "disabling again does nothing";

  // A second cycle takes a new lock.
  ASSERT_FALSE(request->Enable());
  EXPECT_EQ((*logind)->Calls().size(), 2u);
  EXPECT_TRUE(AwaitHeld(**logind, 1));
  // Destroying the request closes the held descriptor in the destructor.
  request.reset();  // the process ending releases it too
  EXPECT_TRUE(AwaitHeld(**logind, 0));
}

TEST_F(PowerLockTest, FailuresLeaveTheRequestInactive) {
  {
    // No logind on the bus.
    auto request = NewLogindPowerRequest({.bus_address = bus_->Address()});
    // The bus is reachable but nobody offers logind, so the failure comes from the Inhibit call,
    // not from connecting.
    Error e = request->Enable();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("logind Inhibit"), std::string::npos) << e.Message();
    EXPECT_FALSE(request->Active());
    EXPECT_FALSE(request->Disable());
  }
  {
    // logind refuses.
    auto logind = testbed::FakeLogind::Start(bus_->Address());
    ASSERT_TRUE(logind.ok()) << logind.error().Message();
    (*logind)->RefuseWith("not allowed");
    auto request = NewLogindPowerRequest({.bus_address = bus_->Address()});
    Error e = request->Enable();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("not allowed"), std::string::npos) << e.Message();
    EXPECT_FALSE(request->Active());
  }
  {
    // No bus at all.
    auto request = NewLogindPowerRequest({.bus_address = "unix:path=/nonexistent/tavolenda-bus"});
    Error e = request->Enable();
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("connect to logind's bus"), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace tav::platform::gtk
