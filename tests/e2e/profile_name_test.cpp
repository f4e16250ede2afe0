// What a start does with the hosted apps' profile when the file that names it
// cannot be read, is damaged or cannot be written, and when another data
// folder shares the cache folder: what the apps stored is never lost to it.

#include "apps_fixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <functional>

#include <utime.h>

namespace e2e {
namespace {

using nlohmann::json;

// Local storage, IndexedDB, cache storage and a cookie.
constexpr const char* kStore = R"((async () => {
  localStorage.setItem('kept', 'v');
  await new Promise((ok, bad) => {
    const r = indexedDB.open('kept-db', 1);
    r.onupgradeneeded = () => r.result.createObjectStore('s');
    r.onsuccess = () => { const t = r.result.transaction('s', 'readwrite'); t.objectStore('s').put('v', 'k');
                          t.oncomplete = () => { r.result.close(); ok(); }; t.onerror = bad; };
    r.onerror = bad;
  });
  await (await caches.open('kept')).put('/x', new Response('y'));
  document.cookie = 'kept=v; max-age=3600; secure';
  return true;
})())";

constexpr const char* kHeld = R"((async () => ({
  local: localStorage.getItem('kept'),
  idb: (await indexedDB.databases()).some(d => d.name === 'kept-db'),
  caches: (await caches.keys()).includes('kept'),
  cookie: document.cookie.split('; ').includes('kept=v'),
}))())";

bool write_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

const json kAllHeld = {{"local", "v"}, {"idb", true}, {"caches", true}, {"cookie", true}};

class ProfileName : public AppsTest {
 protected:
  // The UI opens its app again once Alvik is found signed in: a page opened before that could be undone.
  void store() {
    ASSERT_TRUE(wait_signed_in());
    Reply r = in_page(playground("dessa"), kStore);
    ASSERT_TRUE(r.ok) << r.error;
  }
  json held() {
    if (!wait_signed_in()) return "never signed in";
    return in_page(playground("dessa"), kHeld).value;
  }

  // The profile is chosen as the first app's view is made, after the program says the app opened.
  bool logged(const char* text) {
    return wait_until([&] { return p().standard_output().contains(text); }, waits::kStepMs);
  }

  void quit() {
    p().send_signal(SIGINT);
    ASSERT_EQ(p().wait_for_exit(60000), 0) << p().diagnostics();
  }

  QString storage() const { return home.data_dir() + "/QtWebEngine"; }
  // The profiles' storage folders there are, by name.
  QStringList profiles() const {
    return QDir(storage()).entryList({"content-*"}, QDir::AllEntries | QDir::System | QDir::Hidden, QDir::Name);
  }
  QString cache_home() const { return home.root() + "/cache/" + kAppId + "/QtWebEngine"; }
  // Where the cache folder of profile `name` is under the cache home, wherever it is kept there.
  QString cache_of(const QString& name) const {
    QDirIterator it(cache_home(), {name}, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
  }
};

// Stored by Dessa, then a start with the name file harmed in each way: every time the one profile there is kept
// with all it holds, and the name is written again where it can be.
TEST_F(ProfileName, AFailedReadOrADamagedNameKeepsWhatTheAppsStored) {
  store();
  if (HasFatalFailure()) return;
  ASSERT_EQ(held(), kAllHeld);
  const QByteArray name = home.read(".content-profile").value_or("");
  ASSERT_TRUE(name.startsWith("content-")) << name.toStdString();
  ASSERT_EQ(profiles(), QStringList{QString::fromUtf8(name)});
  quit();
  if (HasFatalFailure()) return;

  const QString older = "content-00000000000000ab";
  struct Case {
    const char* what;
    std::function<void()> harm;
    int fail_open = 0;                // the error reading the name meets at the start
    QStringList profiles_after;       // beside the one in use
    bool repaired = true;              // the name is on disk again after the start
  };
  const Case cases[] = {
      {"an input/output error on reading it", [] {}, EIO, {}, true},
      {"garbage", [&] { ASSERT_TRUE(home.write(".content-profile", QByteArray("\x01\xff garbage\n", 11))); }, 0, {}, true},
      {"an empty file", [&] { ASSERT_TRUE(home.write(".content-profile", "")); }, 0, {}, true},
      {"a name that leads out of the folder", [&] { ASSERT_TRUE(home.write(".content-profile", "../victim")); }, 0, {}, true},
      {"no file", [&] { ASSERT_TRUE(QFile::remove(home.path(".content-profile"))); }, 0, {}, true},
      {"a folder in its place",
       [&] {
         ASSERT_TRUE(QFile::remove(home.path(".content-profile")));
         ASSERT_TRUE(QDir().mkpath(home.path(".content-profile")));
       },
       0, {}, false},
      // Which is in use is not known: the one used last serves, and neither goes.
      {"an input/output error with an older profile beside it",
       [&] {
         ASSERT_TRUE(QDir().rmdir(home.path(".content-profile")));
         ASSERT_TRUE(home.write(".content-profile", name));
         ASSERT_TRUE(home.write("QtWebEngine/" + older + "/Cookies", "older"));
         const utimbuf long_ago{1'600'000'000, 1'600'000'000};
         for (const QString& f : {storage() + "/" + older + "/Cookies", storage() + "/" + older})
           ASSERT_EQ(::utime(QFile::encodeName(f).constData(), &long_ago), 0);
       },
       EIO, {older}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.harm();
    if (HasFatalFailure()) return;
    launch_env.clear();
    if (c.fail_open) {
      launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
      launch_env.insert("QEL_FAIL_OPEN", QStringLiteral(".content-profile:%1").arg(c.fail_open));
    }
    launch();
    if (HasFatalFailure()) return;
    EXPECT_EQ(held(), kAllHeld);
    QStringList expected = c.profiles_after;
    expected << QString::fromUtf8(name);
    expected.sort();
    EXPECT_EQ(profiles(), expected);
    // The fault was met, and said.
    if (c.fail_open) {
      EXPECT_TRUE(logged("] .content-profile: ")) << p().diagnostics();
    }
    quit();
    if (HasFatalFailure()) return;
    if (c.repaired) {
      EXPECT_EQ(home.read(".content-profile").value_or("none"), name);
    }
    EXPECT_FALSE(QFileInfo::exists(home.path("victim")));
    EXPECT_FALSE(QFileInfo::exists(home.root() + "/data/victim"));
  }

  // With the name readable again the start knows which profile is in use, and the older one goes.
  launch_env.clear();
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(held(), kAllHeld);
  EXPECT_EQ(profiles(), QStringList{QString::fromUtf8(name)});
}

// The person keeps the profile on another disk, linked in its folder's place: a start that cannot read the name
// uses it through the link, writes no other name and removes nothing; the next start reads the name again.
TEST_F(ProfileName, AProfileLinkedFromAnotherDiskOutlivesAFailedRead) {
  store();
  if (HasFatalFailure()) return;
  const QString name = QString::fromUtf8(home.read(".content-profile").value_or(""));
  ASSERT_EQ(profiles(), QStringList{name});
  quit();
  if (HasFatalFailure()) return;
  const QString elsewhere = home.root() + "/other-disk/" + name;
  ASSERT_TRUE(QDir().mkpath(home.root() + "/other-disk"));
  ASSERT_TRUE(QDir().rename(storage() + "/" + name, elsewhere));
  ASSERT_TRUE(QFile::link(elsewhere, storage() + "/" + name));

  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "an input/output error on reading the name" : "the name read again");
    launch_env.clear();
    if (fail) {
      launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
      launch_env.insert("QEL_FAIL_OPEN", QStringLiteral(".content-profile:%1").arg(EIO));
    }
    launch();
    if (HasFatalFailure()) return;
    if (fail) {
      EXPECT_TRUE(logged("] .content-profile: ")) << p().diagnostics();
    }
    EXPECT_EQ(held(), kAllHeld);
    quit();
    if (HasFatalFailure()) return;
    EXPECT_EQ(home.read(".content-profile").value_or("none"), name.toUtf8());
    EXPECT_EQ(profiles(), QStringList{name});
    EXPECT_TRUE(QFileInfo(storage() + "/" + name).isSymLink());
  }
}

// A reset stopped once its fresh name was on disk, before the old profile's folders went, then a start that cannot
// read the name: the fresh name is not written over and nothing goes, so the next start finishes the reset.
TEST_F(ProfileName, AFailedReadAfterAStoppedResetLeavesTheResetToFinish) {
  store();
  if (HasFatalFailure()) return;
  const QString old = QString::fromUtf8(home.read(".content-profile").value_or(""));
  quit();
  if (HasFatalFailure()) return;
  // What a reset writes first: the name of a profile never opened yet.
  const QByteArray fresh = "content-0123456789abcdef";
  ASSERT_TRUE(home.write(".content-profile", fresh));

  launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
  launch_env.insert("QEL_FAIL_OPEN", QStringLiteral(".content-profile:%1").arg(EIO));
  launch();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(logged("] .content-profile: ")) << p().diagnostics();
  EXPECT_EQ(profiles(), QStringList{old});
  quit();
  if (HasFatalFailure()) return;
  EXPECT_EQ(home.read(".content-profile").value_or("none"), fresh);
  EXPECT_EQ(profiles(), QStringList{old});

  launch_env.clear();
  launch();
  if (HasFatalFailure()) return;
  // The fresh profile's folder is made once a page stores something in it.
  EXPECT_TRUE(wait_until([&] { return !profiles().contains(old); }, waits::kStepMs)) << profiles().join(' ').toStdString();
  for (const QString& left : profiles()) EXPECT_EQ(left.toUtf8(), fresh);
  EXPECT_EQ(home.read(".content-profile").value_or("none"), fresh);
}

// A first start whose new name cannot be written (the disk is full when the name is synced): the profile the apps
// stored into is kept at each later start that cannot write it either, and named once the disk has room.
class UnwritableName : public ProfileName {
 protected:
  void SetUp() override {
    launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
    launch_env.insert("QEL_FAIL_FSYNC", QStringLiteral(".content-profile.tmp-:%1").arg(ENOSPC));
    ProfileName::SetUp();
  }
};

TEST_F(UnwritableName, TheProfileInUseIsKeptAcrossStarts) {
  store();
  if (HasFatalFailure()) return;
  const QStringList first = profiles();
  ASSERT_EQ(first.size(), 1) << first.join(' ').toStdString();
  EXPECT_FALSE(home.read(".content-profile")) << "the name was written after all";
  quit();
  if (HasFatalFailure()) return;

  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(held(), kAllHeld);
  EXPECT_EQ(profiles(), first);
  EXPECT_FALSE(home.read(".content-profile"));
  quit();
  if (HasFatalFailure()) return;

  launch_env.clear();
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(held(), kAllHeld);
  EXPECT_EQ(profiles(), first);
  EXPECT_EQ(home.read(".content-profile").value_or("none"), first.front().toUtf8());
}

// Two data folders, one cache folder: a start on the second leaves the first's live cache alone, and a start still
// finds the cache its profile had where every data folder kept it before.
TEST_F(ProfileName, ASecondDataFolderOnTheSameCacheLeavesTheFirstsCache) {
  store();
  if (HasFatalFailure()) return;
  const QString name = QString::fromUtf8(home.read(".content-profile").value_or(""));
  const QString mine = cache_of(name);
  ASSERT_FALSE(mine.isEmpty()) << "no cache folder for " << name.toStdString();

  Program second(home);
  second.set_env("XDG_DATA_HOME", home.root() + "/data-two");
  provider.attach(second);
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.wait_for_shell());
  // Its web content's profile is made, and old ones swept, as the first app's view is made: before it loads.
  ASSERT_TRUE(wait_until([&] { return second.standard_output().contains("] loading "); }, waits::kStartMs))
      << second.diagnostics();
  EXPECT_TRUE(QFileInfo::exists(mine)) << mine.toStdString();
  QFile theirs(home.root() + "/data-two/" + kAppId + "/.content-profile");
  ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
  // Made once it caches something: never the first's folder.
  const QString their_cache = cache_of(QString::fromUtf8(theirs.readAll()));
  if (!their_cache.isEmpty()) {
    EXPECT_NE(QFileInfo(their_cache).path(), QFileInfo(mine).path());
  }
  EXPECT_EQ(held(), kAllHeld);
  second.send_signal(SIGINT);
  EXPECT_EQ(second.wait_for_exit(60000), 0) << second.diagnostics();
  quit();
  if (HasFatalFailure()) return;

  // As before each data folder had its own: the cache of the profile in use lay right in the shared folder, and
  // old ones beside it. Those whose profile this data folder had go; another's stays.
  const QString shared = cache_home();
  ASSERT_TRUE(QDir().rename(mine, shared + "/" + name));
  ASSERT_TRUE(write_file(shared + "/" + name + "/marker", "cached"));
  const QString retired = "content-00000000000000aa", anothers = "content-00000000000000bb";
  ASSERT_TRUE(home.write("QtWebEngine/" + retired + "/Cookies", "old"));
  ASSERT_TRUE(write_file(shared + "/" + retired + "/x", "old"));
  ASSERT_TRUE(write_file(shared + "/" + anothers + "/x", "another's"));
  launch();
  if (HasFatalFailure()) return;
  EXPECT_EQ(held(), kAllHeld);
  const QString moved = cache_of(name);
  EXPECT_NE(moved, shared + "/" + name);
  EXPECT_TRUE(QFileInfo::exists(moved + "/marker")) << moved.toStdString();
  EXPECT_FALSE(QFileInfo::exists(shared + "/" + retired));
  EXPECT_FALSE(QFileInfo::exists(storage() + "/" + retired));
  EXPECT_TRUE(QFileInfo::exists(shared + "/" + anothers + "/x"));
}

}  // namespace
}  // namespace e2e
