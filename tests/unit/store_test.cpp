#include "framework/clock.h"
#include "framework/files.h"
#include "framework/log.h"
#include "framework/store.h"
#include "tests/fixtures/files.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// What the page's set was answered, and whether it was answered yet.
struct PageAnswers {
  std::vector<std::optional<std::string>> got;
  fw::Store::SaveAnswer take() {
    return [this](std::optional<std::string> problem) { got.push_back(std::move(problem)); };
  }
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  void TearDown() override { fw::set_clock(nullptr); }

  QString file(const QString& name) const { return QDir(dir_.path()).filePath(name); }

  QTemporaryDir dir_;
};

TEST_F(StoreTest, EveryOpenerSharesOneStore) {
  fw::Stores stores(dir_.path());
  QString error;
  auto a = stores.open("settings.json", &error);
  ASSERT_TRUE(a) << error.toStdString();
  auto b = stores.open("settings.json");
  auto nested1 = stores.open("sub/./data.json");
  auto nested2 = stores.open("sub/data.json");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(nested1.get(), nested2.get());
  EXPECT_NE(a.get(), nested1.get());

  a->set("keepRunning", false);
  EXPECT_EQ(b->get("keepRunning"), json(false));
  EXPECT_EQ(a->size(), 1u);
  // Nothing is written until asked.
  EXPECT_FALSE(QFile::exists(file("settings.json")));
}

TEST_F(StoreTest, SaveReplacesTheFileAtomicallyWithTwoSpaceIndentation) {
  fixtures::write_file(file("settings.json"), R"({"old": true})");
  // A second name for the old file: an in-place rewrite would change it too.
  ASSERT_EQ(::link(QFile::encodeName(file("settings.json")).constData(),
                   QFile::encodeName(file("old-link")).constData()),
            0);

  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("old"), json(true));
  store->remove("old");
  store->set("zeta", json::array({true, nullptr}));
  store->set("alpha", json{{"n", 1}});
  QString error;
  ASSERT_TRUE(store->save(&error)) << error.toStdString();

  EXPECT_EQ(fixtures::read_file(file("settings.json")).toStdString(),
            "{\n"
            "  \"alpha\": {\n"
            "    \"n\": 1\n"
            "  },\n"
            "  \"zeta\": [\n"
            "    true,\n"
            "    null\n"
            "  ]\n"
            "}");
  EXPECT_EQ(fixtures::read_file(file("old-link")), QByteArray(R"({"old": true})"));
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList({"old-link", "settings.json"}));  // no temporary file left

  // A fresh store set reads it back.
  fw::Stores again(dir_.path());
  auto reread = again.open("settings.json");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->entries(), (fw::Store::Entries{{"alpha", json{{"n", 1}}}, {"zeta", json::array({true, nullptr})}}));
}

TEST_F(StoreTest, RemoveClearAndSaveAll) {
  fw::Stores stores(dir_.path());
  auto session = stores.open("session.json");
  auto nested = stores.open("a/b.json");
  ASSERT_TRUE(session && nested);
  session->set("sso.one", 1'700'000'000);
  EXPECT_FALSE(session->remove("missing"));
  EXPECT_TRUE(session->remove("sso.one"));
  EXPECT_FALSE(session->get("sso.one"));
  session->set("sso.two", 1);
  session->clear();
  EXPECT_EQ(session->size(), 0u);
  nested->set("k", "v");

  ASSERT_TRUE(stores.save_all());
  EXPECT_EQ(fixtures::read_file(file("session.json")), QByteArray("{}"));
  EXPECT_EQ(fixtures::read_file(file("a/b.json")), QByteArray("{\n  \"k\": \"v\"\n}"));
}

TEST_F(StoreTest, DefaultsAreReadButNeverWritten) {
  fw::Stores stores(dir_.path());
  fixtures::write_file(file("settings.json"), R"({"theme": "dark"})");
  auto store = stores.open("settings.json", fw::StoreOptions{json{{"theme", "light"}, {"onboarded", false}}, {}});
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get("theme"), json("dark"));
  EXPECT_EQ(store->get("onboarded"), json(false));
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"onboarded", "theme"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(fixtures::read_file(file("settings.json")).toStdString()), json({{"theme", "dark"}}));

  store->set("onboarded", true);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(json::parse(fixtures::read_file(file("settings.json")).toStdString()), json({{"onboarded", true}, {"theme", "dark"}}));
}

TEST_F(StoreTest, AutoSaveWritesOnceAfterTheLastChangeOfABurst) {
  fw::VirtualClock clock;
  fw::set_clock(&clock);
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json", json::object(), 300);
  ASSERT_TRUE(store);
  const QString path = file("settings.json");

  PageAnswers answers;
  store->set_from_page("a", 1, answers.take());
  clock.advance(200);
  store->set_from_page("b", 2, answers.take());
  clock.advance(299);  // 299 ms after the last change
  fw::wait_for_file_writes();
  EXPECT_FALSE(QFile::exists(path));
  // The page hears of its changes once they are written, not before.
  EXPECT_TRUE(answers.got.empty());
  clock.advance(1);
  fw::wait_for_file_writes();
  EXPECT_EQ(json::parse(fixtures::read_file(path).toStdString()), json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(answers.got, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  // Exactly one write: a stray timer would put this hand edit back.
  fixtures::write_file(path, "hand edit");
  clock.advance(10'000);
  fw::wait_for_file_writes();
  EXPECT_EQ(fixtures::read_file(path), QByteArray("hand edit"));

  // A sooner explicit save is not held back by a pending later one.
  store->set("c", 3);
  store->schedule_save(0);
  clock.advance(0);
  fw::wait_for_file_writes();
  EXPECT_TRUE(json::parse(fixtures::read_file(path).toStdString()).contains("c"));
}

TEST_F(StoreTest, WithoutAutoSaveChangesWaitForAnExplicitSave) {
  fw::VirtualClock clock;
  fw::set_clock(&clock);
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json");
  store->set("a", 1);
  clock.advance(60'000);
  EXPECT_FALSE(QFile::exists(file("settings.json")));
  EXPECT_EQ(clock.pending(), 0u);
}

// A page that changes a setting every 100-250 ms for a minute (an app that
// keeps retitling itself, and the UI recording each title): every change is
// still written, and its set answered, within the bound of the first change
// not yet written; the sets waiting for a write never pile up.
TEST_F(StoreTest, AFloodOfPageSetsIsAnsweredWithinTheBound) {
  fw::VirtualClock clock;
  fw::set_clock(&clock);
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json", json::object(), 300);
  ASSERT_TRUE(store);
  const QString path = file("settings.json");
  const qint64 bound = fw::Store::kMaxSaveDelayMs;

  std::vector<qint64> made_at;  // per set, when it was made
  std::vector<bool> answered;
  std::mutex mutex;  // answers come on the writer thread
  const qint64 start = clock.monotonic_ms();
  const int gaps[] = {100, 170, 250, 130, 220};
  std::size_t most_waiting = 0;
  for (int i = 0; clock.monotonic_ms() - start < 60'000; ++i) {
    {
      std::lock_guard lock(mutex);
      made_at.push_back(clock.monotonic_ms());
      answered.push_back(false);
    }
    store->set_from_page("recent", i, [&, i](std::optional<std::string> problem) {
      EXPECT_FALSE(problem) << *problem;
      std::lock_guard lock(mutex);
      EXPECT_FALSE(answered[i]) << "set " << i << " answered twice";
      answered[i] = true;
    });
    clock.advance(gaps[i % 5]);
    fw::wait_for_file_writes();
    std::lock_guard lock(mutex);
    const qint64 now = clock.monotonic_ms();
    std::size_t waiting = 0;
    for (std::size_t n = 0; n < made_at.size(); ++n) {
      if (answered[n]) continue;
      ++waiting;
      ASSERT_LT(now - made_at[n], bound) << "set " << n << " still unanswered";
    }
    most_waiting = std::max(most_waiting, waiting);
  }
  // No more than the sets of one bound's span ever wait.
  EXPECT_LE(most_waiting, static_cast<std::size_t>(bound / 100 + 1));
  // The file kept up: it holds a change made within the last bound.
  const json saved = json::parse(fixtures::read_file(path).toStdString());
  ASSERT_TRUE(saved.contains("recent") && saved["recent"].is_number_integer()) << saved.dump();
  std::lock_guard lock(mutex);
  EXPECT_LE(clock.monotonic_ms() - made_at.at(saved["recent"].get<std::size_t>()), bound + 250);
}

// Holds the writer thread until opened: a disk that does not answer.
class StalledWriter {
 public:
  StalledWriter() {
    std::shared_future<void> open = open_.get_future().share();
    fw::write_private_file_later(QDir::temp().filePath("qel-stall-%1").arg(::getpid()), "stall",
                                 [open](bool, const QString&) { open.wait(); });
  }
  ~StalledWriter() { release(); }
  void release() {
    if (!released_) open_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> open_;
  bool released_ = false;
};

// Saves wait for the disk on the writer thread, never on the thread that
// asked (the UI's): with the disk stalled, sets, timed saves and the window
// state's save all return at once; once it answers, the writes land in the
// order they were asked for and every waiting set is answered.
TEST_F(StoreTest, SavesWaitForTheDiskOffTheCallingThreadAndKeepTheirOrder) {
  fw::VirtualClock clock;
  fw::set_clock(&clock);
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json", json::object(), 300);
  ASSERT_TRUE(store);
  const QString path = file("settings.json");

  StalledWriter stall;
  PageAnswers answers;
  std::mutex mutex;
  std::vector<std::string> done;
  auto note = [&](std::string what) {
    return [&, what](std::optional<QString> error) {
      EXPECT_FALSE(error) << error->toStdString();
      std::lock_guard lock(mutex);
      done.push_back(what);
    };
  };
  store->set("lastApp", "belvi");
  store->save_later(note("first"));
  for (int i = 0; i < 30; ++i) {
    store->set_from_page("recent", i, [&](std::optional<std::string> problem) {
      std::lock_guard lock(mutex);
      answers.got.push_back(problem);
    });
    clock.advance(150);  // the timed saves fall due meanwhile
  }
  clock.advance(fw::Store::kMaxSaveDelayMs);
  store->set("lastApp", "dessa");
  store->save_later(note("last"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(done.empty());
    EXPECT_TRUE(answers.got.empty());
  }
  EXPECT_FALSE(QFile::exists(path));

  stall.release();
  fw::wait_for_file_writes();
  fw::wait_for_file_writes();  // a write that came due while one was queued follows it
  std::lock_guard lock(mutex);
  EXPECT_EQ(done, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(answers.got, std::vector<std::optional<std::string>>(30, std::nullopt));
  EXPECT_EQ(json::parse(fixtures::read_file(path).toStdString()), json({{"lastApp", "dessa"}, {"recent", 29}}));
}

// A save asked from inside a write's outcome (the writer's own thread) is
// done there and then: queued, it would wait for the job that waits for it,
// and every later write and the quit with it.
TEST_F(StoreTest, ASaveOnTheWritersOwnThreadIsDoneThere) {
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json");
  ASSERT_TRUE(store);
  std::promise<bool> saved;
  store->set("installId", "abc");
  fw::write_private_file_later(file("other.json"), "{}", [&](bool, const QString&) {
    store->set("updateAnnounced", "2.0");
    saved.set_value(store->save());
  });
  auto outcome = saved.get_future();
  if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the save waits for itself";
    std::abort();  // the writer is stuck: every later test would hang
  }
  EXPECT_TRUE(outcome.get());
  EXPECT_FALSE(store->unsaved());
  fw::wait_for_file_writes();
  EXPECT_EQ(json::parse(fixtures::read_file(file("settings.json")).toStdString()),
            json({{"installId", "abc"}, {"updateAnnounced", "2.0"}}));
}

// At the quit only stores whose memory holds what is not on the disk are
// written: a store only read, or saved since its last change, is left alone.
TEST_F(StoreTest, TheQuitWritesOnlyStoresWithUnsavedChanges) {
  fixtures::write_file(file("read.json"), "{\"a\": 1}");
  fw::Stores stores(dir_.path());
  auto read = stores.open("read.json");
  auto saved = stores.open("saved.json");
  auto changed = stores.open("changed.json");
  auto page = stores.open("page.json");
  ASSERT_TRUE(read && saved && changed && page);
  EXPECT_EQ(read->get("a"), json(1));
  saved->set("k", 1);
  ASSERT_TRUE(saved->save());
  changed->set("k", 2);
  page->set_from_page("k", 3, {});
  EXPECT_TRUE(changed->unsaved());
  EXPECT_FALSE(saved->unsaved());
  EXPECT_FALSE(read->unsaved());
  // Changed behind the store's back: a write of the store would undo it.
  fixtures::write_file(file("saved.json"), "{\"k\": \"by hand\"}");
  stores.save_unsaved_later();
  fw::wait_for_file_writes();
  EXPECT_EQ(fixtures::read_file(file("read.json")), "{\"a\": 1}");
  EXPECT_EQ(fixtures::read_file(file("saved.json")), "{\"k\": \"by hand\"}");
  EXPECT_EQ(json::parse(fixtures::read_file(file("changed.json")).toStdString()), json({{"k", 2}}));
  EXPECT_EQ(json::parse(fixtures::read_file(file("page.json")).toStdString()), json({{"k", 3}}));
}

TEST_F(StoreTest, ScheduledSaveFromAnotherThreadRunsOnTheOwningThread) {
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json");
  std::thread worker([&] {
    store->set("from", "worker");
    store->schedule_save(5);
  });
  worker.join();
  const QDeadlineTimer deadline(5000);
  while (!QFile::exists(file("settings.json")) && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(json::parse(fixtures::read_file(file("settings.json")).toStdString()), json({{"from", "worker"}}));
}

TEST_F(StoreTest, ConcurrentOpenersShareOneStore) {
  fw::Stores stores(dir_.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stores, t] {
      for (int i = 0; i < 250; ++i) stores.open("shared.json")->set(std::to_string(t * 1000 + i), i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(stores.open("shared.json")->size(), 1000u);
}

TEST_F(StoreTest, DamagedFileFailsEveryOpenAndIsNeverOverwritten) {
  struct Case {
    QByteArray content;
    const char* reason;
  };
  const Case cases[] = {
      {"{\"keepRunning\": fals", "settings.json is damaged (malformed JSON at byte"},
      {"", "settings.json is damaged (malformed JSON at byte 1)"},
      {"[1, 2]", "settings.json is damaged (it does not hold a JSON object)"},
      {"\"text\"", "settings.json is damaged (it does not hold a JSON object)"},
      // Deeper than anything the program writes: refused, never a crash.
      {"{\"k\": " + QByteArray(60000, '[') + QByteArray(60000, ']') + "}", "settings.json is damaged (nested deeper than 512 levels)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.left(40).toStdString());
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("settings.json");
    fixtures::write_file(path, c.content);
    fw::Stores stores(dir.path(), "store");

    testing::internal::CaptureStdout();
    QString error;
    EXPECT_FALSE(stores.open("settings.json", &error));
    EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    // The page can tell its user why nothing is kept.
    EXPECT_TRUE(error.endsWith("; changes are not being saved")) << error.toStdString();
    QString again;
    EXPECT_FALSE(stores.open("settings.json", &again));  // not cached as an empty store
    EXPECT_EQ(again, error);
    // A store that cannot be opened is the caller's to report: nothing is logged.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_TRUE(stores.save_all());
    EXPECT_EQ(fixtures::read_file(path), c.content);

    // Once repaired by hand, it opens.
    fixtures::write_file(path, R"({"keepRunning": false})");
    auto store = stores.open("settings.json");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get("keepRunning"), json(false));
  }
}

TEST_F(StoreTest, WriteFailuresReachThePage) {
  // Root ignores permission bits, so the writes are made to fail by what sits in the way.
  struct Case {
    const char* what;
    std::function<void(const QString& folder, const QString& file)> break_it;
  } cases[] = {
      {"a folder where the file goes", [](const QString&, const QString& file) { QFile::remove(file); QDir().mkpath(file); }},
      {"the folder replaced by a file",
       [](const QString& folder, const QString&) {
         QDir(folder).removeRecursively();
         QFile f(folder);
         f.open(QIODevice::WriteOnly);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QTemporaryDir root;
    const QString folder = root.path() + "/data";
    fw::Stores stores(folder);
    auto store = stores.open("settings.json");
    ASSERT_TRUE(store);
    // Without an auto-save delay the page is answered at once, from the last write.
    PageAnswers answers;
    store->set_from_page("a", 1, answers.take());
    EXPECT_TRUE(store->save());
    c.break_it(folder, folder + "/settings.json");
    QString error;
    EXPECT_FALSE(store->save(&error));
    EXPECT_TRUE(error.startsWith("cannot write store file settings.json")) << error.toStdString();
    store->set_from_page("b", 2, answers.take());
    EXPECT_EQ(answers.got, (std::vector<std::optional<std::string>>{
                               std::nullopt, error.toStdString() + "; changes are not being saved"}));
    EXPECT_EQ(store->get("b"), json(2));  // kept in memory all the same
    EXPECT_FALSE(stores.save_all());
  }
}

// Files this process writes can grow to `bytes` at most, as on a disk with that
// little room left; a write past it fails (EFBIG) instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

// A save that cannot write every byte fails as a whole: the file keeps its old
// bytes, nothing half-written is left beside it, the failure reaches the caller
// and the log, and the next start reads the old values.
TEST_F(StoreTest, AFullDiskLeavesTheFileAsItWas) {
  const std::string big(8192, 'x');  // more than the room left
  struct Case {
    const char* how;
    // Saves the change the way this writer does; the error it reports, if any.
    std::function<std::optional<std::string>(fw::Stores&, fw::Store&, fw::VirtualClock&)> save;
  };
  const Case cases[] = {
      {"an explicit save",
       [&](fw::Stores&, fw::Store& store, fw::VirtualClock&) -> std::optional<std::string> {
         store.set("big", big);
         QString error;
         if (store.save(&error)) return std::nullopt;
         return error.toStdString();
       }},
      {"the page's set, answered by the timed save",
       [&](fw::Stores&, fw::Store& store, fw::VirtualClock& clock) -> std::optional<std::string> {
         store.set_auto_save(300);
         PageAnswers answers;
         store.set_from_page("big", big, answers.take());
         clock.advance(300);
         fw::wait_for_file_writes();
         if (answers.got.size() != 1) return "answered " + std::to_string(answers.got.size()) + " times";
         return answers.got[0];
       }},
      {"the exit save",
       [&](fw::Stores& stores, fw::Store& store, fw::VirtualClock&) -> std::optional<std::string> {
         store.set("big", big);
         QString error;
         if (stores.save_all(&error)) return std::nullopt;
         return error.toStdString();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    fw::VirtualClock clock;
    fw::set_clock(&clock);
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("settings.json");
    {
      fw::Stores stores(dir.path());
      auto store = stores.open("settings.json");
      ASSERT_TRUE(store);
      store->set("keepRunning", false);
      store->set("recent", json::array({{{"key", "alvik"}, {"title", "Home"}}}));
      ASSERT_TRUE(store->save());
      const QByteArray before = fixtures::read_file(path);

      std::optional<std::string> problem;
      testing::internal::CaptureStdout();
      {
        FileSizeLimit full(1024);
        ASSERT_TRUE(full.ok());
        problem = c.save(stores, *store, clock);
      }
      const std::string logged = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(problem.has_value());
      EXPECT_TRUE(problem->starts_with("cannot write store file settings.json: File too large")) << *problem;
      EXPECT_NE(logged.find("cannot write store file settings.json: File too large"), std::string::npos) << logged;
      EXPECT_EQ(fixtures::read_file(path), before);
      EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"settings.json"}));
      EXPECT_EQ(store->get("big"), json(big));  // kept in memory for a later save
    }
    fw::Stores next_start(dir.path());
    QString error;
    auto reread = next_start.open("settings.json", &error);
    ASSERT_TRUE(reread) << error.toStdString();
    EXPECT_EQ(reread->get("keepRunning"), json(false));
    EXPECT_FALSE(reread->has("big"));
    fw::set_clock(nullptr);
  }
}

TEST_F(StoreTest, FilesAreUserOnlyAndOnlyRegularFilesAreRead) {
  fw::Stores stores(dir_.path());
  auto store = stores.open("settings.json");
  ASSERT_TRUE(store);
  store->set("k", "v");
  ASSERT_TRUE(store->save());
  EXPECT_EQ(QFile::permissions(file("settings.json")) &
                (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());

  // A named pipe would block the reader until someone writes to it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(file("pipe.json")).constData(), 0600), 0);
  QDir().mkpath(file("folder.json"));
  for (const char* name : {"pipe.json", "folder.json"}) {
    SCOPED_TRACE(name);
    QString error;
    EXPECT_FALSE(stores.open(name, &error));
    EXPECT_TRUE(error.contains("not a regular file")) << error.toStdString();
  }
}

TEST_F(StoreTest, NamesAreConfinedToTheDataFolder) {
  const QString outside = QDir(dir_.path()).filePath("outside");
  const QString data = QDir(dir_.path()).filePath("data");
  QDir().mkpath(outside);
  QDir().mkpath(data);
  ASSERT_TRUE(QFile::link(outside, QDir(data).filePath("escape")));
  ASSERT_TRUE(QFile::link(QDir(outside).filePath("target.json"), QDir(data).filePath("dangling.json")));

  struct Case {
    QString name;
    bool allowed;
  };
  const Case cases[] = {
      {"settings.json", true},
      {"a/b.json", true},
      {"./x.json", true},
      {"a//b.json", true},
      {"..hidden.json", true},
      {"../x", false},
      {"/etc/passwd", false},
      {"a/../../x", false},
      {"a/../b.json", false},
      {"..", false},
      {"", false},
      {".", false},
      {"a/", false},
      {"a\\b.json", false},
      {"..\\x", false},
      {QString("a") + QChar(0) + "b.json", false},
      {"escape/x.json", false},
      {"dangling.json", false},
  };
  fw::Stores stores(data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    QString error;
    const auto path = fw::store_file_path(data, c.name, &error);
    EXPECT_EQ(path.has_value(), c.allowed);
    auto store = stores.open(c.name, &error);
    EXPECT_EQ(store != nullptr, c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(path->startsWith(QDir(data).absolutePath() + "/")) << path->toStdString();
    } else {
      EXPECT_EQ(error, "path not allowed");
    }
  }
  EXPECT_TRUE(QDir(outside).isEmpty());
}

}  // namespace
