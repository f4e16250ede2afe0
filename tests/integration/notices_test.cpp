// Notices, banners and the launcher count in the real program, on the private
// session bus every test process runs on.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>

#include <csignal>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/menu.h"
#include "framework/notification.h"
#include "framework/window.h"
#include "harness.h"
#include "tests/fixtures/dbus_fakes.h"
#include "src/notifications.h"
#include "src/webviews.h"

using it::app;
namespace nt = qel::notifications;

using FakeNotifications = dbus_fakes::Notifications;
using LauncherWatch = dbus_fakes::LauncherWatch;

namespace {

// Returns once everything the bus had routed to the program has been handled.
void bus_round_trip() {
  QDBusConnection::sessionBus().call(dbus_fakes::get_id());
  QCoreApplication::processEvents();
}

fw::WebView* shell() {
  fw::WebView* v = app().get_webview("shell");
  EXPECT_TRUE(v && it::wait_ready(v));
  return v;
}

// The main window out of sight, so that notices become banners. The window
// system activates the window it showed at start-up some time later: that
// gain must come before the banners, not after them.
void hide_main() {
  fw::Window* main = app().get_window("main");
  it::wait_until([&] { return main->widget()->isActiveWindow(); }, 5000);
  main->hide();
  ASSERT_TRUE(it::wait_until([] { return !app().get_window("main")->is_visible(); }));
}

std::string read_log() {
  QFile f(app().log_file());
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll().toStdString();
}

TEST(Banners, NoticeBecomesOneNotifyCallWithEscapedBody) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "the tests need a private session bus";
  FakeNotifications fake;
  ASSERT_TRUE(fake.registered());
  hide_main();

  struct Case {
    std::string title, body;
    bool silent;
    QString shown_body;
  } cases[] = {
      {"Quiz <1> due", "Tom & <b>Jerry</b>", false, "Belvi: Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;"},
      {"Silent one", "", true, "Belvi"},
  };
  for (const auto& c : cases) {
    std::size_t before = fake.calls.size();
    ASSERT_FALSE(nt::web_notify(app(), std::string("belvi"), "pg1", c.title, c.body, std::nullopt, c.silent));
    ASSERT_TRUE(it::wait_until([&] { return fake.calls.size() == before + 1; }));
    const auto& call = fake.calls.back();
    EXPECT_EQ(call.app_name, "QEL");
    EXPECT_EQ(call.summary.toStdString(), c.title);
    EXPECT_EQ(call.body, c.shown_body);
    EXPECT_EQ(call.replaces_id, 0u);
    EXPECT_EQ(call.actions, QStringList({"default", "Open"}));
    EXPECT_EQ(call.hints.value("desktop-entry").toString(), "com.velkaro.qel.desktop");
    EXPECT_EQ(call.hints.contains("sound-name"), !c.silent);
    EXPECT_EQ(call.hints.value("suppress-sound").toBool(), c.silent);
    EXPECT_EQ(call.timeout, -1);
  }
  // The test banner: fixed texts, with sound, and it stores nothing.
  fw::WebView* sh = shell();
  auto before_list = it::invoke(sh, "notices_list");
  std::size_t before = fake.calls.size();
  auto r = it::invoke(sh, "os_test_banner");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  EXPECT_EQ(r.value, "null");
  ASSERT_TRUE(it::wait_until([&] { return fake.calls.size() == before + 1; }));
  EXPECT_EQ(fake.calls.back().summary, "Notifications are on");
  EXPECT_EQ(fake.calls.back().body, "QEL: You'll see messages, reminders and alerts from every QEL app here.");
  EXPECT_EQ(fake.calls.back().hints.value("sound-name").toString(), "message-new-instant");
  EXPECT_EQ(it::invoke(sh, "notices_list").value, before_list.value);
}

// A server without "body-markup" shows every entity as written: it gets the
// text as it is. It is asked once, not once per banner; a page's control
// characters are gone from what it shows.
TEST(Banners, PlainServerGetsPlainTextAndIsAskedOnce) {
  FakeNotifications fake;
  fake.capabilities = {"body", "actions"};
  ASSERT_TRUE(fake.registered());
  bus_round_trip();  // the program has seen the server change
  hide_main();
  std::string body = "Tom & <b>Jerry</b>'s \x1b[2J\a\xe2\x80\xae" "both";
  body += '\0';
  body += "after";
  for (int i = 0; i < 3; ++i) {
    std::size_t before = fake.calls.size();
    ASSERT_FALSE(nt::web_notify(app(), std::string("belvi"), "pg" + std::to_string(i), "Quiz\x07 <due>", body,
                                std::nullopt, std::nullopt));
    ASSERT_TRUE(it::wait_until([&] { return fake.calls.size() == before + 1; }));
    EXPECT_EQ(fake.calls.back().summary, "Quiz <due>");
    EXPECT_EQ(fake.calls.back().body, "Belvi: Tom & <b>Jerry</b>'s [2Jbothafter");
  }
  EXPECT_EQ(fake.capability_calls, 1);
}

TEST(Banners, ClickOnOurBannerRaisesMainAndOpensTheNotice) {
  FakeNotifications fake;
  ASSERT_TRUE(fake.registered());
  hide_main();
  // The person works in another program: giving the focus back to main is a gain.
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  ASSERT_TRUE(it::wait_until([&] { return elsewhere.isActiveWindow(); }));
  ASSERT_FALSE(nt::web_notify(app(), std::string("corra"), "c1", "Hello", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(it::wait_until([&] { return fake.calls.size() == 1; }));
  bus_round_trip();  // the program has the server's answer: the id 101
  fw::Window* main = app().get_window("main");
  // Another program's notification, or an action other than the default one, is not ours.
  fake.invoke_action(999, "default");
  fake.invoke_action(101, "reply");
  fake.sync();
  bus_round_trip();
  EXPECT_FALSE(main->is_visible());
  auto list = nt::list_notices(nt::notifier_state(app()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].read);
  fake.invoke_action(101, "default");
  EXPECT_TRUE(it::wait_until([&] { return main->is_visible(); }));
  // Its focus gain comes within six seconds of the banner: the notice opens.
  EXPECT_TRUE(it::wait_until([&] { return nt::list_notices(nt::notifier_state(app()))[0].read; }));
  EXPECT_EQ(qel::webviews::active_app_id(qel::webviews::shell_state(app())), "corra");
}

// How many banners dunst shows now; -1 when it does not answer.
int dunst_shown() {
  QDBusMessage get = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.dunstproject.cmd0") << QString("displayedLength");
  QDBusMessage reply = QDBusConnection::sessionBus().call(get);
  if (reply.type() != QDBusMessage::ReplyMessage) return -1;
  return reply.arguments().value(0).value<QDBusVariant>().variant().toInt();
}

// A real notification server (dunst) on the test's bus and display. Its own action command clicks the banner
// it shows first: of banners alike, the oldest. The clock is the test's, so a banner is as old as the test says.
class BannerClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString dunst = QStandardPaths::findExecutable("dunst");
    ASSERT_FALSE(dunst.isEmpty()) << "dunst is part of the test set-up";
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "dunst needs the test display";
    server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server_.start(dunst, {"-config", "/dev/null"});
    ASSERT_TRUE(server_.waitForStarted());
    auto* bus = QDBusConnection::sessionBus().interface();
    ASSERT_TRUE(it::wait_until([&] { return bus->isServiceRegistered("org.freedesktop.Notifications").value(); }));
    hide_main();
    // The person works in another program: giving the focus back to main is a gain.
    elsewhere_.show();
    elsewhere_.activateWindow();
    ASSERT_TRUE(it::wait_until([&] { return elsewhere_.isActiveWindow(); }));
    fw::set_clock(&clock_);
  }
  void TearDown() override {
    fw::set_clock(nullptr);
    server_.kill();
    server_.waitForFinished();
  }

  void banner(const std::string& key, const std::string& page_id) {
    ASSERT_FALSE(nt::web_notify(app(), key, page_id, "Quiz due", std::string("x"), std::nullopt, std::nullopt));
  }
  // Once dunst shows them all, the program has its answers with their ids: they came before the count's.
  void wait_shown(int n) { ASSERT_TRUE(it::wait_until([&] { return dunst_shown() == n; })) << dunst_shown(); }
  // Clicks the first banner through dunst, then waits for the main window's focus gain that follows.
  void click_first() {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.dunstproject.cmd0", "NotificationAction");
    call << 0u;
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    fw::Window* main = app().get_window("main");
    ASSERT_TRUE(it::wait_until([&] { return main->is_visible() && main->widget()->isActiveWindow(); }));
    bus_round_trip();
  }
  std::map<std::string, bool> read_by_app() {
    std::map<std::string, bool> out;
    for (const auto& n : nt::list_notices(nt::notifier_state(app()))) out[n.app] = n.read;
    return out;
  }

  fw::VirtualClock clock_;
  QProcess server_;
  QWidget elsewhere_;
};

// Belvi's banner clicked while Corra's, shown after it, is still up: Belvi's notice opens, and the focus gain
// that showing the window brings does not open Corra's as well.
TEST_F(BannerClicks, AnOlderBannerClickedOpensItsOwnNotice) {
  banner("belvi", "b1");
  clock_.advance(1'000);
  banner("corra", "c1");
  wait_shown(2);
  click_first();
  EXPECT_EQ(read_by_app(), (std::map<std::string, bool>{{"belvi", true}, {"corra", false}}));
  EXPECT_EQ(qel::webviews::active_app_id(qel::webviews::shell_state(app())), "belvi");
  EXPECT_FALSE(nt::take_last_banner(nt::notifier_state(app())));
}

// A banner clicked long after it showed still opens its notice: the click names it, no time rule guesses.
TEST_F(BannerClicks, ABannerClickedLateStillOpensItsNotice) {
  banner("belvi", "b1");
  wait_shown(1);
  clock_.advance(9'000);
  click_first();
  EXPECT_EQ(read_by_app(), (std::map<std::string, bool>{{"belvi", true}}));
  EXPECT_EQ(qel::webviews::active_app_id(qel::webviews::shell_state(app())), "belvi");
}

TEST(Banners, MissingServerIsLoggedNotFatal) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
  hide_main();
  ASSERT_FALSE(nt::web_notify(app(), std::string("dessa"), "d1", "Nobody listens", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(it::wait_until([] { return read_log().find("OS notification failed: ") != std::string::npos; }));
  EXPECT_NE(read_log().find("[qel_desktop_lib::os_notify][WARN] OS notification failed: org.freedesktop.DBus.Error.ServiceUnknown"),
            std::string::npos);
  // The notice itself is stored and counted.
  auto list = nt::list_notices(nt::notifier_state(app()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Nobody listens");
  EXPECT_FALSE(list[0].read);
}

// Setting notifications up from the UI tells the truth: no server means the test banner fails, and a desktop
// whose notification settings nobody knows says so.
TEST(Banners, WithoutAServerTheTestBannerAndTheSettingsSayWhy) {
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
  auto r = it::invoke(shell(), "os_test_banner");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "no notification service is running on this desktop");
  qputenv("XDG_CURRENT_DESKTOP", "openbox");
  r = it::invoke(shell(), "os_open_settings");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "no notification settings are known for this desktop");
}

// The settings page asks whether banners can show at all before any is sent: the bus's word on its notification
// server, as it comes and goes.
TEST(Banners, TheServiceCheckFollowsTheServerOnTheBus) {
  const QString none = R"("no notification service is running on this desktop")";
  auto* bus = QDBusConnection::sessionBus().interface();
  ASSERT_FALSE(bus->isServiceRegistered("org.freedesktop.Notifications").value());
  auto r = it::invoke(shell(), "os_notification_service");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  EXPECT_EQ(r.value, none);
  {
    FakeNotifications fake;
    ASSERT_TRUE(bus->isServiceRegistered("org.freedesktop.Notifications").value());
    r = it::invoke(shell(), "os_notification_service");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, "null");
    // Only the bus is asked: the server sees no call.
    EXPECT_TRUE(fake.calls.empty());
  }
  ASSERT_TRUE(it::wait_until([&] { return !bus->isServiceRegistered("org.freedesktop.Notifications").value(); }));
  r = it::invoke(shell(), "os_notification_service");
  EXPECT_EQ(r.value, none);
}


// A desktop whose bus starts its notification server on demand, with none running yet: the settings page is
// told banners work, the check itself starts nothing, and the test banner starts the server and shows. Runs
// on a bus with that server's service file (tests/CMakeLists.txt).
TEST(Banners, AServerTheBusStartsOnDemandCounts) {
  const QString name = "org.freedesktop.Notifications";
  auto* bus = QDBusConnection::sessionBus().interface();
  ASSERT_TRUE(bus->activatableServiceNames().value().contains(name)) << "run on the bus with the service file";
  ASSERT_FALSE(bus->isServiceRegistered(name).value());
  auto r = it::invoke(shell(), "os_notification_service");
  ASSERT_TRUE(r.ok) << r.value.toStdString();
  EXPECT_EQ(r.value.toStdString(), "null");
  EXPECT_FALSE(bus->isServiceRegistered(name).value());
  r = it::invoke(shell(), "os_test_banner");
  EXPECT_TRUE(r.ok) << r.value.toStdString();
  EXPECT_TRUE(it::wait_until([&] { return dunst_shown() == 1; }));
  EXPECT_EQ(read_log().find("OS notification failed"), std::string::npos);
  // The server the bus started goes with the test.
  const QDBusReply<uint> pid = bus->servicePid(name);
  if (pid.isValid() && pid.value() > 0) ::kill(static_cast<pid_t>(pid.value()), SIGTERM);
}

TEST(Banners, RealNotificationServerShowsThem) {
  QString dunst = QStandardPaths::findExecutable("dunst");
  ASSERT_FALSE(dunst.isEmpty()) << "dunst is part of the test set-up";
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("DISPLAY")) << "dunst needs the test display";
  QProcess server;
  server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server.start(dunst, {"-config", "/dev/null"});
  ASSERT_TRUE(server.waitForStarted());
  auto* bus = QDBusConnection::sessionBus().interface();
  ASSERT_TRUE(it::wait_until([&] { return bus->isServiceRegistered("org.freedesktop.Notifications").value(); }));
  auto shown = dunst_shown;
  ASSERT_EQ(shown(), 0);
  auto r = it::invoke(shell(), "os_notification_service");
  EXPECT_EQ(r.value, "null");
  r = it::invoke(shell(), "os_test_banner");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(it::wait_until([&] { return shown() == 1; }));
  EXPECT_EQ(read_log().find("OS notification failed"), std::string::npos);
  server.kill();
  server.waitForFinished();
}

TEST(Publishing, LauncherCountAndTrayTooltipFollowTheTotal) {
  LauncherWatch watch;
  auto& n = nt::notifier_state(app());
  ASSERT_TRUE(fw::tray_tooltip(app(), "qel")) << "setup builds the tray icon";
  struct Step {
    std::int64_t badge;
    qint64 count;
    bool visible;
    const char* tooltip;
  } steps[] = {{7, 7, true, "QEL: 7 new"}, {-1, 0, false, "QEL"}, {12345, 9999, true, "QEL: 9999 new"}, {0, 0, false, "QEL"}};
  for (const auto& s : steps) {
    std::size_t before = watch.updates.size();
    nt::set_app_badge(n, "alvik", s.badge);
    nt::publish_notices(app());
    ASSERT_TRUE(it::wait_until([&] { return watch.updates.size() == before + 1; })) << s.badge;
    EXPECT_EQ(watch.updates.back().uri, "application://com.velkaro.qel.desktop.desktop");
    EXPECT_EQ(watch.updates.back().props.value("count").toLongLong(), s.count);
    EXPECT_EQ(watch.updates.back().props.value("count-visible").toBool(), s.visible);
    EXPECT_EQ(fw::tray_tooltip(app(), "qel"), QString(s.tooltip)) << s.badge;
  }
}

TEST(Publishing, UiGetsTheSummaryAndTheCommandsAgree) {
  fw::WebView* sh = shell();
  it::eval(sh, "window.__itSummaries = []; window.__webview__.listen('qel://notices', e => window.__itSummaries.push(e.payload));"
               "true");
  // The listener is registered once its call came back.
  ASSERT_TRUE(it::invoke(sh, "notices_summary").ok);
  auto& n = nt::notifier_state(app());
  hide_main();
  ASSERT_FALSE(nt::web_notify(app(), std::string("belvi"), "b1", "One", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(nt::web_notify(app(), std::string("belvi"), "b2", "Two", std::nullopt, std::nullopt, std::nullopt));
  nt::set_app_badge(n, "dessa", 3);
  nt::publish_notices(app());
  const std::string expected = R"({"unread":{"belvi":2},"badges":{"dessa":3},"total":5})";
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(sh, "JSON.stringify(window.__itSummaries.at(-1) || null)").toString().toStdString() == expected;
  }));
  EXPECT_EQ(it::invoke(sh, "notices_summary").value.toStdString(), expected);
  auto list = nlohmann::json::parse(it::invoke(sh, "notices_list").value.toStdString());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "Two");
  EXPECT_EQ(list[0].size(), 6u);

  // Read all, then clear: each publishes; ids go on after the clear.
  EXPECT_EQ(it::invoke(sh, "notices_read_all").value, "null");
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(sh, "window.__itSummaries.at(-1).total").toInt() == 3;
  }));
  EXPECT_EQ(it::invoke(sh, "notices_clear").value, "null");
  ASSERT_TRUE(it::wait_until([&] {
    return it::eval(sh, "JSON.stringify(window.__itSummaries.at(-1))").toString() == R"({"unread":{},"badges":{},"total":0})";
  }));
  ASSERT_FALSE(nt::web_notify(app(), std::string("belvi"), "b3", "Three", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(nt::list_notices(n).at(0).id, 3u);
  ASSERT_TRUE(it::wait_until([&] { return it::eval(sh, "window.__itSummaries.at(-1).total").toInt() == 1; }));

  // Ids are unsigned: a negative one is refused, not read as some other id.
  auto minus = it::invoke(sh, "notices_open", R"({"id":-1})");
  EXPECT_FALSE(minus.ok);
  EXPECT_EQ(minus.value.toStdString(),
            "invalid args `id` for command `notices_open`: invalid value: integer `-1`, expected u64");
  // The app's only unread notice: opening the app marks nothing more, so the open itself must tell the UI.
  EXPECT_EQ(it::invoke(sh, "notices_open", R"({"id":3})").value, "null");
  const QString last = "JSON.stringify(window.__itSummaries.at(-1))";
  EXPECT_TRUE(it::wait_until([&] { return it::eval(sh, last).toString() == R"({"unread":{},"badges":{},"total":0})"; }))
      << it::eval(sh, last).toString().toStdString();

  EXPECT_EQ(it::invoke(sh, "focus_session").value, "null");
  nt::set_focus_session(n, "dessa");
  EXPECT_EQ(it::invoke(sh, "focus_session").value, "\"dessa\"");
  for (const char* cmd : {"os_permission", "os_permission_request", "os_permission"})
    EXPECT_EQ(it::invoke(sh, cmd).value, "\"unknown\"") << cmd;
}

TEST(Publishing, OffThreadPublishNeverOvertakesANewerOne) {
  fw::WebView* sh = shell();
  it::eval(sh, "window.__itTotals = []; window.__webview__.listen('qel://notices', e => window.__itTotals.push(e.payload.total));"
               "true");
  ASSERT_TRUE(it::invoke(sh, "notices_summary").ok);
  auto& n = nt::notifier_state(app());
  // A worker changes the store and publishes while the UI thread is busy; the
  // UI thread then makes a newer change and publishes at once.
  std::thread worker([&] {
    nt::set_app_badge(n, "corra", 1);
    nt::publish_notices(app());
  });
  worker.join();
  nt::set_app_badge(n, "corra", 2);
  nt::publish_notices(app());
  ASSERT_TRUE(it::wait_until([&] { return it::eval(sh, "window.__itTotals.length").toInt() >= 2; }));
  // Let anything still queued arrive, then the last word must be the newest state.
  it::invoke(sh, "notices_summary");
  EXPECT_EQ(it::eval(sh, "window.__itTotals.at(-1)").toInt(), 2);
}

}  // namespace

