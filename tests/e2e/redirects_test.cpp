// Server redirects are judged step by step as page starts are: a foreign page
// never shows in an app's view or pop-up, whatever redirects lead to it.

#include "apps_fixture.h"

#include <QUrl>

namespace e2e {
namespace {

using nlohmann::json;

std::string via_redirect(const std::string& target) {
  return "/t/redirect?to=" + QUrl::toPercentEncoding(QString::fromStdString(target)).toStdString();
}

class Redirects : public AppsTest {
 protected:
  // Follows a link of the page, as a person's click, to a path of its app that redirects to target.
  Reply follow(const std::string& page, const std::string& target) {
    return in_page(page, "(() => { const a = document.createElement('a'); a.href = " + json(via_redirect(target)).dump() +
                             "; document.body.append(a); a.click(); return true; })()");
  }
  bool served(const std::string& host) {
    for (const auto& r : provider.requests())
      if (r["host"] == host) return true;
    return false;
  }
  bool showing(const std::string& needle) {
    for (const std::string& u : p().pages())
      if (u.find(needle) != std::string::npos) return true;
    return false;
  }
  bool reported_loaded(const std::string& needle) {
    for (const auto& e : events())
      if (e["event"] == "qel://loaded" && e["payload"].value("url", "").find(needle) != std::string::npos) return true;
    return false;
  }
  size_t loads_of(const std::string& url) {
    size_t n = 0;
    for (const auto& e : events()) n += e["event"] == "qel://loaded" && e["payload"].value("url", "") == url;
    return n;
  }
  // How often the program's log tells of sending that page out.
  int sent_out(const std::string& url) {
    return QString::fromUtf8(p().standard_output()).count(QString::fromStdString("sent to browser: " + url));
  }
};

TEST_F(Redirects, InAnAppViewAnOutsideSiteGoesToTheSystemOpenerAndTheAppStays) {
  for (const char* key : kApps) {
    SCOPED_TRACE(key);
    const std::string page = playground(key);
    const std::string outside = std::string("https://www.example.org/from-") + key;
    const size_t opened = home.opened().size();
    const size_t loads = loads_of(page);
    ASSERT_TRUE(follow(page, outside).ok);
    ASSERT_TRUE(wait_until([&] { return home.opened().size() > opened; }, 15000)) << p().diagnostics();
    EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(outside)});
    // Back on its page, loaded again: the outside site was never asked for, shown or reported, and the
    // refused step was judged once, as it was refused; the end of its load, which may come first, is not
    // judged again.
    EXPECT_TRUE(wait_until([&] { return loads_of(page) > loads; }, 20000)) << events().dump();
    EXPECT_EQ(sent_out(outside), 1) << p().diagnostics();
    EXPECT_FALSE(served("www.example.org"));
    EXPECT_FALSE(showing("example.org")) << json(p().pages()).dump();
    EXPECT_FALSE(reported_loaded("example.org")) << events().dump();
  }
  EXPECT_EQ(home.opened().size(), 4u);
}

TEST_F(Redirects, InAnAppViewTheAppsAndOtherAppsPagesStay) {
  const std::string page = playground("belvi");
  const std::string own = Provider::url("belvi", "/t/other");
  ASSERT_TRUE(follow(page, own).ok);
  EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == own; })) << events().dump();

  // Another app's page is one of the program's: it loads where it was led.
  const std::string other = Provider::url("corra", "/t/other");
  ASSERT_TRUE(p().wait_for_page(own));
  ASSERT_TRUE(follow(own, other).ok);
  EXPECT_TRUE(p().wait_for_page(other)) << events().dump() << "\n" << p().diagnostics();
  EXPECT_TRUE(home.opened().empty());
}

TEST_F(Redirects, APopUpLedOutsideHandsItOverAndCloses) {
  const std::string page = playground("belvi");
  auto open_popup = [&](const std::string& target) {
    return in_page(page, "(window.open(" + json(via_redirect(target)).dump() + "), true)");
  };

  // Within the app: the pop-up stays.
  const std::string own = Provider::url("belvi", "/t/popup");
  ASSERT_TRUE(open_popup(own).ok);
  ASSERT_TRUE(p().wait_for_page(own));

  // Outside: to the system opener, and the pop-up goes.
  const std::string outside = "https://www.example.org/popup";
  ASSERT_TRUE(open_popup(outside).ok);
  ASSERT_TRUE(wait_until([&] { return !home.opened().empty(); }, 15000)) << p().diagnostics();
  EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(outside)});
  EXPECT_TRUE(wait_until([&] { return !showing("/t/redirect") && !showing("example.org"); }, 10000))
      << json(p().pages()).dump();
  EXPECT_FALSE(served("www.example.org"));

  // Another app: that app opens the page, and the pop-up goes.
  const std::string other = Provider::url("corra", "/t/other");
  ASSERT_TRUE(open_popup(other).ok);
  EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == other; }))
      << events().dump();
  EXPECT_TRUE(wait_for_event("qel://active", [](const json& v) { return v == json{{"key", "corra"}}; }));
  EXPECT_TRUE(wait_until([&] { return !showing("/t/redirect"); }, 10000)) << json(p().pages()).dump();

  // The first pop-up is still there; it alone.
  size_t popups = 0;
  for (const std::string& u : p().pages()) popups += u == own;
  EXPECT_EQ(popups, 1u);
  EXPECT_EQ(home.opened().size(), 1u);
}

}  // namespace
}  // namespace e2e
