// Our real start-up path: build the app, run the loop, report when the shell's
// page has painted its title bar. With BENCH_STAY set it then runs on, for the
// memory figures.

#include <QWebEnginePage>

#include <cstdlib>

#include "bench/first_paint.h"
#include "bench/shell_loaded.h"
#include "framework/webview.h"
#include "src/lib.h"

int main(int argc, char** argv) {
  const bool stay = std::getenv("BENCH_STAY") != nullptr;
  std::vector<char*> args = bench::loopback_only(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  fw::App* app = qel::build_app(count, args.data());
  bench::when_shell_created(app, [stay](fw::WebView& shell) {
    bench::when_first_painted(
        shell.page(), QStringLiteral(".titlebar"),
        [stay](double at) {
          bench::print_paint(at);
          if (!stay) bench::leave();
        },
        bench::die);
  });
  return app->exec();
}
