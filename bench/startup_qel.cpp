// Our real start-up path: build the app, run the loop, report when the shell's page has loaded.

#include <QTimer>
#include <QWebEnginePage>

#include "bench/bench_util.h"
#include "bench/shell_loaded.h"
#include "src/lib.h"

int main(int argc, char** argv) {
  fw::App* app = qel::build_app(argc, argv);
  bench::when_shell_loaded(app, [](fw::WebView&, bool ok) { bench::report_loaded(ok); });
  return app->exec();
}
