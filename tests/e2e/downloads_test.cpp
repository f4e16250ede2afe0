// Downloads of the hosted apps in the real program: where their files land
// whatever name the server or the page suggests, and how the loads that turn
// into downloads (or end without a page) end the UI's busy state.

#include "apps_fixture.h"
#include "small_disk.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <csignal>
#include <map>
#include <set>

namespace e2e {
namespace {

using nlohmann::json;

// The program's and the harness's own folders and files in the test home.
bool ours(const QString& relative) {
  static const QStringList kOwn = {"data", "cache", "run", "config", "bin", ".pki", "provider", "Downloads"};
  const QString top = relative.section('/', 0, 0);
  return kOwn.contains(top) || top.startsWith("stdout-") || top.startsWith("stderr-") || top.startsWith("opened");
}

// Everything else under root: each entry with its content (folders and links marked).
std::map<std::string, std::string> outside_entries(const QString& root) {
  std::map<std::string, std::string> out;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString relative = QDir(root).relativeFilePath(path);
    if (ours(relative)) continue;
    const QFileInfo info(path);
    QFile f(path);
    out[relative.toStdString()] = (info.isSymLink() ? "link to " + info.symLinkTarget().toUtf8()
                                   : info.isDir()   ? QByteArray("folder")
                                   : f.open(QIODevice::ReadOnly) ? f.readAll()
                                                                 : QByteArray("unreadable"))
                                      .toStdString();
  }
  return out;
}

QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class Downloads : public AppsTest {
 protected:
  QString folder() const { return QDir(home.root()).filePath("Downloads"); }
  // What the downloads folder holds, hidden files too.
  QStringList entries() const { return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

  std::vector<json> downloads() {
    std::vector<json> out;
    for (const auto& e : events())
      if (e["event"] == "qel://download") out.push_back(e["payload"]);
    return out;
  }

  // Starts a download from the page through a link, as the page would.
  Reply start(const std::string& page, const std::string& href, const std::optional<std::string>& attribute) {
    const std::string js = "(() => { const a = document.createElement('a'); a.href = " + json(href).dump() + "; " +
                           (attribute ? "a.download = " + json(*attribute).dump() + "; " : "") +
                           "document.body.append(a); a.click(); a.remove(); return true; })()";
    return in_page(page, js);
  }

  static std::string named(const std::string& tag, const std::optional<std::string>& cd, int ms = 0, int repeat = 1) {
    std::string href = "/t/dl/named?tag=" + tag;
    if (cd) href += "&cd=" + QUrl::toPercentEncoding(QString::fromStdString(*cd)).toStdString();
    if (ms) href += "&ms=" + std::to_string(ms) + "&repeat=" + std::to_string(repeat);
    return href;
  }
};

// Whatever name a server or a page suggests, the file lands in the downloads
// folder under a bare name that hides nothing, and nothing else is touched.
TEST_F(Downloads, HostileNamesLandInTheDownloadsFolder) {
  const QDir root(home.root());
  // What the names point at, there to be overwritten.
  ASSERT_TRUE(root.mkpath(".config/autostart"));
  ASSERT_TRUE(root.mkpath("Downloads"));
  const auto put = [](const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
  };
  ASSERT_TRUE(put(root.filePath(".bash_aliases"), "alias ls='ls -F'\n"));
  ASSERT_TRUE(put(root.filePath("abs-target.txt"), "kept\n"));
  ASSERT_TRUE(put(root.filePath("Downloads/report.txt"), "the person's own report\n"));
  const std::map<std::string, std::string> before = outside_entries(home.root());

  const std::string page = playground("dessa");
  struct Case {
    const char* tag;
    std::optional<std::string> cd;         // the server's Content-Disposition
    std::optional<std::string> attribute;  // the link's download attribute
  };
  const std::string absolute = root.filePath("abs-target.txt").toStdString();
  const std::vector<Case> cases = {
      {"relative", R"(attachment; filename="../.bash_aliases")", std::nullopt},
      {"encoded", "attachment; filename*=UTF-8''..%2F.config%2Fautostart%2Fx.desktop", std::nullopt},
      {"absolute", "attachment; filename=\"" + absolute + "\"", std::nullopt},
      {"attribute", std::nullopt, "../x"},
      {"nul", "attachment; filename*=UTF-8''a%00b%0A%1B.txt", std::nullopt},
      {"long", "attachment; filename=\"" + std::string(400, 'a') + ".pdf\"", std::nullopt},
      {"dots", R"(attachment; filename="..")", std::nullopt},
      {"empty", R"(attachment; filename="")", std::nullopt},
      {"taken", R"(attachment; filename="report.txt")", std::nullopt},
  };
  const QString downloads_folder = QFileInfo(folder()).canonicalFilePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // Counted from a real answer: an empty list from a page that did not answer would take the last case's
    // download for this one's.
    const Reply before = p().eval("window.__events.filter(e => e.event === 'qel://download').length");
    ASSERT_TRUE(before.ok) << before.error;
    const size_t seen = before.value.get<size_t>();
    const Reply started = start(page, named(c.tag, c.cd), c.attribute);
    ASSERT_TRUE(started.ok) << started.error;
    std::vector<json> all;
    ASSERT_TRUE(wait_until([&] { return (all = downloads()).size() > seen; }, waits::kStepMs)) << p().diagnostics();
    const json d = all[seen];
    ASSERT_EQ(d.value("success", false), true) << d.dump();
    const QFileInfo file(QString::fromStdString(d.value("path", "")));
    EXPECT_EQ(file.absolutePath().toStdString(), downloads_folder.toStdString()) << d.dump();
    EXPECT_TRUE(file.isFile() && !file.isSymLink()) << d.dump();
    EXPECT_EQ(file_bytes(file.filePath()), QByteArray("file ") + c.tag + "\n") << d.dump();
    const QString name = file.fileName();
    EXPECT_FALSE(name.isEmpty() || name.startsWith('.')) << d.dump();
    for (QChar ch : name) EXPECT_FALSE(ch.unicode() < 0x20 || ch.unicode() == 0x7f) << d.dump();
    EXPECT_LE(name.toUtf8().size(), 255) << d.dump();
    if (std::string(c.tag) == "long") {
      EXPECT_TRUE(name.endsWith(".pdf")) << d.dump();
    }
    if (std::string(c.tag) == "taken") {
      EXPECT_EQ(name.toStdString(), "report (1).txt");
    }
  }

  EXPECT_EQ(outside_entries(home.root()), before);
  EXPECT_EQ(file_bytes(root.filePath("Downloads/report.txt")), "the person's own report\n");
  // One file per download and the person's own, no folders, nothing half-written.
  const QStringList in_folder = QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  EXPECT_EQ(in_folder.size(), static_cast<qsizetype>(cases.size() + 1)) << in_folder.join(", ").toStdString();
}

// Two downloads of the same name at once each get a file of their own, also
// before the first has written anything.
TEST_F(Downloads, TheSameNameAtOnceGoesToTwoFiles) {
  const std::string page = playground("dessa");
  const std::string js =
      "(() => { for (const href of " + json({named("slow", std::nullopt, 4000, 1000), named("quick", std::nullopt)}).dump() +
      ") { const a = document.createElement('a'); a.href = href; a.download = 'same.txt'; a.click(); } return true; })()";
  ASSERT_TRUE(in_page(page, js).ok);
  ASSERT_TRUE(wait_until([&] { return downloads().size() >= 2; }, 20000))
      << QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(", ").toStdString()
      << "\n" << p().diagnostics();
  // Which of the two gets the bare name depends on which the engine asks about first.
  std::multiset<std::string> names, contents;
  for (const json& d : downloads()) {
    ASSERT_EQ(d.value("success", false), true) << d.dump();
    const QString path = QString::fromStdString(d.value("path", ""));
    names.insert(QFileInfo(path).fileName().toStdString());
    contents.insert(file_bytes(path).toStdString());
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"same.txt", "same (1).txt"}));
  EXPECT_EQ(contents, (std::multiset<std::string>{QByteArray("file slow\n").repeated(1000).toStdString(), "file quick\n"}));
}

// One download's temporary file ("<name>.download") is never another's file: a
// download named "a.txt.download" and one named "a.txt", each started while the
// other is under way, in either order, end in two files with their own bytes,
// and each event says what really happened.
TEST_F(Downloads, ANameAndItsTemporaryNameGoToTwoFiles) {
  const std::string page = playground("dessa");
  struct Order {
    const char* first;
    const char* second;
    // The names they get: a name is free only when its temporary name is too.
    const char* first_file;
    const char* second_file;
  };
  const Order orders[] = {
      {"a.txt.download", "a.txt", "a.txt.download", "a (1).txt"},
      {"b.txt", "b.txt.download", "b.txt", "b.txt (1).download"},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(std::string(o.first) + " then " + o.second);
    const std::string tags[] = {std::string("first-") + o.first, std::string("second-") + o.second};
    const char* names[] = {o.first, o.second};
    ASSERT_TRUE(provider.set_state({{"held_downloads", tags}}));
    const size_t seen = downloads().size();
    const qsizetype before = entries().size();
    // Each starts once the one before is writing its file, and stays under way.
    for (int i = 0; i < 2; ++i) {
      const std::string href = "/t/dl/named?hold=1&repeat=300&tag=" + tags[i];
      ASSERT_TRUE(start(page, href, std::string(names[i])).ok);
      ASSERT_TRUE(wait_until([&] { return entries().size() >= before + i + 1; }, 20000))
          << entries().join(", ").toStdString() << "\n" << p().diagnostics();
    }
    ASSERT_EQ(downloads().size(), seen);
    // The first ends while the second still writes, then the second.
    ASSERT_TRUE(provider.set_state({{"held_downloads", {tags[1]}}}));
    ASSERT_TRUE(wait_until([&] { return downloads().size() == seen + 1; }, 20000)) << p().diagnostics();
    ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
    ASSERT_TRUE(wait_until([&] { return downloads().size() == seen + 2; }, 20000)) << p().diagnostics();

    const std::vector<json> all = downloads();
    for (int i = 0; i < 2; ++i) {
      const json& d = all[seen + i];
      EXPECT_EQ(d.value("success", false), true) << d.dump();
      const QString path = QString::fromStdString(d.value("path", ""));
      EXPECT_EQ(QFileInfo(path).fileName().toStdString(), i == 0 ? o.first_file : o.second_file) << d.dump();
      EXPECT_EQ(file_bytes(path).toStdString(), QByteArray::fromStdString("file " + tags[i] + "\n").repeated(300).toStdString())
          << d.dump();
    }
    // Nothing else is left: no temporary file, no third name.
    EXPECT_EQ(entries().size(), before + 2) << entries().join(", ").toStdString();
  }
}

// A load that ends without a page of its own (it became a download, was
// stopped, or was replaced) ends the busy state the UI shows for the app.
TEST_F(Downloads, LoadsThatEndWithoutANewPageEndTheBusyState) {
  const std::string page = playground("dessa");
  const auto busy = [&] {
    Reply r = p().eval("document.querySelector('button[aria-label=\"Reload\"]')?.getAttribute('aria-busy') === 'true'");
    return !r.ok || r.value == true;
  };
  // The app's loading and loaded events since the count'th event.
  const auto since = [&](size_t count) {
    std::vector<std::string> out;
    const json all = events();
    for (size_t i = count; i < all.size(); ++i) {
      const json& e = all[i];
      if (!e["payload"].is_object() || e["payload"].value("key", "") != "dessa") continue;
      if (e["event"] == "qel://loading") out.push_back("loading " + e["payload"].value("url", ""));
      if (e["event"] == "qel://loaded") out.push_back("loaded " + e["payload"].value("url", ""));
    }
    return out;
  };
  const std::string slow = Provider::url("dessa", "/t/slow?ms=6000");
  struct Case {
    const char* name;
    std::string first;                 // run in the page
    std::string then;                  // run once the first load has reached the server ("" for none)
    std::string shown;                 // the page the app shows afterwards
  };
  const std::vector<Case> cases = {
      {"download link", "document.getElementById('download-ok').click()", "", page},
      {"stopped", "location.href = '/t/slow?ms=6000'", "window.stop()", page},
      {"replaced by a download", "location.href = '/t/slow?ms=6000'", "location.href = '/t/download/ok'", page},
      {"replaced by a page", "location.href = '/t/slow?ms=6000'", "location.href = '/t/other'",
       Provider::url("dessa", "/t/other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p().wait_for_page(page));
    ASSERT_TRUE(wait_until([&] { return !busy(); }, 10000));
    const size_t count = events().size();
    ASSERT_TRUE(in_page(page, c.first + ", true").ok);
    ASSERT_TRUE(wait_until([&] { return !since(count).empty(); }, 10000)) << events().dump();
    if (!c.then.empty()) {
      ASSERT_TRUE(provider.wait_for_request([&](const json& r) { return r["path"] == "/t/slow"; }));
      ASSERT_TRUE(in_page(page, c.then + ", true").ok);
    }
    // The last of the app's events is a loaded one, for the page it shows.
    EXPECT_TRUE(wait_until([&] {
      const auto seen = since(count);
      return !seen.empty() && seen.back() == "loaded " + c.shown;
    }, 15000)) << json(since(count)).dump();
    EXPECT_TRUE(wait_until([&] { return !busy(); }, 5000));
    // Back to the playground for the next case.
    if (c.shown != page) {
      const size_t back = events().size();
      ASSERT_TRUE(open("dessa", "/t/playground").ok);
      ASSERT_TRUE(wait_until([&] { const auto seen = since(back); return !seen.empty() && seen.back() == "loaded " + page; }, 15000));
    }
  }
}

// A download goes on when the pop-up it came from closes, whoever closes it (its opener, or its page
// on the person's click), and its end is told as any other's: the file that comes, or the failure
// with its reason.
TEST_F(Downloads, ADownloadOutlivesItsPopUp) {
  const std::string page = playground("dessa");
  struct Case {
    const char* tag;
    const char* close;  // run in the opener, with `w` the pop-up; or in the pop-up when `own`
    bool own;
    bool cut;  // the connection drops before the rest of the file
  };
  const Case cases[] = {
      {"opener-closes", "w.close()", false, false},
      {"closes-itself", "window.close()", true, false},
      {"cut-after-close", "w.close()", false, true},
  };
  json held = json::array();
  for (const Case& c : cases) held.push_back(c.tag);
  ASSERT_TRUE(provider.set_state({{"held_downloads", held}}));
  const size_t seen = downloads().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const std::string popup = Provider::url("dessa", std::string("/t/popup?") + c.tag);
    ASSERT_TRUE(in_page(page, "((window.__p = window.__p || {})['" + std::string(c.tag) + "'] = window.open(" +
                                  json(popup).dump() + "), true)").ok);
    ASSERT_TRUE(wait_until([&] { return p().eval("document.visibilityState", popup.c_str()).value == "visible"; }, 20000));
    const qsizetype before = entries().size();
    ASSERT_TRUE(start(popup, "/t/dl/named?hold=1&repeat=300&tag=" + std::string(c.tag) + (c.cut ? "&broken=1" : ""),
                      std::string(c.tag) + ".txt").ok);
    // The file is being written.
    ASSERT_TRUE(wait_until([&] { return entries().size() > before; }, 20000)) << entries().join(", ").toStdString();
    const std::string close = c.own ? c.close : "(w => " + std::string(c.close) + ")(window.__p['" + c.tag + "'])";
    ASSERT_TRUE(in_page(c.own ? popup : page, "(setTimeout(() => " + close + ", 50), true)").ok);
    ASSERT_TRUE(wait_until([&] { return in_page(page, "window.__p['" + std::string(c.tag) + "'].closed").value == true; },
                           20000));
  }
  ASSERT_EQ(downloads().size(), seen);
  ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
  ASSERT_TRUE(wait_until([&] { return downloads().size() == seen + std::size(cases); }, 30000))
      << json(downloads()).dump() << p().diagnostics();
  const std::string url = Provider::url("dessa", "/t/dl/named");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    if (c.cut) {
      EXPECT_TRUE(wait_until([&] {
        return p().standard_output().contains(QByteArray::fromStdString(
            "download failed: " + url + " (the connection ended before the whole file came)"));
      }, 10000)) << p().diagnostics();
      EXPECT_FALSE(entries().join(",").contains(c.tag)) << entries().join(", ").toStdString();
      continue;
    }
    const QString path = QDir(folder()).filePath(QString::fromLatin1(c.tag) + ".txt");
    bool reported = false;
    for (const json& d : downloads())
      reported = reported || (d.value("success", false) && d.value("path", "") == path.toStdString());
    EXPECT_TRUE(reported) << json(downloads()).dump();
    EXPECT_EQ(file_bytes(path).toStdString(), QByteArray::fromStdString("file " + std::string(c.tag) + "\n").repeated(300).toStdString());
  }
  size_t failed = 0;
  for (const json& d : downloads()) failed += !d.value("success", true);
  EXPECT_EQ(failed, 1u) << json(downloads()).dump();
}

// Downloads of one name are numbered once each: "again.txt", "again (1).txt", "again (2).txt", never a number
// added to a number, also when the first has ended and the second is still under way as the third starts.
TEST_F(Downloads, ANameDownloadedAgainIsNumberedOnce) {
  const std::string page = playground("dessa");
  const std::vector<std::string> tags = {"again-0", "again-1", "again-2"};
  const char* expected[] = {"again.txt", "again (1).txt", "again (2).txt"};
  ASSERT_TRUE(provider.set_state({{"held_downloads", {tags[1], tags[2]}}}));
  const size_t seen = downloads().size();
  const qsizetype before = entries().size();
  for (size_t i = 0; i < tags.size(); ++i) {
    ASSERT_TRUE(start(page, named(tags[i], R"(attachment; filename="again.txt")") + "&hold=1&repeat=300", std::nullopt).ok);
    ASSERT_TRUE(wait_until([&] { return entries().size() >= before + qsizetype(i) + 1; }, 20000))
        << entries().join(", ").toStdString() << "\n" << p().diagnostics();
    // The first has ended before the second starts.
    if (i == 0) {
      ASSERT_TRUE(wait_until([&] { return downloads().size() > seen; }, 20000)) << p().diagnostics();
    }
  }
  ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
  ASSERT_TRUE(wait_until([&] { return downloads().size() >= seen + tags.size(); }, 20000)) << p().diagnostics();
  std::map<std::string, std::string> files;  // name -> bytes
  for (size_t i = seen; i < downloads().size(); ++i) {
    const json d = downloads()[i];
    ASSERT_EQ(d.value("success", false), true) << d.dump();
    const QString path = QString::fromStdString(d.value("path", ""));
    files[QFileInfo(path).fileName().toStdString()] = file_bytes(path).toStdString();
  }
  std::map<std::string, std::string> wanted;
  for (size_t i = 0; i < tags.size(); ++i)
    wanted[expected[i]] = QByteArray::fromStdString("file " + tags[i] + "\n").repeated(300).toStdString();
  EXPECT_EQ(files, wanted);
}

// Downloads under way when the person wipes the browsing data ("Reset QEL", a full sign-out) go with the old
// data, and the person is told: each is reported failed with its reason, in the log and to the UI, and leaves
// nothing in the downloads folder.
TEST_F(Downloads, DownloadsUnderWayAtAWipeAreReportedFailed) {
  struct Case {
    const char* command;
    int count;        // under way at once
    const char* how;  // how the server sends them: held after the first kilobyte, or trickling in
  };
  const Case cases[] = {{"reset_profile", 1, "ms=20000&repeat=30000"}, {"sign_out", 3, "hold=1&repeat=300"}};
  const QByteArray line = QByteArray::fromStdString("download failed: " + Provider::url("dessa", "/t/dl/named") +
                                                    " (stopped: the browsing data was cleared)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string page = playground("dessa");
    std::vector<std::string> tags;
    for (int i = 0; i < c.count; ++i) tags.push_back(std::string(c.command) + "-" + std::to_string(i));
    ASSERT_TRUE(provider.set_state({{"held_downloads", tags}}));
    const size_t seen = downloads().size();
    const qsizetype logged = p().standard_output().count(line);
    const qsizetype before = entries().size();
    for (const std::string& tag : tags) ASSERT_TRUE(start(page, "/t/dl/named?" + std::string(c.how) + "&tag=" + tag, tag + ".txt").ok);
    // Every file is being written.
    ASSERT_TRUE(wait_until([&] { return entries().size() >= before + c.count; }, 20000))
        << entries().join(", ").toStdString() << "\n" << p().diagnostics();
    ASSERT_EQ(downloads().size(), seen);

    Reply r = p().invoke(c.command, json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(wait_until([&] { return downloads().size() >= seen + c.count; }, waits::kStepMs))
        << json(downloads()).dump() << "\n" << p().diagnostics();
    const std::vector<json> all = downloads();
    for (size_t i = seen; i < all.size(); ++i) EXPECT_EQ(all[i].value("success", true), false) << all[i].dump();
    EXPECT_EQ(p().standard_output().count(line), logged + c.count) << p().diagnostics();
    // Nothing of them is left, also once the server has sent the rest.
    ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
    EXPECT_TRUE(wait_until([&] { return entries().size() == before; }, 10000)) << entries().join(", ").toStdString();
    pump(500);
    EXPECT_EQ(entries().size(), before) << entries().join(", ").toStdString();
  }
}

// The engine's last step of a download, the move of the whole file to its name, held while a file of the
// test's is there.
class HeldMoveDownloads : public Downloads {
 protected:
  void SetUp() override {
    gate = QDir(home.root()).filePath("move-gate");
    QFile f(gate);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    launch_env.insert("LD_PRELOAD", QEL_FAIL_CALLS);
    launch_env.insert("QEL_TEST_HOLD_RENAME", "whole.txt.download:" + gate);
    Downloads::SetUp();
  }
  void TearDown() override { QFile::remove(gate); }

  QString gate;
};

// A download whose bytes have all come when the person resets is the person's file: it is let finish, kept
// whole and reported as it ends, and the reset answers once it has. One still coming at that moment is
// stopped and leaves nothing, neither its temporary file nor a file under its name.
TEST_F(HeldMoveDownloads, AFileThatHasComeWholeSurvivesAReset) {
  const std::string page = playground("dessa");
  ASSERT_TRUE(provider.set_state({{"held_downloads", {"part"}}}));
  const size_t seen = downloads().size();
  const qsizetype before = entries().size();
  ASSERT_TRUE(start(page, "/t/dl/named?hold=1&repeat=300&tag=part", std::string("part.txt")).ok);
  ASSERT_TRUE(wait_until([&] { return entries().size() > before; }, 20000)) << entries().join(", ").toStdString();
  ASSERT_TRUE(start(page, "/t/dl/named?repeat=300&tag=whole", std::string("whole.txt")).ok);
  // All of it has come; the engine is moving it to its name.
  ASSERT_TRUE(wait_until([&] { return p().standard_output().contains("held rename: "); }, 20000)) << p().diagnostics();
  ASSERT_EQ(downloads().size(), seen);

  // The reset answers only once the old data is gone: asked for here, its answer read later.
  ASSERT_TRUE(p().eval("window.__reset = null; window.__webview__.invoke('reset_profile', {})"
                       ".then(() => { window.__reset = 'done' }, e => { window.__reset = String(e) }); true").ok);
  // The wipe has reached the downloads: the one still coming is stopped.
  ASSERT_TRUE(wait_until([&] { return downloads().size() > seen; }, waits::kStepMs)) << p().diagnostics();
  ASSERT_TRUE(QFile::remove(gate));
  Reply answer;
  ASSERT_TRUE(wait_until([&] { return (answer = p().eval("window.__reset")).ok && !answer.value.is_null(); },
                         waits::kStepMs)) << p().diagnostics();
  EXPECT_EQ(answer.value, "done");
  ASSERT_TRUE(wait_until([&] { return downloads().size() >= seen + 2; }, waits::kStepMs))
      << json(downloads()).dump() << "\n" << p().diagnostics();

  const std::vector<json> all = downloads();
  ASSERT_EQ(all.size(), seen + 2) << json(all).dump();
  const QString whole = QDir(folder()).filePath("whole.txt");
  const json& part = all[seen];
  EXPECT_EQ(part.value("success", true), false) << part.dump();
  const json& done = all[seen + 1];
  EXPECT_EQ(done.value("success", false), true) << done.dump();
  EXPECT_EQ(QFileInfo(QString::fromStdString(done.value("path", ""))).canonicalFilePath().toStdString(),
            QFileInfo(whole).canonicalFilePath().toStdString()) << done.dump();
  EXPECT_EQ(file_bytes(whole).toStdString(), QByteArray("file whole\n").repeated(300).toStdString());
  const QByteArray stopped = QByteArray::fromStdString("download failed: " + Provider::url("dessa", "/t/dl/named") +
                                                       " (stopped: the browsing data was cleared)");
  EXPECT_EQ(p().standard_output().count(stopped), 1) << p().diagnostics();
  // The stopped one leaves nothing, also once the server has sent the rest.
  ASSERT_TRUE(provider.set_state({{"held_downloads", json::array()}}));
  EXPECT_TRUE(wait_until([&] { return entries().size() == before + 1; }, 10000)) << entries().join(", ").toStdString();
  pump(500);
  EXPECT_EQ(entries().size(), before + 1) << entries().join(", ").toStdString();
  EXPECT_TRUE(entries().contains("whole.txt")) << entries().join(", ").toStdString();
}

// The downloads folder on a small disk of the test's own, which it can fill or
// make read-only; mounted before the program starts, so the program sees it.
class FailingDownloads : public Downloads {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    const ::testing::AssertionResult mounted = disk.mount(folder(), 4);
    if (!mounted && disk.error() == EPERM) GTEST_SKIP() << "a file system of the test's own needs root: " << mounted.message();
    ASSERT_TRUE(mounted);
    ASSERT_TRUE(provider.start());
    launch();
  }
  void TearDown() override {
    program.reset();
    disk.set_read_only(false);
    disk.free();
  }

  QStringList entries() const {
    QStringList out = QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    out.removeAll("filler");
    return out;
  }

  SmallDisk disk;
};

// A download the engine leaves interrupted (the connection cut, the folder
// full, read-only, or too small for the file) is reported as failed, with the
// reason in the log, and leaves no temporary file: the same name downloaded
// again later gets its own name, and a quit leaves nothing behind either.
TEST_F(FailingDownloads, AnInterruptedDownloadFailsAndLeavesNothing) {
  const std::string page = playground("dessa");
  struct Case {
    const char* name;
    std::string href;
    std::function<bool()> before, after;
    const char* reason;  // as the log gives it
  };
  const auto nothing = [] { return true; };
  const std::vector<Case> cases = {
      {"network cut", named("cut", std::nullopt) + "&repeat=20000&broken=1", nothing, nothing,
       "the connection ended before the whole file came"},
      {"full folder", named("full", std::nullopt) + "&repeat=10", [&] { return disk.fill(); },
       [&] { disk.free(); return true; }, "Insufficient space on the target drive"},
      {"read-only folder", named("ro", std::nullopt) + "&repeat=10", [&] { return disk.set_read_only(true); },
       [&] { return disk.set_read_only(false); }, "The file cannot be written locally, due to access restrictions"},
      {"bigger than the space left", named("big", std::nullopt) + "&repeat=800000", nothing, nothing,
       "Insufficient space on the target drive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.before());
    const size_t seen = downloads().size();
    ASSERT_TRUE(start(page, c.href, std::string("small.txt")).ok);
    ASSERT_TRUE(wait_until([&] { return downloads().size() > seen; }, 60000))
        << entries().join(", ").toStdString() << "\n" << p().diagnostics();
    const json d = downloads().back();
    EXPECT_EQ(d.value("success", true), false) << d.dump();
    // The reason is logged beside the address.
    const std::string line = "download failed: " + Provider::url("dessa", "/t/dl/named") + " (" + c.reason + ")";
    EXPECT_TRUE(wait_until([&] { return p().standard_output().contains(QByteArray::fromStdString(line)); }, 10000))
        << p().diagnostics();
    EXPECT_TRUE(wait_until([&] { return entries().isEmpty(); }, 10000)) << entries().join(", ").toStdString();
    ASSERT_TRUE(c.after());
  }
  // The UI says so.
  Reply toast;
  EXPECT_TRUE(wait_until([&] {
    toast = p().eval("[...document.querySelectorAll('[role=status]')].map(e => e.textContent).join(' | ')");
    return toast.ok && toast.value.get<std::string>().find("Download failed") != std::string::npos;
  }, 10000)) << toast.value.dump();

  // With room again the same name is free.
  const size_t seen = downloads().size();
  ASSERT_TRUE(start(page, named("fine", std::nullopt), std::string("small.txt")).ok);
  ASSERT_TRUE(wait_until([&] { return downloads().size() > seen; }, 20000)) << p().diagnostics();
  const json fine = downloads().back();
  EXPECT_EQ(fine.value("success", false), true) << fine.dump();
  EXPECT_EQ(QFileInfo(QString::fromStdString(fine.value("path", ""))).fileName().toStdString(), "small.txt") << fine.dump();

  // One is under way and one more fails on a full folder, and the program quits right after.
  ASSERT_TRUE(provider.set_state({{"held_downloads", {"held"}}}));
  ASSERT_TRUE(start(page, "/t/dl/named?hold=1&repeat=300&tag=held", std::string("held.txt")).ok);
  ASSERT_TRUE(wait_until([&] { return entries().size() == 2; }, 20000)) << entries().join(", ").toStdString();
  ASSERT_TRUE(disk.fill());
  const size_t before_quit = downloads().size();
  ASSERT_TRUE(start(page, named("last", std::nullopt), std::string("last.txt")).ok);
  ASSERT_TRUE(wait_until([&] { return downloads().size() > before_quit; }, 20000)) << p().diagnostics();
  p().send_signal(SIGTERM);
  ASSERT_TRUE(p().wait_for_exit(60000).has_value()) << p().diagnostics();
  EXPECT_EQ(entries(), QStringList{"small.txt"});
}

// A fresh home has no Downloads folder yet: opening it makes it first, so the
// file manager is handed a folder that is there.
TEST_F(ProgramTest, OpeningTheDownloadsFolderOnAFreshHomeMakesItFirst) {
  Home home;
  const QString folder = QDir(home.root()).filePath("Downloads");
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  ASSERT_FALSE(QFileInfo::exists(folder));
  const Reply r = p.invoke("show_downloads", {{"path", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  const QStringList expected{QUrl::fromLocalFile(folder).toString()};
  ASSERT_TRUE(wait_until([&] { return !home.opened().empty(); }, waits::kStepMs)) << p.diagnostics();
  EXPECT_EQ(home.opened().back(), expected);
  EXPECT_TRUE(QFileInfo(folder).isDir());
}

}  // namespace
}  // namespace e2e
