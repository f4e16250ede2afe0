// An app page that sends its view out to another site: what the person asks for goes out every time,
// what the page does by itself is handed over at most once, and the page is then left where it is.

#include "apps_fixture.h"

#include <QUrl>

namespace e2e {
namespace {

using nlohmann::json;

std::string encoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

class Leaving : public AppsTest {
 protected:
  // The system opener's calls whose address begins with prefix.
  size_t opened(const std::string& prefix) {
    size_t n = 0;
    for (const QStringList& args : home.opened()) n += args.value(0).toStdString().rfind(prefix, 0) == 0;
    return n;
  }
  std::string opened_dump() { return home.opened_dump(); }
  // The quarter seconds /t/leave has counted on this app's origin, across its reloads.
  int ticks(const std::string& page) {
    const Reply r = p().eval("+(localStorage.getItem('leave-ticks') || 0)", page.c_str());
    return r.ok && r.value.is_number() ? r.value.get<int>() : -1;
  }
};

// Every way a page moves its view on its own, each left to run for a while of the page's own time: the
// opener is called once, the page is not loaded again after that, and the outside site is never asked.
TEST_F(Leaving, APageThatKeepsSendingItsViewOutIsHandedOverOnce) {
  playground("belvi");
  const std::string site = "https://www.example.org/";
  const std::string other = "https://www.example.net/";
  struct Case {
    const char* how;
    std::string to;
  } cases[] = {
      {"meta", site + "meta"}, {"timer", site + "timer"}, {"form", site + "form"},
      {"click", site + "click"}, {"two", site + "two"}, {"vary", site + "vary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string path = "/t/leave?how=" + std::string(c.how) + "&to=" + encoded(c.to) + "&to2=" + encoded(other + c.how);
    const std::string page = Provider::url("belvi", path);
    const auto loads = [&] {
      size_t n = 0;
      for (const auto& q : provider.requests()) n += q["path"] == "/t/leave" && q["query"] == path.substr(path.find('?') + 1);
      return n;
    };
    ASSERT_TRUE(open("belvi", path).ok);
    ASSERT_TRUE(p().wait_for_page(page));
    // Twenty seconds of the page running, wherever the machine's time goes: a loop calls the opener every
    // few seconds.
    ASSERT_TRUE(p().eval("localStorage.setItem('leave-ticks', '0'), true", page.c_str()).ok);
    EXPECT_TRUE(wait_until([&] { return ticks(page) >= 80; }, 120000)) << ticks(page);
    EXPECT_EQ(opened(c.to) + opened(other + c.how), 1u) << opened_dump() << p().diagnostics();
    // Loaded once: never put back to try again.
    EXPECT_EQ(loads(), 1u) << provider.requests().dump();
    // The person's own click on the page's link still goes out.
    const size_t before = opened(c.to);
    ASSERT_TRUE(click(page, "go").ok);
    EXPECT_TRUE(wait_until([&] { return opened(c.to) > before; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
  }
  for (const auto& q : provider.requests()) {
    EXPECT_NE(q["host"], "www.example.org") << q.dump();
    EXPECT_NE(q["host"], "www.example.net") << q.dump();
  }
}

// The person's own sign-in, a form whose answer sends them on to an outside sign-in page, goes out on
// each submit, also the second one soon after the first.
TEST_F(Leaving, ThePersonsSecondSubmitGoesOut) {
  playground("belvi");
  const std::string signin = "https://www.example.org/sso/start";
  const std::string page = Provider::url("belvi", "/t/signin-form?to=" + encoded(signin));
  ASSERT_TRUE(open("belvi", "/t/signin-form?to=" + encoded(signin)).ok);
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Each try signs in anew (the same address within 3 s is one hand-over).
    const std::string to = encoded(signin + "?try=" + std::to_string(n));
    ASSERT_TRUE(wait_until([&] { return in_page(page, "document.readyState === 'complete' && document.forms.length === 1").value == true; }, waits::kStepMs));
    ASSERT_TRUE(in_page(page, "(document.forms[0].action = '/t/see-other?to=" + to + "', true)").ok);
    ASSERT_TRUE(click(page, "submit").ok);
    EXPECT_TRUE(wait_until([&] { return opened(signin) >= n; }, waits::kStepMs)) << opened_dump() << p().diagnostics();
  }
  EXPECT_EQ(opened(signin), 3u) << opened_dump();
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A link of another scheme is handed to its handler, and the log says so in a form that keeps the scheme:
// it is no page load, and no "null" origin is glued to the address.
TEST_F(Leaving, ALinkOfAnotherSchemeIsLoggedAsWhatHappened) {
  const std::string page = playground("belvi");
  const std::pair<const char*, const char*> links[] = {{"mailto", "mailto:office@velkaro.com"}, {"tel", "tel:+4712345678"}};
  for (const auto& [id, address] : links) {
    SCOPED_TRACE(id);
    const qsizetype from = p().standard_output().size();
    const size_t before = opened(address);
    ASSERT_TRUE(click(page, id).ok);
    ASSERT_TRUE(wait_until([&] { return opened(address) > before; }, waits::kStepMs)) << opened_dump();
    ASSERT_TRUE(wait_until([&] { return p().standard_output().mid(from).contains(
                                     QByteArray("[belvi] outside QEL, sent to the system: ") + address); },
                           waits::kStepMs))
        << p().diagnostics();
    // Whatever the engine reports of it after.
    ASSERT_TRUE(p().invoke("shell_info", json::object()).ok);
    const QByteArray since = p().standard_output().mid(from);
    EXPECT_FALSE(since.contains("[belvi] loading null")) << since.toStdString();
    EXPECT_FALSE(since.contains(QByteArray("[belvi] loading ") + id)) << since.toStdString();
  }
}

}  // namespace
}  // namespace e2e
