#pragma once
// The web profile of hosted content, kept apart from the program's own pages
// so that "clear all browsing data" can really wipe it: Qt clears only
// cookies, cache and visited links by API, so local storage, IndexedDB, cache
// storage and service workers go by moving to a fresh storage folder and
// deleting the old one once no page uses it.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebEngineProfile;
class QTimer;

namespace fw {

// Names a fresh content profile in `data_dir`, from any thread, and gives its
// name. Once that is on disk, a start uses the fresh profile and removes the
// old one's folders, whatever happens to this run. `serial` orders the names
// written: the highest is the one on disk.
std::optional<std::string> name_fresh_content_profile(const QString& data_dir, QString* name, std::uint64_t* serial);

// Removes every entry of `parent` named like a content profile's folder but
// those in `keep`. A link is removed as a link, never followed.
void remove_stale_profile_folders(const QString& parent, const QStringList& keep);

// Which content profile a start uses, from the name kept in `data_dir` and
// the profiles' folders in `storage_parent`; the name is written where that
// is part of the choice. Only a name file that is truly absent or holds no
// name is replaced: one that cannot be read is left as it is, and so is
// every folder.
struct ContentProfileChoice {
  QString name;
  // The name on disk is this one: what no profile of this run uses may go.
  bool sure = false;
};
ContentProfileChoice choose_content_profile(const QString& data_dir, const QString& storage_parent);

class ContentProfiles {
 public:
  // `data_dir` keeps the name of the profile in use.
  explicit ContentProfiles(QString data_dir);
  ~ContentProfiles();

  QWebEngineProfile* current();
  void on_created(std::function<void(QWebEngineProfile*)> setup);
  // Moves to the fresh profile `name` (name_fresh_content_profile); the old
  // one is deleted with its folders once no page uses it. A name older than
  // the one last moved to is not used: the newer one already replaced the old.
  void rotate_to(const QString& name, std::uint64_t serial);
  // Profiles retired and not yet deleted.
  std::size_t retired() const { return retired_.size(); }
  // Deletes retired profiles no page uses any more; true when none is left
  // and no folder of an old profile remains.
  bool collect();
  // `done` runs once collect() has found nothing left (at once when that
  // holds now); dropped unrun if this goes first.
  void when_collected(std::function<void()> done);

 private:
  void adopt_shared_cache();
  void sweep();
  void store_name_later(const QString& name, bool sure_once_written);
  void start_collector();

  QString data_dir_;
  QString storage_parent_;       // the profiles' storage folders
  QString shared_cache_parent_;  // the cache folder every data folder of the user's shares
  QString cache_parent_;         // this data folder's own in it
  QString name_;
  // The name in use is known (read from disk or written there): what no
  // profile of this run uses may be swept.
  bool sure_ = false;
  QWebEngineProfile* current_ = nullptr;
  bool swept_ = false;
  std::uint64_t serial_ = 0;
  std::vector<std::function<void(QWebEngineProfile*)>> setups_;
  std::vector<QWebEngineProfile*> retired_;
  // Folders of profiles deleted by the last collect(), looked at once more by the next.
  QStringList settling_;
  std::vector<std::function<void()>> waiters_;
  QPointer<QTimer> collector_;
  // Gone with this: a name written later finds nothing to update.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace fw
