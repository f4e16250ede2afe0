/*
 * Keeps named JSON key-value stores in files under one folder and writes them back after changes.
 * Stores::open checks a name by its text and then on disk, reads and parses the file once, and
 * caches the Store under its cleaned name, so later opens only add defaults or an auto-save delay.
 * Each Store guards its values with its own mutex: a change marks it unsaved and, with auto-save
 * on, arms a timer on an anchor object of the owner thread, and a timer that finds a write still
 * queued folds its changes into the next one. Each write ends in written(), which records or
 * clears the error, answers the page callbacks that waited on that write and starts a follow-up
 * write when one was asked for meanwhile.
 */
#include "framework/store.h"

#include "framework/clock.h"
#include "framework/files.h"
#include "framework/json.h"
#include "framework/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <future>

namespace fw {

namespace {

const char kNotAllowed[] = "path not allowed";

// The root gets a trailing slash first, so "/data/storex/a" is not inside "/data/store", and the
// root itself is not inside itself.
bool inside(const QString& path, const QString& root) {
  return path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

QByteArray serialize(const nlohmann::json& values) { return pretty_json(values); }

// A relative folder is resolved against the current directory and cleaned, so "x/../y" becomes
// "<cwd>/y".
QString store_root(const QString& folder) { return QDir::cleanPath(QDir(folder).absolutePath()); }

const char kNotSaved[] = "; changes are not being saved";

// An empty failure answers every callback with no problem; otherwise each gets the failure text
// followed by kNotSaved. Empty callbacks are skipped.
void answer_all(std::vector<Store::SaveAnswer>& answers, const QString& failure) {
  std::optional<std::string> problem;
  if (!failure.isEmpty()) problem = failure.toStdString() + kNotSaved;
  for (auto& answer : answers)
    if (answer) answer(problem);
}

// The checks on the name alone: the file it gives inside `folder`, or nothing.
std::optional<QString> lexical_store_path(const QString& folder, const QString& name, QString* error,
                                          QString* canonical_name) {
  auto refuse = [&]() -> std::optional<QString> {
    if (error) *error = QString::fromLatin1(kNotAllowed);
    return std::nullopt;
  };
  // Empty names, NUL characters, backslashes and absolute paths are refused outright.
  if (name.isEmpty() || name.contains(QChar(0)) || name.contains(QLatin1Char('\\')) ||
      name.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(name))
    return refuse();
  const QStringList segments = name.split(QLatin1Char('/'));
  // Any ".." segment is refused, even one that would cancel out, such as "a/../b".
  if (segments.contains(QStringLiteral("..")))
    return refuse();
  // The last segment must name a file, not a folder ("a/", "a/.", ".").
  if (segments.last().isEmpty() || segments.last() == QLatin1String("."))
    return refuse();

  // Cleaning turns "a//b/./c" into "a/b/c"; that cleaned form is the name stores are cached under,
  // so both spellings reach one store.
  const QString cleaned = QDir::cleanPath(name);
  const QString root = store_root(folder);
  const QString full = QDir::cleanPath(root + QLatin1Char('/') + cleaned);
  if (!inside(full, root))
    return refuse();
  if (canonical_name) *canonical_name = cleaned;
  return full;
}

// Symbolic links inside the folder must not lead out of it: checks the
// nearest part of the path that exists on disk.
bool stays_inside_on_disk(const QString& folder, const QString& full) {
  const QString root = store_root(folder);
  const QString real_root = QFileInfo(root).canonicalFilePath();
  // A folder that does not resolve on disk has nothing below it to resolve either, so the check
  // passes.
  if (real_root.isEmpty()) return true;
  QString probe = full;
  // Walks up from the file one parent at a time; the first entry found on disk decides for the
  // whole path.
  while (probe != root) {
    const QFileInfo info(probe);
    // isSymLink catches a dangling link, whose exists() is false; its canonical path is empty, so
    // it is refused.
    if (info.exists() || info.isSymLink()) {
      const QString real = info.canonicalFilePath();
      return !real.isEmpty() && inside(real, real_root);
    }
    probe = QFileInfo(probe).path();
  }
  return true;
}

}  // namespace

std::optional<QString> store_file_path(const QString& folder, const QString& name, QString* error,
                                       QString* canonical_name) {
  // Both checks run, and either failure leaves the same "path not allowed" text in `error`.
  std::optional<QString> full = lexical_store_path(folder, name, error, canonical_name);
  if (full && !stays_inside_on_disk(folder, *full)) {
    if (error) *error = QString::fromLatin1(kNotAllowed);
    return std::nullopt;
  }
  return full;
}

// anchor_ is a plain QObject that save timers are bound to; moving it to the owner thread makes
// those timers fire there.
Store::Store(Private, QString name, QString path, nlohmann::json values, std::string log_target,
             QThread* owner_thread)
    : name_(std::move(name)),
      path_(std::move(path)),
      log_target_(std::move(log_target)),
      anchor_(new QObject),
      values_(std::move(values)) {
  if (owner_thread && anchor_->thread() != owner_thread) anchor_->moveToThread(owner_thread);
}

// The anchor may only be deleted on its own thread; from any other thread deletion is posted to
// it.
Store::~Store() {
  if (anchor_->thread() == QThread::currentThread())
    delete anchor_;
  else
    anchor_->deleteLater();
}

// Stored values win over defaults; defaults are never written, since only values_ is serialized.
std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return *it;
  if (auto it = defaults_.find(key); it != defaults_.end()) return *it;
  return std::nullopt;
}

bool Store::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key) || defaults_.contains(key);
}

// Merged under one lock into a copy; keys() and size() go through this, so each builds the whole
// merged list. Entries come out in nlohmann::json object order, sorted by key.
Store::Entries Store::entries() const {
  std::lock_guard lock(mutex_);
  nlohmann::json merged = defaults_;
  for (auto it = values_.begin(); it != values_.end(); ++it) merged[it.key()] = it.value();
  Entries out;
  out.reserve(merged.size());
  for (auto it = merged.begin(); it != merged.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::vector<std::string> Store::keys() const {
  std::vector<std::string> out;
  for (auto& entry : entries()) out.push_back(std::move(entry.first));
  return out;
}

std::size_t Store::size() const { return entries().size(); }

void Store::set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  changed_locked();
}

// Only stored values are erased: a key with a default still reads as that default afterwards. A
// key held only as a default returns false and marks no change.
bool Store::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key) == 0) return false;
  changed_locked();
  return true;
}

// Defaults survive a clear.
void Store::clear() {
  std::lock_guard lock(mutex_);
  values_ = nlohmann::json::object();
  changed_locked();
}

void Store::changed_locked() {
  // Records the first change since the last write began; begin_write_locked resets it to -1.
  // Without auto-save nothing is scheduled here.
  if (first_unsaved_at_ < 0) first_unsaved_at_ = clock().monotonic_ms();
  if (auto_save_ms_) schedule_locked(*auto_save_ms_);
}

void Store::set_auto_save(std::optional<int> delay_ms) {
  std::lock_guard lock(mutex_);
  // A negative delay turns auto-save off just like no delay; a timer already armed is not
  // cancelled.
  auto_save_ms_ = (delay_ms && *delay_ms >= 0) ? delay_ms : std::nullopt;
}

std::optional<int> Store::auto_save() const {
  std::lock_guard lock(mutex_);
  return auto_save_ms_;
}

void Store::add_defaults(const nlohmann::json& defaults) {
  // A non-object is ignored; a later default replaces an earlier one for the same key.
  if (!defaults.is_object()) return;
  std::lock_guard lock(mutex_);
  for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_[it.key()] = it.value();
}

void Store::schedule_save(int delay_ms) {
  std::lock_guard lock(mutex_);
  schedule_locked(delay_ms);
}

void Store::schedule_locked(int delay_ms) {
  Clock& c = clock();
  const qint64 now = c.monotonic_ms();
  delay_ms = std::max(delay_ms, 0);
  save_due_at_ = now + delay_ms;
  // A burst that never ends must not hold its first change back for ever.
  if (first_unsaved_at_ >= 0)
    save_due_at_ = std::max(now, std::min(save_due_at_, first_unsaved_at_ + std::max(delay_ms, kMaxSaveDelayMs)));
  // A timer already due at or before the new time re-arms itself when it
  // fires early; only a sooner save needs a timer of its own.
  if (timer_armed_ && timer_fires_at_ <= save_due_at_) return;
  timer_armed_ = true;
  timer_fires_at_ = save_due_at_;
  // Bumping the generation makes any older armed timer return without acting when it fires; the
  // weak pointer keeps a pending timer from holding the store alive.
  const std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<Store> weak = weak_from_this();
  c.single_shot(static_cast<int>(save_due_at_ - now), anchor_, [weak, generation] {
    if (auto self = weak.lock()) self->on_save_timer(generation);
  });
}

void Store::on_save_timer(std::uint64_t generation) {
  // Declared before the lock, so it is destroyed after the mutex has been released.
  DeferFileWrites after_unlock;
  std::lock_guard lock(mutex_);
  if (generation != timer_generation_) return;  // replaced by a sooner timer
  timer_armed_ = false;
  Clock& c = clock();
  const qint64 left = save_due_at_ - c.monotonic_ms();
  // The due time moved later after this timer was armed; re-arm for the time left.
  if (left > 0) {
    schedule_locked(static_cast<int>(left));
    return;
  }
  // One write queued per store at a time: on a slow disk the changes made
  // meanwhile go together in the next one, not in a growing queue.
  if (writes_queued_ > 0) {
    write_again_ = true;
    return;
  }
  write_locked({});
}

bool Store::save(QString* error) {
  std::optional<QString> failure;
  // Either way save() returns only once this write's outcome is known.
  if (on_file_writer_thread()) {
    // A write queued from here would wait behind the job that waits for it.
    std::vector<SaveAnswer> answers;
    QByteArray bytes;
    {
      std::lock_guard lock(mutex_);
      bytes = begin_write_locked(&answers);
    }
    QString reason;
    const bool ok = write_private_file(path_, bytes, &reason);
    written(ok, reason, answers, [&failure](std::optional<QString> f) { failure = std::move(f); });
  } else {
    std::promise<std::optional<QString>> outcome;
    std::future<std::optional<QString>> done = outcome.get_future();
    {
      // This block ends, releasing the mutex, before waiting, so written() can take the mutex when
      // the write completes.
      DeferFileWrites after_unlock;
      std::lock_guard lock(mutex_);
      write_locked([&outcome](std::optional<QString> f) { outcome.set_value(std::move(f)); });
    }
    failure = done.get();
  }
  if (error) *error = failure.value_or(QString());
  return !failure;
}

bool Store::unsaved() const {
  std::lock_guard lock(mutex_);
  // Unsaved means: changes made since the last write began, page answers waiting for a write, or a
  // last write that failed with none queued to retry it.
  return first_unsaved_at_ >= 0 || !waiting_.empty() || (writes_queued_ == 0 && !save_error_.isEmpty());
}

void Store::save_later(SaveDone done) {
  DeferFileWrites after_unlock;
  std::lock_guard lock(mutex_);
  write_locked(std::move(done));
}

// Caller holds the mutex. Every call must be matched by one written() call, which undoes the
// increment of writes_queued_.
QByteArray Store::begin_write_locked(std::vector<SaveAnswer>* answers) {
  // Every change made so far is in this write: its outcome is theirs.
  *answers = std::exchange(waiting_, {});
  first_unsaved_at_ = -1;
  ++writes_queued_;
  return serialize(values_);
}

void Store::write_locked(SaveDone done) {
  std::vector<SaveAnswer> answers;
  QByteArray bytes = begin_write_locked(&answers);
  // The callback holds a shared pointer, so the store lives until its write's outcome arrives; the
  // store must therefore be owned by a shared_ptr, as open() makes it.
  write_private_file_later(path_, std::move(bytes),
                           [self = shared_from_this(), answers = std::move(answers), done = std::move(done)](
                               bool ok, const QString& reason) mutable { self->written(ok, reason, answers, done); });
}

void Store::written(bool ok, const QString& reason, std::vector<SaveAnswer>& answers, const SaveDone& done) {
  QString failure;
  bool log = false;
  {
    DeferFileWrites after_unlock;
    std::lock_guard lock(mutex_);
    --writes_queued_;
    if (ok) {
      save_error_.clear();
      logged_save_error_.clear();
    } else {
      save_error_ = QStringLiteral("cannot write store file %1: %2").arg(name_, reason);
      failure = save_error_;
      log = first_report_locked();
    }
    // A follow-up write starts only when no write is left queued, a timer asked for one and
    // something is still unsaved.
    if (writes_queued_ == 0 && std::exchange(write_again_, false) && (first_unsaved_at_ >= 0 || !waiting_.empty()))
      write_locked({});
  }
  // Logging and callbacks run after the mutex is released, so a callback may call back into this
  // store.
  if (log) log_warn(log_target_, failure.toStdString());
  answer_all(answers, failure);
  if (done) done(failure.isEmpty() ? std::nullopt : std::optional<QString>(failure));
}

bool Store::first_report_locked() {
  // A folder that stays read-only or a disk that stays full fails every save: say so once.
  if (save_error_ == logged_save_error_) return false;
  logged_save_error_ = save_error_;
  return true;
}

void Store::set_from_page(const std::string& key, nlohmann::json value, SaveAnswer answer) {
  QString problem;
  {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    changed_locked();
    // The save that writes this change answers it.
    if (auto_save_ms_) {
      waiting_.push_back(std::move(answer));
      return;
    }
    // Kept in memory until a later save; the page learns whether that can work.
    problem = save_error_;
    const QFileInfo folder(QFileInfo(path_).absolutePath());
    // A folder that does not exist yet is not reported; only one that exists and is read-only is.
    if (problem.isEmpty() && folder.exists() && !folder.isWritable())
      problem = QStringLiteral("cannot write store file %1: the folder is read-only").arg(name_);
  }
  if (!answer) return;
  answer(problem.isEmpty() ? std::nullopt : std::optional<std::string>(problem.toStdString() + kNotSaved));
}

void Stores::set_page_write_check(PageWriteCheck check) {
  std::lock_guard lock(mutex_);
  page_write_check_ = std::move(check);
}

std::optional<std::string> Stores::page_write_refusal(const QString& store, const std::string& key,
                                                      const nlohmann::json& value) const {
  PageWriteCheck check;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so the check itself may call back into Stores.
    check = page_write_check_;
  }
  return check ? check(store, key, value) : std::nullopt;
}

void Stores::save_unsaved_later() {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    // The list is copied first, so the Stores mutex is never held while a store takes its own.
    for (const auto& [name, store] : stores_) stores.push_back(store);
  }
  for (const auto& store : stores)
    if (store->unsaved()) store->save_later();
}

Stores::Stores(QString folder, std::string log_target)
    : folder_(QDir::cleanPath(QDir(folder).absolutePath())),
      log_target_(std::move(log_target)),
      owner_thread_(QThread::currentThread()) {}

Stores::~Stores() = default;

std::shared_ptr<Store> Stores::open(const QString& name, QString* error) { return open(name, StoreOptions{}, error); }

std::shared_ptr<Store> Stores::open(const QString& name, const StoreOptions& options, QString* error) {
  QString canonical;
  const std::optional<QString> path = lexical_store_path(folder_, name, error, &canonical);
  if (!path) return nullptr;

  std::lock_guard lock(mutex_);
  std::shared_ptr<Store> store;
  // The cache is keyed by the cleaned name, so "a//b" and "a/b" share one store.
  if (auto it = stores_.find(canonical); it != stores_.end()) {
    // Checked on disk when it was first opened: checking again would not
    // guard its saves, which go on without an open.
    store = it->second;
  } else {
    if (!stays_inside_on_disk(folder_, *path)) {
      if (error) *error = QString::fromLatin1(kNotAllowed);
      return nullptr;
    }
    nlohmann::json values = nlohmann::json::object();
    QString failure;
    QByteArray bytes;
    QString reason;
    // A missing file gives an empty store; a failed read or a damaged file gives no store at all,
    // so nothing is saved over that file.
    switch (read_regular_file(*path, &bytes, &reason)) {
      case ReadResult::Missing:
        break;
      case ReadResult::Failed:
        failure = QStringLiteral("cannot read store file %1: %2").arg(canonical, reason);
        break;
      case ReadResult::Ok: {
        std::string cause;
        auto parsed = parse_json(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), &cause);
        if (!parsed)
          failure = QStringLiteral("store file %1 is damaged (%2)").arg(canonical, QString::fromStdString(cause));
        else if (!parsed->is_object())
          failure = QStringLiteral("store file %1 is damaged (it does not hold a JSON object)").arg(canonical);
        else
          values = std::move(*parsed);
        break;
      }
    }
    if (!failure.isEmpty()) {
      // Callers decide what a store they cannot open means; nothing is logged.
      if (error) *error = failure + QString::fromLatin1(kNotSaved);
      return nullptr;
    }
    store = std::make_shared<Store>(Store::Private{}, canonical, *path, std::move(values), log_target_,
                                    owner_thread_);
    stores_.emplace(canonical, store);
  }
  // Options apply to a cached store too; an open without an auto-save delay leaves the existing
  // setting as it is.
  if (options.defaults) store->add_defaults(*options.defaults);
  if (options.auto_save_ms) store->set_auto_save(options.auto_save_ms);
  return store;
}

std::shared_ptr<Store> Stores::open(const QString& name, const nlohmann::json& defaults, int auto_save_ms,
                                   QString* error) {
  return open(name, StoreOptions{defaults, auto_save_ms}, error);
}

bool Stores::save_all(QString* error) {
  std::vector<std::shared_ptr<Store>> stores;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, store] : stores_) stores.push_back(store);
  }
  bool ok = true;
  QStringList failures;
  // Each store is saved in turn and waited for; the failure texts are joined with "; ".
  for (const auto& store : stores) {
    QString failure;
    // A failing store logs for itself.
    if (!store->save(&failure)) {
      ok = false;
      failures << failure;
    }
  }
  if (error) *error = failures.join(QStringLiteral("; "));
  return ok;
}

}  // namespace fw
