// CPU of the whole process tree while the active app's loading card shows,
// against the same window idle once the app has loaded. The app's host answers
// nothing (a loopback port whose queue is full), so the card stays as it would
// for an app that never loads.
//
// Usage: bench_loading_cpu [rounds]   (default 2; QEL_BENCH_CPU_SECONDS sets the window, default 30)

#include <QByteArray>
#include <QTimer>
#include <QWebEnginePage>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_util.h"
#include "bench/first_paint.h"
#include "bench/shell_loaded.h"
#include "framework/webview.h"
#include "src/lib.h"

namespace {

// Start-up work (and what it leaves for idle time) is over before the app opens;
// a change of screen settles before its window starts.
constexpr int kStartSettleMs = 8000;
constexpr int kSettleMs = 1000;
constexpr int kPollMs = 100;

// Figures go to the real stdout; the program's own log lines go to stderr.
FILE* g_report = stdout;

int window_ms() {
  int s = qEnvironmentVariableIntValue("QEL_BENCH_CPU_SECONDS");
  return (s > 0 ? s : 30) * 1000;
}

// Calls done() once `js` is true in the page; one question in flight at a time.
void when_true(QWebEnginePage* page, const QString& js, std::function<void()> done) {
  auto* poll = new QTimer(page);
  poll->setInterval(kPollMs);
  auto asking = std::make_shared<bool>(false);
  auto over = std::make_shared<bool>(false);
  QObject::connect(poll, &QTimer::timeout, page, [page, poll, js, done, asking, over] {
    if (*asking || *over) return;
    *asking = true;
    page->runJavaScript(js, [poll, done, asking, over](const QVariant& v) {
      *asking = false;
      if (*over || !v.toBool()) return;
      *over = true;
      poll->deleteLater();
      done();
    });
  });
  poll->start();
}

// CPU seconds of the tree over the window, after a short settle.
void measure(std::function<void(double)> done) {
  QTimer::singleShot(kSettleMs, [done] {
    const double before = bench::tree_cpu_seconds(int(getpid()));
    QTimer::singleShot(window_ms(), [done, before] { done(bench::tree_cpu_seconds(int(getpid())) - before); });
  });
}

struct Run {
  fw::App* app = nullptr;
  fw::WebView* shell = nullptr;
  int rounds = 1;
  std::vector<double> loading, idle;
};

const QString kCardShown = QStringLiteral("!!document.querySelector('.viewport .screen')");
const QString kCardGone = QStringLiteral("!document.querySelector('.viewport .screen') && !!document.querySelector('.titlebar')");

void round(std::shared_ptr<Run> run);

void finish(const Run& run) {
  std::fprintf(g_report, "loading card: CPU seconds of the process tree over %d s, %d rounds\n", window_ms() / 1000,
              int(run.loading.size()));
  std::fprintf(g_report, "  %-26s %s s\n", "loading card shown", bench::spread(run.loading).c_str());
  std::fprintf(g_report, "  %-26s %s s\n", "idle", bench::spread(run.idle).c_str());
  std::vector<double> r;
  for (size_t i = 0; i < run.loading.size(); ++i) r.push_back(run.loading[i] / std::max(run.idle[i], 0.01));
  std::fprintf(g_report, "  %-26s %s\n", "loading / idle", bench::spread(r).c_str());
  std::fprintf(g_report, "loading_cpu_ratio=%.2f\n", bench::median(r));
  std::fflush(g_report);
  bench::leave();
}

// One round: the card from the moment the app opens, then the app loaded.
void round(std::shared_ptr<Run> run) {
  QWebEnginePage* page = run->shell->page();
  // Opened from its tab, as a person would, once start-up is over.
  when_true(page, QStringLiteral("!!document.querySelector('nav .tab')"), [run] {
    QTimer::singleShot(kStartSettleMs, [run] {
      run->shell->page()->runJavaScript(QStringLiteral("document.querySelector('nav .tab').click()"));
      when_true(run->shell->page(), kCardShown, [run] {
        const double before = bench::tree_cpu_seconds(int(getpid()));
        QTimer::singleShot(window_ms(), [run, before] {
          const double loading = bench::tree_cpu_seconds(int(getpid())) - before;
          run->shell->page()->runJavaScript(kCardShown, [run, loading](const QVariant& still) {
            if (!still.toBool()) bench::die("the loading card went away while it was measured");
            run->loading.push_back(loading);
            run->app->emit_to("shell", "qel://loaded", R"({"key":"alvik"})");
            when_true(run->shell->page(), kCardGone, [run] {
              measure([run](double idle) {
                run->idle.push_back(idle);
                if (int(run->idle.size()) >= run->rounds) finish(*run);
                // Again from a fresh page, which opens no app by itself.
                run->shell->page()->triggerAction(QWebEnginePage::Reload);
                round(run);
              });
            });
          });
        });
      });
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  g_report = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto run = std::make_shared<Run>();
  run->rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;

  // Start-up opens the app; its host never answers.
  const int silent = bench::silent_loopback_port();
  if (!silent) bench::die("no loopback port for the silent host");
  std::vector<char*> args = bench::with_host_rules(1, argv, "MAP *.velkaro.com:443 127.0.0.1:" + std::to_string(silent));
  int count = int(args.size()) - 1;

  run->app = qel::build_app(count, args.data());
  bench::when_shell_created(run->app, [run](fw::WebView& shell) {
    run->shell = &shell;
    round(run);
  });
  return run->app->exec();
}
