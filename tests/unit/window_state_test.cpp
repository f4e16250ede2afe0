/*
 * Tests the window-state module: the JSON text form of a map from label to WindowState,
 * plan_restore, which chooses the parts of a saved state to apply, and WindowStateKeeper, which
 * reads and writes ".window-state.json" in a given folder. plan_restore gets the saved state, a
 * mask of kept aspects and two flags: whether the saved position is on a screen, and whether
 * removing the frame is allowed. The keeper tests check that denied labels are skipped, a damaged
 * file is left alone, queued saves skip unchanged content, and a save replaces the file instead of
 * following a link. Each queued save is followed by wait_for_file_writes before the file is
 * checked.
 */
#include "framework/window_state.h"
#include "framework/files.h"
#include "tests/fixtures/files.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace {

using fw::WindowState;
using fw::WindowStates;

// The negative x must survive the round trip, and the prefix check fixes the output as indented
// with two spaces per level, with "main" as the first key.
TEST(WindowStateFormat, RoundTrip) {
  WindowStates states;
  states["main"] = WindowState{1280, 800, -1200, 40, true, false, false, false, 63};
  states["popup-1"] = WindowState{640, 480, 10, 20, false, true, true, true, 3};
  const QByteArray text = fw::serialize_window_states(states);
  EXPECT_TRUE(text.startsWith("{\n  \"main\": {\n    \"")) << text.toStdString();
  EXPECT_EQ(fw::parse_window_states(text), states);
}

// A value of the wrong type is dropped and its field keeps the default: "height" is a string, and
// "maximized" is the number 1, not a boolean. The entry "junk" is not an object, so it is skipped.
TEST(WindowStateFormat, ParsingIsLenientPerFieldAndStrictAboutTheWhole) {
  const auto states = fw::parse_window_states(R"({
    "main": {"width": 900, "height": "tall", "maximized": 1, "visible": false, "flags": 9},
    "junk": 5
  })");
  ASSERT_TRUE(states);
  WindowState expected;
  expected.width = 900;
  expected.visible = false;
  expected.flags = 9;
  EXPECT_EQ(*states, (WindowStates{{"main", expected}}));

  // Each of these inputs fails as a whole: empty text, a truncated object, an array and null. Each
  // one must also fill in the optional error text.
  for (const char* bad : {"", "{\"main\": ", "[]", "null"}) {
    QString error;
    EXPECT_FALSE(fw::parse_window_states(bad, &error)) << bad;
    EXPECT_FALSE(error.isEmpty()) << bad;
  }
}

TEST(WindowStateRestore, Plan) {
  WindowState saved{800, 600, 100, 50, false, true, true, false, 63};

  // The third argument says the position is on a screen, and the fourth allows removing the frame.
  auto plan = fw::plan_restore(saved, fw::kStateAll, true, true);
  EXPECT_EQ(plan.size, QSize(800, 600));
  EXPECT_EQ(plan.position, QPoint(100, 50));
  EXPECT_TRUE(plan.show);
  EXPECT_FALSE(plan.maximize || plan.fullscreen || plan.remove_frame);

  // Saved while hidden (in the tray at quit): still shown, never hidden.
  WindowState hidden = saved;
  hidden.visible = false;
  EXPECT_TRUE(fw::plan_restore(hidden, fw::kStateAll, true, true).show);
  // Visibility not kept: left alone.
  EXPECT_FALSE(fw::plan_restore(saved, fw::kStateAll & ~fw::kStateVisible, true, true).show);

  // Off every screen: size only.
  plan = fw::plan_restore(saved, fw::kStateAll, false, true);
  EXPECT_EQ(plan.size, QSize(800, 600));
  // When the position is off every screen, the position is left empty and only the size is
  // planned.
  EXPECT_FALSE(plan.position);

  // No usable size recorded.
  WindowState empty = saved;
  empty.width = 0;
  // A zero width means no size is applied at all.
  EXPECT_FALSE(fw::plan_restore(empty, fw::kStateAll, true, true).size);

  // A frame is removed when it was saved without one, never added.
  WindowState frameless = saved;
  frameless.decorated = false;
  EXPECT_TRUE(fw::plan_restore(frameless, fw::kStateAll, true, true).remove_frame);
  EXPECT_FALSE(fw::plan_restore(frameless, fw::kStateAll, true, false).remove_frame);
  EXPECT_FALSE(fw::plan_restore(saved, fw::kStateAll, true, false).remove_frame);
  // Removing kStateDecorations from the mask stops frame removal, even for a frameless saved
  // state.
  EXPECT_FALSE(fw::plan_restore(frameless, fw::kStateAll & ~fw::kStateDecorations, true, true).remove_frame);

  WindowState big = saved;
  big.maximized = true;
  big.fullscreen = true;
  EXPECT_TRUE(fw::plan_restore(big, fw::kStateAll, true, true).maximize);
  EXPECT_TRUE(fw::plan_restore(big, fw::kStateAll, true, true).fullscreen);
  // With only kStateSize kept, the plan drops the maximized and fullscreen flags, the position and
  // showing.
  plan = fw::plan_restore(big, fw::kStateSize, true, true);
  EXPECT_FALSE(plan.maximize || plan.fullscreen || plan.position || plan.show);
}

// Each test gets a fresh temporary folder, and path() names the state file the keeper uses inside
// it.
class WindowStateKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  QString path() const { return QDir(dir_.path()).filePath(".window-state.json"); }
  QTemporaryDir dir_;
};

TEST_F(WindowStateKeeperTest, DeniedLabelIsNeitherReadNorWritten) {
  WindowStates old;
  old["main"] = WindowState{1000, 700, 5, 6, false, true, false, false, 63};
  old["overlay"] = WindowState{10, 10, 0, 0, false, false, false, false, 63};
  fixtures::write_file(path(), fw::serialize_window_states(old));

  // The second argument lists denied labels, and the third is the mask of kept aspects.
  fw::WindowStateKeeper keeper(dir_.path(), {"overlay"}, fw::kStateAll);
  EXPECT_EQ(keeper.state("main"), old["main"]);
  EXPECT_FALSE(keeper.state("overlay"));
  EXPECT_TRUE(keeper.denied("overlay"));
  // set_state and capture for a denied label are both ignored, even with a null window. A new
  // label like "popup-1" is still stored.
  keeper.set_state("overlay", WindowState{});
  keeper.capture("overlay", nullptr);
  keeper.set_state("popup-1", WindowState{});
  ASSERT_TRUE(keeper.save());

  const auto written = nlohmann::json::parse(fixtures::read_file(path()).toStdString());
  EXPECT_TRUE(written.contains("main"));
  EXPECT_TRUE(written.contains("popup-1"));
  EXPECT_FALSE(written.contains("overlay"));
}

TEST_F(WindowStateKeeperTest, DamagedFileGivesNoStateAndStaysUntilASaveReplacesIt) {
  fixtures::write_file(path(), "{\"main\": {\"width\": 9");
  // A hard link to the same file makes any in-place rewrite show up in ".old".
  ASSERT_EQ(::link(QFile::encodeName(path()).constData(), QFile::encodeName(path() + ".old").constData()), 0);
  {
    // This keeper is destroyed at the end of the block, and the damaged file must still be
    // unchanged after that.
    fw::WindowStateKeeper keeper(dir_.path(), {"overlay"});
    EXPECT_TRUE(keeper.states().empty());
    EXPECT_FALSE(keeper.has("main"));
  }
  EXPECT_EQ(fixtures::read_file(path()), QByteArray("{\"main\": {\"width\": 9"));

  fw::WindowStateKeeper keeper(dir_.path(), {"overlay"});
  keeper.set_state("main", WindowState{1024, 768, 0, 0, true, true, false, false, 63});
  ASSERT_TRUE(keeper.save());
  fw::WindowStateKeeper reread(dir_.path(), {"overlay"});
  EXPECT_EQ(reread.state("main"), (WindowState{1024, 768, 0, 0, true, true, false, false, 63}));
  // Replaced by a rename, never rewritten in place.
  EXPECT_EQ(fixtures::read_file(path() + ".old"), QByteArray("{\"main\": {\"width\": 9"));
}

// The quit's save writes only states the file does not hold yet: the same
// states as read, or as written last, are not written again; a change is,
// and so is a save after one that failed.
TEST_F(WindowStateKeeperTest, AQueuedSaveOfWhatTheFileHoldsWritesNothing) {
  WindowStates old;
  old["main"] = WindowState{1000, 700, 5, 6, false, true, false, false, 63};
  fixtures::write_file(path(), fw::serialize_window_states(old));
  fw::WindowStateKeeper keeper(dir_.path(), {"overlay"});
  // Changed behind the keeper's back: a write would show.
  const QByteArray by_hand = fw::serialize_window_states(old) + "\n";
  // The keeper still holds what it read, so its queued save must not overwrite the file written by
  // hand.
  fixtures::write_file(path(), by_hand);
  keeper.save_later();
  fw::wait_for_file_writes();
  EXPECT_EQ(fixtures::read_file(path()), by_hand);

  keeper.set_state("main", WindowState{1024, 768, 0, 0, true, true, false, false, 63});
  keeper.save_later();
  fw::wait_for_file_writes();
  // After a change, the queued save writes, and a fresh keeper reads the new state back.
  EXPECT_EQ(fw::WindowStateKeeper(dir_.path(), {}).state("main"), keeper.state("main"));
  // The keeper now matches what it last wrote, so again nothing is written.
  fixtures::write_file(path(), by_hand);
  keeper.save_later();
  fw::wait_for_file_writes();
  EXPECT_EQ(fixtures::read_file(path()), by_hand);

  // A failed write leaves the file unknown: the next save writes.
  ASSERT_TRUE(QFile::remove(path()));
  // A directory at the file's path makes the next write fail.
  ASSERT_TRUE(QDir().mkpath(path()));
  keeper.set_state("main", WindowState{800, 600, 0, 0, false, true, true, false, 63});
  keeper.save_later();
  fw::wait_for_file_writes();
  ASSERT_TRUE(QDir(path()).removeRecursively());
  // The state is unchanged since the failed write, yet this save must still write.
  keeper.save_later();
  fw::wait_for_file_writes();
  EXPECT_EQ(fw::WindowStateKeeper(dir_.path(), {}).state("main"), keeper.state("main"));
}

TEST_F(WindowStateKeeperTest, MissingFolderIsCreatedOnSave) {
  const QString folder = QDir(dir_.path()).filePath("not/yet");
  // The folder two levels down does not exist yet.
  fw::WindowStateKeeper keeper(folder, {});
  keeper.set_state("main", WindowState{});
  ASSERT_TRUE(keeper.save());
  EXPECT_TRUE(QFile::exists(QDir(folder).filePath(".window-state.json")));
}

TEST_F(WindowStateKeeperTest, APlantedLinkIsReplacedNeverFollowedAndTheFileIsPrivate) {
  QTemporaryDir elsewhere;
  const QString target = QDir(elsewhere.path()).filePath("victim");
  fixtures::write_file(target, "precious");
  // A symlink at the state path points at a file in another folder.
  ASSERT_TRUE(QFile::link(target, path()));
  fw::WindowStateKeeper keeper(dir_.path(), {});
  EXPECT_TRUE(keeper.states().empty());  // a link is not read either
  keeper.set_state("main", WindowState{});
  ASSERT_TRUE(keeper.save());
  EXPECT_EQ(fixtures::read_file(target), QByteArray("precious"));
  const QFileInfo saved(path());
  EXPECT_FALSE(saved.isSymLink());
  // Group and other read and write bits must all be clear on the saved file.
  EXPECT_EQ(saved.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
            QFile::Permissions());
  // A fresh keeper reads the regular file that replaced the link.
  EXPECT_TRUE(fw::WindowStateKeeper(dir_.path(), {}).has("main"));
}

}  // namespace
