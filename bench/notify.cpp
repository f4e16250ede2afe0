// The cost of one notice through the whole path (bridge, permission check,
// caller check, rules, store, publish) against one shell_info round trip, in
// one process: a page on Belvi's origin calls web_notify while the shell page
// calls shell_info, taking turns in rounds of 100. The rate limit is lifted
// for the bench only, by a clock whose monotonic time leaps a minute on every
// reading: nothing in the program changes for it. Belvi's page comes from the
// tests' fake provider over real HTTPS on loopback, its CA trusted through
// the bench's own NSS database, so the caller check sees Belvi's origin.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QJsonArray>
#include <QJsonDocument>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/bench_util.h"
#include "bench/page_loop.h"
#include "bench/shell_loaded.h"
#include "framework/clock.h"
#include "framework/store.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/lib.h"
#include "src/webviews.h"

namespace {

constexpr int kRounds = 10;
constexpr int kPerRound = 100;
constexpr int kCalls = kRounds * kPerRound;
constexpr int kWarmUp = 100;
constexpr int kSettleMs = 1000;
constexpr int kTimeoutMs = 120'000;
const char* kBelvi = "https://belvi.velkaro.com/t/other";

FILE* g_report = stdout;
QProcess* g_provider = nullptr;
QTemporaryDir* g_home = nullptr;

// _Exit skips destructors: end the provider and remove the home by hand.
[[noreturn]] void leave(int rc) {
  if (g_provider) {
    g_provider->kill();
    g_provider->waitForFinished(5000);
  }
  if (g_home) g_home->remove();
  std::_Exit(rc);
}

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "bench_notify: %s\n", why);
  std::fflush(stderr);
  leave(1);
}

// Wall time and timers as usual; every monotonic reading a minute after the last.
class LeapingClock : public fw::Clock {
 public:
  qint64 now_ms() override { return fw::system_clock().now_ms(); }
  qint64 monotonic_ms() override { return ticks_.fetch_add(1) * 61'000; }
  void single_shot(int ms, QObject* context, std::function<void()> fn) override {
    fw::system_clock().single_shot(ms, context, std::move(fn));
  }

 private:
  std::atomic<qint64> ticks_{1};
};

bench::Side g_notify, g_info;

[[noreturn]] void report() {
  std::fprintf(g_report, "notices: %d sequential web_notify calls after %d warm-up, rate limit lifted (µs)\n", kCalls,
               kWarmUp);
  bench::print_row(g_report, "web_notify", g_notify.us);
  bench::print_row(g_report, "shell_info", g_info.us);
  const double ratio = bench::mean(g_notify.us) / bench::mean(g_info.us);
  std::fprintf(g_report, "  notices/s %.0f\n", 1e6 / bench::mean(g_notify.us));
  std::fprintf(g_report, "  ratio of means %.2f\n", ratio);
  std::fprintf(g_report, "notify_ratio=%.2f\n", ratio);
  std::fflush(g_report);
  leave(0);
}

void run_round(int round) {
  if (round == kRounds) report();
  bench::run_batch(g_notify, 0, kPerRound, fail, [round] {
    bench::run_batch(g_info, 0, kPerRound, fail, [round] { run_round(round + 1); });
  });
}

void run(fw::App& app, fw::WebView& shell) {
  // Belvi is open and muted: each notice is stored and published, and no banner is asked for.
  if (auto store = app.stores()->open("settings.json")) store->set("mutedApps", nlohmann::json::array({"belvi"}));
  {
    auto& s = qel::webviews::shell_state(app);
    std::lock_guard lock(s.mutex);
    s.state.active = "belvi";
  }
  fw::WebViewSpec spec;
  spec.label = "app-belvi";
  spec.url = QUrl(kBelvi);
  spec.bounds = QRectF(0, 0, 800, 600);
  spec.visible = false;
  spec.focus = false;
  QString error;
  fw::WebView* view = app.get_window("main")->add_child(spec, &error);
  if (!view) fail(qPrintable("no app view: " + error));
  g_notify = {view->page(), "window.__webview__",
              "(() => { let n = 0; return () => window.__webview__.invoke('web_notify', "
              "{id: 'b' + (n++), title: 'Quiz due', body: 'Today at 9:00', tag: null, silent: false}); })()",
              {}};
  g_info = {shell.page(), "window.__webview__", "() => window.__webview__.invoke('shell_info', {})", {}};
  QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [view](bool ok) {
    if (!ok || view->page()->url() != QUrl(kBelvi)) fail("the app page failed to load");
    bench::run_batch(g_notify, kWarmUp, 0, fail, [] {
      bench::run_batch(g_info, kWarmUp, 0, fail, [] { run_round(0); });
    });
  });
}

bool run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Starts the fake provider and trusts its CA; its HTTPS port.
int start_provider() {
  g_home = new QTemporaryDir(QDir::tempPath() + "/qel-bench-XXXXXX");
  if (!g_home->isValid()) fail("no temporary folder");
  g_provider = new QProcess;
  g_provider->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  g_provider->start("/usr/bin/python3",
                    {QStringLiteral(QEL_SOURCE_DIR "/tests/e2e/provider/provider.py"), "--dir", g_home->filePath("provider")});
  if (!g_provider->waitForStarted(10000)) fail("cannot start the provider");
  QByteArray line;
  while (line.isEmpty() && g_provider->state() == QProcess::Running) {
    if (g_provider->canReadLine()) line = g_provider->readLine();
    else g_provider->waitForReadyRead(20000);
  }
  QJsonDocument ready = QJsonDocument::fromJson(line);
  if (!ready.isObject()) fail("the provider did not start");
  // The engine reads the user's NSS database under $HOME.
  const QString nssdb = g_home->filePath(".pki/nssdb");
  QDir().mkpath(nssdb);
  if (!run_tool("certutil", {"-N", "-d", "sql:" + nssdb, "--empty-password"}) ||
      !run_tool("certutil", {"-A", "-d", "sql:" + nssdb, "-n", "QEL bench CA", "-t", "C,,", "-i",
                             ready["ca"].toString()}))
    fail("cannot trust the provider's CA");
  qputenv("HOME", g_home->path().toUtf8());
  return ready["port"].toInt();
}

}  // namespace

int main(int argc, char** argv) {
  g_report = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  static LeapingClock clock;
  fw::set_clock(&clock);
  // Belvi's host is the provider. The app the UI opens at start never loads:
  // its host never answers, so no sign-in moves the bench's own view. Every
  // other name fails to resolve.
  const int provider_port = start_provider();
  const int silent = bench::silent_loopback_port();
  if (!silent) fail("no loopback port for the silent host");
  std::vector<char*> args = bench::with_host_rules(
      1, argv,
      "MAP belvi.velkaro.com:443 127.0.0.1:" + std::to_string(provider_port) + ",MAP *.velkaro.com:443 127.0.0.1:" +
          std::to_string(silent) + "," + bench::kLoopbackOnly);
  int count = int(args.size()) - 1;
  fw::App* app = qel::build_app(count, args.data());
  bench::when_shell_settled(app, kSettleMs, kTimeoutMs, fail, run);
  return app->exec();
}
