// Downloads of the content profile when its data is wiped while a page of it is still open: what the wipe
// stops is cancelled in the engine, and what that page asks for afterwards is refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <vector>

#include "framework/page_events.h"
#include "harness.h"
#include "src/webviews.h"

using it::app;

namespace {

constexpr char kReason[] = "stopped: the browsing data was cleared";

class WipeDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    server.put("/page", "<p>page</p>");
    server.put("/file.bin", QByteArray("file\n").repeated(400'000), "application/octet-stream");
    view = it::add_view(qel::webviews::app_label("dessa"), server.url("/page"));
    ASSERT_TRUE(view && it::wait_ready(view));
    fw::PageHooks hooks;
    hooks.on_download_finished = [this](const fw::DownloadFinished& d) { ended.push_back(d); };
    fw::set_page_hooks(*view, std::move(hooks));
    view->page()->profile()->setDownloadPath(folder.path());
  }

  void TearDown() override {
    // The old data goes once its last page has, the program's own app views' too.
    qel::webviews::close_all_app_webviews(app());
    bool gone = false;
    app().when_browsing_data_gone([&] { gone = true; });
    EXPECT_TRUE(it::wait_until([&] { return gone; }));
  }

  QStringList entries() const { return QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); }

  void start_download() { it::eval(view, "location.href = '/file.bin'; true"); }

  QTemporaryDir folder;
  it::HttpServer server;
  QPointer<fw::WebView> view;
  std::vector<fw::DownloadFinished> ended;
};

// The page asks for a download after the wipe, before its view is closed: the old data's profile takes
// nothing more, and the page is told.
TEST_F(WipeDownloads, ADownloadAskedForAfterTheWipeIsRefused) {
  ASSERT_EQ(app().clear_browsing_data(), std::nullopt);
  start_download();
  ASSERT_TRUE(it::wait_until([&] { return !ended.empty(); })) << entries().join(", ").toStdString();
  EXPECT_FALSE(ended.front().success);
  EXPECT_EQ(ended.front().reason.toStdString(), kReason);
  // Refused before it was let write anything.
  EXPECT_EQ(entries(), QStringList()) << entries().join(", ").toStdString();
  EXPECT_EQ(ended.size(), 1u);
}

// A download under way at the wipe is reported failed and cancelled in the engine: its connection is dropped,
// so the server sends nothing more, and no file comes of the rest.
TEST_F(WipeDownloads, ADownloadStoppedByTheWipeIsCancelled) {
  server.hold_rest("/file.bin");
  start_download();
  // Under way: the first part is written.
  ASSERT_TRUE(it::wait_until([&] { return server.open_connections("/file.bin") == 1 && !entries().isEmpty(); }))
      << entries().join(", ").toStdString();
  ASSERT_TRUE(ended.empty());
  ASSERT_EQ(app().clear_browsing_data(), std::nullopt);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_FALSE(ended.front().success);
  EXPECT_EQ(ended.front().reason.toStdString(), kReason);
  // The page's view is still open and its profile alive: only the cancel ends the connection.
  EXPECT_TRUE(it::wait_until([&] { return server.open_connections("/file.bin") == 0; }));
  server.release_rest("/file.bin");
  EXPECT_TRUE(it::wait_until([&] { return entries().isEmpty(); })) << entries().join(", ").toStdString();
  EXPECT_EQ(ended.size(), 1u);
}

}  // namespace
