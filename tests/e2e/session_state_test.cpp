// What the session check takes for Alvik's sign-in, and the recent pages, in
// the real program against the fake provider: only a page Alvik really holds
// counts, in the order the engine reports it.
#include <QRegularExpression>

#include "apps_fixture.h"

namespace e2e {
namespace {

using nlohmann::json;

// The provider is set up before the program starts: Alvik's first page is then
// already what the test wants.
class AlvikStart : public AppsTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(provider.start());
  }
  void start_with(const json& state) {
    ASSERT_TRUE(provider.set_state(state));
    launch();
  }
  bool logged(const char* text) { return p().standard_output().contains(text); }
  // Requests for any other app than Alvik: the background sign-in opened one.
  json other_apps_served() {
    json out = json::array();
    for (const auto& r : provider.requests())
      if (r["host"] != "alvik.velkaro.com" && r["host"].get<std::string>().find(".velkaro.com") != std::string::npos)
        out.push_back(r);
    return out;
  }
};

// Signed out, with a start page slow to answer: while it loads, Alvik still
// holds no page, so nothing counts as signed in and no other app opens.
TEST_F(AlvikStart, ASlowStartPageOfASignedOutPersonIsNoSignIn) {
  start_with({{"require_login", true}, {"delays", {{"/home", 8000}}}});
  ASSERT_TRUE(provider.wait_for_request([](const json& r) { return r["path"] == "/home"; }));
  ASSERT_TRUE(p().wait_for_page(Provider::url("alvik", "/login"), 30000)) << p().diagnostics();
  // The check shows Alvik's page once it has stood signed out for a few seconds, in the same pass that takes it
  // as the check's answer: from then on a sign-in would have been seen.
  ASSERT_TRUE(wait_for_event("qel://loaded", [](const json& v) {
    return v.value("key", "") == "alvik" && v.value("url", "").rfind(Provider::url("alvik", "/login"), 0) == 0;
  }, 60000)) << events().dump() << "\n" << p().diagnostics();
  EXPECT_FALSE(logged("Alvik signed in")) << p().diagnostics();
  EXPECT_FALSE(logged("signing in again")) << p().diagnostics();
  EXPECT_EQ(other_apps_served(), json::array());

  // Signing in for real is seen, and the other apps follow.
  ASSERT_TRUE(provider.set_state({{"delays", json::object()}}));
  ASSERT_TRUE(click(Provider::url("alvik", "/login"), "submit").ok);
  EXPECT_TRUE(wait_until([&] { return logged("Alvik signed in (https://alvik.velkaro.com/home)"); }, 30000))
      << p().diagnostics();
  EXPECT_TRUE(provider.wait_for_request([](const json& r) { return r["host"] == "belvi.velkaro.com"; }, 30000));
}

// The network failing on Alvik's start page: the engine's error page stands at
// that page's address, but it is no signed-in page, and the log says the load failed.
TEST_F(AlvikStart, TheErrorPageOfAFailedLoadIsNoSignIn) {
  start_with({{"drop", {"/home"}}});
  const std::string home_url = Provider::url("alvik", "/home");
  const QByteArray loaded_line = ("[alvik] loaded " + home_url).c_str();
  const QByteArray failed_line = ("[alvik] failed to load " + home_url + ": ").c_str();
  // The failed load ends with the engine's error page standing in the view: logged as failed, with the
  // engine's reason and code, never as loaded.
  ASSERT_TRUE(wait_until([&] { return logged(failed_line); }, 60000)) << p().diagnostics();
  {
    const QByteArray out = p().standard_output();
    const QByteArray line = out.mid(out.indexOf(failed_line)).split('\n').front();
    EXPECT_TRUE(QRegularExpression(R"(: net::ERR_[A-Z_]+ \(error -\d+\)$)").match(QString::fromUtf8(line)).hasMatch())
        << line.toStdString();
    EXPECT_FALSE(out.contains(loaded_line)) << out.toStdString();
  }

  // The page loads again, held at the provider for twice the time a page must stand before it counts: the error
  // page stands all along, with the program running. Only the page that then arrives may count, after it.
  auto homes = [&] {
    int n = 0;
    for (const auto& req : provider.requests()) n += req["host"] == "alvik.velkaro.com" && req["path"] == "/home";
    return n;
  };
  const int failed_homes = homes();
  ASSERT_TRUE(provider.set_state({{"drop", json::array()}, {"delays", {{"/home", 6000}}}}));
  Reply r = p().invoke("reload_active", json::object());
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(wait_until([&] { return homes() > failed_homes; }, 30000)) << provider.requests().dump();
  EXPECT_EQ(other_apps_served(), json::array());
  EXPECT_TRUE(wait_until([&] { return logged("Alvik signed in (https://alvik.velkaro.com/home)"); }, 60000))
      << p().diagnostics();
  const QByteArray out = p().standard_output();
  const qsizetype second_load = out.indexOf(loaded_line);
  EXPECT_TRUE(second_load != -1 && out.indexOf("Alvik signed in") > second_load)
      << "signed in before the page loaded again: the error page counted\n" << p().diagnostics();
}

// The recent pages are read as the UI starts and only added to: titles that come while the UI starts, before it
// has read the stored list, never drop what was stored. The UI starts again here while Alvik's page names itself
// every few milliseconds, so titles always come in while it reads its settings.
TEST_F(AlvikStart, TitlesBeforeTheUiHasReadTheRecentPagesKeepTheStoredOnes) {
  const json stored = json::array({{{"key", "corra"}, {"path", "/x"}, {"title", "Stored X"}, {"at", 1}},
                                   {{"key", "belvi"}, {"path", "/y"}, {"title", "Stored Y"}, {"at", 2}}});
  // No background sign-in: an app it opens would name itself and be recorded too, whenever the machine lets it.
  ASSERT_TRUE(home.write("settings.json",
                         QByteArray::fromStdString(json({{"recent", stored}, {"backgroundSignIn", false}}).dump())));
  start_with(json::object());
  const std::string alvik = Provider::url("alvik", "/home");
  ASSERT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == alvik; }))
      << events().dump() << p().diagnostics();
  Reply flood = in_page(alvik, "(window.__n = 0, window.__flood = setInterval(() => document.title = 'Home ' + (++__n % 7), 1), true)");
  ASSERT_TRUE(flood.ok) << flood.error;
  for (int start = 0; start < 3; ++start) {
    Reply reload = p().devtools("Page.reload", json::object());
    ASSERT_TRUE(reload.ok) << reload.error;
    ASSERT_TRUE(p().wait_for_shell());
    ASSERT_TRUE(wait_until([&] { return p().eval("!!document.querySelector('.titlebar')").value == true; }, 30000))
        << p().diagnostics();
  }
  ASSERT_TRUE(in_page(alvik, "clearInterval(window.__flood), document.title = 'Done', true").ok);
  json recent;
  ASSERT_TRUE(wait_until([&] {
    std::optional<QByteArray> s = home.read("settings.json");
    if (!s) return false;
    recent = json::parse(s->toStdString(), nullptr, false).value("recent", json::array());
    return !recent.empty() && recent[0].value("title", "") == "Done";
  }, 20000)) << recent.dump();
  json kept = json::array();
  for (const auto& e : recent)
    if (e.value("key", "") != "alvik") kept.push_back(e);
  EXPECT_EQ(kept, stored) << recent.dump();
  EXPECT_EQ(recent[0].value("path", ""), "/home");
}

// The engine names a page before its load finishes: the recent pages keep the
// title with the page it names, so the palette opens that page.
TEST_F(AppsTest, RecentPagesKeepEachTitleWithItsPage) {
  // From Alvik's start page, which the program opened as it started. It is let finish first: the engine
  // reports no load at all for a page asked for while the one before still ends its own.
  playground("alvik");
  json recent;
  EXPECT_TRUE(wait_until([&] {
    std::optional<QByteArray> s = home.read("settings.json");
    if (!s) return false;
    recent = json::parse(s->toStdString(), nullptr, false).value("recent", json::array());
    for (const auto& e : recent)
      if (e.value("title", "") == "Playground") return true;
    return false;
  }, waits::kStepMs)) << recent.dump();
  for (const auto& e : recent) {
    if (e.value("key", "") != "alvik") continue;
    if (e.value("title", "") == "Playground") {
      EXPECT_EQ(e.value("path", ""), "/t/playground") << recent.dump();
    }
    if (e.value("path", "") == "/home") {
      EXPECT_EQ(e.value("title", ""), "Home") << recent.dump();
    }
  }
}

}  // namespace
}  // namespace e2e
