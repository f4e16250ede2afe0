// Notices from hosted pages in the real program: toasts, banners on the
// private session bus, clicks back to the page, badges and feeds.
#include <QDBusConnection>

#include <map>

#include "apps_fixture.h"
#include "tests/fixtures/dbus_fakes.h"

namespace e2e {
namespace {

class NoticesTest : public AppsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the tests need a private session bus";
    ASSERT_TRUE(fake.registered());
    AppsTest::SetUp();
    if (IsSkipped()) return;
    Reply r = p().eval(R"((async () => {
      window.__notices = [];
      for (const name of ['qel://notice', 'qel://notices'])
        await window.__webview__.listen(name, e => window.__notices.push({event: e.event, payload: e.payload}));
      return true;
    })())");
    ASSERT_TRUE(r.ok) << r.error << "\n" << p().diagnostics();
  }

  // The payloads of the recorded notice events of that name.
  std::vector<nlohmann::json> sent(const std::string& name) {
    std::vector<nlohmann::json> out;
    Reply r = p().eval("window.__notices");
    if (r.ok)
      for (const auto& e : r.value)
        if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }

  nlohmann::json notices() {
    Reply r = p().invoke("notices_list", nlohmann::json::object());
    return r.ok ? r.value : nlohmann::json::array();
  }

  // Waits until a call for the page's click listener has arrived, counted by the page itself.
  bool page_clicked(const std::string& url) {
    return wait_until([&] { return in_page(url, "window.__clicked || 0").value == 1; }, 15000);
  }

  dbus_fakes::Notifications fake;
  dbus_fakes::LauncherWatch launcher;
};

TEST_F(NoticesTest, HiddenWindowGivesABannerWhoseClickBringsItBack) {
  const std::string url = playground("belvi");
  ASSERT_TRUE(p().request_close().ok);  // hides the window: the program keeps running
  ASSERT_TRUE(p().wait_for_visibility("hidden"));
  ASSERT_TRUE(click(url, "notify").ok);
  ASSERT_TRUE(wait_until([&] { return fake.calls.size() == 1; }, 15000)) << p().diagnostics();
  const auto& call = fake.calls[0];
  EXPECT_EQ(call.app_name, "QEL");
  EXPECT_EQ(call.summary, "Hello");
  EXPECT_EQ(call.body, "Belvi: from belvi");
  EXPECT_EQ(call.hints.value("desktop-entry").toString(), kAppId);
  EXPECT_TRUE(call.hints.contains("sound-name"));
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["read"], false);
  EXPECT_TRUE(sent("qel://notice").empty());  // a banner, not a toast
  // The summary follows a page's notice within a frame.
  ASSERT_TRUE(wait_until([&] { return !sent("qel://notices").empty(); }, 5000));
  EXPECT_EQ(sent("qel://notices").back()["unread"]["belvi"], 1);
  // The UI opens its app again once it hears of the sign-in, which on a busy machine comes only now: the
  // window is still hidden, so the notice stays unseen.
  ASSERT_TRUE(open("belvi").ok);
  EXPECT_EQ(notices()[0]["read"], false);
  EXPECT_EQ(p().invoke("notices_summary", nlohmann::json::object()).value["unread"]["belvi"], 1);

  // The person clicks the banner: the window comes back. (Whether the focus
  // follows is the window manager's matter, which the test display lacks; the
  // focus gain opening the notice is proven in-process.)
  fake.invoke_action(call.id, "default");
  EXPECT_TRUE(p().wait_for_visibility("visible"));
}

// The service names the banner clicked: an older banner opens its own notice, not the one shown after it.
TEST_F(NoticesTest, AClickOnAnOlderBannerOpensThatNoticeNotTheLatest) {
  ASSERT_TRUE(wait_signed_in());  // the UI's open on sign-in comes before the click below
  const std::string belvi = playground("belvi");
  const std::string corra = playground("corra");
  ASSERT_TRUE(p().request_close().ok);
  ASSERT_TRUE(p().wait_for_visibility("hidden"));
  const std::string note = "window.__clicked = 0; window.n = new Notification('Quiz due', {body: 'x'});"
                           "window.n.onclick = () => window.__clicked++; true";
  ASSERT_TRUE(in_page(belvi, note).ok);
  ASSERT_TRUE(wait_until([&] { return fake.calls.size() == 1; }, 15000)) << p().diagnostics();
  ASSERT_TRUE(in_page(corra, note).ok);
  ASSERT_TRUE(wait_until([&] { return fake.calls.size() == 2; }, 15000)) << p().diagnostics();
  ASSERT_EQ(fake.calls[0].body, "Belvi: x");
  ASSERT_EQ(fake.calls[1].body, "Corra: x");

  fake.invoke_action(fake.calls[0].id, "default");
  ASSERT_TRUE(p().wait_for_visibility("visible"));
  EXPECT_TRUE(page_clicked(belvi)) << events().dump() << "\n" << p().diagnostics();
  EXPECT_TRUE(wait_for_event("qel://active", [](const nlohmann::json& v) { return v["key"] == "belvi"; }));
  std::map<std::string, bool> read;
  for (const auto& n : notices()) read[n["app"].get<std::string>()] = n["read"].get<bool>();
  EXPECT_EQ(read, (std::map<std::string, bool>{{"belvi", true}, {"corra", false}})) << notices().dump();
  EXPECT_EQ(in_page(corra, "window.__clicked || 0").value, 0);
}

TEST_F(NoticesTest, ToastForAnotherAppAndItsClickFromTheUi) {
  ASSERT_TRUE(wait_signed_in());  // the UI's open on sign-in comes before the switch to Alvik below
  const std::string url = playground("belvi");
  open_loaded("alvik");  // Belvi's page stays open behind the active Alvik
  ASSERT_TRUE(in_page(url, "window.__clicked = 0; window.n = new Notification('Quiz due', {body: 'Today <b>9:00</b>'});"
                           "window.n.onclick = () => window.__clicked++; true")
                  .ok);
  ASSERT_TRUE(wait_until([&] { return notices().size() == 1; }, 15000)) << notices().dump() << p().diagnostics();
  const auto notice = notices()[0];
  EXPECT_EQ(notice["app"], "belvi");
  EXPECT_EQ(notice["title"], "Quiz due");
  EXPECT_EQ(notice["body"], "Today <b>9:00</b>");
  // The window is visible: a toast when it holds the focus, else a banner; never both.
  ASSERT_TRUE(wait_until([&] { return !sent("qel://notice").empty() || !fake.calls.empty(); }, 5000))
      << p().eval("window.__notices").value.dump() << "\n" << events().dump() << "\n" << p().diagnostics();
  if (!sent("qel://notice").empty()) {
    EXPECT_EQ(sent("qel://notice")[0], notice);
    EXPECT_TRUE(fake.calls.empty());
  } else {
    EXPECT_EQ(fake.calls[0].body, "Belvi: Today &lt;b&gt;9:00&lt;/b&gt;");
  }
  // A click on the toast (or on the panel's item) opens it.
  ASSERT_TRUE(p().invoke("notices_open", {{"id", notice["id"]}}).ok);
  EXPECT_TRUE(wait_for_event("qel://active", [](const nlohmann::json& v) { return v["key"] == "belvi"; }));
  EXPECT_TRUE(page_clicked(url));
  EXPECT_EQ(notices()[0]["read"], true);
  // An id that was never given changes nothing.
  std::size_t published = sent("qel://notices").size();
  EXPECT_EQ(p().invoke("notices_open", {{"id", 999}}).value, nullptr);
  EXPECT_EQ(p().invoke("notices_summary", nlohmann::json::object()).ok, true);
  EXPECT_EQ(sent("qel://notices").size(), published);
}

TEST_F(NoticesTest, PageBadgeReachesTheTabsAndTheLauncher) {
  const std::string url = playground("corra");
  ASSERT_TRUE(click(url, "badge").ok);
  ASSERT_TRUE(wait_until([&] {
    auto s = sent("qel://notices");
    return !s.empty() && s.back()["badges"].value("corra", 0) == 3;
  }, 15000));
  EXPECT_EQ(sent("qel://notices").back()["total"], 3);
  ASSERT_TRUE(wait_until([&] {
    return !launcher.updates.empty() && launcher.updates.back().props.value("count").toLongLong() == 3;
  }, 5000));
  EXPECT_EQ(launcher.updates.back().uri, QString("application://") + kAppId + ".desktop");
  EXPECT_TRUE(launcher.updates.back().props.value("count-visible").toBool());
  // Clearing it takes the count away.
  ASSERT_TRUE(in_page(url, "navigator.clearAppBadge().then(() => true)").ok);
  ASSERT_TRUE(wait_until([&] { return !launcher.updates.back().props.value("count-visible").toBool(); }, 5000));

  // The shell's own page is no app: the page command is refused to it.
  Reply r = p().invoke("web_badge", {{"count", 1}});
  EXPECT_FALSE(r.ok);
}

TEST_F(NoticesTest, FeedNewsReachTheBell) {
  ASSERT_TRUE(provider.set_state({{"poll_ms", 300}}));
  open_loaded("corra");
  // The first answer only marks what is already there as seen.
  ASSERT_TRUE(provider.wait_for_request([](const nlohmann::json& r) { return r.value("path", "") == "/api/notifications"; }));
  nlohmann::json item = {{"id", 7}, {"title", "Attendance"}, {"message", "Marked present"}, {"read", false},
                         {"created_at", QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString()}};
  ASSERT_TRUE(provider.set_state({{"feeds", {{"corra", {item}}}}}));
  ASSERT_TRUE(wait_until([&] { return notices().size() == 1; }, 15000)) << p().diagnostics();
  EXPECT_EQ(notices()[0]["app"], "corra");
  EXPECT_EQ(notices()[0]["title"], "Attendance");
  EXPECT_EQ(notices()[0]["body"], "Marked present");
  // Corra is the active app in a visible window: seen when the window holds the focus, else a banner.
  const QByteArray log = p().standard_output();
  const bool seen = log.contains("[corra] notification #1 -> Seen");
  EXPECT_TRUE(seen || log.contains("[corra] notification #1 -> Banner")) << log.toStdString();
  EXPECT_EQ(notices()[0]["read"], seen);
  if (!seen) {
    EXPECT_TRUE(wait_until([&] { return fake.calls.size() == 1; }, 5000));
  }
}

}  // namespace
}  // namespace e2e
