// The notice store, its summary and the intake rules, on virtual clocks.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "framework/clock.h"
#include "framework/notification.h"
#include "src/notifications.h"
#include "src/os_notify.h"

using namespace qel::notifications;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kEllipsis = "\u2026";

NoticeInput input(std::string title, std::string tag = "", std::string page_id = "p1") {
  NoticeInput in;
  in.page_id = std::move(page_id);
  in.title = std::move(title);
  in.tag = std::move(tag);
  return in;
}

// Stores one notice and returns its id, or 0 when refused.
std::uint64_t put(Notifier& n, fw::Clock& clock, const std::string& app, const std::string& tag = "",
                  DeliveryLevel level = DeliveryLevel::Toast) {
  auto r = store_notice(n, app, input("t", tag), level, clock);
  if (auto* notice = std::get_if<Notice>(&r)) return notice->id;
  return 0;
}

TEST(CutText, TrimsAndCutsByCodePoints) {
  const std::string emoji = "\U0001F600";  // four bytes, one character
  struct Case {
    const char* what;
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"spaces and line breaks around", " \t\n hello \r\n", 120, "hello"},
      {"no-break and ideographic spaces", "\u00A0\u3000hi\u2003\u0085", 120, "hi"},
      {"zero-width space is not white space", "\u200Bhi", 120, "\u200Bhi"},
      {"only spaces", " \n\t ", 120, ""},
      {"exactly the limit", repeat("a", 120), 120, repeat("a", 120)},
      {"one over the limit", repeat("a", 121), 120, repeat("a", 120) + kEllipsis},
      {"emoji count once each", repeat(emoji, 120), 120, repeat(emoji, 120)},
      {"emoji are never split", repeat(emoji, 121), 120, repeat(emoji, 120) + kEllipsis},
      {"two-byte letters are never split", repeat("\u00E9", 5), 3, repeat("\u00E9", 3) + kEllipsis},
      {"trimmed before counting", "  " + repeat("b", 120) + "  ", 120, repeat("b", 120)},
      {"the cut is not trimmed again", repeat("c", 399) + " and more", 400, repeat("c", 399) + " " + kEllipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.in, c.limit), c.out) << c.what;
}

TEST(NoticeIntake, ChecksIdAndTitle) {
  struct Case {
    std::string id;
    std::string title;
    std::string error;  // empty: accepted
  } cases[] = {
      {repeat("aZ9", 10) + "xy", "t", ""},  // 32 characters
      {repeat("a", 33), "t", "bad id"},
      {"", "t", "bad id"},
      {"ab-c", "t", "bad id"},
      {"ab c", "t", "bad id"},
      {"caf\u00E9", "t", "bad id"},
      {"ok", "   \n ", "empty title"},
      {"ok", "", "empty title"},
  };
  for (const auto& c : cases) {
    auto r = prepare_notice(c.id, c.title, std::nullopt, std::nullopt, std::nullopt);
    if (c.error.empty()) EXPECT_TRUE(std::holds_alternative<NoticeInput>(r)) << c.id;
    else EXPECT_EQ(std::get<IntakeError>(r), c.error) << c.id << " / " << c.title;
  }
  // The id travels unchanged; absent and empty body and tag are alike; texts are cut to their limits.
  auto r = std::get<NoticeInput>(prepare_notice("Id7", " T ", std::nullopt, std::string(""), true));
  EXPECT_EQ(r.page_id, "Id7");
  EXPECT_EQ(r.title, "T");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.tag, "");
  EXPECT_TRUE(r.silent);
  r = std::get<NoticeInput>(prepare_notice("x", repeat("t", 500), repeat("b", 500), repeat("g", 500), std::nullopt));
  EXPECT_EQ(r.title, repeat("t", 120) + kEllipsis);
  EXPECT_EQ(r.body, repeat("b", 400) + kEllipsis);
  EXPECT_EQ(r.tag, repeat("g", 120) + kEllipsis);
  EXPECT_FALSE(r.silent);
}

TEST(NoticeIntake, LevelMatrix) {
  struct Case {
    bool shown, active, quiet;
    DeliveryLevel level;
  } cases[] = {
      {true, true, false, DeliveryLevel::Seen},    {true, true, true, DeliveryLevel::Seen},
      {true, false, false, DeliveryLevel::Toast},  {true, false, true, DeliveryLevel::Quiet},
      {false, true, false, DeliveryLevel::Banner}, {false, false, false, DeliveryLevel::Banner},
      {false, true, true, DeliveryLevel::Quiet},   {false, false, true, DeliveryLevel::Quiet},
  };
  for (const auto& c : cases)
    EXPECT_EQ(delivery_level(c.shown, c.active, c.quiet), c.level) << c.shown << c.active << c.quiet;
  EXPECT_STREQ(level_text(DeliveryLevel::Banner), "Banner");
}

TEST(NoticeIntake, QuietRules) {
  const std::int64_t now = 1'700'000'000'000;
  auto j = [](const char* text) { return std::optional<nlohmann::json>(nlohmann::json::parse(text)); };
  std::optional<nlohmann::json> none;
  std::optional<std::string> no_focus;
  struct Case {
    const char* what;
    std::optional<nlohmann::json> muted, dnd;
    std::optional<std::string> focus;
    bool quiet;
  } cases[] = {
      {"nothing set", none, none, no_focus, false},
      {"muted", j(R"(["corra","belvi"])"), none, no_focus, true},
      {"muted with another case", j(R"(["Belvi"])"), none, no_focus, false},
      {"muted beside entries that are not texts", j(R"([5,"belvi",null])"), none, no_focus, true},
      {"mutes not an array", j(R"({"belvi":true})"), none, no_focus, false},
      {"mutes as text", j(R"("belvi")"), none, no_focus, false},
      {"do-not-disturb off", none, j("0"), no_focus, false},
      {"do-not-disturb an hour ahead", none, j("1700003600000"), no_focus, true},
      {"do-not-disturb ended", none, j("1699999999999"), no_focus, false},
      {"do-not-disturb up to now only", none, j("1700000000000"), no_focus, false},
      {"do-not-disturb with a fraction", none, j("1700003600000.0"), no_focus, false},
      {"do-not-disturb with an exponent", none, j("1.7000036e12"), no_focus, false},
      {"do-not-disturb as text", none, j(R"("1700003600000")"), no_focus, false},
      {"do-not-disturb negative", none, j("-1"), no_focus, false},
      {"do-not-disturb at the largest value", none, j("18446744073709551615"), no_focus, true},
      {"another app's focus session", none, none, std::string("dessa"), true},
      {"its own focus session", none, none, std::string("belvi"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_quiet("belvi", c.muted, c.dnd, now, c.focus), c.quiet) << c.what;
}

TEST(NoticeStore, RateLimitPerAppOnTheMonotonicClock) {
  fw::VirtualClock clock;
  Notifier n;
  for (int i = 0; i < 12; ++i) {
    ASSERT_NE(put(n, clock, "belvi"), 0u) << i;
    clock.advance(1000);  // the first is at 0 s, the twelfth at 11 s
  }
  auto refused = store_notice(n, "belvi", input("t"), DeliveryLevel::Toast, clock);
  EXPECT_EQ(std::get<IntakeError>(refused), "too many notifications");
  EXPECT_NE(put(n, clock, "corra"), 0u);  // other apps are not affected
  // Refusals do not extend the refusal; an instant exactly 60 s old still counts.
  clock.advance(60'000 - 12'000);  // now 60 s after the first
  EXPECT_EQ(put(n, clock, "belvi"), 0u);
  clock.advance(1);
  EXPECT_NE(put(n, clock, "belvi"), 0u);
  EXPECT_EQ(put(n, clock, "belvi"), 0u);
  {
    std::lock_guard lock(n.mutex);
    EXPECT_EQ(n.inner.rate_windows["belvi"].size(), 12u);
    EXPECT_EQ(n.inner.notices.size(), 14u);
  }
  // Clearing keeps the windows: a limited app stays limited.
  clear_notices(n);
  EXPECT_EQ(put(n, clock, "belvi"), 0u);
}

TEST(NoticeStore, FloodStaysBounded) {
  fw::VirtualClock clock;
  Notifier n;
  std::size_t accepted = 0;
  for (int i = 0; i < 100'000; ++i) {
    if (put(n, clock, "dessa", "", DeliveryLevel::Banner)) ++accepted;
    clock.advance(1);  // 100 s in all
  }
  // Two full windows: at most 12 in any 60 s.
  EXPECT_LE(accepted, 24u);
  std::lock_guard lock(n.mutex);
  EXPECT_LE(n.inner.rate_windows["dessa"].size(), kRateLimit);
  EXPECT_EQ(n.inner.notices.size(), accepted);
}

TEST(NoticeStore, TagsIdsAndTheCap) {
  fw::VirtualClock clock;
  Notifier n;
  const char* apps[] = {"alvik", "belvi", "corra", "dessa"};
  // Two of Belvi's notices tagged "batch": the later one replaces the earlier; Corra's stays.
  std::uint64_t first = put(n, clock, "belvi", "batch");
  std::uint64_t corra = put(n, clock, "corra", "batch");
  std::uint64_t second = put(n, clock, "belvi", "batch");
  auto list = list_notices(n);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second);
  EXPECT_EQ(list[1].id, corra);
  EXPECT_EQ(first, 1u);

  // The 201st stored notice drops the oldest; ids keep rising. Spread over the
  // apps and time so the rate limit stays out of the way.
  for (int i = 0; i < 250; ++i) {
    clock.advance(60'001);
    ASSERT_NE(put(n, clock, apps[i % 4]), 0u);
  }
  list = list_notices(n);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().id, 253u);
  EXPECT_EQ(list.back().id, 54u);
  // After clearing, the next id follows the last one given.
  clear_notices(n);
  EXPECT_TRUE(list_notices(n).empty());
  clock.advance(60'001);
  EXPECT_EQ(put(n, clock, "alvik"), 254u);
}

TEST(NoticeStore, StoredFieldsAndLastBanner) {
  fw::VirtualClock clock(1'700'000'123'456);
  Notifier n;
  clock.advance(500);
  auto banner = std::get<Notice>(store_notice(n, "belvi", input("Quiz", "", "pg1"), DeliveryLevel::Banner, clock));
  EXPECT_EQ(banner.at, 1'700'000'123'456u + 500u);
  EXPECT_FALSE(banner.read);
  EXPECT_EQ(banner.page_id, "pg1");
  // Only a banner sets the record; later notices of the other levels leave it.
  auto seen = std::get<Notice>(store_notice(n, "belvi", input("x"), DeliveryLevel::Seen, clock));
  EXPECT_TRUE(seen.read);
  put(n, clock, "corra", "", DeliveryLevel::Toast);
  put(n, clock, "corra", "", DeliveryLevel::Quiet);
  auto last = take_last_banner(n);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, banner.id);
  EXPECT_EQ(last->shown_at_ms, clock.monotonic_ms());
  EXPECT_FALSE(take_last_banner(n));
  // Clearing forgets it too.
  put(n, clock, "corra", "", DeliveryLevel::Banner);
  clear_notices(n);
  EXPECT_FALSE(take_last_banner(n));
}

TEST(NoticeStore, ReadMarksAndFocusSession) {
  fw::VirtualClock clock;
  Notifier n;
  put(n, clock, "belvi");
  put(n, clock, "corra");
  EXPECT_TRUE(mark_app_read(n, "belvi"));
  EXPECT_FALSE(mark_app_read(n, "belvi"));  // nothing left to change
  EXPECT_FALSE(mark_app_read(n, "dessa"));
  mark_all_read(n);
  for (const auto& x : list_notices(n)) EXPECT_TRUE(x.read);

  EXPECT_FALSE(current_focus_session(n));
  EXPECT_FALSE(set_focus_session(n, std::nullopt));
  EXPECT_TRUE(set_focus_session(n, "dessa"));
  EXPECT_FALSE(set_focus_session(n, "dessa"));
  EXPECT_EQ(current_focus_session(n), "dessa");
  EXPECT_TRUE(set_focus_session(n, std::nullopt));
}

TEST(NoticeSummary, CountsAndJson) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int64_t>> badges;  // set in order
    std::vector<std::pair<std::string, bool>> notices;         // app, read
    std::string json;
  } cases[] = {
      {"empty", {}, {}, R"({"unread":{},"badges":{},"total":0})"},
      {"one unread", {}, {{"belvi", false}}, R"({"unread":{"belvi":1},"badges":{},"total":1})"},
      {"badge larger than unread",
       {{"belvi", 5}},
       {{"belvi", false}, {"belvi", false}},
       R"({"unread":{"belvi":2},"badges":{"belvi":5},"total":5})"},
      {"unread larger than badge",
       {{"belvi", 3}},
       {{"belvi", false}, {"belvi", false}, {"belvi", false}, {"belvi", false}, {"belvi", false}},
       R"({"unread":{"belvi":5},"badges":{"belvi":3},"total":5})"},
      {"badge without a number alone", {{"dessa", -7}}, {}, R"({"unread":{},"badges":{"dessa":-1},"total":0})"},
      {"read notices do not count", {}, {{"corra", true}}, R"({"unread":{},"badges":{},"total":0})"},
      {"each app once",
       {{"alvik", 2}, {"belvi", 1}},
       {{"corra", false}, {"alvik", false}},
       R"({"unread":{"alvik":1,"corra":1},"badges":{"alvik":2,"belvi":1},"total":4})"},
      {"badge capped, total beyond it",
       {{"belvi", 12345}},
       {{"corra", false}},
       R"({"unread":{"corra":1},"badges":{"belvi":9999},"total":10000})"},
      {"exactly the cap", {{"belvi", 9999}}, {}, R"({"unread":{},"badges":{"belvi":9999},"total":9999})"},
      {"zero clears, also when unset", {{"belvi", 4}, {"belvi", 0}, {"corra", 0}}, {}, R"({"unread":{},"badges":{},"total":0})"},
      {"a later value replaces", {{"belvi", -1}, {"belvi", 1}}, {}, R"({"unread":{},"badges":{"belvi":1},"total":1})"},
  };
  for (const auto& c : cases) {
    fw::VirtualClock clock;
    Notifier n;
    for (const auto& [app, count] : c.badges) set_app_badge(n, app, count);
    for (const auto& [app, read] : c.notices) put(n, clock, app, "", read ? DeliveryLevel::Seen : DeliveryLevel::Toast);
    EXPECT_EQ(notice_summary_json(notice_summary(n)), c.json) << c.what;
  }
}

TEST(NoticeJson, FixedKeysNeverTagOrPageId) {
  Notice n{7, "belvi", "Quiz \"1\"", "due <b>now</b>", "batch", "pageId9", 1700000000000, false};
  EXPECT_EQ(notice_json(n),
            R"({"id":7,"app":"belvi","title":"Quiz \"1\"","body":"due <b>now</b>","at":1700000000000,"read":false})");
  EXPECT_EQ(notices_json({}), "[]");
  EXPECT_EQ(notice_click_script("Ab12"), "window.__qelNotificationClick && window.__qelNotificationClick('Ab12')");
}

TEST(Banner, LineAndNotifyArguments) {
  using qel::os_notify::BannerRequest;
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {{"", "Belvi"}, {"Quiz due", "Belvi: Quiz due"}, {" ", "Belvi:  "}};
  for (const auto& c : cases) EXPECT_EQ(qel::os_notify::banner_line({"belvi", "Belvi", "T", c.body, 3, true}), c.line);

  fw::DesktopNotifier notifier("QEL", "com.velkaro.qel.desktop", "com.velkaro.qel.desktop");
  fw::ToastRequest loud{"A <title>", "Belvi: 1 < 2 & \"x\" 'y' >", QString("message-new-instant")};
  // Only where the server reads markup is the body escaped, and then only &, < and >.
  auto call = notifier.notify_call(loud, true);
  EXPECT_EQ(call.app_name, "QEL");
  EXPECT_EQ(call.summary, "A <title>");
  EXPECT_EQ(call.body, "Belvi: 1 &lt; 2 &amp; \"x\" 'y' &gt;");
  EXPECT_EQ(call.actions, QStringList({"default", "Open"}));
  EXPECT_EQ(call.hints.value("desktop-entry").toString(), "com.velkaro.qel.desktop");
  EXPECT_EQ(call.hints.value("sound-name").toString(), "message-new-instant");
  EXPECT_FALSE(call.hints.contains("suppress-sound"));
  EXPECT_EQ(notifier.notify_call(loud, false).body, loud.body);
  fw::ToastRequest silent{"t", "b", std::nullopt};
  EXPECT_FALSE(notifier.notify_call(silent, true).hints.contains("sound-name"));
  EXPECT_EQ(notifier.notify_call(silent, true).hints.value("suppress-sound"), QVariant(true));

  // Control characters never reach the server; a NUL does not end the body.
  struct ControlCase {
    QString title, body, summary, shown;
  } controls[] = {
      {QStringLiteral("Bell\aand\x1b[31mred"), QStringLiteral("a\ab\x1b[2Jc"), "Belland[31mred", "ab[2Jc"},
      {QStringLiteral("two\nlines\ttab"), QStringLiteral("line 1\nline 2\tend"), "two lines tab",
       "line 1\nline 2\tend"},
      {QString::fromUtf8("\u202eevil\u202c \u2066x\u2069"), QString::fromUtf8("pay\u202Efdp.exe\u0085\u009b"),
       "evil x", "payfdp.exe"},
      {"t", QString::fromUtf8("before\0after\x7f!", 14), "t", "beforeafter!"},
      {QString::fromUtf8("caf\u00e9 \U0001F600"), QString::fromUtf8("\u00e9\U0001F600"),
       QString::fromUtf8("caf\u00e9 \U0001F600"), QString::fromUtf8("\u00e9\U0001F600")},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.body.toStdString());
    for (bool markup : {false, true}) {
      auto made = notifier.notify_call({c.title, c.body, std::nullopt}, markup);
      EXPECT_EQ(made.summary, c.summary);
      EXPECT_EQ(made.body, c.shown);
    }
  }
  // Two banners that differ only in their notice id are identical.
  auto a = qel::os_notify::test_banner(), b = a;
  b.notice_id = 99;
  EXPECT_EQ(qel::os_notify::banner_line(a), qel::os_notify::banner_line(b));
  EXPECT_EQ(qel::os_notify::banner_line(a), "QEL: You'll see messages, reminders and alerts from every QEL app here.");
  EXPECT_STREQ(qel::os_notify::permission_name(qel::os_notify::notification_permission()), "unknown");
}

TEST(NotificationSettings, TheDesktopsOwnProgram) {
  QTemporaryDir bin;
  for (const char* name : {"gnome-control-center", "systemsettings5", "xfce4-notifyd-config"}) {
    QFile f(bin.path() + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  struct Case {
    const char* desktop;
    const char* program;  // none: no settings known
    QStringList args;
  } cases[] = {
      {"GNOME", "gnome-control-center", {"notifications"}},
      {"ubuntu:GNOME", "gnome-control-center", {"notifications"}},
      {"KDE", "systemsettings5", {"kcm_notifications"}},  // the Plasma 6 program is not installed here
      {"XFCE", "xfce4-notifyd-config", {}},
      {"MATE", nullptr, {}},  // known desktop, program missing
      {"", nullptr, {}},
      {"Hyprland", nullptr, {}},
  };
  for (const auto& c : cases) {
    QProcessEnvironment env;
    env.insert("PATH", bin.path());
    env.insert("XDG_CURRENT_DESKTOP", c.desktop);
    auto found = qel::os_notify::notification_settings_program(env);
    if (!c.program) {
      EXPECT_FALSE(found) << c.desktop;
      continue;
    }
    ASSERT_TRUE(found) << c.desktop;
    EXPECT_EQ(found->program, bin.path() + "/" + c.program);
    EXPECT_EQ(found->arguments, c.args);
  }
}

}  // namespace

namespace {

TEST(BannerClickRule, SixSecondsOnTheMonotonicClock) {
  struct Case {
    const char* what;
    std::int64_t after_ms;
    bool ignored;
    bool opens;
    bool record_left;
  } cases[] = {
      {"2 s later", 2000, false, true, false},
      {"right away", 0, false, true, false},
      {"6.000 s later", 6000, false, true, false},
      {"6.001 s later", 6001, false, false, false},
      {"a minute later", 60'000, false, false, false},
      {"given back by the overlay", 2000, true, false, true},
  };
  for (const auto& c : cases) {
    fw::VirtualClock clock;
    Notifier n;
    std::uint64_t id = put(n, clock, "belvi", "", DeliveryLevel::Banner);
    clock.advance(c.after_ms);
    auto target = banner_click_target(n, c.ignored, clock);
    EXPECT_EQ(target.has_value(), c.opens) << c.what;
    if (target) {
      EXPECT_EQ(*target, id) << c.what;
    }
    EXPECT_EQ(banner_click_target(n, false, clock).has_value(), c.record_left) << c.what;
    // Whatever happened, the record is gone now.
    EXPECT_FALSE(banner_click_target(n, false, clock)) << c.what;
  }
}

TEST(BannerClickRule, LaterNoticesAndClearing) {
  fw::VirtualClock clock;
  Notifier n;
  std::uint64_t banner = put(n, clock, "belvi", "", DeliveryLevel::Banner);
  put(n, clock, "corra", "", DeliveryLevel::Toast);
  put(n, clock, "belvi", "", DeliveryLevel::Seen);
  put(n, clock, "dessa", "", DeliveryLevel::Quiet);
  clock.advance(1000);
  EXPECT_EQ(banner_click_target(n, false, clock), banner);
  // A newer banner replaces the older one; clearing the notices forgets it.
  put(n, clock, "belvi", "", DeliveryLevel::Banner);
  std::uint64_t newer = put(n, clock, "corra", "", DeliveryLevel::Banner);
  EXPECT_EQ(banner_click_target(n, false, clock), newer);
  put(n, clock, "corra", "", DeliveryLevel::Banner);
  clear_notices(n);
  EXPECT_FALSE(banner_click_target(n, false, clock));
}

}  // namespace
