#pragma once
#include <QString>

#include <functional>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QObject;
class QThread;

namespace fw {

// Options of one open call.
struct StoreOptions {
  // A JSON object: values read for keys the store does not hold. Merged into
  // the store's defaults (a later opener's value for a key wins). Never
  // written to the file.
  std::optional<nlohmann::json> defaults;
  // When given, becomes the store's auto-save delay: every change schedules
  // a save this long after the last change. A negative value turns it off.
  std::optional<int> auto_save_ms;
};

// One JSON key-value file held in memory. Every method is thread-safe.
class Store : public std::enable_shared_from_this<Store> {
 public:
  using Entries = std::vector<std::pair<std::string, nlohmann::json>>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The name it was opened by, made canonical ("a/./b.json" -> "a/b.json").
  QString name() const { return name_; }
  QString path() const { return path_; }

  // The stored value, else the default for the key, else nothing.
  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // Keys, entries and size cover stored values and defaults of absent keys,
  // in nlohmann's key order.
  std::vector<std::string> keys() const;
  Entries entries() const;
  std::size_t size() const;

  // Changes schedule a save when the store has an auto-save delay.
  void set(const std::string& key, nlohmann::json value);
  // The page's set: the same as set(), then answers whether the change
  // reached the disk: nothing once it did, else the error text. With an
  // auto-save delay the answer comes from the save that writes the change;
  // without one, at once, from the last write (or a read-only folder). The
  // value is kept in memory either way. Answers may come on any thread.
  using SaveAnswer = std::function<void(std::optional<std::string> problem)>;
  void set_from_page(const std::string& key, nlohmann::json value, SaveAnswer answer);
  bool remove(const std::string& key);  // false when the key was not stored
  void clear();

  // Writes the file now, atomically, as two-space indented JSON, and waits
  // for the write (behind any the writer thread already has; on the writer
  // thread itself, at once).
  bool save(QString* error = nullptr);
  // The same write without the wait: `done` hears the outcome on the writer
  // thread (nothing, or the error).
  using SaveDone = std::function<void(std::optional<QString> error)>;
  void save_later(SaveDone done = {});
  // Writes the file `delay_ms` after the last call of a burst, on the
  // thread that owns the store set, but never later than kMaxSaveDelayMs
  // (or `delay_ms`, when longer) after the first change not yet written:
  // changes that never stop still reach the disk. Callable from any thread.
  void schedule_save(int delay_ms);
  static constexpr int kMaxSaveDelayMs = 2000;

  // Whether memory holds what no write, done or queued, has put on the disk:
  // changes since the last write was queued, or a last write that failed.
  bool unsaved() const;

  void set_auto_save(std::optional<int> delay_ms);
  std::optional<int> auto_save() const;
  void add_defaults(const nlohmann::json& defaults);

 private:
  friend class Stores;
  struct Private {};

 public:
  // Only Stores makes stores.
  Store(Private, QString name, QString path, nlohmann::json values, std::string log_target, QThread* owner_thread);

 private:
  void changed_locked();
  void schedule_locked(int delay_ms);
  void on_save_timer(std::uint64_t generation);
  // Takes what is in memory now and queues its write; `done` runs after the
  // page sets it answers. Under a DeferFileWrites made before the lock.
  void write_locked(SaveDone done);
  // The bookkeeping of a write about to start; its bytes.
  QByteArray begin_write_locked(std::vector<SaveAnswer>* answers);
  void written(bool ok, const QString& reason, std::vector<SaveAnswer>& answers, const SaveDone& done);
  bool first_report_locked();

  const QString name_;
  const QString path_;
  const std::string log_target_;
  QObject* anchor_;  // lives on the owning thread; timers run against it

  // Never held while a write is done or waited for (DeferFileWrites).
  mutable std::mutex mutex_;
  nlohmann::json values_;
  nlohmann::json defaults_ = nlohmann::json::object();
  std::optional<int> auto_save_ms_;
  // Debounce: one timer outstanding; it re-arms until the last due time.
  bool timer_armed_ = false;
  qint64 timer_fires_at_ = 0;
  qint64 save_due_at_ = 0;
  std::uint64_t timer_generation_ = 0;
  qint64 first_unsaved_at_ = -1;  // monotonic time of the first change no write holds yet
  int writes_queued_ = 0;
  bool write_again_ = false;  // a timed save came while a write was queued
  QString save_error_;         // of the last write; empty once one succeeds
  QString logged_save_error_;  // the last failure that was logged
  std::vector<SaveAnswer> waiting_;  // page sets the next write answers
};

// The stores of one app: JSON files under one data folder. Every opener of a
// name shares the same in-memory Store. Thread-safe; timers of the stores
// run on the thread that created this object.
class Stores {
 public:
  explicit Stores(QString folder, std::string log_target = "store");
  ~Stores();
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  QString folder() const { return folder_; }

  // Missing file: an empty store. A file that is not a JSON object (or not a
  // regular file, or nested too deep): nullptr with the reason in `error`,
  // nothing logged; the file is left alone and the next open reads it again.
  // A name that leaves the folder: nullptr, error "path not allowed".
  std::shared_ptr<Store> open(const QString& name, QString* error = nullptr);
  std::shared_ptr<Store> open(const QString& name, const StoreOptions& options, QString* error = nullptr);
  // The page's load: `defaults` as in StoreOptions, `auto_save_ms` < 0 = off.
  std::shared_ptr<Store> open(const QString& name, const nlohmann::json& defaults, int auto_save_ms,
                              QString* error = nullptr);

  // Writes every open store. False when any write failed.
  bool save_all(QString* error = nullptr);

  // The program's say over a page's set: the refusal's text, or nothing to let it through.
  using PageWriteCheck =
      std::function<std::optional<std::string>(const QString& store, const std::string& key, const nlohmann::json& value)>;
  void set_page_write_check(PageWriteCheck check);
  std::optional<std::string> page_write_refusal(const QString& store, const std::string& key,
                                                const nlohmann::json& value) const;
  // Queues the write of every open store with unsaved changes (at exit,
  // which waits for the writer).
  void save_unsaved_later();

 private:
  const QString folder_;
  const std::string log_target_;
  QThread* const owner_thread_;
  mutable std::mutex mutex_;
  std::map<QString, std::shared_ptr<Store>> stores_;
  PageWriteCheck page_write_check_;
};

// Where the store `name` lives under `folder`, or nothing when the name is
// not a plain relative path that stays inside the folder ("path not
// allowed" in `error`). `canonical_name` receives the cleaned name.
std::optional<QString> store_file_path(const QString& folder, const QString& name, QString* error = nullptr,
                                       QString* canonical_name = nullptr);

}  // namespace fw
