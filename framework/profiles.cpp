#include "framework/profiles.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "framework/files.h"
#include "framework/log.h"

namespace fw {

namespace {

constexpr const char* kTarget = "fw::profiles";
constexpr const char* kPrefix = "content-";

QString random_hex() {
  quint64 a = QRandomGenerator::system()->generate64();
  return QString::number(a, 16).rightJustified(16, '0');
}

QString fresh_name() { return kPrefix + random_hex(); }

QString name_file(const QString& data_dir) { return QDir(data_dir).filePath(".content-profile"); }

bool valid_name(const QString& name) {
  if (!name.startsWith(kPrefix) || name.size() != int(strlen(kPrefix)) + 16) return false;
  for (QChar c : name.mid(int(strlen(kPrefix))))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> write_name(const QString& data_dir, const QString& name) {
  QString why;
  // Whatever was planted at the name's place is replaced, never written through.
  if (!write_private_file(name_file(data_dir), name.toUtf8(), &why, true))
    return "failed to clear browsing data: " + why.toStdString();
  return std::nullopt;
}

// The name in use, or nothing when none is stored or the file is anything
// but a regular file (a pipe there would block the start for ever).
QString read_name(const QString& data_dir) {
  QByteArray bytes;
  QString why;
  const ReadResult r = read_regular_file(name_file(data_dir), &bytes, &why, false);
  if (r == ReadResult::Failed) log_warn(kTarget, ".content-profile: " + why.toStdString());
  if (r != ReadResult::Ok) return {};
  return QString::fromUtf8(bytes.left(64)).trimmed();
}

// Removes the entry, a folder with all it holds; a link is removed as a link.
void remove_entry(const QString& path) {
  std::error_code ec;
  std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
  if (ec) log_warn(kTarget, "cannot remove " + path.toStdString() + ": " + ec.message());
}

// The engine still writes a file or two into a profile's folder by path just
// after the profile goes: the folder is moved aside first, so that nothing
// lands in it again (a leftover keeps the prefix and goes at the next start).
void remove_profile_folder(const QString& path) {
  const QString aside = path + ".gone-" + random_hex();
  const bool moved = ::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0;
  if (!moved && errno == ENOENT) return;
  remove_entry(moved ? aside : path);
}

// The folders Qt keeps a named profile's data and cache in.
QStringList folders_of(QWebEngineProfile* p) { return {p->persistentStoragePath(), p->cachePath()}; }

bool in_use(QWebEngineProfile* p) {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QWebEnginePage* page : top->findChildren<QWebEnginePage*>())
      if (page->profile() == p) return true;
  return false;
}

}  // namespace

std::optional<std::string> name_fresh_content_profile(const QString& data_dir, QString* name, std::uint64_t* serial) {
  static std::mutex writing;
  static std::uint64_t written = 0;
  std::lock_guard lock(writing);
  *name = fresh_name();
  if (auto err = write_name(data_dir, *name)) return err;
  *serial = ++written;
  return std::nullopt;
}

void remove_stale_profile_folders(const QString& parent, const QStringList& keep) {
  // Every kind of entry: a link to a folder elsewhere must go as a link, not be listed as a folder and emptied.
  const QDir dir(parent);
  for (const QString& entry :
       dir.entryList({QString(kPrefix) + "*"}, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
    const QString full = dir.filePath(entry);
    if (!keep.contains(full)) remove_entry(full);
  }
}

ContentProfiles::ContentProfiles(QString data_dir) : data_dir_(std::move(data_dir)) {}

ContentProfiles::~ContentProfiles() {
  for (QWebEngineProfile* p : retired_) delete p;
  delete current_;
}

QWebEngineProfile* ContentProfiles::current() {
  if (current_) return current_;
  if (name_.isEmpty()) {
    name_ = read_name(data_dir_);
    if (!valid_name(name_)) {
      name_ = fresh_name();
      if (auto err = write_name(data_dir_, name_)) log_warn(kTarget, *err);
    }
  }
  current_ = new QWebEngineProfile(name_);
  current_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  // Leftovers of profiles retired before the last exit.
  if (!swept_) {
    swept_ = true;
    sweep();
  }
  for (const auto& setup : setups_) setup(current_);
  return current_;
}

void ContentProfiles::sweep() {
  QStringList keep = folders_of(current_);
  for (QWebEngineProfile* p : retired_) keep += folders_of(p);
  for (const QString& path : folders_of(current_)) remove_stale_profile_folders(QFileInfo(path).path(), keep);
}

void ContentProfiles::on_created(std::function<void(QWebEngineProfile*)> setup) {
  if (current_) setup(current_);
  setups_.push_back(std::move(setup));
}

void ContentProfiles::rotate_to(const QString& name, std::uint64_t serial) {
  if (serial < serial_) return;
  serial_ = serial;
  // Opened under the fresh name already (it was on disk first): it is the new one.
  if (current_ && name == name_) return;
  if (current_) {
    // Cookies go at once, whatever still shows; the rest, the HTTP cache
    // included, goes with the folders (clearing a cache stalls new loads).
    current_->cookieStore()->deleteAllCookies();
    retired_.push_back(current_);
    current_ = nullptr;
  }
  name_ = name;
  if (!collect() && !collector_) {
    collector_ = new QTimer(qApp);
    collector_->setInterval(200);
    QObject::connect(collector_, &QTimer::timeout, collector_, [this] {
      if (!collect()) return;
      // Gone at once: a rotation before the deferred delete would find no collector running.
      QTimer* done = collector_;
      collector_ = nullptr;
      done->stop();
      done->deleteLater();
    });
    collector_->start();
  }
}

bool ContentProfiles::collect() {
  std::erase_if(retired_, [](QWebEngineProfile* p) {
    if (in_use(p)) return false;
    const QStringList folders = folders_of(p);
    delete p;
    for (const QString& f : folders) remove_profile_folder(f);
    return true;
  });
  if (!retired_.empty()) return false;
  // Also the folders of an old profile this run never opened.
  if (!current_) current();
  sweep();
  std::vector<std::function<void()>> waiters = std::move(waiters_);
  waiters_.clear();
  for (const auto& done : waiters) done();
  return true;
}

void ContentProfiles::when_collected(std::function<void()> done) {
  waiters_.push_back(std::move(done));
  if (!collector_) collect();
}

}  // namespace fw
