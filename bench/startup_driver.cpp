// Times start-up from outside: CLOCK_MONOTONIC just before starting a child,
// against the child's own reading when its UI page has loaded. The two sides
// alternate, and every run gets fresh XDG folders so no cache carries over.
//
// Usage: bench_startup [runs]   (default 7 per side)

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include "bench/bench_util.h"

namespace {

constexpr int kTimeoutMs = 60'000;

struct Side {
  const char* name;
  QString binary;
  std::vector<double> ms;
};

// One start-up in milliseconds; a negative value when the child could not run.
double run_once(const QString& binary) {
  QTemporaryDir home;
  if (!home.isValid()) return -1;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    QString dir = home.filePath(QString::fromLatin1(var).toLower());
    QDir().mkpath(dir);
    env.insert(var, dir);
  }
  QFile::setPermissions(home.filePath("xdg_runtime_dir"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::SeparateChannels);
  const std::int64_t started = bench::mono_ns();
  child.start(binary, {});
  if (!child.waitForFinished(kTimeoutMs)) {
    child.kill();
    child.waitForFinished();
    std::fprintf(stderr, "%s: no load within %d ms\n", qPrintable(binary), kTimeoutMs);
    return -1;
  }
  const QByteArray out = child.readAllStandardOutput();
  for (const QByteArray& line : out.split('\n')) {
    if (line.startsWith("loaded_ns=") && child.exitCode() == 0)
      return double(line.mid(10).toLongLong() - started) / 1e6;
  }
  std::fprintf(stderr, "%s exited with %d without loading its page\n%s\n", qPrintable(binary), child.exitCode(),
               child.readAllStandardError().right(4000).constData());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  Side sides[] = {{"qel-desktop", BENCH_QEL_CHILD, {}}, {"bare QWebEngineView", BENCH_FLOOR_CHILD, {}}};

  // One untimed start each first, so neither side alone pays for a cold disk cache.
  for (Side& s : sides)
    if (run_once(s.binary) < 0) return 1;
  for (int i = 0; i < runs; ++i) {
    for (Side& s : sides) {
      double ms = run_once(s.binary);
      if (ms < 0) return 1;
      s.ms.push_back(ms);
    }
  }

  std::printf("start-up: process start to UI page loaded, %d runs per side, alternating (ms)\n", runs);
  for (const Side& s : sides) {
    std::printf("  %-20s median %8.1f  min %8.1f  runs", s.name, bench::median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()));
    for (double v : s.ms) std::printf(" %.0f", v);
    std::printf("\n");
  }
  const double ratio = bench::median(sides[0].ms) / bench::median(sides[1].ms);
  std::printf("  ratio of medians %.2f\n", ratio);
  std::printf("startup_ratio=%.2f\n", ratio);
  return 0;
}
