// The hosted content's profiles on their own: what outlives them when they go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "framework/files.h"
#include "framework/profiles.h"
#include "harness.h"

namespace {

// A reset whose old profile a page still uses leaves a collector waiting for the page; the profiles going first (the
// program quits) takes the collector with them, so it never calls into what is gone.
TEST(ContentProfiles, GoingWhileTheCollectorWaitsStopsIt) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  auto profiles = std::make_unique<fw::ContentProfiles>(data.path());
  auto* top = new QWidget;  // never shown: a top-level window holding a page of the old profile
  new QWebEnginePage(profiles->current(), top);

  const QList<QTimer*> before = qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
  QString fresh;
  std::uint64_t serial = 0;
  ASSERT_FALSE(fw::name_fresh_content_profile(data.path(), &fresh, &serial));
  profiles->rotate_to(fresh, serial);
  ASSERT_EQ(profiles->retired(), 1u);
  QPointer<QTimer> collector;
  for (QTimer* t : qApp->findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (!before.contains(t) && t->isActive()) collector = t;
  ASSERT_TRUE(collector) << "no collector waits for the page";

  // The page goes, and the profiles with it before the collector's next round.
  delete top;
  profiles.reset();
  EXPECT_TRUE(collector.isNull()) << "the collector outlives the profiles";
  // Rounds of the loop past when the collector would have run.
  QTimer later;
  later.setSingleShot(true);
  later.start(3 * 200);
  EXPECT_TRUE(it::wait_until([&] { return !later.isActive(); }));
}

// The first app's view is made on the UI thread, maybe while the writer is still busy with other files on a slow
// disk: choosing its profile does not wait for them. The new name lands once they are written, and from then on
// what no profile of this run uses goes.
TEST(ContentProfiles, TheFirstChoiceWaitsForNoWrite) {
  QTemporaryDir data;
  ASSERT_TRUE(data.isValid());
  // The writer held by another file's save until the profile is chosen; a bound in case nothing lets it go.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  fw::write_private_file_later(data.filePath("settings.json"), "{}", [released, gave_up](bool, const QString&) {
    if (released.wait_for(std::chrono::seconds(20)) != std::future_status::ready) *gave_up = true;
  });

  auto profiles = std::make_unique<fw::ContentProfiles>(data.path());
  QWebEngineProfile* profile = profiles->current();
  const bool waited = *gave_up;
  const QString name = QFileInfo(profile->persistentStoragePath()).fileName();
  // An old cache of this data folder, there before the name is on disk.
  const QString old_cache = QFileInfo(profile->cachePath()).path() + "/content-00000000000000ab";
  const bool made = QDir().mkpath(old_cache);
  go.set_value();
  fw::wait_for_file_writes();
  EXPECT_FALSE(waited) << "choosing the profile waited for the writer";
  ASSERT_TRUE(made);

  QFile file(data.filePath(".content-profile"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(file.readAll()), name);
  EXPECT_TRUE(it::wait_until([&] { return !QFileInfo::exists(old_cache); }, 10000)) << "the old cache stays";
}

}  // namespace
