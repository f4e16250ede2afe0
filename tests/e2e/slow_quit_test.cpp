// A quit on a slow disk: the windows go at once, only what changed is written,
// nothing changed is lost, and a start made while it lasts is not lost either.

#include <csignal>

#include <QString>

#include "harness.h"
#include "screen.h"

namespace e2e {
namespace {

class SlowQuitTest : public ProgramTest {};

// Every sync of one of the program's JSON files takes this long, and says so
// on the program's output as it begins.
void slow_disk(Program& p, int fsync_ms) {
  p.set_env("LD_PRELOAD", QEL_FAIL_CALLS);
  p.set_env("QEL_TEST_SLOW_FSYNC_PATH", ".json.tmp-");
  p.set_env("QEL_TEST_SLOW_FSYNC_MS", QString::number(fsync_ms));
}

// A change only the quit writes (the store's own save is far off); read back
// from memory, so it is made.
::testing::AssertionResult change_for_the_quit(Program& p, const std::string& value) {
  const Reply rid = p.invoke("plugin:store|load", {{"path", "probe.json"}, {"options", {{"autoSave", 600000}}}});
  if (!rid.ok) return ::testing::AssertionFailure() << rid.error;
  const Reply set = p.eval("window.__webview__.invoke('plugin:store|set', " +
                           nlohmann::json{{"rid", rid.value}, {"key", "changed"}, {"value", value}}.dump() +
                           ").catch(() => {}); window.__webview__.invoke('plugin:store|get', " +
                           nlohmann::json{{"rid", rid.value}, {"key", "changed"}}.dump() + ")");
  if (!set.ok) return ::testing::AssertionFailure() << set.error;
  if (set.value != nlohmann::json::array({value, true})) return ::testing::AssertionFailure() << set.value.dump();
  return ::testing::AssertionSuccess();
}

std::string stored(const Home& home, const char* file, const char* key) {
  const QByteArray text = home.read(file).value_or(QByteArray());
  const nlohmann::json values = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  return values.is_object() ? values.value(key, "") : "";
}

// The syncs of a file (of any, without one) the program began after `from` bytes of its output.
int syncs_of(const QByteArray& output, qsizetype from, const QString& file = {}) {
  int n = 0;
  for (const QByteArray& line : output.mid(from).split('\n'))
    if (line.startsWith("slow fsync: ") && (file.isEmpty() || line.contains("/" + file.toUtf8() + ".tmp-"))) ++n;
  return n;
}

// SIGTERM on a slow disk: the window is gone before the quit's writes land;
// stores only read, or unchanged since their last write, are not written
// again; the change made just before the quit is on the disk after the exit.
TEST_F(SlowQuitTest, TheWindowGoesAtOnceAndOnlyChangesAreWritten) {
  Home home;
  ASSERT_TRUE(home.write("read.json", R"({"seen": true})"));
  ASSERT_TRUE(home.write("session.json", "{}"));
  Program p(home);
  slow_disk(p, 2500);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell()) << p.diagnostics();
  // Both open in the program, read and left unchanged.
  for (const char* name : {"read.json", "session.json"}) {
    const Reply rid = p.invoke("plugin:store|load", {{"path", name}, {"options", {{"autoSave", 100}}}});
    ASSERT_TRUE(rid.ok) << rid.error;
  }
  ASSERT_TRUE(change_for_the_quit(p, "before the quit"));
  ASSERT_TRUE(wait_until([&] { return window_id(p.pid()).has_value(); }, waits::kStepMs)) << p.diagnostics();

  const qsizetype before_quit = p.standard_output().size();
  p.send_signal(SIGTERM);
  bool window_gone = false;
  ASSERT_TRUE(wait_until([&] { return (window_gone = !window_id(p.pid()).has_value()) || !p.running(); }, 60000));
  // The change is written only after the window went.
  EXPECT_TRUE(window_gone && stored(home, "probe.json", "changed").empty())
      << "the window stayed until the quit's writes were done\n" << p.diagnostics();
  ASSERT_EQ(p.wait_for_exit(60000), 0) << p.diagnostics();

  EXPECT_EQ(stored(home, "probe.json", "changed"), "before the quit");
  const QByteArray output = p.standard_output();
  EXPECT_EQ(syncs_of(output, before_quit, "probe.json"), 1) << p.diagnostics();
  EXPECT_EQ(syncs_of(output, before_quit, "read.json"), 0) << p.diagnostics();
  EXPECT_EQ(syncs_of(output, before_quit, "session.json"), 0) << p.diagnostics();
  EXPECT_EQ(home.read("read.json"), QByteArray(R"({"seen": true})"));
}

// A start made at any moment of a slow quit, also one on a disk that hangs
// for a while, ends up as the running program with its window, once the
// quitting one has written everything and ended.
TEST_F(SlowQuitTest, AStartDuringTheQuitRunsOnceTheQuitIsOver) {
  struct Case {
    const char* what;
    int fsync_ms;
    int syncs_begun;  // by the quitting program, when the start is made
  } cases[] = {
      {"at once", 2000, 0},
      {"during the first write", 2000, 1},
      {"during the last write", 2000, 2},
      {"on a disk that hangs", 5000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    Program first(home);
    slow_disk(first, c.fsync_ms);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(first.wait_for_shell()) << first.diagnostics();
    ASSERT_TRUE(change_for_the_quit(first, c.what));

    const qsizetype before_quit = first.standard_output().size();
    first.send_signal(SIGTERM);
    ASSERT_TRUE(wait_until([&] { return first.standard_output().contains("quit signal received; closing down"); },
                           waits::kStepMs))
        << first.diagnostics();
    ASSERT_TRUE(wait_until([&] { return syncs_of(first.standard_output(), before_quit) >= c.syncs_begun; },
                           waits::kStepMs))
        << first.diagnostics();
    // Each quit writes two files, each sync slower than this moment: still quitting.
    ASSERT_TRUE(first.running()) << first.diagnostics();
    Program second(home);
    ASSERT_TRUE(second.start());

    EXPECT_EQ(first.wait_for_exit(60000), 0) << first.diagnostics();
    ASSERT_TRUE(second.wait_for_shell()) << "the start was lost\n" << second.diagnostics();
    EXPECT_TRUE(wait_until([&] { return window_id(second.pid()).has_value(); }, waits::kStepMs))
        << second.diagnostics();
    EXPECT_TRUE(second.running());
    // Only once the first had written everything.
    EXPECT_EQ(stored(home, "probe.json", "changed"), c.what);
    second.send_signal(SIGTERM);
    EXPECT_EQ(second.wait_for_exit(60000), 0) << second.diagnostics();
  }
}

}  // namespace
}  // namespace e2e
