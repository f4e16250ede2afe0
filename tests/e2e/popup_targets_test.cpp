// What a hosted page's window.open may open: targets the program refuses open
// nothing, and no target, however odd, brings the program down.

#include "apps_fixture.h"


namespace e2e {
namespace {

using nlohmann::json;

class PopUpTargets : public AppsTest {
 protected:
  size_t count(const std::string& url) {
    size_t n = 0;
    for (const std::string& u : p().pages()) n += u == url;
    return n;
  }
  // The program still runs and its UI answers.
  ::testing::AssertionResult alive() {
    if (!p().running()) return ::testing::AssertionFailure() << "the program ended\n" << p().diagnostics();
    Reply r = p().eval("1 + 1");
    if (!r.ok || r.value != 2) return ::testing::AssertionFailure() << "the UI does not answer: " << r.error;
    return ::testing::AssertionSuccess();
  }
};

TEST_F(PopUpTargets, RefusedTargetsOpenNothing) {
  const std::string page = playground("belvi");
  const char* refused[] = {
      R"(window.open('javascript:"x"'))",
      R"(window.open('javascript:"x"', '_blank', 'width=300,height=200'))",
      R"(window.open('javascript:void(0)'))",
      R"(window.open('data:text/html,<p>hi</p>'))",
      R"(window.open('file:///etc/passwd'))",
  };
  // Pages other than the program's own and the apps': what a refused window would show.
  const auto stray_pages = [&] {
    std::vector<std::string> v;
    for (const std::string& u : p().pages())
      if (u.rfind("https://", 0) != 0 && u.rfind("qel://", 0) != 0) v.push_back(u);
    return v;
  };
  ASSERT_TRUE(stray_pages().empty());
  for (const char* js : refused) {
    SCOPED_TRACE(js);
    Reply r = in_page(page, std::string(js) + ", true");
    ASSERT_TRUE(r.ok) << r.error;
    pump(1500);
    ASSERT_TRUE(alive());
    EXPECT_EQ(stray_pages(), std::vector<std::string>{});
  }
  // None of them reached the system opener either.
  EXPECT_TRUE(home.opened().empty());
}

// about:blank first, then the page goes on: what the page moves to decides.
TEST_F(PopUpTargets, ABlankPopUpFollowsWhereItGoes) {
  const std::string page = playground("belvi");
  const std::string own = Provider::url("belvi", "/t/popup");
  const std::string other = Provider::url("corra", "/t/other");
  const std::string outside = "https://www.example.org/blank";
  auto open_then = [&](const std::string& url) {
    return in_page(page, "(() => { const w = window.open('about:blank'); w.location.href = " + json(url).dump() +
                             "; return true; })()");
  };

  ASSERT_TRUE(open_then(own).ok);
  ASSERT_TRUE(wait_until([&] { return count(own) == 1; }, 15000)) << json(p().pages()).dump();
  EXPECT_TRUE(wait_until([&] { return p().eval("document.visibilityState", own.c_str()).value == "visible"; }, 10000));

  ASSERT_TRUE(open_then(other).ok);
  EXPECT_TRUE(wait_for_event("qel://loaded", [&](const json& v) { return v.value("url", "") == other; }))
      << events().dump();
  EXPECT_TRUE(wait_for_event("qel://active", [](const json& v) { return v == json{{"key", "corra"}}; }));

  ASSERT_TRUE(open_then(outside).ok);
  ASSERT_TRUE(wait_until([&] { return !home.opened().empty(); }, 10000));
  EXPECT_EQ(home.opened().back(), QStringList{QString::fromStdString(outside)});

  // Only the pop-up of Belvi's own page is left; nothing shows the other pages.
  EXPECT_TRUE(wait_until([&] { return count("about:blank") == 0; }, 10000)) << json(p().pages()).dump();
  for (const std::string& u : p().pages()) EXPECT_EQ(u.find("example.org"), std::string::npos) << u;
  EXPECT_EQ(count(own), 1u);
  EXPECT_TRUE(alive());
}

// A window whose empty first document its opener fills is never drawn (the engine crashes drawing one).
TEST_F(PopUpTargets, ABlankPopUpItsOpenerWritesIntoIsNotShown) {
  const std::string page = playground("belvi");
  Reply r = in_page(page, "(() => { const w = window.open('about:blank'); w.document.write('<p>written</p>');"
                          " w.document.body.append('more'); return true; })()");
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(wait_until([&] { return count("about:blank") == 1; }, 10000)) << json(p().pages()).dump();
  pump(1500);
  ASSERT_TRUE(alive());
  EXPECT_EQ(p().eval("document.visibilityState", "about:blank").value, "hidden");
}

// A write may cancel the load a pop-up was opened for: the window then holds the written first
// document still, and must not show just because its own page started loading.
TEST_F(PopUpTargets, APopUpWrittenIntoBeforeItsPageArrivesIsNotShown) {
  const std::string page = playground("belvi");
  const std::string own = json(Provider::url("belvi", "/t/popup")).dump();
  const std::string cases[] = {
      "const w = window.open(" + own + "); w.document.write('<p>written</p>');",
      "const w = window.open(" + own + "); w.document.write('<p>written</p>'); w.document.close();",
      "const w = window.open('about:blank'); w.document.write('a'); w.location.href = " + own +
          "; w.document.write('b');",
      "const w = window.open('about:blank'); w.document.write('<p>written</p>'); w.document.close();",
  };
  for (const std::string& js : cases) {
    SCOPED_TRACE(js);
    const size_t before = p().pages().size();
    Reply r = in_page(page, "(() => { " + js + " return true; })()");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_until([&] { return p().pages().size() > before; }, 10000)) << json(p().pages()).dump();
    pump(2000);
    ASSERT_TRUE(alive());
  }
}

}  // namespace
}  // namespace e2e
