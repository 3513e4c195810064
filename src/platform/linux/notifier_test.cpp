#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux.h"
#include "testbed/desktop/desktop.h"

namespace tav::platform::gtk {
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

  // Shown from several threads at once, through two notifiers: every one arrives, none is lost
  // or mixed up.
  auto other = NewDesktopNotifier();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Notifier& by = t % 2 == 0 ? *notifier : *other;
      for (int i = 0; i < 3; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        EXPECT_FALSE(by.Show("Concurrent " + id, "Body " + id));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE((*service)->AwaitReceived(2 + 12, 5000));
  std::set<std::string> summaries;
  for (const auto& n : (*service)->Received()) {
    if (n.summary.starts_with("Concurrent ")) {
      EXPECT_EQ(n.body, "Body " + n.summary.substr(11));
      summaries.insert(n.summary);
    }
  }
  EXPECT_EQ(summaries.size(), 12u);
}

}  // namespace
}  // namespace tav::platform::gtk
