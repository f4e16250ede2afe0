// Times start-up and weighs memory from outside, against two floors: a bare
// view of the same page (a stub bridge lets it paint the same title bar) and a
// bare view of a one-word page.
//
//   bench_startup startup [rounds]  process start to the first contentful paint
//                                    of the title bar, as the page recorded it;
//                                    warm profile (the same folders every run)
//                                    and cold (fresh folders every run)
//   bench_startup memory [rounds]   anonymous + shared PSS of the whole process
//                                    tree, 10 s after start; the floor then
//                                    also holds the hosted pages the program
//                                    opens as it starts
//
// The sides alternate within each round, starting with a different side each
// time, and each ratio is taken within its round.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <memory>

#include "bench/bench_util.h"

namespace {

constexpr int kTimeoutMs = 60'000;
constexpr int kSettleMs = 10'000;

// Private runtime, data, cache and config folders; kept for a warm profile.
class Home {
 public:
  Home() {
    for (const char* var : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      QString d = dir_.filePath(QString::fromLatin1(var).toLower());
      QDir().mkpath(d);
      env_.insert(var, d);
    }
    QFile::setPermissions(dir_.filePath("xdg_runtime_dir"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  bool valid() const { return dir_.isValid(); }
  void apply(QProcessEnvironment& env) const {
    for (const QString& k : env_.keys()) env.insert(k, env_.value(k));
  }

 private:
  QTemporaryDir dir_;
  QProcessEnvironment env_;
};

struct Side {
  const char* name;
  QString binary;
  const char* page;  // BENCH_PAGE for the floor
  std::unique_ptr<Home> warm = std::make_unique<Home>();
};

QProcessEnvironment child_env(const Side& side, const Home& home, bool stay) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  home.apply(env);
  if (side.page) env.insert("BENCH_PAGE", side.page);
  if (stay) {
    env.insert("BENCH_STAY", "1");
    // Weighed 10 s in, the program also holds the hosted pages it opened; so does the floor.
    env.insert("BENCH_APP_PAGES", "1");
  }
  return env;
}

void report_failure(const Side& side, QProcess& child, const char* what) {
  std::fprintf(stderr, "%s: %s (exit %d)\n%s\n", side.name, what, child.exitCode(),
               child.readAllStandardError().right(4000).constData());
}

// Milliseconds from process start to the title bar's first contentful paint; negative on failure.
double start_once(const Side& side, const Home& home) {
  QProcess child;
  child.setProcessEnvironment(child_env(side, home, false));
  const double started = bench::epoch_ms();
  child.start(side.binary, {});
  if (!child.waitForFinished(kTimeoutMs)) {
    child.kill();
    child.waitForFinished();
    report_failure(side, child, "no paint in time");
    return -1;
  }
  for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
    if (line.startsWith("paint_ms=") && child.exitCode() == 0) return line.mid(9).toDouble() - started;
  report_failure(side, child, "ended without a paint");
  return -1;
}

// KiB of anonymous + shared PSS of the tree kSettleMs after start; negative on failure.
double weigh_once(const Side& side, const Home& home) {
  QProcess child;
  child.setProcessEnvironment(child_env(side, home, true));
  QElapsedTimer since;
  since.start();
  child.start(side.binary, {});
  if (!child.waitForStarted(kTimeoutMs)) return -1;
  bool painted = false;
  while (since.elapsed() < kSettleMs && child.state() == QProcess::Running) {
    child.waitForReadyRead(100);
    painted = painted || child.readAllStandardOutput().contains("paint_ms=");
  }
  double kb = child.state() == QProcess::Running && painted ? double(bench::tree_pss_kb(int(child.processId()))) : -1;
  if (kb < 0) report_failure(side, child, painted ? "ended early" : "no paint within the settle time");
  child.kill();
  child.waitForFinished();
  return kb;
}

void print_runs(const char* name, const std::vector<double>& v, const char* unit) {
  std::printf("  %-26s %s %s  runs", name, bench::spread(v, "%.0f").c_str(), unit);
  for (double x : v) std::printf(" %.0f", x);
  std::printf("\n");
}

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

// Runs `once` for every side in turn, `rounds` times, rotating who goes first.
template <class Once>
bool alternate(std::vector<Side*>& sides, int rounds, std::vector<std::vector<double>>& out, Once once) {
  out.assign(sides.size(), {});
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < sides.size(); ++k) {
      size_t i = (k + size_t(r)) % sides.size();
      double v = once(*sides[i]);
      if (v < 0) return false;
      out[i].push_back(v);
    }
  return true;
}

int startup(Side& qel, Side& bare, Side& empty, int rounds) {
  // One untimed start each, which also makes the warm profiles.
  for (Side* s : {&qel, &bare, &empty})
    if (start_once(*s, *s->warm) < 0) return 1;

  std::vector<Side*> warm_sides{&qel, &bare, &empty};
  std::vector<std::vector<double>> warm;
  if (!alternate(warm_sides, rounds, warm, [](Side& s) { return start_once(s, *s.warm); })) return 1;

  std::vector<Side*> cold_sides{&qel, &bare};
  std::vector<std::vector<double>> cold;
  const int cold_rounds = std::max(1, (rounds + 1) / 2);
  if (!alternate(cold_sides, cold_rounds, cold, [](Side& s) {
        Home fresh;
        return fresh.valid() ? start_once(s, fresh) : -1;
      }))
    return 1;

  std::printf("start-up: process start to the title bar's first contentful paint (ms)\n");
  std::printf(" warm profile, %d rounds\n", rounds);
  print_runs(qel.name, warm[0], "ms");
  print_runs(bare.name, warm[1], "ms");
  print_runs(empty.name, warm[2], "ms");
  std::printf(" cold profile, %d rounds\n", cold_rounds);
  print_runs(qel.name, cold[0], "ms");
  print_runs(bare.name, cold[1], "ms");
  const auto warm_ratio = ratios(warm[0], warm[1]);
  std::printf(" per-round ratios\n");
  std::printf("  program / bare, warm       %s\n", bench::spread(warm_ratio).c_str());
  std::printf("  program / bare, cold       %s\n", bench::spread(ratios(cold[0], cold[1])).c_str());
  std::printf("  program / empty page, warm %s\n", bench::spread(ratios(warm[0], warm[2])).c_str());
  std::printf("startup_ratio=%.2f\n", bench::median(warm_ratio));
  return 0;
}

int memory(Side& qel, Side& bare, int rounds) {
  for (Side* s : {&qel, &bare})
    if (start_once(*s, *s->warm) < 0) return 1;
  std::vector<Side*> sides{&qel, &bare};
  std::vector<std::vector<double>> kb;
  if (!alternate(sides, rounds, kb, [](Side& s) { return weigh_once(s, *s.warm); })) return 1;
  std::printf("memory: anonymous + shared PSS of the process tree %d s after start (MiB), %d rounds\n", kSettleMs / 1000,
              rounds);
  auto mib = [](std::vector<double> v) {
    for (double& x : v) x /= 1024;
    return v;
  };
  print_runs(qel.name, mib(kb[0]), "MiB");
  print_runs("bare views, same pages", mib(kb[1]), "MiB");
  const auto r = ratios(kb[0], kb[1]);
  std::printf("  program / bare             %s\n", bench::spread(r).c_str());
  std::printf("memory_ratio=%.2f\n", bench::median(r));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString what = argc > 1 ? QString::fromLatin1(argv[1]) : QStringLiteral("startup");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : (what == "memory" ? 3 : 7);
  Side qel{"qel-desktop", BENCH_QEL_CHILD, nullptr};
  Side bare{"bare view, same page", BENCH_FLOOR_CHILD, "ui"};
  Side empty{"bare view, empty page", BENCH_FLOOR_CHILD, "empty"};
  if (!qel.warm->valid() || !bare.warm->valid() || !empty.warm->valid()) return 1;
  if (what == "startup") return startup(qel, bare, empty, rounds);
  if (what == "memory") return memory(qel, bare, rounds);
  std::fprintf(stderr, "usage: bench_startup startup|memory [rounds]\n");
  return 2;
}
