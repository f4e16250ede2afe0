#pragma once
// A test fixture for the hosted apps end to end: a home, the fake provider,
// and the program started with it, its shell page recording the events the
// native side sends it (window.__events). Derive from AppsTest and use its
// helpers; add events to record in kRecordedEvents.

#include "provider.h"

#include <memory>

namespace e2e {

inline constexpr const char* kApps[] = {"alvik", "belvi", "corra", "dessa"};
inline constexpr const char* kRecordedEvents =
    "['qel://active', 'qel://loading', 'qel://loaded', 'qel://syncing', 'qel://title', 'qel://download', "
    "'qel://app-theme', 'qel://auth']";

// The program with the provider attached, its shell page recording the
// events the native side sends it.
class AppsTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(provider.start());
    launch();
  }

  void launch() {
    program = std::make_unique<Program>(home);
    for (const QString& name : launch_env.keys()) program->set_env(name, launch_env.value(name));
    provider.attach(*program);
    // The UI opens an app as it boots, and under load that app could finish loading before the recorder
    // below listens: its page waits at the provider until then.
    ASSERT_TRUE(provider.set_state({{"hold_apps", true}}));
    ASSERT_TRUE(program->start());
    ASSERT_TRUE(program->wait_for_shell());
    Reply r = program->eval(R"((async () => {
      window.__events = [];
      for (const name of )" + std::string(kRecordedEvents) + R"()
        await window.__webview__.listen(name, e => window.__events.push({event: e.event, payload: e.payload}));
      return true;
    })())");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(provider.set_state({{"hold_apps", false}}));
    // The UI opens its start app as it boots; a test that opened an app before that would lose it.
    ASSERT_TRUE(wait_until([&] { return program->standard_output().contains("] opened"); }, waits::kStartMs))
        << program->diagnostics();
  }

  Program& p() { return *program; }

  nlohmann::json events() {
    Reply r = p().eval("window.__events");
    return r.ok ? r.value : nlohmann::json::array();
  }

  // Waits for an event of that name whose payload pred accepts; its payload.
  std::optional<nlohmann::json> wait_for_event(const std::string& name,
                                               const std::function<bool(const nlohmann::json&)>& pred,
                                               int timeout_ms = waits::kStepMs) {
    std::optional<nlohmann::json> found;
    wait_until(
        [&] {
          for (const auto& e : events())
            if (e["event"] == name && pred(e["payload"])) found = e["payload"];
          return found.has_value();
        },
        timeout_ms, 100);
    return found;
  }

  // Waits until the program has found Alvik signed in, a few seconds after its page loaded. The UI then opens
  // its current app again, and the program opens the other apps in the background: a test that switches
  // apps waits for this first, or the UI's late open could undo its own switch.
  ::testing::AssertionResult wait_signed_in() {
    if (wait_for_event("qel://auth", [](const nlohmann::json& v) { return v == true; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never signed in; events: " << events().dump() << "\n"
                                         << p().diagnostics();
  }

  // open_app, or navigate_app to a path of the app.
  Reply open(const std::string& key, std::optional<std::string> path = std::nullopt) {
    nlohmann::json args = {{"key", key}};
    if (path) args["path"] = *path;
    return p().invoke(path ? "navigate_app" : "open_app", args);
  }

  // Opens the app and waits until it reports its page loaded; that page's URL.
  std::string open_loaded(const std::string& key, const std::string& path_prefix = "") {
    Reply r = open(key);
    EXPECT_TRUE(r.ok) << r.error;
    const std::string prefix = Provider::url(key, path_prefix);
    std::string url;
    wait_until([&] {
      const nlohmann::json all = events();
      for (const auto& e : all) {
        const auto& v = e["payload"];
        if (e["event"] == "qel://loaded" && v.is_object() && v.value("key", "") == key &&
            v.value("url", "").rfind(prefix, 0) == 0)
          return !(url = v.value("url", "")).empty();
      }
      // The app loaded in the background before the test emptied the record: its page is there, whole.
      if (!last_view_event(all, key).is_null()) return false;
      for (const std::string& page : p().pages())
        if (page.rfind(prefix, 0) == 0 && p().eval("document.readyState", page.c_str()).value == "complete")
          return !(url = page).empty();
      return false;
    }, waits::kStepMs, 100);
    EXPECT_FALSE(url.empty()) << key << " never loaded; events: " << events().dump()
                              << "\npages: " << nlohmann::json(p().pages()).dump()
                              << "\nserved: " << provider.requests().dump() << "\n" << p().diagnostics();
    return url;
  }

  // Runs js in the app page that begins with prefix, as a user gesture.
  Reply in_page(const std::string& prefix, const std::string& js) {
    std::optional<std::string> url = p().wait_for_page(prefix);
    if (!url) return Reply{false, nullptr, "no page " + prefix};
    return p().eval_gesture(js, url->c_str());
  }

  // Clicks the element with that id once the page shows it.
  Reply click(const std::string& prefix, const std::string& id) {
    const std::string js = "document.readyState === 'complete' && !!document.getElementById('" + id + "')";
    wait_until([&] { return in_page(prefix, js).value == true; }, waits::kStepMs);
    Reply r = in_page(prefix, "document.getElementById('" + id + "').click(), true");
    if (!r.ok) r.error += " | " + in_page(prefix, "location.href + ' ' + document.readyState + ' ' + document.documentElement.outerHTML.slice(0, 300)").value.dump();
    return r;
  }

  // Of the app's own events, the one that tells where its view is: a load under way, a page loaded,
  // or its sign-in taking the view (null when there is none since `from`).
  nlohmann::json last_view_event(const nlohmann::json& all, const std::string& key, size_t from = 0) {
    nlohmann::json last;
    for (size_t i = from; i < all.size(); ++i) {
      const auto& e = all[i];
      const auto& v = e["payload"];
      const bool mine = v.is_string() ? v == key : v.is_object() && v.value("key", "") == key;
      if (mine && (e["event"] == "qel://loading" || e["event"] == "qel://loaded" || e["event"] == "qel://syncing"))
        last = e;
    }
    return last;
  }

  // The playground page of an app, opened through the program. The apps sign in in the background, through
  // the identity provider and back, and a navigation made meanwhile is lost to that: it waits until the view
  // rests on a page, and goes again when a sign-in took the view after all, or when nothing was told of the
  // step (the engine folds a load started while another runs into that one, and may tell of neither).
  std::string playground(const std::string& key) {
    // Alvik found signed in sends every other app's view through the sign-in again, and a step made in one
    // before that is lost with it. With the provider signing everyone in, it comes a few seconds after Alvik's
    // page loads: the test's own steps start after it.
    if (!provider.state().value("require_login", false))
      wait_until([&] { return p().standard_output().contains("Alvik signed in ("); }, waits::kStepMs, 100);
    open_loaded(key);
    const std::string url = Provider::url(key, "/t/playground");
    for (int attempt = 0; attempt < 3; ++attempt) {
      wait_until([&] {
        const nlohmann::json last = last_view_event(events(), key);
        return last.is_null() || last["event"] == "qel://loaded";
      }, waits::kStepMs, 100);
      const size_t from = events().size();
      Reply r = open(key, "/t/playground");
      EXPECT_TRUE(r.ok) << r.error;
      bool lost = false;
      const bool there = wait_until([&] {
        const nlohmann::json all = events();
        for (size_t i = from; i < all.size(); ++i) {
          const auto& e = all[i];
          const auto& v = e["payload"];
          if (e["event"] == "qel://loaded" && v.is_object() && v.value("url", "") == url) return true;
          const bool mine = v.is_string() ? v == key : v.is_object() && v.value("key", "") == key;
          if (mine && (e["event"] == "qel://syncing" ||
                       (e["event"] == "qel://loading" && v.value("url", "").rfind(url, 0) != 0)))
            return lost = true;
        }
        return false;
      }, waits::kStepMs, 100);
      if (there && !lost) return url;
    }
    ADD_FAILURE() << key << " never showed its playground; events: " << events().dump() << "\n" << p().diagnostics();
    return url;
  }

  Home home;
  Provider provider{home};
  std::unique_ptr<Program> program;
  QProcessEnvironment launch_env;  // given to each program launch() starts
};

}  // namespace e2e
