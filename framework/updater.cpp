#include "framework/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/fault.h"
#include "framework/log.h"
#include "framework/minisign.h"

namespace fw::updater {

namespace {

constexpr std::uint64_t kMaxDescriptionBytes = 1 << 20;
constexpr const char* kLogTarget = "fw::updater";
constexpr const char* kQuitting = "the request was stopped: the program is quitting";
constexpr const char* kNotARelease =
    "this copy of the program does not run from an installed release, so it cannot replace itself";

std::mutex g_hooks_mutex;
InstallHooks g_hooks;

InstallHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

void at_step(const InstallHooks& h, std::string_view step) {
  if (h.at) h.at(step);
}

// Set when the program quits: every request in flight ends at once.
std::atomic<bool> g_quitting{false};

std::string errno_text() { return std::strerror(errno); }

std::string seconds_text(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

// OpenSSL's own variables for extra trusted roots: Qt's backend reads only
// the system folders, so they are applied here.
QList<QSslCertificate> env_roots() {
  QList<QSslCertificate> out;
  const QString file = qEnvironmentVariable("SSL_CERT_FILE");
  if (!file.isEmpty()) out += QSslCertificate::fromPath(file, QSsl::Pem);
  const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
  for (const QString& dir : dirs.split(':', Qt::SkipEmptyParts))
    for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files)) out += QSslCertificate::fromPath(f.filePath(), QSsl::Pem);
  return out;
}

void apply_trust(QNetworkRequest& request) {
  static const QList<QSslCertificate> extra = env_roots();
  if (extra.isEmpty()) return;
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
  request.setSslConfiguration(conf);
}

// One GET, streamed: the head is checked once before any data, every block
// of data is handed on as it arrives. Runs its own event loop.
struct Exchange {
  std::string what;  // "the update check", "the download"
  QNetworkRequest request;
  int total_timeout_ms = 0;
  int idle_timeout_ms = 0;
  std::function<std::optional<std::string>(QNetworkReply&)> on_head;
  std::function<std::optional<std::string>(const QByteArray&)> on_data;
  bool broke_off = false;  // out: the connection closed in the middle of the body
};

// A redirect from https to plain http is not followed; its answer is not the server's.
bool refused_redirect(QNetworkReply& reply) {
  if (reply.error() == QNetworkReply::InsecureRedirectError) return true;
  const int code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (code < 300 || code > 399 || !reply.hasRawHeader("Location")) return false;
  const QUrl target = reply.url().resolved(QUrl::fromEncoded(reply.rawHeader("Location")));
  return target.scheme() != "https";
}

std::optional<std::string> run_here(Exchange& ex) {
  if (g_quitting) return std::string(kQuitting);
  QNetworkAccessManager nam;
  apply_trust(ex.request);
  ex.request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkReply* reply = nam.get(ex.request);
  // No read-buffer limit: with one, the reply sometimes stopped reading for
  // good under load once the buffer had filled and been drained, and the
  // download failed on the idle timeout. Every block is handed on as it
  // arrives, so little piles up.
  QEventLoop loop;
  std::optional<std::string> error;
  bool head_done = false;
  auto fail = [&](std::string why) {
    if (!error) error = std::move(why);
    reply->abort();
  };
  auto head = [&] {
    if (head_done) return true;
    head_done = true;
    if (refused_redirect(*reply)) {
      fail(ex.what + " was redirected to an address that is not https, which is refused");
      return false;
    }
    if (ex.on_head)
      if (auto e = ex.on_head(*reply)) {
        fail(*e);
        return false;
      }
    return true;
  };
  QTimer idle;
  idle.setSingleShot(true);
  auto drain = [&] {
    if (error) return;
    if (!head()) return;
    while (!error && reply->bytesAvailable() > 0) {
      QByteArray block = reply->read(1 << 20);
      if (ex.on_data)
        if (auto e = ex.on_data(block)) fail(*e);
    }
  };
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    if (ex.idle_timeout_ms > 0) idle.start(ex.idle_timeout_ms);
    drain();
  });
  if (ex.idle_timeout_ms > 0) {
    QObject::connect(&idle, &QTimer::timeout, &loop,
                     [&] { fail("the server stopped sending: no data for " + seconds_text(ex.idle_timeout_ms)); });
    idle.start(ex.idle_timeout_ms);
  }
  // The time limit and the quit are checked here, not through timer events:
  // once the application object is being destroyed, Qt no longer delivers
  // events to this thread, and a request waiting on a silent server would hold
  // the exit for good. The tick only wakes the wait.
  const QDeadlineTimer deadline =
      ex.total_timeout_ms > 0 ? QDeadlineTimer(ex.total_timeout_ms, Qt::PreciseTimer) : QDeadlineTimer(QDeadlineTimer::Forever);
  QTimer tick;
  tick.start(200);
  while (!reply->isFinished()) {
    if (g_quitting) fail(kQuitting);
    else if (deadline.hasExpired()) fail("no answer within " + seconds_text(ex.total_timeout_ms));
    else loop.processEvents(QEventLoop::WaitForMoreEvents);
  }
  tick.stop();
  idle.stop();
  // A failure status with no body ends without data: its head is read here.
  if (!error && !head_done &&
      (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() || refused_redirect(*reply)))
    head();
  if (!error && reply->error() == QNetworkReply::NoError) drain();
  if (!error && reply->error() != QNetworkReply::NoError) {
    error = reply->errorString().toStdString();
    ex.broke_off = head_done && reply->error() == QNetworkReply::RemoteHostClosedError;
  }
  delete reply;
  return error;
}

// Each exchange gets a thread of its own, whose end also clears what the
// network classes left for later deletion: pool threads never run a loop and
// keep nothing between calls. The main thread keeps serving its events while
// it waits.
std::optional<std::string> run(Exchange& ex) {
  std::optional<std::string> result;
  QThread* thread = QThread::create([&] { result = run_here(ex); });
  thread->setObjectName("updater-net");
  if (App::on_main_thread()) {
    QEventLoop wait;
    QObject::connect(thread, &QThread::finished, &wait, &QEventLoop::quit);
    thread->start();
    wait.exec();
    // The loop ended before the request: the program is quitting.
    if (!thread->isFinished()) abort_requests();
  } else {
    thread->start();
  }
  thread->wait();
  delete thread;
  return result;
}

QByteArray user_agent(const QString& version) { return "fw-updater/" + version.toUtf8(); }

std::optional<std::string> https_only(const QUrl& url, const char* what) {
  if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty())
    return std::string(what) + " must be an https URL";
  return std::nullopt;
}

std::optional<std::string> status_error(QNetworkReply& reply, const char* what) {
  int code = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (code >= 200 && code <= 299) return std::nullopt;
  return std::string(what) + status_text(code);
}

// A gzip stream whose end never came.
bool gzip_cut_short(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly) || f.read(2) != QByteArray("\x1f\x8b", 2)) return false;
  f.close();
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  la_ssize_t n = -1;
  if (archive_read_open_filename(a, QFile::encodeName(file).constData(), 1 << 16) == ARCHIVE_OK &&
      archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    char buf[1 << 16];
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
    }
  }
  const char* why = archive_error_string(a);
  const bool cut = n < 0 && why && std::strstr(why, "truncated");
  archive_read_free(a);
  return cut;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The program file this process runs, by the path it was started from. An
// update may have replaced that file since: moved over it (the path reads
// "... (deleted)"), or swapped the whole release folder for the new one, which
// leaves the old tree, and so this file, under the update's name beside it
// until it is removed.
QString started_from() {
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
  if (n <= 0) return QCoreApplication::applicationFilePath();
  QString path = QFile::decodeName(QByteArray(target, n));
  if (path.endsWith(" (deleted)")) path.chop(10);
  // By name alone: the old tree may be gone.
  const QFileInfo exe(path), bin(exe.path()), tree(bin.path());
  static const QRegularExpression swapped_out("^\\.(.+)\\.update-[A-Za-z0-9]{6}$");
  const auto m = swapped_out.match(tree.fileName());
  if (bin.fileName() != "bin" || !m.hasMatch()) return path;
  return tree.path() + "/" + m.captured(1) + "/bin/" + exe.fileName();
}

// Whether `path` is the program file this process runs; nothing where this
// process cannot tell which file it runs (a re-run could then start itself
// for ever).
std::optional<bool> runs_file(const QString& path) {
  struct stat mine, there;
  if (::stat("/proc/self/exe", &mine) != 0) return std::nullopt;
  return ::stat(QFile::encodeName(path).constData(), &there) == 0 && mine.st_dev == there.st_dev &&
         mine.st_ino == there.st_ino;
}

}  // namespace

// ---- registration and builder --------------------------------------------

std::shared_ptr<Service> make_service(const QString& pubkey, const QString& version) {
  auto s = std::make_shared<Service>();
  s->pubkey = pubkey;
  s->current_version = version;
  s->arch = QSysInfo::currentCpuArchitecture();
  // Read now, before any install could move the tree: Qt keeps it, and a
  // restart starts this path again.
  QCoreApplication::applicationFilePath();
  const QFileInfo exe(started_from());
  const QDir bin = exe.absoluteDir();
  if (bin.dirName() == "bin") {
    QDir root = bin;
    root.cdUp();
    if (QFileInfo(root.filePath(kReleaseMarker)).isFile()) {
      s->install_root = root.absolutePath();
      s->executable = "bin/" + exe.fileName();
      const Recovery r = recover_interrupted(s->install_root);
      for (const std::string& done : r.done) log_info(kLogTarget, done);
      for (const std::string& e : r.failed) log_warn(kLogTarget, e);
      // This copy may be the old release, running over the new one it just
      // finished moving in, or started from the old file just before an
      // update replaced it: the new one must run instead.
      QFile list(root.filePath(kReleaseMarker));
      const QByteArray installed = list.open(QIODevice::ReadOnly) ? list.readLine().trimmed() : QByteArray();
      s->run_installed = plain_version(installed.toStdString()) != plain_version(version.toStdString()) &&
                         runs_file(root.filePath(s->executable)) == false;
    }
  }
  if (auto* app = QCoreApplication::instance())
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, &abort_requests, Qt::DirectConnection);
  return s;
}

void abort_requests() { g_quitting = true; }

void exec_installed(const Service& s, const QStringList& args) {
  const QByteArray program = QFile::encodeName(s.install_root + "/" + s.executable);
  std::vector<QByteArray> bytes{program};
  for (qsizetype i = 1; i < args.size(); ++i) bytes.push_back(args[i].toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& b : bytes) argv.push_back(b.data());
  argv.push_back(nullptr);
  log_info(kLogTarget, "starting the release now installed");
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(program.constData(), argv.data());
  log_warn(kLogTarget, "could not start the release now installed, so this one runs on: " + errno_text());
}

void set_install_hooks(InstallHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

UpdaterBuilder::UpdaterBuilder(App& app) {
  Service& s = app.state<Service>();
  std::lock_guard lock(s.mutex);
  u_.pubkey_ = s.pubkey;
  u_.current_ = s.current_version;
  u_.target_ = s.target;
  u_.arch_ = s.arch;
  u_.install_root_ = s.install_root;
  u_.executable_ = s.executable;
  u_.max_bytes_ = s.max_package_bytes;
  u_.idle_timeout_ms_ = s.idle_timeout_ms;
}

UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<QString> urls) {
  for (const QString& u : urls)
    if (auto e = https_only(QUrl(u), "an update endpoint"); e && !error_) error_ = e;
  u_.endpoints_ = std::move(urls);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::header(const std::string& name, const std::string& value) {
  if (!valid_header_name(name)) {
    if (!error_) error_ = "invalid HTTP header name";
  } else if (!valid_header_value(value)) {
    if (!error_) error_ = "invalid HTTP header value: control characters are not allowed";
  } else {
    u_.headers_.emplace_back(name, value);
  }
  return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout_ms(int ms) {
  u_.timeout_ms_ = ms;
  return *this;
}

std::optional<std::string> UpdaterBuilder::build(Updater* out) const {
  if (error_) return error_;
  if (u_.endpoints_.empty()) return std::string("no update endpoint is configured");
  std::string e;
  if (!minisign::decode_public_key(u_.pubkey_.toStdString(), &e)) return e;
  *out = u_;
  return std::nullopt;
}

// ---- check ----------------------------------------------------------------

CheckResult Updater::check() const {
  QString text = endpoints_.front();
  text.replace("{{target}}", target_).replace("{{arch}}", arch_).replace("{{current_version}}", current_);
  QUrl url(text);
  if (auto e = https_only(url, "an update endpoint")) return {e, std::nullopt};

  QNetworkRequest request(url);
  for (const auto& [n, v] : headers_) request.setRawHeader(QByteArray::fromStdString(n), QByteArray::fromStdString(v));
  request.setRawHeader("Accept", "application/json");
  request.setRawHeader("User-Agent", user_agent(current_));

  int status = 0;
  QByteArray body;
  Exchange ex;
  ex.what = "the update check";
  ex.request = request;
  ex.total_timeout_ms = timeout_ms_;
  ex.on_head = [&](QNetworkReply& r) -> std::optional<std::string> {
    status = r.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 204) return std::nullopt;
    return status_error(r, "the update service answered with status: ");
  };
  ex.on_data = [&](const QByteArray& block) -> std::optional<std::string> {
    if (static_cast<std::uint64_t>(body.size() + block.size()) > kMaxDescriptionBytes)
      return std::string("the release description is too large");
    body += block;
    return std::nullopt;
  };
  if (auto e = run(ex)) return {e, std::nullopt};
  if (status == 204) return {};

  auto bad = [](const std::string& why) { return CheckResult{"invalid release description: " + why, std::nullopt}; };
  nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return bad("not a JSON object");
  auto str = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto version = str(j, "version");
  if (!version) return bad("no version");
  std::string offered = plain_version(*version);
  auto order = compare_versions(offered, current_.toStdString());
  if (!order) return bad("the version " + *version + " is not a semantic version");
  if (*order <= 0) return {};

  Release rel;
  rel.version = offered;
  rel.current = current_.toStdString();
  rel.notes = str(j, "notes");
  if (auto d = str(j, "pub_date")) {
    rel.date = format_release_date(*d);
    if (!rel.date) return bad("the date " + *d + " cannot be read");
  }
  const std::string platform = (target_ + "-" + arch_).toStdString();
  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object())
    return bad("no package for " + platform);
  const auto& entry = (*platforms)[platform];
  auto pkg_url = str(entry, "url");
  auto signature = str(entry, "signature");
  if (!pkg_url || !signature) return bad("the package for " + platform + " lacks its url or signature");
  rel.download_url = *pkg_url;
  rel.signature = *signature;
  return {std::nullopt, std::move(rel)};
}

// ---- download and install -------------------------------------------------

std::optional<std::string> Updater::download_and_install(const Release& release, const ProgressFn& on_chunk,
                                                         const std::function<void()>& on_finished) const {
  const QUrl url(QString::fromStdString(release.download_url));
  if (auto e = https_only(url, "the update package's address")) return e;
  std::string why;
  auto key = minisign::decode_public_key(pubkey_.toStdString(), &why);
  if (!key) return why;
  auto sig = minisign::decode_signature(release.signature, &why);
  if (!sig) return why;
  // Refused before anything is fetched: a copy that cannot replace itself.
  if (install_root_.isEmpty() || executable_.isEmpty()) return std::string(kNotARelease);
  if (auto e = check_release_root(install_root_, executable_)) return e;
  const InstallHooks h = hooks();

  // Beside the installed folder, under a name a later start knows; locked
  // while this update runs, so that start leaves it alone.
  QTemporaryFile package(package_pattern_for(install_root_));
  if (!package.open()) return "cannot store the update package: " + package.errorString().toStdString();
  // Named at once (Qt may keep it nameless until asked), so the lock and the name go together.
  if (package.fileName().isEmpty()) return std::string("cannot store the update package");
  ::flock(package.handle(), LOCK_EX | LOCK_NB);

  QNetworkRequest request(url);
  bool has_accept = false;
  for (const auto& [n, v] : headers_) {
    request.setRawHeader(QByteArray::fromStdString(n), QByteArray::fromStdString(v));
    if (QByteArray::fromStdString(n).compare("accept", Qt::CaseInsensitive) == 0) has_accept = true;
  }
  if (!has_accept) request.setRawHeader("Accept", "application/octet-stream");
  // The signature is over the bytes as served: nothing may decode them on the way.
  request.setRawHeader("Accept-Encoding", "identity");
  request.setRawHeader("User-Agent", user_agent(current_));

  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  Exchange ex;
  ex.what = "the download";
  ex.request = request;
  ex.idle_timeout_ms = idle_timeout_ms_;
  ex.on_head = [&](QNetworkReply& r) -> std::optional<std::string> {
    if (auto e = status_error(r, "Download request failed with status: ")) return "`" + *e + "`";
    if (r.hasRawHeader("Content-Length")) {
      const QByteArray v = r.rawHeader("Content-Length");
      total = parse_content_length(std::string_view(v.constData(), static_cast<size_t>(v.size())));
    }
    if (total && *total > max_bytes_)
      return "the update package is too large: " + std::to_string(*total) + " bytes, more than " +
             std::to_string(max_bytes_);
    return std::nullopt;
  };
  ex.on_data = [&](const QByteArray& block) -> std::optional<std::string> {
    const auto n = static_cast<std::uint64_t>(block.size());
    if (received + n > max_bytes_)
      return "the update package is too large: more than " + std::to_string(max_bytes_) + " bytes";
    if (on_chunk) on_chunk(n, total);
    received += n;
    if (package.write(block) != block.size()) return "cannot store the update package: " + package.errorString().toStdString();
    if (received == n && n > 0) {
      package.flush();
      at_step(h, "download");
    }
    return std::nullopt;
  };
  auto ended_early = [&]() -> std::string {
    if (total) return "the download ended early: " + std::to_string(received) + " of " + std::to_string(*total) + " bytes";
    return "the download ended early: it broke off after " + std::to_string(received) + " bytes";
  };
  if (auto e = run(ex)) return ex.broke_off ? ended_early() : *e;
  if (total && received != *total) return ended_early();
  if (!package.flush()) return "cannot store the update package: " + package.errorString().toStdString();
  if (on_finished) on_finished();

  if (auto e = minisign::verify_file(package.fileName(), *sig, *key)) {
    // Without a length the end of the body cannot be told from a break; a
    // gzip stream cut short can.
    if (!total && gzip_cut_short(package.fileName())) return ended_early();
    return e;
  }
  auto named = signed_version(sig->trusted_comment);
  if (!named) return std::string("the package's signature names no version");
  *named = plain_version(*named);
  auto same = compare_versions(*named, release.version);
  if (!same || *same != 0) return "the package is signed as version " + *named + ", not " + release.version;
  auto newer = compare_versions(*named, current_.toStdString());
  if (!newer || *newer <= 0) return "the package's version " + *named + " is not newer than " + current_.toStdString();

  return install_package(package.fileName(), install_root_, executable_);
}

// ---- install ---------------------------------------------------------------

namespace {

std::string archive_error(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

bool safe_member(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  for (const QString& part : QString::fromStdString(name).split('/'))
    if (part == "..") return false;
  return true;
}

// Extracts a gzip'd tar into `dest`; the package's own kind is checked here.
std::optional<std::string> extract(const QString& package, const QString& dest, const InstallHooks& h) {
  QFile f(package);
  if (!f.open(QIODevice::ReadOnly)) return "cannot read the update package: " + f.errorString().toStdString();
  const QByteArray magic = f.read(2);
  f.close();
  if (magic != QByteArray("\x1f\x8b", 2)) return std::string(kInvalidFormat);

  archive* in = archive_read_new();
  archive_read_support_filter_gzip(in);
  archive_read_support_format_tar(in);
  archive* out = archive_write_disk_new();
  // Member names are checked below before they are put under `dest`, which is absolute.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::optional<std::string> error;
  int entries = 0;
  if (archive_read_open_filename(in, QFile::encodeName(package).constData(), 1 << 16) != ARCHIVE_OK) {
    error = kInvalidFormat;
  } else {
    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(in, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        error = entries == 0 ? std::string(kInvalidFormat) : "the update package is damaged: " + archive_error(in);
        break;
      }
      ++entries;
      std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      while (name.rfind("./", 0) == 0) name.erase(0, 2);
      if (name.empty()) continue;
      const auto type = archive_entry_filetype(entry);
      if (!safe_member(name) || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) ||
          archive_entry_hardlink(entry)) {
        error = std::string(kInvalidFormat);
        break;
      }
      if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        if (!target || !safe_member(target)) {
          error = std::string(kInvalidFormat);
          break;
        }
      }
      archive_entry_set_pathname(entry, QFile::encodeName(dest + "/" + QString::fromStdString(name)).constData());
      if (archive_write_header(out, entry) != ARCHIVE_OK) {
        error = "cannot write the update: " + archive_error(out);
        break;
      }
      const void* buf;
      size_t size;
      la_int64_t offset;
      while ((rc = archive_read_data_block(in, &buf, &size, &offset)) == ARCHIVE_OK)
        if (archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
          rc = ARCHIVE_FATAL;
          error = "cannot write the update: " + archive_error(out);
          break;
        }
      if (error) break;
      if (rc != ARCHIVE_EOF) {
        error = "the update package is damaged: " + archive_error(in);
        break;
      }
      if (archive_write_finish_entry(out) != ARCHIVE_OK) {
        error = "cannot write the update: " + archive_error(out);
        break;
      }
      if (entries == 2) at_step(h, "extract");
    }
  }
  if (!error && entries == 0) error = kInvalidFormat;
  archive_read_free(in);
  archive_write_free(out);
  return error;
}

// What a RELEASE file says the release shipped.
struct Shipped {
  std::set<QString> files;  // and symbolic links
  std::set<QString> dirs;   // every folder above a shipped path
};

Shipped read_release(const QString& path) {
  Shipped out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QList<QByteArray> lines = f.readAll().split('\n');
  // The first line is the version.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QString rel = QString::fromUtf8(lines[i]);
    if (rel.endsWith('\r')) rel.chop(1);
    if (rel.isEmpty() || !safe_member(rel.toStdString())) continue;
    out.files.insert(rel);
    for (qsizetype slash = rel.lastIndexOf('/'); slash > 0; slash = rel.lastIndexOf('/', slash - 1))
      out.dirs.insert(rel.left(slash));
  }
  return out;
}

bool is_real_dir(const QFileInfo& fi) { return fi.isDir() && !fi.isSymLink(); }

// Every path under `root`, relative to it, sorted; symbolic links are not followed.
QStringList tree(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  const QDir base(root);
  while (it.hasNext()) out << base.relativeFilePath(it.next());
  out.sort();
  return out;
}

// Puts one file or folder on the disk. A link's text is in its folder's entry.
bool sync_path(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP;
  const bool ok = ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

// Every file and folder of a staged release on the disk, each folder after what
// it holds: file systems that delay allocation would otherwise let a power cut
// just after the swap leave empty program files behind the new names.
std::optional<std::string> flush_tree(const QString& dir) {
  QStringList inside = tree(dir);
  std::reverse(inside.begin(), inside.end());
  inside << QString();
  for (const QString& rel : inside) {
    const QString path = rel.isEmpty() ? dir : dir + "/" + rel;
    if (!sync_path(path)) return "cannot write the update beside the installed program: " + path.toStdString() + ": " + errno_text();
  }
  return std::nullopt;
}

const QString kCommitSuffix = ".commit";
const QString kPackageSuffix = ".pkg";
const QString kKeptSuffix = ".old";  // the old release's files, while a move of files may still go back
const QString kCopySuffix = ".part";

QRegularExpression leftover_name(const QString& root_name) {
  return QRegularExpression("^\\." + QRegularExpression::escape(root_name) + "\\.update-[A-Za-z0-9]{6}(\\.pkg|\\.commit|\\.old|\\.part)?$");
}

// The staging folder for a package: named after it when the package is one
// of ours beside the root, so a later start finds the pair.
QString make_staging(const QString& package, const QString& root) {
  const QFileInfo root_info(root), pkg(package);
  const QString parent = root_info.absolutePath();
  if (pkg.absolutePath() == parent && package.endsWith(kPackageSuffix) &&
      leftover_name(root_info.fileName()).match(pkg.fileName()).hasMatch()) {
    const QString dir = pkg.absoluteFilePath().chopped(kPackageSuffix.size());
    return QDir().mkdir(dir) ? dir : QString();
  }
  QTemporaryDir staging(parent + "/." + root_info.fileName() + ".update-XXXXXX");
  if (!staging.isValid()) return QString();
  staging.setAutoRemove(false);
  return staging.path();
}

// Whether a running update holds this file.
bool held(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

bool present(const QFileInfo& fi) { return fi.exists() || fi.isSymLink(); }
bool present(const QString& path) { return present(QFileInfo(path)); }

QByteArray enc(const QString& path) { return QFile::encodeName(path); }

std::string failed(const char* what, const QString& path) {
  const std::string why = errno_text();
  return std::string(what) + " " + path.toStdString() + ": " + why;
}

bool rename_path(const QString& from, const QString& to) { return ::rename(enc(from).constData(), enc(to).constData()) == 0; }

bool make_parent(const QString& path) { return QDir().mkpath(QFileInfo(path).absolutePath()); }

// Keeps the old copy of `path` at `kept` before it is replaced: a second name
// for the same file where the file system allows one, else a copy, made under
// another name first so a copy cut short is never taken for the file.
std::optional<std::string> keep_old(const QString& path, const QString& kept, const QString& copy) {
  if (present(kept)) return std::nullopt;  // kept by a run that was interrupted
  if (!make_parent(kept)) return failed("cannot keep a copy of", path);
  if (::linkat(AT_FDCWD, enc(path).constData(), AT_FDCWD, enc(kept).constData(), 0) == 0) return std::nullopt;
  ::unlink(enc(copy).constData());
  const QFileInfo fi(path);
  if (!fi.isSymLink()) {
    QFile file(path);
    if (!file.copy(copy)) return "cannot keep a copy of " + path.toStdString() + ": " + file.errorString().toStdString();
  } else {
    char target[4096];
    const ssize_t n = ::readlink(enc(path).constData(), target, sizeof target - 1);
    if (n < 0) return failed("cannot keep a copy of", path);
    target[n] = '\0';
    if (::symlink(target, enc(copy).constData()) != 0) return failed("cannot keep a copy of", path);
  }
  if (!rename_path(copy, kept)) {
    const std::string why = failed("cannot keep a copy of", path);
    ::unlink(enc(copy).constData());
    return why;
  }
  return std::nullopt;
}

// Two names of one file.
bool same_file(const QString& a, const QString& b) {
  struct stat sa, sb;
  return ::lstat(enc(a).constData(), &sa) == 0 && ::lstat(enc(b).constData(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Takes `path` (and all it holds) out of the installed folder to `kept`.
bool move_aside(const QString& path, const QString& kept) { return make_parent(kept) && rename_path(path, kept); }

// Removes a folder that holds nothing but empty folders.
bool remove_empty_dirs(const QString& dir) {
  QStringList inside = tree(dir);
  std::reverse(inside.begin(), inside.end());
  for (const QString& rel : inside)
    if (::rmdir(enc(dir + "/" + rel).constData()) != 0) return false;
  return ::rmdir(enc(dir).constData()) == 0;
}

// Moves the staged release into `root` file by file, each file replacing its
// old copy whole, so the program is there to start at every moment. What
// leaves the folder (an old copy, or what the new release lacks) is kept in
// `kept` first, so a failure can put the old release back. RELEASE goes in
// last: once it is in, the new release stands whole. Picks up where an
// interrupted run stopped.
std::optional<std::string> move_forward(const QString& staging, const QString& root, const QString& kept,
                                        const InstallHooks& h) {
  const QString staged_list = staging + "/" + kReleaseMarker;
  if (!present(staged_list)) return std::nullopt;  // RELEASE is in: the move was complete
  const QString copy = staging + kCopySuffix;
  const Shipped next = read_release(staged_list);
  bool moved_one = false;
  for (const QString& rel : tree(staging)) {
    if (rel == kReleaseMarker) continue;
    const QString src = staging + "/" + rel, dst = root + "/" + rel;
    const QFileInfo si(src), di(dst);
    if (is_real_dir(si)) {
      // The old release had a file where this one has a folder.
      if (present(di) && !is_real_dir(di) && !move_aside(dst, kept + "/" + rel)) return failed("cannot remove", dst);
      if (!is_real_dir(QFileInfo(dst))) {
        if (::mkdir(enc(dst).constData(), 0700) != 0) return failed("cannot make the folder", dst);
        QFile::setPermissions(dst, si.permissions());
      }
      continue;
    }
    if (is_real_dir(di)) {
      if (!move_aside(dst, kept + "/" + rel)) return failed("cannot remove", dst);
    } else if (present(di)) {
      if (auto e = keep_old(dst, kept + "/" + rel, copy)) return e;
    }
    if (!rename_path(src, dst)) return failed("cannot replace", dst);
    if (!moved_one) at_step(h, "moving");
    moved_one = true;
  }
  // What the old release had and this one lacks leaves before RELEASE names the new version.
  QString gone;  // the last folder taken out whole
  for (const QString& rel : tree(root)) {
    if (rel == kReleaseMarker || (!gone.isEmpty() && rel.startsWith(gone + "/"))) continue;
    const QString path = root + "/" + rel;
    const QFileInfo fi(path);
    if (is_real_dir(fi) ? next.dirs.count(rel) : next.files.count(rel)) continue;
    if (!move_aside(path, kept + "/" + rel)) return failed("cannot remove", path);
    if (is_real_dir(fi)) gone = rel;
  }
  if (!rename_path(staged_list, root + "/" + kReleaseMarker)) return failed("cannot replace", root + "/" + kReleaseMarker);
  return std::nullopt;
}

// Undoes move_forward before RELEASE went in: what came from the staging
// folder goes back there (so the move can be made again), and what was kept
// comes back. Nothing when the old release stands whole again.
std::optional<std::string> move_back(const QString& staging, const QString& root, const QString& kept) {
  const Shipped old = read_release(root + "/" + kReleaseMarker);
  std::optional<std::string> error;
  auto note = [&](std::string why) {
    if (!error) error = std::move(why);
  };
  for (const QString& rel : tree(root)) {
    const QString path = root + "/" + rel, back = staging + "/" + rel;
    if (rel == kReleaseMarker || is_real_dir(QFileInfo(path))) continue;
    const QFileInfo ki(kept + "/" + rel);
    // Still staged: came in only when the staged name is a second name of it
    // (given back by a run that could not finish). Else it came in when it
    // replaced an old file, or is new to this release.
    if (present(back) ? !same_file(back, path) : !present(ki) && old.files.count(rel)) continue;
    // Came in. Where it replaced an old file, that one comes back over it in
    // one step (the program file is never missing); a copy stays staged.
    if (present(ki) && !is_real_dir(ki)) {
      if (auto e = keep_old(path, back, staging + kCopySuffix)) note(*e);
      else if (!rename_path(ki.filePath(), path)) note(failed("cannot put back", path));
      continue;
    }
    if (!move_aside(path, back)) note(failed("cannot take back", path));
  }
  for (const QString& rel : tree(kept)) {
    const QString from = kept + "/" + rel, path = root + "/" + rel;
    const QFileInfo ki(from), pi(path);
    if (!present(ki)) continue;  // went back with its folder
    if (is_real_dir(ki)) {
      if (is_real_dir(pi)) continue;  // its files come back one by one
      if (present(pi)) note("cannot put back " + path.toStdString() + ": something else is in its place");
      else if (!rename_path(from, path)) note(failed("cannot put back", path));
      continue;
    }
    // A folder the new release made where the old one had a file is empty by now.
    if (is_real_dir(pi) && !remove_empty_dirs(path)) {
      note(failed("cannot remove the folder", path));
      continue;
    }
    // Still there: the old file never left (its replacement failed).
    if (present(path)) continue;
    if (!rename_path(from, path)) note(failed("cannot put back", path));
  }
  QStringList now = tree(root);
  std::reverse(now.begin(), now.end());
  for (const QString& rel : now) {
    const QString path = root + "/" + rel;
    if (is_real_dir(QFileInfo(path)) && !old.dirs.count(rel) && ::rmdir(enc(path).constData()) != 0)
      note(failed("cannot remove the folder", path));
  }
  return error;
}

// What a move of files came to.
struct Moved {
  std::optional<std::string> error;  // none: the new release is in
  bool restored = false;             // the old release stands whole again
  std::optional<std::string> restore_error;
};

Moved move_in(const QString& staging, const QString& root, const InstallHooks& h) {
  const QString kept = staging + kKeptSuffix;
  Moved m;
  m.error = move_forward(staging, root, kept, h);
  if (m.error) {
    m.restore_error = move_back(staging, root, kept);
    m.restored = !m.restore_error;
  }
  return m;
}

// Removes a leftover; what could not be removed, for the log.
std::optional<std::string> remove_leftover(const QString& path) {
  const QFileInfo fi(path);
  if (!present(fi)) return std::nullopt;
  const bool ok = is_real_dir(fi) ? QDir(path).removeRecursively() : QFile::remove(path);
  if (ok) return std::nullopt;
  return "could not remove " + path.toStdString();
}

// Everything an update kept beside the folder, marker first: once it is
// gone, no later start takes the rest for a move to finish.
std::vector<std::string> remove_leftovers(const QString& base, bool with_package) {
  std::vector<std::string> failures;
  for (const QString& suffix : {kCommitSuffix, QString(), kKeptSuffix, kCopySuffix, kPackageSuffix}) {
    if (suffix == kPackageSuffix && !with_package) continue;
    if (auto e = remove_leftover(base + suffix)) failures.push_back(*e);
  }
  return failures;
}

}  // namespace

std::optional<std::string> check_release_root(const QString& root, const QString& executable) {
  if (!QFileInfo(root).isDir() || !QFileInfo(QDir(root).filePath(executable)).isFile() ||
      !QFileInfo(QDir(root).filePath(kReleaseMarker)).isFile())
    return "the installed program was not found at " + root.toStdString();
  const Shipped shipped = read_release(QDir(root).filePath(kReleaseMarker));
  QStringList foreign;
  for (const QString& rel : tree(root)) {
    if (rel == kReleaseMarker) continue;
    const QFileInfo fi(root + "/" + rel);
    if (is_real_dir(fi) ? !shipped.dirs.count(rel) : !shipped.files.count(rel)) foreign << rel;
  }
  if (foreign.isEmpty()) return std::nullopt;
  std::string what = foreign.first().toStdString();
  if (foreign.size() > 1) what += " and " + std::to_string(foreign.size() - 1) + " more";
  return "cannot update: " + root.toStdString() + " holds " + what +
         ", which this release did not ship; an update replaces the whole folder, so a release must be "
         "installed in a folder of its own";
}

QString package_pattern_for(const QString& root) {
  const QFileInfo info(root);
  return info.absolutePath() + "/." + info.fileName() + ".update-XXXXXX" + kPackageSuffix;
}

std::optional<std::string> install_package(const QString& package, const QString& root, const QString& executable) {
  if (auto e = check_release_root(root, executable)) return e;
  const InstallHooks h = hooks();
  const QFileInfo root_info(root);
  const QString staging = make_staging(package, root);
  if (staging.isEmpty()) return "cannot write the update beside the installed program: " + errno_text();
  auto discard = [&](std::optional<std::string> why) {
    for (const std::string& e : remove_leftovers(staging, false)) log_warn(kLogTarget, e);
    return why;
  };
  if (auto e = extract(package, staging, h)) return discard(e);
  const QFileInfo exe(QDir(staging).filePath(executable));
  if (!exe.isFile() || !exe.isExecutable() || check_release_root(staging, executable))
    return discard(std::string(kInvalidFormat));
  at_step(h, "staged");
  // Checked again: anything put there during the download would go with the old tree.
  if (auto e = check_release_root(root, executable)) return discard(e);

  QFile::setPermissions(staging, QFile(root).permissions());
  if (auto e = flush_tree(staging)) return discard(e);
  const QString parent = root_info.absolutePath();
  const QByteArray from = QFile::encodeName(staging);
  const QByteArray to = QFile::encodeName(root_info.absoluteFilePath());
  if (h.exchange) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
      // The exchange itself is on the disk once the folder that holds both is.
      if (!sync_path(parent)) log_warn(kLogTarget, "cannot flush " + parent.toStdString() + ": " + errno_text());
      at_step(h, "swapped");
      // The staging folder now holds the old tree. The new one is in
      // whatever becomes of it: what cannot go is left for a later start.
      for (const std::string& e : remove_leftovers(staging, false)) log_warn(kLogTarget, e);
      return std::nullopt;
    }
    if (errno != EINVAL && errno != ENOSYS)
      return discard("cannot replace the installed program: " + errno_text());
  }
  // No exchange on this file system (NFS among them): the files go in one
  // by one; the marker, made first, tells a later start to finish the move.
  const QByteArray marker = from + kCommitSuffix.toUtf8();
  const int fd = ::open(marker.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return discard("cannot replace the installed program: " + errno_text());
  ::flock(fd, LOCK_EX | LOCK_NB);
  // The marker and its name: a later start must find it to finish the move.
  ::fsync(fd);
  sync_path(parent);
  at_step(h, "committed");
  const Moved m = move_in(staging, root_info.absoluteFilePath(), h);
  if (m.error && !m.restored) {
    // Neither release stands whole: the marker stays, and the next start tries again.
    ::close(fd);
    return "cannot replace the installed program: " + *m.error + "; putting the old release back failed too (" +
           *m.restore_error + "), so the next start tries to finish the update";
  }
  if (!m.error) at_step(h, "moved");
  for (const std::string& e : remove_leftovers(staging, false)) log_warn(kLogTarget, e);
  ::close(fd);
  if (m.error) return "cannot replace the installed program: " + *m.error + "; the old release was put back";
  return std::nullopt;
}

Recovery recover_interrupted(const QString& root) {
  Recovery out;
  const QFileInfo root_info(root);
  const QDir parent = root_info.absoluteDir();
  const QRegularExpression ours = leftover_name(root_info.fileName());
  std::set<QString> bases;
  for (const QString& name : parent.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    auto m = ours.match(name);
    if (m.hasMatch()) bases.insert(parent.filePath(name.chopped(m.captured(1).size())));
  }
  const std::string where = root.toStdString();
  for (const QString& base : bases) {
    const QString pkg = base + kPackageSuffix, commit = base + kCommitSuffix;
    if (held(pkg) || held(commit)) continue;  // an update under way in another copy
    if (is_real_dir(QFileInfo(base)) && QFileInfo::exists(commit)) {
      const Moved m = move_in(base, root_info.absoluteFilePath(), {});
      if (!m.error) {
        out.done.push_back("finished the update left unfinished in " + where);
        out.replaced = true;
      } else if (m.restored) {
        out.failed.push_back("could not finish the update left unfinished in " + where + ": " + *m.error +
                             "; the old release was put back");
      } else {
        out.failed.push_back("could not finish the update left unfinished in " + where + ": " + *m.error +
                             "; nor put the old release back: " + *m.restore_error + "; the next start tries again");
        continue;
      }
    }
    const std::vector<std::string> left = remove_leftovers(base, true);
    if (left.empty()) out.done.push_back("removed what an interrupted update left: " + QFileInfo(base).fileName().toStdString());
    for (const std::string& e : left) out.failed.push_back(e + ", which an interrupted update left");
  }
  return out;
}

// ---- small rules -----------------------------------------------------------

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  for (unsigned char c : name)
    if (!std::isalnum(c) && kSpecials.find(static_cast<char>(c)) == std::string_view::npos) return false;
  return true;
}

std::optional<std::uint64_t> parse_content_length(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  for (unsigned char c : v)
    if (!((c >= 32 && c < 127) || c == '\t')) return std::nullopt;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (!all_digits(v)) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::uint64_t percent(std::uint64_t downloaded, std::uint64_t total) {
  if (total == 0) return 0;
  // Product first, in 64 bits, as the count's own arithmetic; saturates instead of wrapping.
  std::uint64_t product;
  if (__builtin_mul_overflow(downloaded, std::uint64_t{100}, &product)) return 100;
  return std::min<std::uint64_t>(product / total, 100);
}

std::string status_text(int code) {
  static const std::map<int, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
      {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = phrases.find(code);
  return std::to_string(code) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

namespace {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc()) return std::nullopt;
  return n;
}

bool ident_ok(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::optional<SemVer> parse_semver(std::string_view s) {
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    for (auto id : split(s.substr(plus + 1), '.'))
      if (!ident_ok(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  SemVer v;
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    for (auto id : split(s.substr(dash + 1), '.')) {
      if (!ident_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  auto core = split(s, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_semver(a), y = parse_semver(b);
  if (!x || !y) return std::nullopt;
  auto cmp = [](auto p, auto q) { return p < q ? -1 : p > q ? 1 : 0; };
  if (int c = cmp(x->major, y->major)) return c;
  if (int c = cmp(x->minor, y->minor)) return c;
  if (int c = cmp(x->patch, y->patch)) return c;
  // A pre-release sorts before its release.
  if (x->pre.empty() || y->pre.empty()) return cmp(x->pre.empty(), y->pre.empty());
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const std::string &p = x->pre[i], &q = y->pre[i];
    const bool pn = all_digits(p), qn = all_digits(q);
    int c;
    if (pn && qn) c = p.size() != q.size() ? cmp(p.size(), q.size()) : cmp(p.compare(q), 0);
    else if (pn != qn) c = pn ? -1 : 1;
    else c = cmp(p.compare(q), 0);
    if (c) return c;
  }
  return cmp(x->pre.size(), y->pre.size());
}

std::optional<std::string> format_release_date(std::string_view text) {
  static const QRegularExpression re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$)");
  auto m = re.match(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  if (!m.hasMatch()) return std::nullopt;
  const int year = m.captured(1).toInt(), month = m.captured(2).toInt(), day = m.captured(3).toInt();
  const int hour = m.captured(4).toInt(), minute = m.captured(5).toInt(), second = m.captured(6).toInt();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  // A leap second folds into the one before, as clocks without them show it.
  const int sec = std::min(second, 59);
  QString fraction = m.captured(7).leftJustified(9, '0');
  while (fraction.size() > 1 && fraction.endsWith('0')) fraction.chop(1);
  int off_h = 0, off_m = 0;
  QChar sign = '+';
  if (m.captured(8).isEmpty()) {
    sign = m.captured(9)[0];
    off_h = m.captured(10).toInt();
    off_m = m.captured(11).toInt();
    if (off_h > 23 || off_m > 59) return std::nullopt;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:00", year, month, day, hour, minute, sec,
                fraction.toLatin1().constData(), sign.toLatin1(), off_h, off_m);
  return std::string(buf);
}

std::string plain_version(std::string_view v) {
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::optional<std::string> signed_version(std::string_view comment) {
  std::optional<std::string> found;
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t j = i;
    while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
    std::string_view token = comment.substr(i, j - i);
    if (token.rfind("version:", 0) == 0) {
      // Two different versions in one comment name none.
      std::string v(token.substr(8));
      if (found && *found != v) return std::nullopt;
      found = v;
    }
    i = j;
  }
  return found;
}

}  // namespace fw::updater
