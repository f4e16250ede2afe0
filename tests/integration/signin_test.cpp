// The browser sign-in inside the real program: the system opener is a
// recording stand-in on PATH, the listener is reached by a real TCP client,
// and time is virtual.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <csignal>

#include "framework/clock.h"
#include "framework/opener.h"
#include "harness.h"
#include "src/browser_signin.h"
#include "src/webviews.h"

using it::app;
using it::log_text;
namespace bs = qel::browser_signin;

namespace {

// One virtual clock for the whole file: the duplicate guard remembers
// instants across tests, so time must only move forward.
fw::VirtualClock& vclock() {
  static fw::VirtualClock c;
  return c;
}

// Records what would have opened in the system browser.
class RecordingOpener {
 public:
  RecordingOpener() {
    old_path_ = qgetenv("PATH");
    log_ = dir_.path() + "/opened.txt";
    then("exit 0");
    use(true);
  }
  ~RecordingOpener() {
    qputenv("PATH", old_path_);
    end_running();
  }
  // What the stand-in does once it has recorded the call: "exit 3" fails as
  // xdg-open does when no method is available; "stay" keeps running, as an
  // opener does that waits for the browser it started.
  void then(const QString& behaviour) {
    QFile script(dir_.path() + "/xdg-open");
    script.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QString tail = behaviour == "stay" ? "echo $$ > '" + dir_.path() + "/running.pid'\nexec sleep 60\n" : behaviour + "\n";
    script.write(("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_ + "'\n" + tail).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // Ends a stand-in that stayed, by its own pid: it exits as killed, a failure.
  bool end_running() {
    QFile pid(dir_.path() + "/running.pid");
    if (!pid.open(QIODevice::ReadOnly)) return false;
    const int n = pid.readAll().trimmed().toInt();
    pid.close();
    pid.remove();
    return n > 0 && ::kill(n, SIGTERM) == 0;
  }
  bool running_started() const { return QFile::exists(dir_.path() + "/running.pid"); }
  // Without it on PATH there is no opener at all.
  void use(bool present) { qputenv("PATH", present ? (dir_.path().toUtf8() + ":" + old_path_) : QByteArray(dir_.path().toUtf8() + "/none")); }
  QStringList opened() const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  bool wait_for(int n) const {
    return it::wait_until([&] { return opened().size() >= n; }, 10000);
  }

 private:
  QTemporaryDir dir_;
  QString log_;
  QByteArray old_path_;
};

class Signin : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app().get_webview("shell");
    ASSERT_TRUE(shell_ && it::wait_ready(shell_));
    ASSERT_TRUE(it::await_js(shell_,
                             "window.__signinListen = window.__signinListen || "
                             "window.__webview__.listen('qel://signin', e => window.__signin.push(e.payload))")
                    .ok);
    fw::set_clock(&vclock());
    // Clear of any earlier start's duplicate window and listener.
    vclock().advance(300'000);
    bs::signin_cancel(app());
    vclock().advance(200);
    it::eval(shell_, "window.__signin = []; true");
  }
  void TearDown() override {
    bs::signin_cancel(app());
    vclock().advance(200);
    fw::set_clock(nullptr);
  }
  QStringList events() {
    return it::eval(shell_, "window.__signin.join(',')").toString().split(',', Qt::SkipEmptyParts);
  }
  bool wait_events(const QStringList& want) {
    return it::wait_until([&] { return events() == want; }, 5000);
  }
  static quint16 port_of(const QString& signin_url) {
    QUrl redirect(QUrlQuery(QUrl(signin_url)).queryItemValue("redirect_uri", QUrl::FullyDecoded));
    return static_cast<quint16>(redirect.port());
  }
  // Posts a body to the loopback listener and returns the status line of its answer.
  static QString post_to(quint16 port, const QByteArray& body) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!it::wait_until([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000)) return "no connection";
    s.write("POST /signin HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray got;
    it::wait_until([&] {
      got += s.readAll();
      return s.state() == QAbstractSocket::UnconnectedState;
    }, 5000);
    return QString::fromUtf8(got.left(got.indexOf("\r\n")));
  }
  static bool refused(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    it::wait_until([&] { return s.state() == QAbstractSocket::UnconnectedState || s.state() == QAbstractSocket::ConnectedState; }, 5000);
    return s.state() == QAbstractSocket::UnconnectedState && s.error() == QAbstractSocket::ConnectionRefusedError;
  }

  fw::WebView* shell_ = nullptr;
};

TEST_F(Signin, ReopenWithNothingStartedFails) {
  auto r = it::invoke(shell_, "signin_reopen");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "no sign-in in progress");
}

TEST_F(Signin, StartOpensTheBrowserAndADuplicateWithinFiveSecondsIsIgnored) {
  RecordingOpener opener;
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(1));
  QUrl url(opener.opened()[0]);
  EXPECT_EQ(url.toString(QUrl::RemoveQuery), "https://alvik.velkaro.com/desktop/signin");
  QStringList names;
  for (const QString& pair : url.query(QUrl::FullyEncoded).split('&')) names << pair.section('=', 0, 0);
  EXPECT_EQ(names, (QStringList{"redirect_uri", "state", "challenge", "via"}));
  QUrlQuery q(url);
  EXPECT_TRUE(url.query(QUrl::FullyEncoded).startsWith("redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
  EXPECT_EQ(q.queryItemValue("via"), "google");
  EXPECT_EQ(bs::signin_status(), "waiting");
  EXPECT_TRUE(wait_events({"waiting"}));
  const quint16 first_port = port_of(opener.opened()[0]);

  vclock().advance(4900);
  bs::start_browser_signin(app());
  it::wait_until([] { return false; }, 300);
  EXPECT_EQ(opener.opened().size(), 1);
  EXPECT_TRUE(log_text().contains("Browser sign-in: already starting, ignored a duplicate"));

  vclock().advance(100);
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(2));
  EXPECT_NE(port_of(opener.opened()[1]), first_port);
  EXPECT_NE(QUrlQuery(QUrl(opener.opened()[1])).queryItemValue("state"), q.queryItemValue("state"));
  // The first listener stops at its next poll and leaves the status to the new one.
  vclock().advance(150);
  EXPECT_TRUE(it::wait_until([&] { return refused(first_port); }));
  EXPECT_EQ(bs::signin_status(), "waiting");

  // Reopen opens the latest page again.
  ASSERT_TRUE(it::invoke(shell_, "signin_reopen").ok);
  ASSERT_TRUE(opener.wait_for(3));
  EXPECT_EQ(opener.opened()[2], opener.opened()[1]);
  // Nothing secret reached the log.
  QString log = log_text();
  EXPECT_FALSE(log.contains(q.queryItemValue("state")));
  EXPECT_FALSE(log.contains(q.queryItemValue("challenge")));
  EXPECT_TRUE(log.contains(QString("Browser sign-in: waiting on 127.0.0.1:%1").arg(first_port)));
}

TEST_F(Signin, CancelStopsTheListenerAndStillBlocksAQuickRestart) {
  RecordingOpener opener;
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(1));
  const quint16 port = port_of(opener.opened()[0]);
  ASSERT_TRUE(it::invoke(shell_, "signin_cancel").ok);
  EXPECT_EQ(bs::signin_status(), "idle");
  vclock().advance(150);
  EXPECT_TRUE(it::wait_until([&] { return refused(port); }));
  EXPECT_TRUE(wait_events({"waiting", "idle"}));  // the listener's end leaves the status alone

  vclock().advance(2000);
  bs::start_browser_signin(app());
  it::wait_until([] { return false; }, 300);
  EXPECT_EQ(opener.opened().size(), 1);
  // After the cancel the last page can still be opened again.
  ASSERT_TRUE(it::invoke(shell_, "signin_reopen").ok);
  ASSERT_TRUE(opener.wait_for(2));
  // Cancelling while idle says "idle" once more.
  ASSERT_TRUE(it::invoke(shell_, "signin_cancel").ok);
  EXPECT_TRUE(wait_events({"waiting", "idle", "idle"}));
}

// The opener's failure comes after the start: missing, or ending with an error
// status (as xdg-open does with "no method available"). The sign-in then
// stops waiting, its listener closes, and the page that reached the browser
// before stays the one to open again.
TEST_F(Signin, AFailedBrowserOpenLeavesNoWaitingBehind) {
  struct Case {
    const char* what;
    bool present;
    const char* then;
    const char* error;
  } cases[] = {
      {"no opener", false, "exit 0", "no URL handler found (xdg-open is missing)"},
      {"opener fails", true, "exit 3", "xdg-open failed with exit status 3 (no method available for opening it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vclock().advance(5000);
    it::eval(shell_, "window.__signin = []; true");
    RecordingOpener opener;
    bs::start_browser_signin(app());
    ASSERT_TRUE(opener.wait_for(1));
    const QString reached = opener.opened()[0];
    ASSERT_TRUE(wait_events({"waiting"}));

    vclock().advance(5000);
    opener.use(c.present);
    opener.then(c.then);
    bs::start_browser_signin(app());
    ASSERT_TRUE(wait_events({"waiting", "waiting", "idle"})) << events().join(',').toStdString();
    EXPECT_EQ(bs::signin_status(), "idle");
    const QString log = log_text();
    EXPECT_TRUE(log.contains(QString("Browser sign-in: cannot open the browser: ") + c.error)) << c.what;
    EXPECT_TRUE(log.contains("Browser sign-in: listener closed"));
    if (c.present) {
      ASSERT_TRUE(opener.wait_for(2));
      EXPECT_TRUE(refused(port_of(opener.opened()[1])));
    }

    // Opening again fails with the opener's own text, as long as it fails.
    auto r = it::invoke(shell_, "signin_reopen");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.contains(c.error)) << r.value.toStdString();
    opener.use(true);
    opener.then("exit 0");
    ASSERT_TRUE(it::invoke(shell_, "signin_reopen").ok);
    EXPECT_TRUE(it::wait_until([&] { return opener.opened().last() == reached; }));
    bs::signin_cancel(app());
  }
}

// Some openers run until the browser they started closes: one still running a
// few seconds on has opened the page, and how it ends later changes nothing.
TEST_F(Signin, AnOpenerStillRunningAfterAFewSecondsHasOpenedThePage) {
  RecordingOpener opener;
  opener.then("stay");
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(1));
  ASSERT_TRUE(it::wait_until([&] { return opener.running_started(); }));
  EXPECT_TRUE(wait_events({"waiting"}));
  vclock().advance(fw::kOpenerWatchMs);
  it::wait_until([] { return false; }, 200);
  ASSERT_TRUE(opener.end_running());
  it::wait_until([] { return false; }, 500);
  EXPECT_EQ(bs::signin_status(), "waiting");
  EXPECT_EQ(events(), QStringList{"waiting"});
  EXPECT_FALSE(log_text().contains("Browser sign-in: cannot open the browser: xdg-open ended abnormally"));
}

TEST_F(Signin, AValidAnswerCompletesInAlvikAndTheWatchdogEndsIt) {
  RecordingOpener opener;
  fw::WebView* alvik = app().get_webview("app-alvik");
  if (!alvik) alvik = it::add_view("app-alvik", QUrl("about:blank"));
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(1));
  QUrl url(opener.opened()[0]);
  const quint16 port = port_of(url.toString());
  const QByteArray state = QUrlQuery(url).queryItemValue("state").toUtf8();
  const QByteArray code = "header0123456789.payload0123456789.signature";

  EXPECT_EQ(post_to(port, "code=short.a.b&state=" + state), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bs::signin_status(), "waiting");
  auto& shell = qel::webviews::shell_state(app());
  {
    std::lock_guard lock(shell.mutex);
    shell.state.active = "belvi";
  }
  EXPECT_EQ(post_to(port, "code=" + code + "&state=" + state), "HTTP/1.1 200 OK");
  EXPECT_EQ(bs::signin_status(), "completing");
  ASSERT_TRUE(it::wait_until([&] { return alvik->url().path() == "/desktop/complete"; }));
  // Alvik is opened for the person, not only navigated.
  EXPECT_EQ(qel::webviews::active_app_id(shell), std::optional<std::string>("alvik"));
  EXPECT_EQ(alvik->url().host(), "alvik.velkaro.com");
  const QString fragment = alvik->url().fragment(QUrl::FullyEncoded);
  EXPECT_TRUE(fragment.startsWith("code=" + code + "&verifier=")) << fragment.toStdString();
  EXPECT_EQ(fragment.size(), QString("code=" + code + "&verifier=").size() + 43);
  // The browser was given only the S256 challenge of the verifier Alvik now gets.
  const QByteArray verifier = fragment.section("&verifier=", 1).toLatin1();
  EXPECT_EQ(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)
                .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
                .toStdString(),
            QUrlQuery(url).queryItemValue("challenge").toStdString());
  EXPECT_TRUE(log_text().contains("Browser sign-in: code received, finishing in Alvik"));
  EXPECT_FALSE(log_text().contains(QString::fromUtf8(code)));
  EXPECT_TRUE(refused(port));

  vclock().advance(19'999);
  EXPECT_EQ(bs::signin_status(), "completing");
  vclock().advance(1);
  EXPECT_EQ(bs::signin_status(), "idle");
  EXPECT_TRUE(wait_events({"waiting", "completing", "idle"}));
}

TEST_F(Signin, TheListenerEndsAfterFiveMinutes) {
  RecordingOpener opener;
  bs::start_browser_signin(app());
  ASSERT_TRUE(opener.wait_for(1));
  const quint16 port = port_of(opener.opened()[0]);
  vclock().advance(299'850);
  EXPECT_EQ(bs::signin_status(), "waiting");
  vclock().advance(150);
  EXPECT_EQ(bs::signin_status(), "idle");
  EXPECT_TRUE(log_text().contains("Browser sign-in: listener closed"));
  EXPECT_TRUE(it::wait_until([&] { return refused(port); }));
}

}  // namespace
