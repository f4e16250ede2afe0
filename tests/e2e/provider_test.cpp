// The fake provider as the real program sees it: the app hosts resolve to it,
// and its certificate is verified by the engine against the test CA.

#include "provider.h"

namespace e2e {
namespace {

class ProviderTest : public ProgramTest {};

// What the engine fetched from an app origin, seen from the shell page.
std::string fetch_js(const std::string& url) {
  return "fetch(" + nlohmann::json(url).dump() +
         ").then(r => r.json()).then(v => ({ok: true, value: v}), e => ({ok: false, error: String(e)}))";
}

TEST_F(ProviderTest, EveryAppOriginIsServedOverVerifiedHttps) {
  Home home;
  Provider provider(home);
  ASSERT_TRUE(provider.start());
  Program p(home);
  provider.attach(p);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  for (const char* app : {"alvik", "belvi", "corra", "dessa"}) {
    SCOPED_TRACE(app);
    Reply r = p.eval(fetch_js(Provider::url(app, "/t/echo")));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.value("ok", false), true) << r.value.dump();
    // The server sees the real host name, as the real provider would.
    EXPECT_EQ(r.value["value"]["host"], std::string(app) + ".velkaro.com");
    EXPECT_EQ(r.value["value"]["app"], app);
  }
}

// A held app page is received but not answered until the test lets it go.
TEST_F(ProviderTest, HeldAppPagesAreAnsweredOnceReleased) {
  Home home;
  Provider provider(home);
  ASSERT_TRUE(provider.start());
  ASSERT_TRUE(provider.set_state({{"hold_apps", true}}));
  Program p(home);
  provider.attach(p);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  const std::string url = Provider::url("belvi", "/t/echo");
  ASSERT_TRUE(p.eval("window.__held = null; " + fetch_js(url) + ".then(v => { window.__held = v; }), true").ok);
  ASSERT_TRUE(provider.wait_for_request([](const nlohmann::json& r) { return r["path"] == "/t/echo"; }));
  EXPECT_EQ(p.eval("window.__held").value, nullptr);
  ASSERT_TRUE(provider.set_state({{"hold_apps", false}}));
  Reply r;
  EXPECT_TRUE(wait_until([&] { return (r = p.eval("window.__held")).ok && !r.value.is_null(); }, 10000));
  EXPECT_EQ(r.value.value("ok", false), true) << r.value.dump();
}

// Without the test CA in the home's NSS database the same fetch fails: the
// engine really checks the certificate.
TEST_F(ProviderTest, AnUntrustedCertificateIsRefused) {
  Home home;
  Provider provider(home);
  ASSERT_TRUE(provider.start(/*trust_ca=*/false));
  Program p(home);
  provider.attach(p);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  Reply r = p.eval(fetch_js(Provider::url("alvik", "/t/echo")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.value("ok", true), false) << r.value.dump();
  EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
}  // namespace e2e
