#pragma once
// The updater service: asks an update endpoint for a release description,
// downloads the package with progress, checks its minisign signature and
// installs it over the running program's installed tree.
//
// A release on Linux is a folder of its own (RELEASE, bin/, share/); an
// update package is a gzip-compressed tar of that folder's contents, signed
// with minisign; the signature's trusted comment names the version
// ("version:1.2.3"), so an older package cannot pass for a newer one.
// RELEASE holds the version on its first line and then every path the
// release shipped, one a line: an update replaces exactly those, and refuses
// a folder that holds anything else. Install downloads and extracts beside
// the folder (names that begin with ".<folder>.update-") and swaps the two
// folders in one exchange; where the file system has none, it moves the files
// in one by one, so the program is always there to start, keeping what it
// replaces until the new RELEASE is in: a failure puts the old release back,
// and a crash is finished at the next start.

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw {

class App;

namespace updater {

// The service as registered at start: one per application, when it has an
// update key. Fields may be changed under the mutex (tests point them at
// their own trees and keys).
struct Service {
  static constexpr const char* kStateName = "fw::updater::Service";
  std::mutex mutex;
  QString pubkey;
  QString current_version;
  QString target = "linux";
  QString arch;
  // The installed tree the running program belongs to, and its executable
  // relative to it ("bin/qel-desktop"); empty when the program does not run
  // from such a tree.
  QString install_root;
  QString executable;
  std::uint64_t max_package_bytes = 1ull << 30;
  int idle_timeout_ms = 30000;
  // The installed tree holds a release other than the one running: this start
  // finished moving it in, or began from the old file just before an update
  // replaced it.
  bool run_installed = false;
};

// Test seams: `at` is called at each step of a download and install (a test
// ends the process there to leave what a crash leaves); `exchange` false
// takes the path of file systems that cannot exchange two folders.
struct InstallHooks {
  std::function<void(std::string_view step)> at;
  bool exchange = true;
};
void set_install_hooks(InstallHooks hooks);

// A release tree holds this file at its top; a program that runs from
// bin/ under such a tree can replace it.
inline constexpr const char* kReleaseMarker = "RELEASE";

// The service for a key: the running version, this platform, and the
// installed tree found from the executable's place, where it also finishes
// or clears what an interrupted update left.
std::shared_ptr<Service> make_service(const QString& pubkey, const QString& version);

// Runs the installed program in place of this process, with the arguments this
// one was given (the first, its own name, is left out); returns only when it cannot.
void exec_installed(const Service& service, const QStringList& args);

// Ends every request in flight within a fifth of a second, and refuses new
// ones: the program is quitting. Called when the main event loop ends.
void abort_requests();

// An update offered by the endpoint, newer than the running version.
struct Release {
  std::string version;
  std::string current;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // text form, see format_release_date
  std::string download_url;
  std::string signature;
};

struct CheckResult {
  std::optional<std::string> error;
  std::optional<Release> update;  // none: no newer version
};

// (chunk length, total when the server announced it)
using ProgressFn = std::function<void(std::uint64_t, std::optional<std::uint64_t>)>;

class Updater {
 public:
  // One request to the endpoint; waits for the answer (any thread but the main one).
  CheckResult check() const;
  // Downloads, verifies and installs; nothing on success (the caller restarts).
  std::optional<std::string> download_and_install(const Release& release, const ProgressFn& on_chunk,
                                                  const std::function<void()>& on_finished) const;

 private:
  friend class UpdaterBuilder;
  std::vector<QString> endpoints_;
  std::vector<std::pair<std::string, std::string>> headers_;
  int timeout_ms_ = 0;
  QString pubkey_, current_, target_, arch_, install_root_, executable_;
  std::uint64_t max_bytes_ = 0;
  int idle_timeout_ms_ = 0;
};

// Starts from the registered service; the process stops when there is none.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(App& app);
  // Replaces the endpoint list. "{{target}}", "{{arch}}" and
  // "{{current_version}}" are filled in per request.
  UpdaterBuilder& endpoints(std::vector<QString> urls);
  // An extra header for every request; a bad name or value fails the build.
  UpdaterBuilder& header(const std::string& name, const std::string& value);
  UpdaterBuilder& timeout_ms(int ms);
  // The updater, or an error text.
  std::optional<std::string> build(Updater* out) const;

 private:
  Updater u_;
  std::optional<std::string> error_;
};

// Pieces with rules of their own.

// A header value may hold no control character but tab.
bool valid_header_value(std::string_view value);
bool valid_header_name(std::string_view name);
// A Content-Length value as a decimal 64-bit count (a leading '+' allowed); none when unusable.
std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header);
// The whole percent downloaded, never above 100.
std::uint64_t percent(std::uint64_t downloaded, std::uint64_t total);
// "404 Not Found"; "<unknown status code>" for a code with no standard phrase.
std::string status_text(int code);
// Semantic versions: <0, 0, >0; nothing when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// An RFC 3339 time as "2025-05-01 0:00:00.0 +00:00:00"; nothing when it does not parse.
std::optional<std::string> format_release_date(std::string_view rfc3339);
// The version a signature's trusted comment names ("version:1.2.3").
std::optional<std::string> signed_version(std::string_view trusted_comment);
// Why an update may not replace `root`: no release there, or anything in
// it that its RELEASE does not list; nothing when it may.
std::optional<std::string> check_release_root(const QString& root, const QString& executable);
// Extracts a release package (named by package_path_for) beside `root` and
// swaps it in. On a failure `root` holds the old release as it was; only
// when even putting that back fails does the error say so, and the next
// start finishes the update.
std::optional<std::string> install_package(const QString& package, const QString& root, const QString& executable);
// Where an update of `root` keeps its package: ".<folder>.update-XXXXXX.pkg"
// beside it (a pattern for QTemporaryFile).
QString package_pattern_for(const QString& root);
// What a start did about an interrupted update.
struct Recovery {
  std::vector<std::string> done;    // for the log
  std::vector<std::string> failed;  // for the log, as warnings
  bool replaced = false;            // it finished moving a new release in
};
// At start: finishes a move of files that was under way (or puts the old
// release back when it cannot), removes staging folders and packages that no
// running update holds.
Recovery recover_interrupted(const QString& root);
// A version as written with or without a leading "v".
std::string plain_version(std::string_view v);

inline constexpr const char* kInvalidFormat = "invalid updater binary format";

}  // namespace updater
}  // namespace fw
