#include "framework/profiles.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "framework/files.h"
#include "framework/log.h"
#include "framework/page_events.h"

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

void remove_profile_folder(const QString& path);

std::optional<std::string> write_name(const QString& data_dir, const QString& name) {
  // A folder where the name goes would fail every write: it goes, its links as links. Anything else there the
  // write replaces.
  struct stat st {};
  if (::lstat(QFile::encodeName(name_file(data_dir)).constData(), &st) == 0 && S_ISDIR(st.st_mode))
    remove_profile_folder(name_file(data_dir));
  QString why;
  // Whatever was planted at the name's place is replaced, never written through.
  if (!write_private_file(name_file(data_dir), name.toUtf8(), &why, true))
    return "failed to clear browsing data: " + why.toStdString();
  return std::nullopt;
}

// The start's own write of the name: false, and logged, when it is not on disk.
bool store_name(const QString& data_dir, const QString& name) {
  QString why;
  if (write_private_file(name_file(data_dir), name.toUtf8(), &why, true)) return true;
  log_warn(kTarget, "cannot write .content-profile: " + why.toStdString());
  return false;
}

enum class NameRead { Ok, Missing, Failed, Damaged };

// The name in use. A file that is anything but a regular file fails the read
// (a pipe there would block the start for ever); one that holds no valid name
// is damaged. The name comes from the disk: only a valid one ever forms a path.
NameRead read_name(const QString& data_dir, QString* name) {
  QByteArray bytes;
  QString why;
  const ReadResult r = read_regular_file(name_file(data_dir), &bytes, &why, false);
  if (r == ReadResult::Missing) return NameRead::Missing;
  if (r == ReadResult::Failed) {
    log_warn(kTarget, ".content-profile: " + why.toStdString());
    return NameRead::Failed;
  }
  *name = QString::fromUtf8(bytes.left(64)).trimmed();
  if (valid_name(*name)) return NameRead::Ok;
  log_warn(kTarget, ".content-profile holds no profile name");
  name->clear();
  return NameRead::Damaged;
}

// When the folder or anything right in it last changed: the engine rewrites
// its cookie and storage files there while the profile is in use.
QDateTime last_used(const QString& folder) {
  const QFileInfo self(folder);
  QDateTime newest = self.lastModified();
  for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
    newest = std::max(newest, info.lastModified());
  return newest;
}

// The profiles' storage folders in `parent` by name, the one used last first.
// A link to a folder counts: the person may keep the profile on another disk.
QStringList profile_folders(const QString& parent) {
  const QDir dir(parent);
  std::vector<std::pair<QDateTime, QString>> by_use;
  for (const QFileInfo& info : dir.entryInfoList({QString(kPrefix) + "*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot))
    if (valid_name(info.fileName())) by_use.emplace_back(last_used(info.filePath()), info.fileName());
  std::stable_sort(by_use.begin(), by_use.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QStringList names;
  for (const auto& entry : by_use) names << entry.second;
  return names;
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
  // A download let finish at a wipe needs its profile until it ends.
  if (downloads_under_way(p)) return true;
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

ContentProfiles::ContentProfiles(QString data_dir) : data_dir_(std::move(data_dir)) {
  storage_parent_ = QDir(data_dir_).filePath(QStringLiteral("QtWebEngine"));
  // One cache folder may serve several data folders: each keeps its profiles'
  // caches in a folder of its own there, so that its sweep never reaches another's.
  shared_cache_parent_ =
      QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation)).filePath(QStringLiteral("QtWebEngine"));
  const QString resolved = QFileInfo(data_dir_).canonicalFilePath();
  const QByteArray key = QFile::encodeName(resolved.isEmpty() ? QFileInfo(data_dir_).absoluteFilePath() : resolved);
  cache_parent_ = QDir(shared_cache_parent_)
                      .filePath("data-" + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
}

ContentProfiles::~ContentProfiles() {
  // The collector belongs to the application and calls back into this: it goes first.
  delete collector_.data();
  for (QWebEngineProfile* p : retired_) delete p;
  delete current_;
}

namespace {

// What a start does about the name: the profile it uses, whether the name on
// disk already says so, and whether the name is to be written (and is then
// the one in use once it is on disk).
struct NamePick {
  QString name;
  bool sure = false;
  bool write = false;
  bool sure_once_written = false;
};

NamePick pick_content_profile(const QString& data_dir, const QString& storage_parent) {
  QString stored;
  const NameRead read = read_name(data_dir, &stored);
  if (read == NameRead::Ok) return {stored, true};
  // The apps' data is in the folders: which of them is in use is guessed, and none goes on a guess.
  const QStringList found = profile_folders(storage_parent);
  if (read == NameRead::Failed) {
    // A passing fault says nothing about the name: it stays as it is for the next start, which may read it.
    const QString name = found.isEmpty() ? fresh_name() : found.front();
    log_warn(kTarget, "using the content profile " + name.toStdString() + " for this run only");
    return {name, false};
  }
  if (found.isEmpty()) {
    // No folder of the apps' there to lose: once the new name is on disk it is
    // the one in use. One that is not is only found again as its folder.
    return {fresh_name(), false, true, true};
  }
  if (found.size() == 1) {
    log_info(kTarget, "keeping the one content profile there is: " + found.front().toStdString());
    // Written again so that the next start knows it; a failure changes nothing now.
    return {found.front(), false, true, false};
  }
  // Several, and no word which is in use: the one used last, the others kept
  // until a name on disk says which to keep.
  log_info(kTarget, "keeping the content profile used last of " + std::to_string(found.size()) + ": " +
                        found.front().toStdString());
  return {found.front(), false};
}

}  // namespace

ContentProfileChoice choose_content_profile(const QString& data_dir, const QString& storage_parent) {
  const NamePick pick = pick_content_profile(data_dir, storage_parent);
  ContentProfileChoice choice{pick.name, pick.sure};
  if (pick.write && store_name(data_dir, pick.name)) choice.sure = pick.sure_once_written;
  return choice;
}

QWebEngineProfile* ContentProfiles::current() {
  if (current_) return current_;
  if (name_.isEmpty()) {
    const NamePick pick = pick_content_profile(data_dir_, storage_parent_);
    name_ = pick.name;
    sure_ = pick.sure;
    if (pick.write) store_name_later(pick.name, pick.sure_once_written);
  }
  adopt_shared_cache();
  current_ = new QWebEngineProfile(name_);
  current_->setPersistentStoragePath(QDir(storage_parent_).filePath(name_));
  current_->setCachePath(QDir(cache_parent_).filePath(name_));
  current_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  // Leftovers of profiles retired before the last exit.
  if (!swept_) {
    swept_ = true;
    sweep();
  }
  for (const auto& setup : setups_) setup(current_);
  return current_;
}

void ContentProfiles::store_name_later(const QString& name, bool sure_once_written) {
  // The first page's view is made on the UI thread, and the writer may still
  // be busy with other files on a slow disk: the name goes behind them, and
  // what it makes sure follows once it is on disk.
  std::weak_ptr<const bool> alive = alive_;
  write_private_file_later(
      name_file(data_dir_), name.toUtf8(),
      [this, alive, name, sure_once_written](bool ok, const QString& why) {
        if (!ok) log_warn(kTarget, "cannot write .content-profile: " + why.toStdString());
        if (!ok || !sure_once_written) return;
        QMetaObject::invokeMethod(
            qApp,
            [this, alive, name] {
              // A reset may have moved on to another name meanwhile: that one is sure already.
              if (alive.expired() || name_ != name || sure_) return;
              sure_ = true;
              if (current_) sweep();
            },
            Qt::QueuedConnection);
      },
      true);
}

void ContentProfiles::adopt_shared_cache() {
  // Caches used to lie side by side in the shared folder: the one of the
  // profile in use moves into this data folder's own and stays usable.
  const QString old_place = QDir(shared_cache_parent_).filePath(name_);
  const QString new_place = QDir(cache_parent_).filePath(name_);
  const QFileInfo old_info(old_place);
  if (!old_info.isDir() || old_info.isSymLink() || path_taken(new_place)) return;
  if (!make_private_dir(cache_parent_, false)) return;
  if (::rename(QFile::encodeName(old_place).constData(), QFile::encodeName(new_place).constData()) != 0)
    log_warn(kTarget, "cannot move the cache of " + name_.toStdString() + ": " + std::strerror(errno));
}

void ContentProfiles::sweep() {
  // Only once the name in use is known: a guess keeps everything.
  if (!sure_) return;
  QStringList keep = folders_of(current_);
  for (QWebEngineProfile* p : retired_) keep += folders_of(p);
  // Old caches in the shared folder go only where this data folder still
  // holds their profile's storage: the rest may be another data folder's.
  // Before the storage sweep, which removes what tells.
  const QStringList ours = QDir(storage_parent_).entryList({QString(kPrefix) + "*"},
                                                           QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  QStringList others;
  const QDir shared(shared_cache_parent_);
  for (const QString& entry :
       shared.entryList({QString(kPrefix) + "*"}, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
    const QString profile = entry.section(QStringLiteral(".gone-"), 0, 0);
    const bool mine = std::any_of(ours.begin(), ours.end(), [&](const QString& s) {
      return s == profile || s.startsWith(profile + ".gone-");
    });
    if (!mine) others << shared.filePath(entry);
  }
  remove_stale_profile_folders(shared_cache_parent_, keep + others);
  remove_stale_profile_folders(storage_parent_, keep);
  remove_stale_profile_folders(cache_parent_, keep);
}

void ContentProfiles::on_created(std::function<void(QWebEngineProfile*)> setup) {
  if (current_) setup(current_);
  setups_.push_back(std::move(setup));
}

void ContentProfiles::rotate_to(const QString& name, std::uint64_t serial) {
  if (serial < serial_) return;
  serial_ = serial;
  // Opened under the fresh name already (it was on disk first): it is the new one.
  if (current_ && name == name_) {
    sure_ = true;
    return;
  }
  if (current_) {
    // Cookies go at once, whatever still shows; the rest, the HTTP cache
    // included, goes with the folders (clearing a cache stalls new loads).
    current_->cookieStore()->deleteAllCookies();
    // A download still under way goes with the profile: said so now, not lost without a word.
    stop_downloads(current_, QStringLiteral("stopped: the browsing data was cleared"));
    retired_.push_back(current_);
    current_ = nullptr;
  }
  name_ = name;
  // On disk: what is not in use may go.
  sure_ = true;
  if (!collect()) start_collector();
}

void ContentProfiles::start_collector() {
  if (collector_) return;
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

bool ContentProfiles::collect() {
  // The engine still writes into a deleted profile's cache by path for a moment (its index, as the cache
  // shuts down on another thread), which makes the folder again: each is looked at once more a turn later.
  QStringList again;
  for (const QString& f : std::exchange(settling_, {}))
    if (path_taken(f)) {
      remove_profile_folder(f);
      again << f;
    }
  std::erase_if(retired_, [&again](QWebEngineProfile* p) {
    if (in_use(p)) return false;
    const QStringList folders = folders_of(p);
    delete p;
    for (const QString& f : folders) remove_profile_folder(f);
    again += folders;
    return true;
  });
  settling_ = again;
  if (!retired_.empty() || !settling_.isEmpty()) return false;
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
  if (!collector_ && !collect()) start_collector();
}

}  // namespace fw
