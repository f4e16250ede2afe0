// Bridge round trip in one process: 1000 sequential invokes of a cheap real
// command through our framework (permission check, dispatcher, JSON) against
// 1000 sequential calls of an echo slot over a raw QWebChannel. The two sides
// take turns in rounds of 100 so that a busy moment on the machine falls on
// both alike. The pages time each call with performance.now(); we collect the
// figures by polling.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <unistd.h>

#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "bench/page_loop.h"
#include "bench/shell_loaded.h"
#include "src/commands.h"
#include "src/lib.h"

namespace {

constexpr int kRounds = 10;
constexpr int kPerRound = 100;
constexpr int kCalls = kRounds * kPerRound;
constexpr int kWarmUp = 100;
constexpr int kSettleMs = 1000;  // lets the UI's own start-up calls finish first
constexpr int kTimeoutMs = 120'000;

// Figures go to the real stdout; the program's own log lines go to stderr.
FILE* g_report = stdout;

// Answers with the same bytes shell_info answers, so both sides carry the same payload.
class Echo : public QObject {
  Q_OBJECT
 public:
  QString reply;
 public slots:
  QString echo(const QString&) { return reply; }
};

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "bench_bridge: %s\n", why);
  std::fflush(stderr);
  std::_Exit(1);
}

// A plain page with its own channel and one echo object, in the same profile and size as the shell.
QWebEngineView* raw_echo_view(fw::App& app) {
  auto* view = new QWebEngineView;
  auto* page = new QWebEnginePage(app.profile(), view);
  auto* channel = new QWebChannel(page);
  auto* echo = new Echo;
  echo->reply = QString::fromStdString(qel::commands::shell_info(app).dump());
  echo->setParent(page);
  channel->registerObject(QStringLiteral("echo"), echo);
  page->setWebChannel(channel, QWebEngineScript::MainWorld);
  QFile lib(":/qtwebchannel/qwebchannel.js");
  if (!lib.open(QIODevice::ReadOnly)) fail("the web channel library is missing");
  QWebEngineScript script;
  script.setSourceCode(QString::fromUtf8(lib.readAll()) +
                       "\nnew QWebChannel(qt.webChannelTransport, (c) => { window.__echo = c.objects.echo; });");
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  page->scripts().insert(script);
  view->setPage(page);
  if (fw::WebView* shell = app.get_webview("shell")) view->resize(shell->view()->size());
  view->show();
  page->setHtml("<!doctype html><title>echo</title>", app.asset_origin());
  return view;
}

bench::Side g_ours, g_floor;

[[noreturn]] void report() {
  std::fprintf(g_report, "bridge round trip: %d sequential calls after %d warm-up (µs)\n", kCalls, kWarmUp);
  bench::print_row(g_report, "qel invoke shell_info", g_ours.us);
  bench::print_row(g_report, "raw QWebChannel echo", g_floor.us);
  const double ratio = bench::mean(g_ours.us) / bench::mean(g_floor.us);
  std::fprintf(g_report, "  (performance.now() ticks at 100 µs outside cross-origin isolation: p50 and p99 are\n"
                         "   rounded to it; the means are not)\n");
  std::fprintf(g_report, "  ratio of means %.2f\n", ratio);
  std::fprintf(g_report, "bridge_ratio=%.2f\n", ratio);
  std::fflush(g_report);
  std::_Exit(0);
}

void run_round(int round) {
  if (round == kRounds) report();
  bench::run_batch(g_ours, 0, kPerRound, fail, [round] {
    bench::run_batch(g_floor, 0, kPerRound, fail, [round] { run_round(round + 1); });
  });
}

// Loads the echo page next to the shell, warms both sides up, then alternates them.
void run(fw::App& app, fw::WebView& shell) {
  QWebEngineView* view = raw_echo_view(app);
  g_ours = {shell.page(), "window.__webview__", "() => window.__webview__.invoke('shell_info', {})", {}};
  g_floor = {view->page(), "window.__echo",
             "() => new Promise((r) => window.__echo.echo('shell_info', (t) => r(JSON.parse(t))))", {}};
  QObject::connect(view->page(), &QWebEnginePage::loadFinished, view, [](bool ok) {
    if (!ok) fail("the echo page failed to load");
    bench::run_batch(g_ours, kWarmUp, 0, fail, [] {
      bench::run_batch(g_floor, kWarmUp, 0, fail, [] { run_round(0); });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  g_report = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::vector<char*> args = bench::loopback_only(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  fw::App* app = qel::build_app(count, args.data());
  bench::when_shell_settled(app, kSettleMs, kTimeoutMs, fail, run);
  return app->exec();
}

#include "bridge.moc"
