#pragma once
// Small helpers shared by the benchmarks: clocks, plain statistics, and what the
// kernel says about a process tree (CPU time, proportional memory).

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC is shared by every process on the machine, so a child's
// reading can be compared with the driver's.
inline std::int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Wall-clock milliseconds since the epoch: the time base of a page's
// performance.timeOrigin.
inline double epoch_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

inline double mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest-rank percentile.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = size_t(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// "min 1.01  median 1.04  max 1.09" of a set of ratios or times.
inline std::string spread(const std::vector<double>& v, const char* fmt = "%.2f") {
  if (v.empty()) return "no runs";
  char a[32], b[32], c[32], out[128];
  std::snprintf(a, sizeof a, fmt, *std::min_element(v.begin(), v.end()));
  std::snprintf(b, sizeof b, fmt, median(v));
  std::snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
  std::snprintf(out, sizeof out, "min %s  median %s  max %s", a, b, c);
  return out;
}

// The parent of every live process.
inline std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields start after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(proc);
  return out;
}

// The process and all its descendants (the web engine's helpers among them).
inline std::vector<int> process_tree(int root) {
  std::map<int, int> ppid = parents();
  std::vector<int> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, parent] : ppid)
      if (parent == tree[i]) tree.push_back(pid);
  return tree;
}

// User plus system CPU seconds the live processes of the tree have used.
inline double tree_cpu_seconds(int root) {
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : process_tree(root)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f;
    for (std::string s; fields >> s && f.size() < 13;) f.push_back(s);
    // After the name: state(0) ppid(1) ... utime(11) stime(12).
    if (f.size() >= 13) total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  }
  return total;
}

// Anonymous plus shared-memory proportional set size of the tree, in KiB. File
// pages are left out: on a shared machine they depend on who else maps the libraries.
inline long tree_pss_kb(int root) {
  long total = 0;
  for (int pid : process_tree(root)) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      if (line.rfind("Pss_Anon:", 0) == 0 || line.rfind("Pss_Shmem:", 0) == 0)
        total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

// A loopback port whose accept queue is full of our own connections that
// nobody accepts: the engine's connections to it are never even answered, so
// a load from it hangs (a silent peer that completed them would end it at the
// engine's handshake timeout). 0 when no port could be had.
inline int silent_loopback_port() {
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (silent < 0 || bind(silent, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(silent, 0) != 0 ||
      getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (filler < 0) return 0;
    (void)connect(filler, reinterpret_cast<sockaddr*>(&addr), len);
  }
  return ntohs(addr.sin_port);
}

}  // namespace bench
