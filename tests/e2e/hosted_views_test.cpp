// The hosted apps in the real program against the fake provider: opening,
// page events, where links and windows go, downloads, theme and full screen.

#include "apps_fixture.h"

#include <QDateTime>

namespace e2e {
namespace {

using nlohmann::json;

class HostedViews : public AppsTest {
 protected:
  // Names of the recorded events about `key`, in order.
  std::vector<std::string> event_names(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const json& v = e["payload"];
      if ((v.is_object() && v.value("key", "") == key) || (v.is_string() && v == key)) out.push_back(e["event"]);
    }
    return out;
  }
};

TEST_F(HostedViews, OpeningAnAppShowsItOnceItsPageHasLoaded) {
  std::string url = open_loaded("belvi", "/dashboard");
  EXPECT_EQ(url, Provider::url("belvi", "/dashboard"));
  auto title = wait_for_event("qel://title", [](const json& v) { return v.value("title", "") == "Dashboard"; });
  ASSERT_TRUE(title) << events().dump();
  auto names = event_names("belvi");
  ASSERT_GE(names.size(), 3u) << events().dump();
  EXPECT_EQ(names[0], "qel://active");
  EXPECT_EQ(names[1], "qel://loading");
  EXPECT_NE(std::find(names.begin(), names.end(), "qel://loaded"), names.end());
  // It went through Alvik's authorize page: its single sign-on is stamped.
  std::string first;
  for (const auto& e : events())
    if (first.empty() && e["event"] == "qel://loading" && e["payload"].value("key", "") == "belvi")
      first = e["payload"].value("url", "");
  EXPECT_EQ(first.rfind(Provider::url("alvik", "/login?client_id=belvi_app"), 0), 0u) << first;
  auto session = home.read("session.json");
  ASSERT_TRUE(session);
  json stamps = json::parse(session->toStdString(), nullptr, false);
  ASSERT_TRUE(stamps.contains("sso.belvi")) << session->toStdString();
  EXPECT_NEAR(stamps["sso.belvi"].get<double>(), QDateTime::currentSecsSinceEpoch(), 120);
  // Loaded and active: its view shows.
  EXPECT_TRUE(wait_until([&] { return in_page(url, "document.visibilityState").value == "visible"; }, 10000));
}

}  // namespace
}  // namespace e2e
