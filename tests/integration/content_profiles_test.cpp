// The hosted content's profiles on their own: what outlives them when they go.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>

#include <memory>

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

}  // namespace
