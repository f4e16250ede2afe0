#pragma once
// The web profile of hosted content, kept apart from the program's own pages
// so that "clear all browsing data" can really wipe it: Qt clears only
// cookies, cache and visited links by API, so local storage, IndexedDB, cache
// storage and service workers go by moving to a fresh storage folder and
// deleting the old one once no page uses it.

#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWebEngineProfile;
class QTimer;

namespace fw {

class ContentProfiles {
 public:
  // `data_dir` keeps the name of the profile in use.
  explicit ContentProfiles(QString data_dir);
  ~ContentProfiles();

  QWebEngineProfile* current();
  void on_created(std::function<void(QWebEngineProfile*)> setup);
  // Starts a fresh profile; the old one is deleted with its folders once no page uses it.
  std::optional<std::string> rotate();
  // Profiles retired and not yet deleted.
  std::size_t retired() const { return retired_.size(); }
  // Deletes retired profiles no page uses any more; true when none is left.
  bool collect();

 private:
  QString data_dir_;
  QString name_;
  QWebEngineProfile* current_ = nullptr;
  std::vector<std::function<void(QWebEngineProfile*)>> setups_;
  std::vector<QWebEngineProfile*> retired_;
  QPointer<QTimer> collector_;
};

}  // namespace fw
