// Log-out, shutdown and `kill` end the program the way a quit does: what was
// changed a moment before is written out.

#include <csignal>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include "harness.h"

namespace e2e {
namespace {

class QuitSignalTest : public ProgramTest {};

TEST_F(QuitSignalTest, SignalsSaveThenClose) {
  struct Case {
    int signo;
    bool whole_group;
    const char* what;
  } cases[] = {
      {SIGTERM, false, "SIGTERM"},
      {SIGHUP, false, "SIGHUP"},
      {SIGINT, true, "SIGINT to the process group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    // A long auto-save delay: only the exit can write this change.
    const Reply rid = p.invoke("plugin:store|load", {{"path", "probe.json"}, {"options", {{"autoSave", 600000}}}});
    ASSERT_TRUE(rid.ok) << rid.error;
    // The set is answered once its change is written, here at the exit: not waited for. The read
    // after it shows the change made.
    const Reply set = p.eval("window.__webview__.invoke('plugin:store|set', " +
                             nlohmann::json{{"rid", rid.value}, {"key", "changed"}, {"value", c.what}}.dump() +
                             ").catch(() => {}); window.__webview__.invoke('plugin:store|get', " +
                             nlohmann::json{{"rid", rid.value}, {"key", "changed"}}.dump() + ")");
    ASSERT_TRUE(set.ok) << set.error;
    ASSERT_EQ(set.value, nlohmann::json::array({c.what, true}));
    p.send_signal(c.signo, c.whole_group);
    ASSERT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();

    const std::optional<QByteArray> saved = home.read("probe.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(nlohmann::json::parse(saved->begin(), saved->end(), nullptr, false).value("changed", ""), c.what);
    const std::optional<QByteArray> state = home.read(".window-state.json");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(nlohmann::json::parse(state->begin(), state->end(), nullptr, false).contains("main"));
  }
}

// A quit while a sign-out still runs its steps ends the program all the same: the command's wait for them ends
// with the main loop. The signal goes on the sign-out's first event, which leaves at least its two waits (2.2 s)
// before it ends; the page awaits that event, so no poll stands between it and the signal.
TEST_F(QuitSignalTest, AQuitDuringASignOutEndsTheProgram) {
  // A machine too busy to answer within that time gets another try, never a pass that missed the race.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Home home;
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell()) << p.diagnostics();
    QElapsedTimer asked;
    asked.start();
    const Reply started = p.eval(R"((async () => {
      let started;
      const start = new Promise(ok => { started = ok; });
      await window.__webview__.listen('qel://signout', e => { if (e.payload === 'start') started(true); });
      window.__webview__.invoke('sign_out').catch(() => {});
      return await start;
    })())");
    ASSERT_TRUE(started.ok && started.value == true) << started.error << p.diagnostics();
    p.send_signal(SIGTERM);
    // Sent before the sign-out could have ended: the quit came inside it.
    const bool inside = asked.elapsed() < 2'200;
    ASSERT_EQ(p.wait_for_exit(30000), 0) << p.diagnostics();
    if (inside) return;
  }
  FAIL() << "the signal never came while the sign-out ran";
}

#if defined(QEL_OLD_RELEASE)
// A build with an update key checks against a server that takes the
// connection and never answers: quitting does not wait for it.
TEST_F(QuitSignalTest, SigtermEndsAnUpdateCheckInFlight) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (silent.hasPendingConnections()) held.push_back(silent.nextPendingConnection());
  });
  Home home;
  Program p(home);
  p.set_binary(QEL_OLD_RELEASE);
  p.set_env("https_proxy", "http://127.0.0.1:" + QString::number(silent.serverPort()));
  p.set_env("no_proxy", "");
  p.set_env("NO_PROXY", "");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell()) << p.diagnostics();
  ASSERT_TRUE(p.eval("window.__webview__.invoke('update_check').then(r => 0, e => 0), true").ok);
  ASSERT_TRUE(wait_until([&] { return !held.empty(); }, 10000)) << p.diagnostics();
  wait_until([] { return false; }, 500);

  // Well within the check's own 20 s limit.
  p.send_signal(SIGTERM);
  ASSERT_EQ(p.wait_for_exit(10000), 0) << p.diagnostics();
  EXPECT_TRUE(p.standard_output().contains("quit signal received; closing down"));
  EXPECT_TRUE(home.read(".window-state.json").has_value());
}
#endif

}  // namespace
}  // namespace e2e
