// Settings the page writes through the store reach settings.json; store
// paths stay inside the data folder.

#include "harness.h"

namespace e2e {
namespace {

class SettingsStoreTest : public ProgramTest {};

const nlohmann::json kOpenOptions = {{"defaults", nlohmann::json::object()}, {"autoSave", 300}};

TEST_F(SettingsStoreTest, PageWriteReachesTheFileWhileRunning) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());

  const Reply rid = p.invoke("plugin:store|load", {{"path", "settings.json"}, {"options", kOpenOptions}});
  ASSERT_TRUE(rid.ok) << rid.error;
  ASSERT_TRUE(rid.value.is_number_integer()) << rid.value.dump();
  const Reply set = p.invoke("plugin:store|set", {{"rid", rid.value}, {"key", "theme"}, {"value", "dark"}});
  ASSERT_TRUE(set.ok) << set.error;

  QByteArray text;
  nlohmann::ordered_json saved;
  ASSERT_TRUE(wait_until(
      [&] {
        text = home.read("settings.json").value_or(QByteArray());
        saved = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
        return saved.is_object() && saved.value("theme", "") == "dark";
      },
      5000))
      << "settings.json: " << text.toStdString();
  EXPECT_TRUE(p.running());
  // Pretty-printed with two-space indentation.
  EXPECT_EQ(text.trimmed().toStdString(), saved.dump(2)) << text.toStdString();

  const Reply got = p.invoke("plugin:store|get", {{"rid", rid.value}, {"key", "theme"}});
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value, nlohmann::json::array({"dark", true}));
}

TEST_F(SettingsStoreTest, PathsOutsideTheDataFolderAreRefused) {
  Home home;
  Program p(home);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.wait_for_shell());
  const std::string outside = (home.root() + "/outside.json").toStdString();
  for (const std::string& path : {std::string("../x.json"), std::string("sub/../../x.json"), outside}) {
    SCOPED_TRACE(path);
    const Reply r = p.invoke("plugin:store|load", {{"path", path}, {"options", kOpenOptions}});
    EXPECT_FALSE(r.ok) << r.value.dump();
    EXPECT_FALSE(r.error.empty());
  }
}

}  // namespace
}  // namespace e2e
