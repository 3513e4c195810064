#include "notify/notify.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testbed/desktop/desktop.h"

namespace tav::notify {
namespace {

// libnotify reaches the session bus named by DBUS_SESSION_BUS_ADDRESS once per process; this test
// program points it at a private bus before the first notification.
TEST(NotifyTest, ShowsThroughTheSessionServiceAndFailsWithoutOne) {
  auto bus = testbed::PrivateBus::Start();
  ASSERT_TRUE(bus.ok()) << bus.error().Message();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->Address().c_str(), 1);
  auto notifier = NewDesktopNotifier();

  // No notification service on the bus yet: an error, no crash.
  Error missing = notifier->Show("Tavolenda", "nobody listens");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.Message().find("notification service"), std::string::npos) << missing.Message();

  auto service = testbed::FakeNotifications::Start((*bus)->Address());
  ASSERT_TRUE(service.ok()) << service.error().Message();
  ASSERT_FALSE(notifier->Show("Anmeldung erfolgreich", "LV 4711 – Platz erhalten <b>&</b>"));
  ASSERT_FALSE(notifier->Show("Second", ""));
  ASSERT_TRUE((*service)->AwaitReceived(2, 5000));
  auto got = (*service)->Received();
  EXPECT_EQ(got[0].app_name, "Tavolenda");
  EXPECT_EQ(got[0].summary, "Anmeldung erfolgreich");
  EXPECT_EQ(got[0].body, "LV 4711 – Platz erhalten <b>&</b>");
  EXPECT_EQ(got[1].summary, "Second");
}

}  // namespace
}  // namespace tav::notify
