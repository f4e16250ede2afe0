// The updater's own rules: minisign signatures checked against the real
// minisign tool, versions, dates, lengths, progress, headers, and the swap of
// an installed tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "framework/minisign.h"
#include "framework/updater.h"
#include "tests/fixtures/files.h"

namespace {

using namespace fw;

bool tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Keys {
  QTemporaryDir dir;
  QString secret(const QString& n) const { return dir.filePath(n + ".key"); }
  std::string pub_b64(const QString& n) const { return fixtures::read_file(dir.filePath(n + ".pub")).toBase64().toStdString(); }
  Keys() {
    for (const char* n : {"a", "b"})
      tool("minisign", {"-G", "-W", "-f", "-p", dir.filePath(QString(n) + ".pub"), "-s", dir.filePath(QString(n) + ".key")});
  }
  // The signature file's text for `file`.
  std::string sign(const QString& n, const QString& file, const QString& comment, bool legacy) const {
    QStringList args = {"-S", "-s", secret(n), "-m", file, "-x", file + ".minisig", "-t", comment};
    if (legacy) args << "-l";
    EXPECT_TRUE(tool("minisign", args));
    return fixtures::read_file(file + ".minisig").toStdString();
  }
};

TEST(Minisign, VerifiesWhatTheRealToolSigns) {
  Keys keys;
  const QString file = keys.dir.filePath("pkg.bin");
  QByteArray content(300000, 'x');
  for (int i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  fixtures::write_file(file, content);
  std::string e;
  auto key_a = minisign::decode_public_key(keys.pub_b64("a"), &e);
  ASSERT_TRUE(key_a) << e;
  // The key also reads from the file's own text.
  EXPECT_TRUE(minisign::decode_public_key(fixtures::read_file(keys.dir.filePath("a.pub")).toStdString(), &e));

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig_text = keys.sign("a", file, "version:1.0.0", legacy);
    for (const std::string& form : {sig_text, QByteArray::fromStdString(sig_text).toBase64().toStdString()}) {
      auto sig = minisign::decode_signature(form, &e);
      ASSERT_TRUE(sig) << e;
      EXPECT_EQ(sig->prehashed, !legacy);
      EXPECT_EQ(sig->trusted_comment, "version:1.0.0");
      EXPECT_EQ(minisign::verify_file(file, *sig, *key_a), std::nullopt);
      EXPECT_EQ(minisign::verify_bytes(content.toStdString(), *sig, *key_a), std::nullopt);
    }
    auto sig = *minisign::decode_signature(sig_text, &e);

    // One changed byte, another key, an altered trusted comment.
    QByteArray changed = content;
    changed[12345] = char(changed[12345] ^ 1);
    EXPECT_EQ(minisign::verify_bytes(changed.toStdString(), sig, *key_a), "the package's signature does not verify");
    auto key_b = *minisign::decode_public_key(keys.pub_b64("b"), &e);
    EXPECT_EQ(minisign::verify_file(file, sig, key_b), "the package is signed by another key");
    auto key_b_with_a_id = key_b;
    key_b_with_a_id.id = key_a->id;
    EXPECT_EQ(minisign::verify_file(file, sig, key_b_with_a_id), "the package's signature does not verify");
    auto forged = sig;
    forged.trusted_comment = "version:9.0.0";
    EXPECT_EQ(minisign::verify_file(file, forged, *key_a), "the signature's trusted comment does not verify");
  }
}

TEST(Minisign, RefusesWhatCannotBeDecoded) {
  Keys keys;
  const QString file = keys.dir.filePath("f");
  fixtures::write_file(file, "x");
  const std::string good = keys.sign("a", file, "c", false);
  auto lines = QByteArray::fromStdString(good).split('\n');
  struct Case {
    const char* name;
    std::string text;
  } bad_sigs[] = {
      {"empty", ""},
      {"not base64", "%%%"},
      {"three lines", (lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n").toStdString()},
      {"signature line cut", (lines[0] + "\n" + lines[1].left(40) + "\n" + lines[2] + "\n" + lines[3] + "\n").toStdString()},
      {"unknown algorithm",
       (lines[0] + "\n" + QByteArray("Xx" + QByteArray::fromBase64(lines[1]).mid(2)).toBase64() + "\n" + lines[2] + "\n" +
        lines[3] + "\n")
           .toStdString()},
      {"no trusted comment", (lines[0] + "\n" + lines[1] + "\ncomment: c\n" + lines[3] + "\n").toStdString()},
  };
  for (const auto& c : bad_sigs) {
    std::string e;
    EXPECT_FALSE(minisign::decode_signature(c.text, &e)) << c.name;
    EXPECT_EQ(e.rfind("invalid package signature: ", 0), 0u) << c.name << ": " << e;
  }
  for (const char* key : {"", "   ", "untrusted comment: x\n", "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    std::string e;
    EXPECT_FALSE(minisign::decode_public_key(key, &e)) << key;
    EXPECT_EQ(e, "invalid update public key: it cannot be decoded");
  }
}

TEST(Updater, VersionOrder) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"0.2.1", "0.2.1", 0},         {"0.3.0", "0.2.1", 1},          {"0.2.0", "0.2.1", -1},
      {"1.0.0", "0.99.99", 1},       {"0.10.0", "0.9.0", 1},         {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1}, {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt}, {"01.0.0", "1.0.0", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
      {"1.0.0-01", "1.0.0", std::nullopt}, {"x.y.z", "1.0.0", std::nullopt}, {"", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    if (c.order) {
      EXPECT_EQ(updater::compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

TEST(Updater, ReleaseDateText) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2025-05-01T00:00:00Z", "2025-05-01 0:00:00.0 +00:00:00"},
      {"2025-05-01T13:04:05.250Z", "2025-05-01 13:04:05.25 +00:00:00"},
      {"2025-12-31T23:59:59.000000001+02:00", "2025-12-31 23:59:59.000000001 +02:00:00"},
      {"2024-02-29T08:30:00-05:30", "2024-02-29 8:30:00.0 -05:30:00"},
      {"0999-01-01t01:00:00z", "0999-01-01 1:00:00.0 +00:00:00"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-05-01", std::nullopt},
      {"2025-05-01T00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::format_release_date(c.in), c.out) << c.in;
}

TEST(Updater, ContentLengthAndProgress) {
  struct Length {
    std::optional<std::string_view> header;
    std::optional<std::uint64_t> total;
  } lengths[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt}, {"1000", 1000}, {"+1000", 1000}, {"0", 0},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt}, {"12a", std::nullopt}, {" 12", std::nullopt}, {"1 2", std::nullopt},
      {"1\x01", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& l : lengths) EXPECT_EQ(updater::parse_content_length(l.header), l.total) << (l.header ? *l.header : "none");

  // The events a download sends for chunks of these lengths.
  struct Progress {
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint64_t> events;
  } table[] = {
      {1000, {300, 300, 400}, {30, 60, 100}},
      {3, {1, 1, 1}, {33, 66, 100}},
      {1000, {600, 600}, {60, 100}},
      {1000, {0, 500}, {0, 50}},
      {1000, {999, 1, 5}, {99, 100, 100}},
      {std::nullopt, {10, 20}, {}},
      {0, {10, 20}, {}},
  };
  for (const auto& p : table) {
    std::vector<std::uint64_t> events;
    std::uint64_t downloaded = 0;
    for (auto n : p.chunks) {
      downloaded += n;
      if (p.total && *p.total > 0) events.push_back(updater::percent(downloaded, *p.total));
    }
    EXPECT_EQ(events, p.events);
  }
  EXPECT_EQ(updater::percent(~0ull, ~0ull), 100u);
}

TEST(Updater, StatusAndHeaderRules) {
  EXPECT_EQ(updater::status_text(404), "404 Not Found");
  EXPECT_EQ(updater::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(updater::status_text(599), "599 <unknown status code>");
  for (std::string_view ok : {"", "abc", "tab\there", "école", "0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(updater::valid_header_value(ok)) << ok;
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                                std::string_view("\x1f"), std::string_view("del\x7f")})
    EXPECT_FALSE(updater::valid_header_value(bad));
  EXPECT_TRUE(updater::valid_header_name("x-qel-install"));
  EXPECT_FALSE(updater::valid_header_name("x qel"));
  EXPECT_FALSE(updater::valid_header_name(""));

  EXPECT_EQ(updater::signed_version("version:1.2.3"), "1.2.3");
  EXPECT_EQ(updater::signed_version("timestamp:17\tfile:a.tar.gz\tversion:1.2.3"), "1.2.3");
  EXPECT_EQ(updater::signed_version("version:1.2.3 version:1.2.3"), "1.2.3");
  EXPECT_EQ(updater::signed_version("version:1.2.3 version:2.0.0"), std::nullopt);
  EXPECT_EQ(updater::signed_version("timestamp:17 file:a.tar.gz"), std::nullopt);
  EXPECT_EQ(updater::signed_version("myversion:1.2.3"), std::nullopt);
}

// An installed tree at `root` whose program prints `version`.
void make_tree(const QString& root, const QString& version) {
  fixtures::write_file(root + "/RELEASE", version.toUtf8());
  fixtures::write_file(root + "/bin/app", "#!/bin/sh\necho " + version.toUtf8() + "\n");
  QFile(root + "/bin/app").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  fixtures::write_file(root + "/share/data.txt", "data " + version.toUtf8());
}

TEST(Updater, InstallSwapsTheWholeTreeOrNothing) {
  QTemporaryDir dir;
  const QString root = dir.filePath("opt/app");
  const QString next = dir.filePath("next");
  make_tree(next, "2.0.0");
  fixtures::write_file(next + "/share/new-only.txt", "new");
  const QString pkg = dir.filePath("next.tar.gz");
  ASSERT_TRUE(tool("tar", {"-czf", pkg, "-C", next, "."}));

  auto leftovers = [&] { return QDir(dir.filePath("opt")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };

  // A package that breaks off halfway leaves the running tree as it was.
  make_tree(root, "1.0.0");
  fixtures::write_file(root + "/share/old-only.txt", "old");
  const QByteArray whole = fixtures::read_file(pkg);
  const QString cut = dir.filePath("cut.tar.gz");
  fixtures::write_file(cut, whole.left(whole.size() / 2));
  EXPECT_TRUE(updater::install_package(cut, root, "bin/app").has_value());
  EXPECT_EQ(fixtures::read_file(root + "/RELEASE"), "1.0.0");
  EXPECT_EQ(leftovers(), QStringList{"app"});
  // A tree that was never installed from a release is not replaced.
  QFile::remove(root + "/RELEASE");
  EXPECT_EQ(updater::install_package(pkg, root, "bin/app"), "the installed program was not found at " + root.toStdString());
  fixtures::write_file(root + "/RELEASE", "1.0.0");

  ASSERT_EQ(updater::install_package(pkg, root, "bin/app"), std::nullopt);
  EXPECT_EQ(fixtures::read_file(root + "/share/data.txt"), "data 2.0.0");
  EXPECT_TRUE(QFile::exists(root + "/share/new-only.txt"));
  EXPECT_FALSE(QFile::exists(root + "/share/old-only.txt"));
  EXPECT_TRUE(QFileInfo(root + "/bin/app").isExecutable());
  EXPECT_EQ(leftovers(), QStringList{"app"});
}

}  // namespace
