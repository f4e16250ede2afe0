// Where a pop-up goes on the screen: as large and where its page asked, but
// always inside the screen area it may use.
#include <gtest/gtest.h>

#include "src/popups.h"

namespace {

using qel::popups::fit_in;

TEST(PopUpPlace, FitsInsideTheAvailableArea) {
  const QRect area(0, 0, 1366, 738);  // a panel takes the bottom 30 pixels
  struct Case {
    const char* what;
    QRect wanted;
    bool placed;
    QRect expected;
  } cases[] = {
      {"the default size on a small screen", QRect(0, 0, 1000, 760), false, QRect(0, 0, 1000, 738)},
      {"a request that fits", QRect(140, 120, 300, 200), true, QRect(140, 120, 300, 200)},
      {"hanging off the right and bottom", QRect(1200, 700, 400, 300), true, QRect(966, 438, 400, 300)},
      {"off to the left and above", QRect(-500, -80, 400, 300), true, QRect(0, 0, 400, 300)},
      {"larger than the screen, far away", QRect(5000, 5000, 3000, 2000), true, QRect(0, 0, 1366, 738)},
      {"an area that does not start at 0", QRect(0, 0, 500, 500), true, QRect(1920, 24, 500, 500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QRect in = std::string(c.what).find("not start") != std::string::npos ? QRect(1920, 24, 1280, 1000) : area;
    EXPECT_EQ(fit_in(c.wanted, c.placed, in), c.expected);
  }
  // An unknown screen leaves the request as it is.
  EXPECT_EQ(fit_in(QRect(10, 10, 3000, 2000), true, QRect()), QRect(10, 10, 3000, 2000));
}

}  // namespace
