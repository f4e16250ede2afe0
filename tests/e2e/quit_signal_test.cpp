// Log-out, shutdown and `kill` end the program the way a quit does: what was
// changed a moment before is written out.

#include <csignal>

#include "harness.h"

namespace e2e {
namespace {

class QuitSignalTest : public ProgramTest {};

TEST_F(QuitSignalTest, SignalsSaveThenClose) {
  struct Case {
    int signo;
    bool whole_group;
    const char* what;
  } cases[] = {
      {SIGTERM, false, "SIGTERM"},
      {SIGHUP, false, "SIGHUP"},
      {SIGINT, true, "SIGINT to the process group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    Program p(home);
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for_shell());
    // A long auto-save delay: only the exit can write this change.
    const Reply rid = p.invoke("plugin:store|load", {{"path", "probe.json"}, {"options", {{"autoSave", 600000}}}});
    ASSERT_TRUE(rid.ok) << rid.error;
    ASSERT_TRUE(p.invoke("plugin:store|set", {{"rid", rid.value}, {"key", "changed"}, {"value", c.what}}).ok);
    p.send_signal(c.signo, c.whole_group);
    ASSERT_EQ(p.wait_for_exit(20000), 0) << p.diagnostics();

    const std::optional<QByteArray> saved = home.read("probe.json");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(nlohmann::json::parse(saved->begin(), saved->end(), nullptr, false).value("changed", ""), c.what);
    const std::optional<QByteArray> state = home.read(".window-state.json");
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(nlohmann::json::parse(state->begin(), state->end(), nullptr, false).contains("main"));
  }
}

}  // namespace
}  // namespace e2e
