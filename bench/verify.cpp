// Checking an update package's signature against hashing the same file with
// b2sum: the check streams the file through BLAKE2b, so it should cost about
// as much, and its memory should not grow with the package.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "framework/minisign.h"

namespace {

// Reads a kB figure from /proc/self/status: the line must begin with `field`, and std::stol skips
// the blanks after it and stops at " kB". Returns -1 when no line matches.
long status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}

// Discards the tool's stdout and waits up to ten minutes. Only a normal exit with code 0 counts as
// success, so a tool that cannot start or times out fails.
bool run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(program, args);
  return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // With no arguments: a 200 MiB package and 3 runs per side.
  const qint64 size_mb = argc > 1 ? std::atoll(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  QTemporaryDir dir;
  const QString file = dir.filePath("package.tar.gz");
  {
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    QByteArray block(1 << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    // Writes size_mb blocks of 1 MiB each. Every 8-byte word is the next value of a shift-and-xor
    // sequence, so the file is not all zeros.
    for (qint64 i = 0; i < size_mb; ++i) {
      for (int j = 0; j + 8 <= block.size(); j += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + j, &x, 8);
      }
      f.write(block);
    }
  }
  // Makes a password-less key pair (-W), then signs the package with a trusted comment. Either
  // step failing is reported as minisign being absent.
  if (!run("minisign", {"-G", "-W", "-f", "-p", dir.filePath("k.pub"), "-s", dir.filePath("k.key")}) ||
      !run("minisign", {"-S", "-s", dir.filePath("k.key"), "-m", file, "-t", "version:9.9.9"})) {
    std::fprintf(stderr, "minisign is needed\n");
    return 1;
  }
  std::string e;
  QFile pub(dir.filePath("k.pub")), sigf(file + ".minisig");
  pub.open(QIODevice::ReadOnly);
  sigf.open(QIODevice::ReadOnly);
  auto key = fw::minisign::decode_public_key(pub.readAll().toStdString(), &e);
  auto sig = fw::minisign::decode_signature(sigf.readAll().toStdString(), &e);
  if (!key || !sig) return 1;

  // Warm the page cache for both sides alike.
  run("b2sum", {file});
  std::vector<double> verify_s, b2_s;
  // The growth reported later is the peak after the checks minus this resident size.
  long rss_before = status_kb("VmRSS:");
  // Resets the peak so it covers the checks alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  for (int i = 0; i < runs; ++i) {
    auto t0 = bench::mono_ns();
    if (auto err = fw::minisign::verify_file(file, *sig, *key)) {
      std::fprintf(stderr, "verify failed: %s\n", err->c_str());
      return 1;
    }
    verify_s.push_back((bench::mono_ns() - t0) / 1e9);
  }
  long peak = status_kb("VmHWM:");
  for (int i = 0; i < runs; ++i) {
    auto t0 = bench::mono_ns();
    if (!run("b2sum", {file})) return 1;
    b2_s.push_back((bench::mono_ns() - t0) / 1e9);
  }
  // Each side keeps its fastest run, which is the one least disturbed by other load.
  const double v = *std::min_element(verify_s.begin(), verify_s.end());
  const double b = *std::min_element(b2_s.begin(), b2_s.end());
  std::printf("verify_%lldmb_s=%.3f\n", static_cast<long long>(size_mb), v);
  std::printf("b2sum_%lldmb_s=%.3f\n", static_cast<long long>(size_mb), b);
  std::printf("verify_peak_growth_kb=%ld\n", peak - rss_before);
  // Near 1.0 means the check costs about what hashing alone does.
  std::printf("verify_ratio=%.2f\n", v / b);
  return 0;
}
