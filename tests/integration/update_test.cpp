// Signed self-updates against a local HTTPS update service reached under the
// real host names, with keys and packages made by the real minisign and tar.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <stdexcept>

#include "framework/clock.h"
#include "framework/store.h"
#include "framework/updater.h"
#include "harness.h"
#include "src/updates.h"
#include "tests/fixtures/pinned.h"
#include "update_server.h"

using it::app;
using qel::updates::Pending;

namespace {

// The check path the tests route; it ends in the running version 0.2.1, the "current" value every
// reply and log line below expects.
const QByteArray kCheckPath = "/desktop/update/linux/x86_64/0.2.1";
const QString kPackageUrl = "https://downloads.velkaro.com/qel/pkg.tar.gz";
// offer() serves a package under the path of its URL, which for kPackageUrl is this path, so a
// route put here replaces what that URL downloads.
const QByteArray kPackagePath = "/qel/pkg.tar.gz";

// Builds a release description with a version and a single linux-x86_64 package entry; extra is
// merged in at the top level by update(), so its keys are added, and any same-named key replaces
// the built one.
QByteArray release_json(const std::string& version, const std::string& url, const std::string& signature,
                        nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json j = {{"version", version},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
  j.update(extra);
  return QByteArray::fromStdString(j.dump());
}

// Opens the settings store anew on each call; the tests read and write installId and
// updateAnnounced in it.
std::shared_ptr<fw::Store> settings() { return app().stores()->open("settings.json"); }

// Replaces the waiting update under Pending's mutex; nullopt leaves nothing pending, which makes
// an install answer "no update to install".
void set_pending(std::optional<fw::updater::Release> r) {
  Pending& p = app().state<Pending>();
  std::lock_guard lock(p.mutex);
  p.update = std::move(r);
}

// Copies the waiting version out while the lock is held; nullopt when nothing is pending.
std::optional<std::string> pending_version() {
  Pending& p = app().state<Pending>();
  std::lock_guard lock(p.mutex);
  if (!p.update) return std::nullopt;
  return p.update->version;
}

// The shell page records the update events it receives, as the UI would get them.
fw::WebView* recording_shell() {
  fw::WebView* v = app().get_webview("shell");
  EXPECT_TRUE(v && it::wait_ready(v));
  // The comma expression clears the record and returns Promise.all, so await_js waits until both
  // listeners are registered before any event is triggered; each entry is [event, payload as JSON
  // text], so payloads compare as strings.
  auto r = it::await_js(v, "(window.__ev = [], Promise.all(['qel://update', 'qel://update-progress'].map("
                           "e => window.__webview__.listen(e, m => window.__ev.push([m.event, JSON.stringify(m.payload)])))))");
  EXPECT_TRUE(r.ok) << r.value.toStdString();
  return v;
}

nlohmann::json events(fw::WebView* v) {
  // Reads the record back as a JSON array of [event, payload text] pairs.
  return nlohmann::json::parse(it::eval(v, "JSON.stringify(window.__ev)").toString().toStdString());
}

// The command's answer, run on a worker as the page's command runs. An
// install that goes through never answers (the program restarts), so the wait
// also ends when the log says it installed; every wait is bounded.
std::string install_error(fw::App& a) {
  // Only log lines written after this point count, so an earlier install's "installed" line cannot
  // end this wait.
  const qsizetype log_before = it::file_bytes(a.log_file()).size();
  // The promise is shared with the worker, so it stays alive if this function returns on the
  // timeout before the worker answers.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  // A normal return becomes "(no error)" and a thrown exception becomes its message, so callers
  // compare a single string either way.
  a.spawn([&a, answer] {
    try {
      qel::updates::update_install(a);
      answer->set_value("(no error)");
    } catch (const std::exception& e) {
      answer->set_value(e.what());
    }
  });
  auto installed = [&] { return it::file_bytes(a.log_file()).mid(log_before).contains("update installed; restarting"); };
  // Ends when the command has answered or the log reports an install, and gives up after 120000
  // ms.
  const bool ended = it::wait_until(
      [&] { return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready || installed(); }, 120000);
  // An answer wins over the log line; it is checked again after the wait because it may have
  // arrived just as the wait ended.
  if (answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return answered.get();
  // Without an answer, a wait that ended means the log reported the install; otherwise the bound
  // ran out.
  return ended ? "(installed, and the program restarts)" : "(no answer within 120 s)";
}

// Set while the update tests run beside the engine's threads: a change of
// the environment there can free what a getenv on one of them is reading.
std::atomic<bool> g_environment_frozen{false};

// Does nothing while unfrozen; while frozen it aborts before the environment changes, printing an
// empty name when none is given.
void refuse_while_frozen(const char* what, const char* name) {
  if (!g_environment_frozen) return;
  std::fprintf(stderr, "%s(%s) while the engine's threads run\n", what, name ? name : "");
  std::abort();
}

}  // namespace

// Being defined in the program, this setenv is the one the process's calls reach; RTLD_NEXT finds
// the next definition in link order, looked up once on the first call.
extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
  refuse_while_frozen("setenv", name);
  static auto real = reinterpret_cast<int (*)(const char*, const char*, int)>(::dlsym(RTLD_NEXT, "setenv"));
  return real(name, value, overwrite);
}

// The same guard for unsetenv, forwarding to the next definition found by dlsym.
extern "C" int unsetenv(const char* name) noexcept {
  refuse_while_frozen("unsetenv", name);
  static auto real = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unsetenv"));
  return real(name);
}

namespace {

class Updates : public ::testing::Test {
 protected:
  // The environment is frozen before the server is made; the one server then serves every test in
  // the suite, and use_as_proxy changes no variable, so it does not trip the guard.
  static void SetUpTestSuite() {
    g_environment_frozen = true;
    server_ = new it::UpdateServer;
    server_->use_as_proxy();
  }
  // Unfrozen again so code outside this suite may change the environment.
  static void TearDownTestSuite() { g_environment_frozen = false; }
  // Each test gets a new key and a fresh installed 0.2.1 tree in its own temporary folder, and the
  // service is pointed at them under its mutex.
  void SetUp() override {
    key_ = it::make_signing_key(dir_, "release");
    // An empty public key from make_signing_key fails the test with this message.
    ASSERT_FALSE(key_.pubkey_b64.empty()) << "minisign is needed";
    root_ = dir_.filePath("installed/qel");
    it::make_release_tree(root_, "0.2.1");
    auto& s = app().state<fw::updater::Service>();
    std::lock_guard lock(s.mutex);
    s.pubkey = QString::fromStdString(key_.pubkey_b64);
    s.install_root = root_;
    s.executable = "bin/qel-desktop";
    s.idle_timeout_ms = 60000;
    // 1 << 24 is 16777216 bytes; cases that lower this or the idle timeout rely on it being set
    // back here or in their loop.
    s.max_package_bytes = 1 << 24;
    // Requests from earlier tests are dropped, so the counts below are this test's own.
    server_->clear_requests();
  }
  // An update left pending would otherwise be found by the next test's install.
  void TearDown() override { set_pending(std::nullopt); }

  // The installed program is still the running version, and nothing was left beside it.
  void expect_untouched() {
    // The installed program prints its version; value_or("?") makes a failed run a plain mismatch.
    EXPECT_EQ(it::run_tool(root_ + "/bin/qel-desktop", {}).value_or("?"), "0.2.1\n");
    EXPECT_TRUE(it::file_bytes(root_ + "/RELEASE").startsWith("0.2.1\n"));
    // Hidden entries count too, so no staging or backup folder, dotted or not, may remain beside
    // the installed one.
    EXPECT_EQ(QDir(dir_.filePath("installed")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"qel"});
  }

  fw::updater::Release offer(const QString& package, const std::string& signature, const std::string& version = "0.3.0",
                             const QString& url = kPackageUrl) {
    // A default Route is 200 OK with Mode::Normal; only the type and body change, so the package
    // is sent whole with its length.
    it::Route r;
    r.type = "application/octet-stream";
    r.body = it::file_bytes(package);
    // The route is keyed by the URL's path alone, since the server matches requests by path.
    server_->put(QUrl(url).path().toUtf8(), r);
    // The release names the given version and 0.2.1 as current; the two nullopt fields are left
    // empty. It only serves the bytes and does not make the release pending.
    return fw::updater::Release{version, "0.2.1", std::nullopt, std::nullopt, url.toStdString(), signature};
  }

  // Shared by all tests of the suite and made in SetUpTestSuite.
  static inline it::UpdateServer* server_ = nullptr;
  QTemporaryDir dir_;
  it::SigningKey key_;
  QString root_;
};

TEST_F(Updates, CheckReadsTheServiceAnswer) {
  struct Case {
    const char* name;
    it::Route route;
    std::optional<std::string> error;
    std::optional<std::string> version;  // of the update found
  } cases[] = {
      {"no content", {204, "No Content", ""}, std::nullopt, std::nullopt},
      {"newer", {200, "OK", release_json("0.3.0", "https://downloads.velkaro.com/a.tar.gz", "sig")}, std::nullopt,
       "0.3.0"},
      {"same", {200, "OK", release_json("0.2.1", "https://downloads.velkaro.com/a.tar.gz", "sig")}, std::nullopt,
       std::nullopt},
      {"older", {200, "OK", release_json("0.1.9", "https://downloads.velkaro.com/a.tar.gz", "sig")}, std::nullopt,
       std::nullopt},
      {"malformed", {200, "OK", "{\"version\": \"0.3.0\","}, "invalid release description: not a JSON object",
       std::nullopt},
      {"not a version", {200, "OK", release_json("soon", "https://x/a", "sig")},
       "invalid release description: the version soon is not a semantic version", std::nullopt},
      {"no package here",
       {200, "OK", QByteArray(R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://x/a","signature":"s"}}})")},
       "invalid release description: no package for linux-x86_64", std::nullopt},
      {"server error", {500, "Internal Server Error", "oops"},
       "the update service answered with status: 500 Internal Server Error", std::nullopt},
      {"missing", {404, "Not Found", ""}, "the update service answered with status: 404 Not Found", std::nullopt},
      {"redirected to plain http",
       {302, "Found", "", "text/plain", it::Route::Mode::Normal, {{"Location", "http://api.velkaro.com/elsewhere"}}},
       "the update check was redirected to an address that is not https, which is refused", std::nullopt},
      {"a leading v", {200, "OK", release_json("v0.3.0", "https://downloads.velkaro.com/a.tar.gz", "sig")},
       std::nullopt, "0.3.0"},
  };
  for (const auto& c : cases) {
    // Fields a brace list leaves out keep Route's defaults: "no content" is served as
    // application/json with Mode::Normal.
    SCOPED_TRACE(c.name);
    // Cleared so each case's pending version comes from its own check alone.
    set_pending(std::nullopt);
    server_->put(kCheckPath, c.route);
    server_->clear_requests();
    auto r = qel::updates::check_for_update(app());
    EXPECT_EQ(r.error, c.error);
    // Maps a found release to its version so it compares with the case's expectation, nullopt when
    // nothing was found.
    EXPECT_EQ(r.info ? std::optional(r.info->version) : std::nullopt, c.version);
    EXPECT_EQ(pending_version(), c.version);
    // Exactly one request per case: the refused redirect to http is not followed.
    ASSERT_EQ(server_->requests().size(), 1u);
    const auto& req = server_->requests()[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, kCheckPath);
    // The Host header carries the real host name, since the request reaches the local server
    // through its CONNECT proxy.
    EXPECT_EQ(req.headers.at("host"), "api.velkaro.com");
    EXPECT_EQ(req.headers.at("accept"), "application/json");
    EXPECT_TRUE(req.headers.count("x-qel-install"));
  }

  // A later check that finds nothing, or fails, leaves the waiting update alone;
  // a second update found replaces the first.
  server_->put(kCheckPath, {200, "OK", release_json("0.3.0", "https://downloads.velkaro.com/a.tar.gz", "sig")});
  // These checks run in order and build on each other: 0.3.0 is stored first, then 204 and 502
  // must leave it as it is.
  ASSERT_TRUE(qel::updates::check_for_update(app()).info);
  server_->put(kCheckPath, {204, "No Content", ""});
  EXPECT_FALSE(qel::updates::check_for_update(app()).info);
  server_->put(kCheckPath, {502, "Bad Gateway", ""});
  EXPECT_TRUE(qel::updates::check_for_update(app()).error);
  EXPECT_EQ(pending_version(), "0.3.0");
  server_->put(kCheckPath, {200, "OK",
                            release_json("0.4.0-beta.2", "https://downloads.velkaro.com/b.tar.gz", "sig",
                                         {{"notes", "Faster sign-in"}, {"pub_date", "2025-05-01T00:00:00Z"}})});
  // A newer find replaces 0.3.0, and its notes and pub_date reach the reply.
  auto r = qel::updates::check_for_update(app());
  ASSERT_TRUE(r.info);
  EXPECT_EQ(pending_version(), "0.4.0-beta.2");
  // The reply's date is pub_date reformatted into the text shown, and its keys keep the order
  // version, current, notes, date.
  EXPECT_EQ(qel::updates::update_info_reply(*r.info).dump(),
            R"({"version":"0.4.0-beta.2","current":"0.2.1","notes":"Faster sign-in","date":"2025-05-01 0:00:00.0 +00:00:00"})");
}

// A service that takes the request and never answers, or a connection that
// never gets past its start: the check gives up after its 20 s.
TEST_F(Updates, CheckGivesUpOnASilentServiceAfter20Seconds) {
  // A listener that accepts connections and never reads or writes; held keeps each socket open so
  // the peer waits forever.
  QTcpServer mute;
  ASSERT_TRUE(mute.listen(QHostAddress::LocalHost, 0));
  std::vector<QTcpSocket*> held;
  QObject::connect(&mute, &QTcpServer::newConnection, [&] {
    while (mute.hasPendingConnections()) held.push_back(mute.nextPendingConnection());
  });
  // First pass: the update server takes the request and stays silent. Second pass: the proxy
  // itself is the mute listener, so the tunnel never opens and no request reaches server_.
  for (bool at_connect : {false, true}) {
    SCOPED_TRACE(at_connect ? "silent from the connection on" : "silent after the request");
    server_->put(kCheckPath, {200, "OK", "", "application/json", it::Route::Mode::Silent});
    server_->clear_requests();
    if (at_connect) it::route_through(mute.serverPort());
    std::promise<qel::updates::CheckOutcome> outcome;
    auto r = outcome.get_future();
    QElapsedTimer since;
    since.start();
    // The check runs on a worker so this thread stays free to run both servers while it waits.
    app().spawn([&] { outcome.set_value(qel::updates::check_for_update(app())); });
    // Bounded at 200 s, well over the check's own 20 s.
    ASSERT_TRUE(it::wait_until([&] { return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 200000));
    EXPECT_EQ(r.get().error, "no answer within 20 s");
    EXPECT_GE(since.elapsed(), 20000);
    // Only the first pass gets as far as sending a request.
    EXPECT_EQ(server_->requests().size(), at_connect ? 0u : 1u);
  }
  // Points the process back at the update server for the tests that follow.
  server_->use_as_proxy();
  // Only the second pass connected to the mute listener, once.
  EXPECT_EQ(held.size(), 1u);
}

TEST_F(Updates, InstallIdIsMadeOnceAndSentAsStored) {
  server_->put(kCheckPath, {204, "No Content", ""});
  auto store = settings();
  // Returns the install id sent with one check, or nullopt when the check fails.
  auto sent = [&]() -> std::optional<QByteArray> {
    server_->clear_requests();
    auto r = qel::updates::check_for_update(app());
    if (r.error) return std::nullopt;
    return server_->requests().at(0).headers.at("x-qel-install");
  };

  // With no stored id the check has to make one.
  store->remove("installId");
  auto first = sent();
  ASSERT_TRUE(first);
  // A made id is 32 lowercase hex digits.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromLatin1(*first)).hasMatch()) << first->constData();
  EXPECT_EQ(store->get("installId"), nlohmann::json(first->toStdString()));
  // Saved at once, and the same id goes with every later check.
  auto on_disk = nlohmann::json::parse(it::file_bytes(store->path()).toStdString());
  EXPECT_EQ(on_disk["installId"], first->toStdString());
  EXPECT_EQ(sent(), first);

  struct Case {
    const char* name;
    nlohmann::json stored;
    bool replaced;
  } cases[] = {
      {"number", 42, true}, {"boolean", true, true}, {"object", {{"id", "x"}}, true}, {"null", nullptr, true},
      {"empty string", "", false}, {"non-ASCII", "école-7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->set("installId", c.stored);
    auto header = sent();
    ASSERT_TRUE(header);
    if (c.replaced) {
      EXPECT_EQ(header->size(), 32);
      EXPECT_NE(*header, *first);
      EXPECT_EQ(store->get("installId"), nlohmann::json(header->toStdString()));
    } else {
      EXPECT_EQ(header->toStdString(), c.stored.get<std::string>());
      EXPECT_EQ(store->get("installId"), c.stored);
    }
  }

  // A control character cannot go into a header: the check fails without a request and keeps the id.
  for (const char* bad : {"ab\ncd", "ab\rcd", "ab\x01", "ab\x7f"}) {
    store->set("installId", bad);
    server_->clear_requests();
    auto r = qel::updates::check_for_update(app());
    EXPECT_EQ(r.error, "invalid HTTP header value: control characters are not allowed");
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(store->get("installId"), nlohmann::json(bad));
  }
  // A tab is accepted and sent as stored.
  store->set("installId", "tab\tinside");
  EXPECT_EQ(sent(), QByteArray("tab\tinside"));
}

TEST_F(Updates, UpdateCheckCommandAnnouncesEachVersionOnce) {
  fw::WebView* shell = recording_shell();
  auto store = settings();
  store->remove("updateAnnounced");
  const std::string url = "https://downloads.velkaro.com/a.tar.gz";

  // Nothing offered: null, and no event.
  server_->put(kCheckPath, {204, "No Content", ""});
  // invoke runs the command as the page would; a 204 answers null.
  auto none = it::invoke(shell, "update_check");
  ASSERT_TRUE(none.ok) << none.value.toStdString();
  EXPECT_EQ(none.value, "null");
  // A failing check answers its text, and sends nothing either.
  server_->put(kCheckPath, {503, "Service Unavailable", ""});
  auto failed = it::invoke(shell, "update_check");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "the update service answered with status: 503 Service Unavailable");
  // Neither the empty answer nor the failed check sent an event.
  EXPECT_EQ(events(shell), nlohmann::json::array());

  struct Step {
    const char* name;
    std::optional<nlohmann::json> stored_before;  // none: leave the store as it is
    std::string version;
    bool announce;
  } steps[] = {
      {"first time", std::nullopt, "0.3.0", true},
      {"same again", std::nullopt, "0.3.0", false},
      {"newer", std::nullopt, "0.3.1", true},
      {"older than the stored one", std::nullopt, "0.3.0", true},
      {"stored as a number", 3, "0.3.0", true},
      {"stored as an object", nlohmann::json{{"v", "0.3.0"}}, "0.3.0", true},
  };
  // The number of events received so far; each step must add exactly one.
  size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.stored_before) store->set("updateAnnounced", *s.stored_before);
    server_->put(kCheckPath, {200, "OK", release_json(s.version, url, "sig")});
    auto reply = it::invoke(shell, "update_check");
    ASSERT_TRUE(reply.ok) << reply.value.toStdString();
    EXPECT_EQ(reply.value.toStdString(),
              R"({"version":")" + s.version + R"(","current":"0.2.1","notes":null,"date":null})");
    // Events arrive asynchronously after the reply, so the test waits for the new one.
    ASSERT_TRUE(it::wait_until([&] { return events(shell).size() > seen; }));
    auto ev = events(shell);
    ASSERT_EQ(ev.size(), seen + 1);
    EXPECT_EQ(ev[seen][0], "qel://update");
    // The event's info lists its keys alphabetically, unlike the reply, and is compared as exact
    // text.
    EXPECT_EQ(ev[seen][1], std::string(R"({"announce":)") + (s.announce ? "true" : "false") +
                               R"(,"info":{"current":"0.2.1","date":null,"notes":null,"version":")" + s.version + "\"}}");
    EXPECT_EQ(store->get("updateAnnounced"), nlohmann::json(s.version));
    seen = ev.size();
  }
  auto log = it::file_bytes(app().log_file());
  // The log shows the line of the 0.3.1 step.
  EXPECT_TRUE(log.contains("[qel_desktop_lib::updates][INFO] update available: 0.2.1 -> 0.3.1")) << log.right(2000).constData();
}

TEST_F(Updates, InstallRefusesEveryBadPackageAndKeepsTheRunningVersion) {
  fw::WebView* shell = recording_shell();
  // A second key pair in its own folder, for a package signed by a key the program does not hold.
  QTemporaryDir other_dir;
  it::SigningKey other = it::make_signing_key(other_dir, "other");
  const QString good = it::make_release_package(dir_, "good", "0.3.0");
  const QString old = it::make_release_package(dir_, "old", "0.2.0");
  QFile text_file(dir_.filePath("notes.txt"));
  text_file.open(QIODevice::WriteOnly);
  text_file.write("not a package\n");
  text_file.close();
  const QString not_tar = dir_.filePath("notes.txt.gz");
  // A valid gzip stream whose content is plain text rather than a tar archive.
  it::run_tool("sh", {"-c", "gzip -c '" + text_file.fileName() + "' > '" + not_tar + "'"});
  // A tree without the program in it, and one whose member climbs out of the tree.
  const QString empty_tree = dir_.filePath("empty-tree");
  // A tree with share/ and an empty RELEASE but no bin/ folder, so no program.
  QDir().mkpath(empty_tree + "/share");
  QFile(empty_tree + "/RELEASE").open(QIODevice::WriteOnly);
  const QString no_exe = dir_.filePath("no-exe.tar.gz");
  it::run_tool("tar", {"-czf", no_exe, "-C", empty_tree, "."});
  const QString climbing = dir_.filePath("climb.tar.gz");
  // -P keeps the leading ../ in the member's name, so that member points outside the unpacked
  // tree.
  it::run_tool("tar", {"-czPf", climbing, "-C", dir_.filePath("good-tree"), ".", "../notes.txt"});

  // The trusted comment that matches the offered version 0.3.0.
  const std::string v030 = "version:0.3.0";
  // The good package offered, its download answered by that route.
  auto served = [&](it::Route route) {
    // offer() routes the good package at kPackagePath; the put after it replaces that route, so
    // this route decides how the download goes.
    auto r = offer(good, it::sign_file(key_, good, v030.c_str()));
    server_->put(kPackagePath, std::move(route));
    return r;
  };
  auto sent_as = [&](it::Route::Mode mode) {
    return it::Route{200, "OK", it::file_bytes(good), "application/octet-stream", mode};
  };
  // These sizes go into the expected messages; half uses integer division, the same amount the
  // truncating modes send, so a 1001-byte package breaks off at 500.
  const std::string whole = std::to_string(it::file_bytes(good).size());
  const std::string half = std::to_string(it::file_bytes(good).size() / 2);
  struct Case {
    const char* name;
    std::function<fw::updater::Release()> arrange;
    std::string error;
  } cases[] = {
      {"nothing pending", [] { return fw::updater::Release{}; }, "no update to install"},
      {"package missing",
       [&] {
         auto r = offer(good, it::sign_file(key_, good, "version:0.3.0"));
         r.download_url = "https://downloads.velkaro.com/qel/gone.tar.gz";
         return r;
       },
       "`Download request failed with status: 404 Not Found`"},
      {"signature of another file", [&] { return offer(good, it::sign_file(key_, old, "version:0.3.0")); },
       "the package's signature does not verify"},
      {"signed by another key", [&] { return offer(good, it::sign_file(other, good, "version:0.3.0")); },
       "the package is signed by another key"},
      {"older package replayed as newer", [&] { return offer(old, it::sign_file(key_, old, "version:0.2.0")); },
       "the package is signed as version 0.2.0, not 0.3.0"},
      {"older package offered as older",
       [&] { return offer(old, it::sign_file(key_, old, "version:0.2.0"), "0.2.0"); },
       "the package's version 0.2.0 is not newer than 0.2.1"},
      {"no version signed", [&] { return offer(good, it::sign_file(key_, good, "timestamp:1 file:good.tar.gz")); },
       "the package's signature names no version"},
      {"trusted comment altered",
       [&] {
         auto sig = QByteArray::fromBase64(QByteArray::fromStdString(it::sign_file(key_, good, "version:0.2.5")));
         sig.replace("version:0.2.5", "version:0.3.0");
         return offer(good, sig.toBase64().toStdString());
       },
       "the signature's trusted comment does not verify"},
      {"signature not decodable", [&] { return offer(good, "bm90IGEgc2lnbmF0dXJl"); },
       "invalid package signature: it cannot be decoded"},
      {"plain http", [&] { return offer(good, it::sign_file(key_, good, v030.c_str()), "0.3.0", "http://downloads.velkaro.com/qel/pkg.tar.gz"); },
       "the update package's address must be an https URL"},
      {"truncated", [&] { return served(sent_as(it::Route::Mode::Truncate)); },
       "the download ended early: " + half + " of " + whole + " bytes"},
      {"truncated, in chunks", [&] { return served(sent_as(it::Route::Mode::TruncateNoLength)); },
       "the download ended early: it broke off after " + half + " bytes"},
      {"cut short with neither length nor chunks", [&] { return served(sent_as(it::Route::Mode::TruncateUnframed)); },
       "the download ended early: it broke off after " + half + " bytes"},
      {"redirected to plain http",
       [&] {
         return served(it::Route{302, "Found", "", "text/plain", it::Route::Mode::Normal,
                                 {{"Location", "http://downloads.velkaro.com/qel/pkg.tar.gz"}}});
       },
       "the download was redirected to an address that is not https, which is refused"},
      {"server stops sending",
       [&] {
         auto& s = app().state<fw::updater::Service>();
         std::lock_guard lock(s.mutex);
         s.idle_timeout_ms = 1000;
         return served(sent_as(it::Route::Mode::Stall));
       },
       "the server stopped sending: no data for 1 s"},
      {"too large",
       [&] {
         auto& s = app().state<fw::updater::Service>();
         std::lock_guard lock(s.mutex);
         s.max_package_bytes = 100;
         return offer(good, it::sign_file(key_, good, "version:0.3.0"));
       },
       "*too large*"},
      {"not an archive", [&] { return offer(text_file.fileName(), it::sign_file(key_, text_file.fileName(), "version:0.3.0")); },
       "invalid updater binary format"},
      {"gzip of no archive", [&] { return offer(not_tar, it::sign_file(key_, not_tar, "version:0.3.0")); },
       "invalid updater binary format"},
      {"no program inside", [&] { return offer(no_exe, it::sign_file(key_, no_exe, "version:0.3.0")); },
       "invalid updater binary format"},
      {"member outside the tree", [&] { return offer(climbing, it::sign_file(key_, climbing, "version:0.3.0")); },
       "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cases lower the size limit and the idle timeout, so both are set back before every case.
      auto& s = app().state<fw::updater::Service>();
      std::lock_guard lock(s.mutex);
      s.max_package_bytes = 1 << 24;
      s.idle_timeout_ms = 60000;
    }
    fw::updater::Release r = c.arrange();
    // An empty version ("nothing pending") makes nothing pending.
    set_pending(r.version.empty() ? std::nullopt : std::optional(r));
    const std::string error = install_error(app());
    // "*" alone accepts any error; "*x*" searches for x via substr(1, size - 2); any other text
    // must match exactly.
    if (c.error == "*") EXPECT_FALSE(error.empty());
    else if (c.error.front() == '*') EXPECT_NE(error.find(c.error.substr(1, c.error.size() - 2)), std::string::npos) << error;
    else EXPECT_EQ(error, c.error);
    // The update is used up: a second call finds nothing until a check stores one again.
    EXPECT_EQ(install_error(app()), "no update to install");
    expect_untouched();
    // The server's own route for the package is put back for the next case.
    server_->put(kPackagePath, it::Route{});
  }

  // Through the page: the failure is the command's answer, after the progress it saw.
  it::eval(shell, "window.__ev = []");
  // The good package with the old package's signature fails verification after a complete
  // download.
  set_pending(offer(good, it::sign_file(key_, old, "version:0.3.0")));
  auto reply = it::invoke(shell, "update_install");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the package's signature does not verify");
  auto ev = events(shell);
  ASSERT_FALSE(ev.empty());
  // The last progress event is 100: the whole package arrived before verification refused it.
  EXPECT_EQ(ev.back(), nlohmann::json({"qel://update-progress", "100"}));
  auto again = it::invoke(shell, "update_install");
  EXPECT_EQ(again.value, "no update to install");
  expect_untouched();
}

TEST_F(Updates, InstallRefusesBeforeDownloadingWhatItCannotReplace) {
  const QString good = it::make_release_package(dir_, "good", "0.3.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"not run from a release",
       [&] {
         auto& s = app().state<fw::updater::Service>();
         std::lock_guard lock(s.mutex);
         // With no install root the program counts as not running from a release.
         s.install_root.clear();
       },
       "this copy of the program does not run from an installed release, so it cannot replace itself"},
      {"a folder shared with other software",
       [&] {
         // An empty file that RELEASE does not list marks the folder as shared.
         QFile other(root_ + "/bin/other-tool");
         other.open(QIODevice::WriteOnly);
       },
       "cannot update: " + root_.toStdString() +
           " holds bin/other-tool, which this release did not ship; an update replaces the whole folder, so a "
           "release must be installed in a folder of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh 0.2.1 tree.
    it::make_release_tree(root_, "0.2.1");
    c.arrange();
    set_pending(offer(good, it::sign_file(key_, good, "version:0.3.0")));
    server_->clear_requests();
    EXPECT_EQ(install_error(app()), c.error);
    // Both refusals come before any download request.
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_EQ(it::run_tool(root_ + "/bin/qel-desktop", {}).value_or("?"), "0.2.1\n");
    {
      auto& s = app().state<fw::updater::Service>();
      std::lock_guard lock(s.mutex);
      // Puts the root back after the first case cleared it.
      s.install_root = root_;
    }
  }
  // The refused update left the foreign file where it was.
  EXPECT_TRUE(QFile::exists(root_ + "/bin/other-tool"));
}

// On a file system that cannot swap two folders, a file of the installed
// release that cannot be replaced stops the move midway: the command answers
// what happened, and the installed release is the old one, whole.
TEST_F(Updates, AnInstallThatCannotReplaceAFileSaysSoAndKeepsTheOldRelease) {
  // Every way out of this test, the skip included, puts the hooks back with {}, so later tests
  // install with the defaults.
  fw::updater::set_install_hooks({nullptr, false});
  const QString good = it::make_release_package(dir_, "good", "0.3.0");
  // After the program file in the move's order: the program file was replaced first.
  const QString blocked = root_ + "/share/applications/app.desktop";
  // Pinned makes the file immutable and tests false when it cannot.
  fixtures::Pinned pin(blocked);
  if (!pin) {
    fw::updater::set_install_hooks({});
    GTEST_SKIP() << "this file system (or user) cannot make a file immutable";
  }
  set_pending(offer(good, it::sign_file(key_, good, "version:0.3.0")));
  const std::string error = install_error(app());
  fw::updater::set_install_hooks({});
  // The move stopped at the pinned file and the command reports that the old release was put back.
  EXPECT_EQ(error, "cannot replace the installed program: cannot replace " + blocked.toStdString() +
                       ": Operation not permitted; the old release was put back");
  expect_untouched();
  // The pinned file still holds the old release's content.
  EXPECT_EQ(it::file_bytes(blocked), "[Desktop Entry]\nName=QEL 0.2.1\n");
  EXPECT_EQ(install_error(app()), "no update to install");
}

TEST_F(Updates, InstallSwapsTheTreeAndReportsProgress) {
  fw::WebView* shell = recording_shell();
  struct Case {
    const char* name;
    it::Route::Mode mode;
    bool legacy;
    bool progress;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    const char* signed_as;  // "v" or ""
  } cases[] = {
      {"prehashed, with its length", it::Route::Mode::Normal, false, true, {}, ""},
      {"legacy signature", it::Route::Mode::Normal, true, true, {}, ""},
      {"no length given", it::Route::Mode::NoLength, false, false, {}, ""},
      // As servers often label .gz files: the bytes are the package as signed.
      {"served as Content-Encoding: gzip", it::Route::Mode::Normal, false, true, {{"Content-Encoding", "gzip"}}, ""},
      {"signed with a leading v", it::Route::Mode::Normal, false, true, {}, "v"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Versions 0.3.0 to 0.3.4, one per case, each newer than 0.2.1.
    const QString version = QString("0.3.%1").arg(n++);
    const QString pkg = it::make_release_package(dir_, "pkg" + version, version);
    // Padding makes the package span many reads.
    {
      QFile f(pkg);
      f.open(QIODevice::Append);
      // 3 << 20 is 3145728 zero bytes; the signature below is made over the padded file.
      f.write(QByteArray(3 << 20, '\0'));
    }
    const std::string sig = it::sign_file(key_, pkg, "version:" + QString(c.signed_as) + version, c.legacy);
    server_->put(kPackagePath,
                 it::Route{200, "OK", it::file_bytes(pkg), "application/octet-stream", c.mode, c.headers});
    // The previous case installed its version, so the tree is reset to 0.2.1.
    it::make_release_tree(root_, "0.2.1");
    {
      auto& s = app().state<fw::updater::Service>();
      std::lock_guard lock(s.mutex);
      s.current_version = "0.2.1";
    }
    fw::updater::Updater updater;
    fw::updater::UpdaterBuilder builder(app());
    builder.endpoints({"https://api.velkaro.com/x"}).header("x-qel-install", "id-1");
    // build() returns nullopt when the updater was built.
    ASSERT_EQ(builder.build(&updater), std::nullopt);
    int finished = 0;
    fw::updater::Release rel{version.toStdString(), "0.2.1", std::nullopt, std::nullopt,
                             kPackageUrl.toStdString(), sig};
    server_->clear_requests();
    it::eval(shell, "window.__ev = []");
    // The command's own progress callback, and the events as the UI gets them.
    auto error = updater.download_and_install(rel, qel::updates::progress_reporter(app()), [&] { ++finished; });
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(finished, 1);
    // Without a length there is no total, so no progress events; a marker event shows that none
    // came before it.
    if (c.progress) {
      ASSERT_TRUE(it::wait_until([&] { return !events(shell).empty() && events(shell).back()[1] == "100"; }));
      std::vector<int> percents;
      for (const auto& e : events(shell)) {
        EXPECT_EQ(e[0], "qel://update-progress");
        percents.push_back(std::stoi(e[1].get<std::string>()));
      }
      EXPECT_GE(percents.size(), 2u);
      // Percentages never go down.
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    } else {
      app().emit_to("shell", "qel://update", "\"end\"");
      ASSERT_TRUE(it::wait_until([&] { return !events(shell).empty(); }));
      EXPECT_EQ(events(shell), nlohmann::json::array({{"qel://update", "\"end\""}}));
    }
    const auto& req = server_->requests().at(0);
    EXPECT_EQ(req.path, kPackagePath);
    EXPECT_EQ(req.headers.at("accept"), "application/octet-stream");
    // The request asks for identity encoding even from a server that labels the body gzip, so the
    // received bytes are the signed ones.
    EXPECT_EQ(req.headers.at("accept-encoding"), "identity");
    EXPECT_EQ(req.headers.at("x-qel-install"), "id-1");
    // The new tree stands where the old one stood, and the old one is gone.
    EXPECT_EQ(it::run_tool(root_ + "/bin/qel-desktop", {}).value_or("?"), version.toUtf8() + "\n");
    // Only the installed folder remains: the old tree and any staging folder are gone.
    EXPECT_EQ(QDir(dir_.filePath("installed")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"qel"});
  }
}

// The events update_install's own callback sends for chunks of these lengths, as the UI receives them.
TEST_F(Updates, ProgressEventsForEachChunk) {
  fw::WebView* shell = recording_shell();
  struct Progress {
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<std::string> events;
  } table[] = {
      {1000, {300, 300, 400}, {"30", "60", "100"}},
      {3, {1, 1, 1}, {"33", "66", "100"}},
      {1000, {600, 600}, {"60", "100"}},
      {1000, {0, 500}, {"0", "50"}},
      {1000, {999, 1, 5}, {"99", "100", "100"}},
      {std::nullopt, {10, 20}, {}},
      {0, {10, 20}, {}},
  };
  for (const auto& p : table) {
    SCOPED_TRACE(p.total ? std::to_string(*p.total) : "no total");
    it::eval(shell, "window.__ev = []");
    // A new reporter per row, so the running total starts at zero.
    auto report = qel::updates::progress_reporter(app());
    for (auto n : p.chunks) report(n, p.total);
    // A marker event after them: every event before it has arrived.
    app().emit_to("shell", "qel://update", "\"end\"");
    ASSERT_TRUE(it::wait_until([&] { return !events(shell).empty() && events(shell).back()[0] == "qel://update"; }));
    auto ev = events(shell);
    // Drops the marker event, leaving only the progress events.
    ev.erase(ev.end() - 1);
    nlohmann::json expected = nlohmann::json::array();
    for (const auto& e : p.events) expected.push_back({"qel://update-progress", e});
    EXPECT_EQ(ev, expected);
  }
}

// A virtual clock that also notes each wait the update loop sets.
class LoopClock : public fw::VirtualClock {
 public:
  void single_shot(int ms, QObject* context, std::function<void()> fn) override {
    // Counts only the loop's two waits: 45 s and 21,600,000 ms (six hours); other timers pass
    // through uncounted.
    if (ms == 45'000 || ms == 21'600'000) ++loop_waits;
    fw::VirtualClock::single_shot(ms, context, std::move(fn));
  }
  std::atomic<int> loop_waits{0};
};

TEST_F(Updates, LoopChecksAfter45SecondsThenEverySixHours) {
  LoopClock clock;
  // Until set_clock(nullptr) at the end, timers run on this clock and fire only inside advance().
  fw::set_clock(&clock);
  server_->put(kCheckPath, {500, "Internal Server Error", ""});
  qel::updates::start_updater(app());
  // Starting the loop sets the 45 s wait at once.
  ASSERT_EQ(clock.loop_waits, 1);
  auto requests = [] { return server_->requests().size(); };
  auto log_has = [](const char* line) { return it::file_bytes(app().log_file()).contains(line); };
  // The next wait is set once a check (and its announcement) has finished.
  auto settled = [&](int waits) { return it::wait_until([&] { return clock.loop_waits == waits; }); };

  // Timers of the virtual clock fire inside advance(): the check has not started 1 ms early.
  clock.advance(44'999);
  EXPECT_EQ(requests(), 0u);
  clock.advance(1);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(log_has("[qel_desktop_lib::updates][WARN] update check failed: the update service answered with status: 500 Internal Server Error"));

  // A failure waits for the next period like any other outcome.
  server_->put(kCheckPath, {200, "OK", release_json("0.3.0", "https://downloads.velkaro.com/a.tar.gz", "sig")});
  // One ms short of six hours after the failed check.
  clock.advance(21'599'999);
  EXPECT_EQ(requests(), 1u);
  clock.advance(1);
  ASSERT_TRUE(settled(3));
  EXPECT_EQ(requests(), 2u);
  EXPECT_TRUE(log_has("[qel_desktop_lib::updates][INFO] update available: 0.2.1 -> 0.3.0"));
  EXPECT_EQ(pending_version(), "0.3.0");
  // A found update still leads to the next six-hour wait and a third check.
  clock.advance(21'600'000);
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(requests(), 3u);
  // Later tests no longer use this local clock.
  fw::set_clock(nullptr);
}

}  // namespace
