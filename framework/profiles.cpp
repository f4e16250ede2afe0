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

#include "framework/files.h"
#include "framework/log.h"

namespace fw {

namespace {

constexpr const char* kTarget = "fw::profiles";
constexpr const char* kPrefix = "content-";

QString fresh_name() {
  quint64 a = QRandomGenerator::system()->generate64();
  return kPrefix + QString::number(a, 16).rightJustified(16, '0');
}

QString name_file(const QString& data_dir) { return QDir(data_dir).filePath(".content-profile"); }

bool valid_name(const QString& name) {
  if (!name.startsWith(kPrefix) || name.size() != int(strlen(kPrefix)) + 16) return false;
  for (QChar c : name.mid(int(strlen(kPrefix))))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> write_name(const QString& data_dir, const QString& name) {
  QString why;
  if (!write_private_file(name_file(data_dir), name.toUtf8(), &why)) return "failed to clear browsing data: " + why.toStdString();
  return std::nullopt;
}

// The folders Qt keeps a named profile's data and cache in.
QStringList folders_of(QWebEngineProfile* p) { return {p->persistentStoragePath(), p->cachePath()}; }

// Leftovers of profiles retired before the last exit: siblings of the one in use.
void remove_stale(const QStringList& keep) {
  for (const QString& path : keep) {
    QDir parent = QFileInfo(path).dir();
    for (const QString& entry : parent.entryList({QString(kPrefix) + "*"}, QDir::Dirs | QDir::NoDotAndDotDot)) {
      QString full = parent.filePath(entry);
      if (!keep.contains(full)) QDir(full).removeRecursively();
    }
  }
}

bool in_use(QWebEngineProfile* p) {
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QWebEnginePage* page : top->findChildren<QWebEnginePage*>())
      if (page->profile() == p) return true;
  return false;
}

}  // namespace

ContentProfiles::ContentProfiles(QString data_dir) : data_dir_(std::move(data_dir)) {}

ContentProfiles::~ContentProfiles() {
  for (QWebEngineProfile* p : retired_) delete p;
  delete current_;
}

QWebEngineProfile* ContentProfiles::current() {
  if (current_) return current_;
  if (name_.isEmpty()) {
    QFile f(name_file(data_dir_));
    if (f.open(QIODevice::ReadOnly)) name_ = QString::fromUtf8(f.read(64)).trimmed();
    if (!valid_name(name_)) {
      name_ = fresh_name();
      if (auto err = write_name(data_dir_, name_)) log_warn(kTarget, *err);
    }
  }
  current_ = new QWebEngineProfile(name_);
  current_->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
  static bool swept = false;
  if (!swept) {
    swept = true;
    remove_stale(folders_of(current_));
  }
  for (const auto& setup : setups_) setup(current_);
  return current_;
}

void ContentProfiles::on_created(std::function<void(QWebEngineProfile*)> setup) {
  if (current_) setup(current_);
  setups_.push_back(std::move(setup));
}

std::optional<std::string> ContentProfiles::rotate() {
  QString next = fresh_name();
  if (auto err = write_name(data_dir_, next)) return err;
  if (current_) {
    // Cookies go at once, whatever still shows; the rest, the HTTP cache
    // included, goes with the folders (clearing a cache stalls new loads).
    current_->cookieStore()->deleteAllCookies();
    retired_.push_back(current_);
    current_ = nullptr;
  }
  name_ = next;
  if (!collect() && !collector_) {
    collector_ = new QTimer(qApp);
    collector_->setInterval(1000);
    QObject::connect(collector_, &QTimer::timeout, collector_, [this] {
      if (collect()) collector_->deleteLater();
    });
    collector_->start();
  }
  return std::nullopt;
}

bool ContentProfiles::collect() {
  std::erase_if(retired_, [](QWebEngineProfile* p) {
    if (in_use(p)) return false;
    QStringList folders = folders_of(p);
    delete p;
    // The engine writes its last state out in its own time after the profile
    // goes: remove the folders again a few times (and at the next start).
    for (int ms : {0, 1000, 3000, 8000})
      QTimer::singleShot(ms, qApp, [folders] {
        for (const QString& f : folders) QDir(f).removeRecursively();
      });
    return true;
  });
  return retired_.empty();
}

}  // namespace fw
