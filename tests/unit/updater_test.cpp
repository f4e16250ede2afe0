// The updater's own rules: minisign signatures checked against the real
// minisign tool, versions, dates, lengths, progress, headers, the swap of an
// installed tree, and what a start after a crash finds.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "framework/minisign.h"
#include "framework/updater.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/pinned.h"

namespace {

using namespace fw;

// Runs a program and reports success only if it ends within 60 seconds, exits normally and returns
// code 0; a start failure, a timeout or a crash all give false.
bool tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Two minisign key pairs, "a" and "b", made into a temporary folder when the struct is built, so
// each test that creates one gets fresh keys of its own.
struct Keys {
  QTemporaryDir dir;
  QString secret(const QString& n) const { return dir.filePath(n + ".key"); }
  // The whole .pub file's text, base64-encoded. This is one of the two forms decode_public_key is
  // given here; the other, the file's raw text, is checked on the next test's second decode.
  std::string pub_b64(const QString& n) const { return fixtures::read_file(dir.filePath(n + ".pub")).toBase64().toStdString(); }
  Keys() {
    // -W makes keys without a password, so signing later needs no prompt; -f overwrites. The
    // result is not checked here, so a missing minisign tool shows up as a failed sign() instead.
    for (const char* n : {"a", "b"})
      tool("minisign", {"-G", "-W", "-f", "-p", dir.filePath(QString(n) + ".pub"), "-s", dir.filePath(QString(n) + ".key")});
  }
  // The signature file's text for `file`.
  std::string sign(const QString& n, const QString& file, const QString& comment, bool legacy) const {
    // -m names the signed file, -x the signature file written beside it, and -t the trusted
    // comment; the decoded signature must carry that comment back.
    QStringList args = {"-S", "-s", secret(n), "-m", file, "-x", file + ".minisig", "-t", comment};
    // -l asks for a legacy signature over the file itself instead of its hash, which the test
    // reads back as prehashed == false.
    if (legacy) args << "-l";
    // EXPECT, not ASSERT: gtest's ASSERT macros return from the function and only compile in
    // functions returning void.
    EXPECT_TRUE(tool("minisign", args));
    return fixtures::read_file(file + ".minisig").toStdString();
  }
};

TEST(Minisign, VerifiesWhatTheRealToolSigns) {
  Keys keys;
  const QString file = keys.dir.filePath("pkg.bin");
  QByteArray content(300000, 'x');
  // Fills the bytes with (i * 7) truncated to a char, so the data is not all one value. A single
  // flipped byte then yields a different message.
  for (int i = 0; i < content.size(); ++i) content[i] = char(i * 7);
  fixtures::write_file(file, content);
  std::string e;
  auto key_a = minisign::decode_public_key(keys.pub_b64("a"), &e);
  ASSERT_TRUE(key_a) << e;
  // The key also reads from the file's own text.
  EXPECT_TRUE(minisign::decode_public_key(fixtures::read_file(keys.dir.filePath("a.pub")).toStdString(), &e));

  // Both kinds of signature the tool can make, each checked through the file path and through an
  // in-memory copy of the same bytes.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig_text = keys.sign("a", file, "version:1.0.0", legacy);
    // Each signature is decoded from its raw text and from that text base64-encoded; both forms
    // must give the same result.
    for (const std::string& form : {sig_text, QByteArray::fromStdString(sig_text).toBase64().toStdString()}) {
      auto sig = minisign::decode_signature(form, &e);
      ASSERT_TRUE(sig) << e;
      EXPECT_EQ(sig->prehashed, !legacy);
      EXPECT_EQ(sig->trusted_comment, "version:1.0.0");
      // std::nullopt means the signature verifies; any failure comes back as an error text, whose
      // exact wording the checks below pin down.
      EXPECT_EQ(minisign::verify_file(file, *sig, *key_a), std::nullopt);
      EXPECT_EQ(minisign::verify_bytes(content.toStdString(), *sig, *key_a), std::nullopt);
    }
    // Dereferenced without a check because the loop above already asserted that this text decodes.
    auto sig = *minisign::decode_signature(sig_text, &e);

    // One changed byte, another key, an altered trusted comment.
    QByteArray changed = content;
    // Flips the lowest bit of one byte, the smallest change there is.
    changed[12345] = char(changed[12345] ^ 1);
    EXPECT_EQ(minisign::verify_bytes(changed.toStdString(), sig, *key_a), "the package's signature does not verify");
    auto key_b = *minisign::decode_public_key(keys.pub_b64("b"), &e);
    EXPECT_EQ(minisign::verify_file(file, sig, key_b), "the package is signed by another key");
    // Key b relabelled with key a's id passes the id match. The failure then comes from the
    // signature itself, giving "does not verify" instead of "signed by another key". The id is
    // therefore compared as a separate step.
    auto key_b_with_a_id = key_b;
    key_b_with_a_id.id = key_a->id;
    EXPECT_EQ(minisign::verify_file(file, sig, key_b_with_a_id), "the package's signature does not verify");
    // Only the trusted comment changes, so the file's signature still matches. The comment's own
    // signature must catch it, under a message of its own.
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
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment, and
  // the global signature over signature and comment. The cases below damage one of them at a time.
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
    // rfind with position 0 matches only at the start, so this is a prefix check that every
    // refusal shares.
    EXPECT_EQ(e.rfind("invalid package signature: ", 0), 0u) << c.name << ": " << e;
  }
  // Each malformed key, whether empty, blank, a comment with no key, too short, or such text
  // base64-encoded, fails with one and the same message.
  for (const char* key : {"", "   ", "untrusted comment: x\n", "RWQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    std::string e;
    EXPECT_FALSE(minisign::decode_public_key(key, &e)) << key;
    EXPECT_EQ(e, "invalid update public key: it cannot be decoded");
  }
}

// Cases with an order of 1, 0 or -1 must compare that way; std::nullopt marks a version the
// comparison refuses. Numbers compare as numbers, so 0.10.0 is above 0.9.0. A pre-release sorts
// below its release, and numeric identifiers sort below alphanumeric ones. Build metadata after +
// is ignored. Two-part versions, leading zeros and empty pre-release parts are refused.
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
    // Swapping the arguments must negate the order; refused pairs have no order to negate.
    if (c.order) {
      EXPECT_EQ(updater::compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

// The output drops the hour's leading zero and trims the fraction's trailing zeros, keeping at
// least one digit. The offset is always written as ±hh:mm:ss. For example, 13:04:05.250Z gives
// 13:04:05.25 +00:00:00. Lowercase t and z are accepted. A 29 February outside a leap year, month
// 13, a bare date and a missing offset are refused.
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

// A missing or empty header gives no length, and one leading + is allowed. The largest 64-bit
// value, 18446744073709551615, is accepted, and one more overflows into no length. Signs, spaces,
// control bytes and stray letters anywhere refuse the whole value.
TEST(Updater, ContentLengthAndPercent) {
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

  // With both values at 2^64-1 the answer must be 100, which a plain done * 100 / total in 64 bits
  // would not give, because the product wraps.
  EXPECT_EQ(updater::percent(~0ull, ~0ull), 100u);
}

TEST(Updater, StatusAndHeaderRules) {
  EXPECT_EQ(updater::status_text(404), "404 Not Found");
  EXPECT_EQ(updater::status_text(500), "500 Internal Server Error");
  // A code without a known reason phrase still yields text, with a placeholder phrase.
  EXPECT_EQ(updater::status_text(599), "599 <unknown status code>");
  // Tabs and bytes above 0x7f, as in UTF-8 text, are allowed in a value.
  for (std::string_view ok : {"", "abc", "tab\there", "école", "0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(updater::valid_header_value(ok)) << ok;
  // The NUL case is built with an explicit length of 3, because a C string would end at the NUL.
  // CR, LF, NUL, other bytes below 0x20 and DEL are all refused.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"), std::string_view("a\0b", 3),
                                std::string_view("\x1f"), std::string_view("del\x7f")})
    EXPECT_FALSE(updater::valid_header_value(bad));
  EXPECT_TRUE(updater::valid_header_name("x-qel-install"));
  EXPECT_FALSE(updater::valid_header_name("x qel"));
  EXPECT_FALSE(updater::valid_header_name(""));

  EXPECT_EQ(updater::signed_version("version:1.2.3"), "1.2.3");
  // The version is a field among whitespace-separated fields, tab or space. A repeat with the same
  // value is accepted, while two different values, no field, or a field whose name only ends in
  // "version" give no version.
  EXPECT_EQ(updater::signed_version("timestamp:17\tfile:a.tar.gz\tversion:1.2.3"), "1.2.3");
  EXPECT_EQ(updater::signed_version("version:1.2.3 version:1.2.3"), "1.2.3");
  EXPECT_EQ(updater::signed_version("version:1.2.3 version:2.0.0"), std::nullopt);
  EXPECT_EQ(updater::signed_version("timestamp:17 file:a.tar.gz"), std::nullopt);
  EXPECT_EQ(updater::signed_version("myversion:1.2.3"), std::nullopt);
}

// RELEASE for the tree at `root`: its version, then every file in it.
void list_release(const QString& root, const QString& version) {
  // The first line is the version; then come the sorted paths of every file below root, relative
  // to it, including hidden and system files. Folders are not listed, and RELEASE leaves itself
  // out. Any change to a tree after this call needs a fresh call, as make_old_tree and the reshape
  // in the file-by-file test do.
  QByteArray text = version.toUtf8() + "\n";
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  QStringList files;
  while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
  files.sort();
  for (const QString& f : files)
    if (f != "RELEASE") text += f.toUtf8() + "\n";
  fixtures::write_file(root + "/RELEASE", text);
}

// An installed tree at `root` whose program prints `version`.
void make_tree(const QString& root, const QString& version) {
  // Emptied first, so a second call on the same root starts from nothing.
  QDir(root).removeRecursively();
  fixtures::write_file(root + "/bin/app", "#!/bin/sh\necho " + version.toUtf8() + "\n");
  // Owner read, write and execute only. Qt reports these as 0x7000 plus the matching user bits
  // 0x700 for a file the current user owns, which is where the "7700" in the snapshot texts comes
  // from.
  QFile(root + "/bin/app").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  fixtures::write_file(root + "/share/data.txt", "data " + version.toUtf8());
  // A folder named after the version, so a test can see that the old version's folder is gone
  // after an update, not merged with the new one.
  fixtures::write_file(root + "/share/only-" + version.toUtf8() + "/x.txt", "x");
  list_release(root, version);
}

QString pack(const QString& tree, const QString& package) {
  // -C tree with . stores paths relative to the tree. The path is returned even if tar failed; the
  // EXPECT records that failure.
  EXPECT_TRUE(tool("tar", {"-czf", package, "-C", tree, "."}));
  return package;
}

// The old release holds a tool the new one dropped: 1.0.0 with bin/old-tool.
void make_old_tree(const QString& root) {
  make_tree(root, "1.0.0");
  // Written after make_tree, so RELEASE is listed again to include it. The 2.0.0 tree lacks it, so
  // an install has something to remove.
  fixtures::write_file(root + "/bin/old-tool", "tool");
  list_release(root, "1.0.0");
}

void make_plain_old_tree(const QString& root) { make_tree(root, "1.0.0"); }

// The installed release 1.0.0 (made by make_installed) and a package of 2.0.0, reshaped first where a
// case asks.
struct Update {
  // dir, root, next and pkg are initialised in that order before the body runs, so the paths exist
  // by the time the trees are built. root sits at opt/app so tests can see whatever an install
  // leaves beside it in opt. reshape, when given, changes the new tree before it is packed.
  explicit Update(const std::function<void(const QString&)>& reshape = nullptr,
                  const std::function<void(const QString&)>& make_installed = make_old_tree) {
    make_installed(root);
    make_tree(next, "2.0.0");
    if (reshape) reshape(next);
    pkg = pack(next, dir.filePath("next.tar.gz"));
  }
  QTemporaryDir dir;
  QString root = dir.filePath("opt/app");
  QString next = dir.filePath("next");
  QString pkg;
};

// Every file and folder under `dir`, relative to it.
QStringList entries_below(const QString& dir) {
  QStringList out;
  // Recursive, and folders are included along with files, unlike list_release.
  QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(dir).relativeFilePath(it.next());
  return out;
}

// One level only, in QDir's default name order, which the expected lists in these tests follow.
QStringList entries(const QString& dir) { return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot); }

QByteArray run_app(const QString& root) {
  QProcess p;
  p.start(root + "/bin/app", {});
  // waitForFinished is false both on a timeout and when the program cannot start, so a broken tree
  // reads as "(did not run)".
  return p.waitForFinished(60000) ? p.readAllStandardOutput() : QByteArray("(did not run)");
}

class Install : public ::testing::TestWithParam<bool> {
 protected:
  // The hooks' second field chooses the way of swapping, exchange or file by file, by the test
  // parameter. The first field, a per-step callback, is left empty. TearDown restores the defaults
  // so later tests are unaffected.
  void SetUp() override { updater::set_install_hooks({nullptr, GetParam()}); }
  void TearDown() override { updater::set_install_hooks({}); }
};

TEST_P(Install, SwapsTheWholeTreeOrNothing) {
  QTemporaryDir dir;
  const QString root = dir.filePath("opt/app");
  const QString next = dir.filePath("next");
  make_tree(next, "2.0.0");
  const QString pkg = pack(next, dir.filePath("next.tar.gz"));

  // A package that breaks off halfway leaves the running tree as it was.
  make_tree(root, "1.0.0");
  const QByteArray whole = fixtures::read_file(pkg);
  const QString cut = dir.filePath("cut.tar.gz");
  // Half the archive's bytes: the install fails, and the old data, plus nothing beside app in opt,
  // shows the failure left no trace.
  fixtures::write_file(cut, whole.left(whole.size() / 2));
  EXPECT_TRUE(updater::install_package(cut, root, "bin/app").has_value());
  EXPECT_EQ(fixtures::read_file(root + "/share/data.txt"), "data 1.0.0");
  EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
  // A tree that was never installed from a release is not replaced.
  QFile::rename(root + "/RELEASE", root + "/RELEASE.x");
  EXPECT_EQ(updater::install_package(pkg, root, "bin/app"), "the installed program was not found at " + root.toStdString());
  QFile::rename(root + "/RELEASE.x", root + "/RELEASE");
  // A package whose RELEASE does not list what it holds could never be updated again.
  const QString unlisted_tree = dir.filePath("unlisted");
  make_tree(unlisted_tree, "2.0.0");
  // The package's RELEASE does not list this file, so the package is refused as ill-formed before
  // anything is swapped.
  fixtures::write_file(unlisted_tree + "/share/unlisted.txt", "?");
  EXPECT_EQ(updater::install_package(pack(unlisted_tree, dir.filePath("unlisted.tar.gz")), root, "bin/app"),
            updater::kInvalidFormat);

  // ASSERT, because every check after it reads the installed 2.0.0.
  ASSERT_EQ(updater::install_package(pkg, root, "bin/app"), std::nullopt);
  EXPECT_EQ(run_app(root), "2.0.0\n");
  EXPECT_EQ(fixtures::read_file(root + "/share/data.txt"), "data 2.0.0");
  EXPECT_TRUE(QFile::exists(root + "/share/only-2.0.0/x.txt"));
  // The old version's own folder is gone, so the whole tree was replaced and not just overlaid.
  EXPECT_FALSE(QFile::exists(root + "/share/only-1.0.0"));
  EXPECT_EQ(fixtures::read_file(root + "/RELEASE"), fixtures::read_file(next + "/RELEASE"));
  EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
  // The result passes the same check an install makes first, so it can be updated again.
  EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Updater, Install, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Exchange" : "FileByFile"; });

TEST(Updater, AFolderHoldingAnythingNotShippedIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::function<void(const QString& root)> add;
    // The error names the topmost entry that RELEASE does not list, for example lib and not
    // lib/python3/x.py. It is checked as a prefix, since more text may follow.
    std::string holds;  // the path the error names
  } cases[] = {
      {"another tool in bin/", [](const QString& r) { fixtures::write_file(r + "/bin/other-tool", "x"); }, "bin/other-tool"},
      {"another app's data",
       [](const QString& r) { fixtures::write_file(r + "/share/other-app/data.db", "x"); }, "share/other-app"},
      {"a folder of libraries", [](const QString& r) { fixtures::write_file(r + "/lib/python3/x.py", "x"); }, "lib"},
      {"an empty folder", [](const QString& r) { QDir().mkpath(r + "/etc"); }, "etc"},
      {"a link in place of a shipped folder's file",
       [](const QString& r) {
         QFile::remove(r + "/share/data.txt");
         // The listed file is gone, and an unlisted link to a file outside the tree takes its
         // place.
         QFile::link("/etc/hostname", r + "/share/data.txt.link");
       },
       "share/data.txt.link"},
      {"a hidden file", [](const QString& r) { fixtures::write_file(r + "/.profile", "x"); }, ".profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const QString root = dir.filePath("prefix");
    make_tree(root, "1.0.0");
    EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
    c.add(root);
    auto error = updater::check_release_root(root, "bin/app");
    ASSERT_TRUE(error);
    // A prefix check; the hint about a folder of its own is looked for anywhere in the message.
    EXPECT_EQ(error->rfind("cannot update: " + root.toStdString() + " holds " + c.holds, 0), 0u) << *error;
    EXPECT_NE(error->find("a release must be installed in a folder of its own"), std::string::npos) << *error;

    const QString next = dir.filePath("next");
    make_tree(next, "2.0.0");
    // The install refuses with exactly the check's error, and the old program still runs. Only the
    // test's own files sit in the temporary folder, so no staging was left.
    EXPECT_EQ(updater::install_package(pack(next, dir.filePath("next.tar.gz")), root, "bin/app"), error);
    EXPECT_EQ(run_app(root), "1.0.0\n");
    EXPECT_EQ(entries(dir.path()), (QStringList{"next", "next.tar.gz", "prefix"}));
  }
  // A RELEASE with the version alone names nothing shipped, the program included.
  QTemporaryDir dir;
  make_tree(dir.filePath("old"), "1.0.0");
  // With only the version listed, the tree's six entries besides RELEASE are all unlisted: bin,
  // bin/app, share, share/data.txt, share/only-1.0.0 and its x.txt. The message therefore names
  // bin and counts the other five.
  fixtures::write_file(dir.filePath("old/RELEASE"), "1.0.0\n");
  auto error = updater::check_release_root(dir.filePath("old"), "bin/app");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("cannot update: " + dir.filePath("old").toStdString() + " holds bin and 5 more", 0), 0u) << *error;
}

// What `cmake --install` makes, wherever the prefix is: a folder of its own
// that lists what it holds, which an update may replace.
TEST(Updater, TheInstalledReleaseIsAFolderOfItsOwn) {
  QTemporaryDir prefix;
  // Installs the built project into an empty prefix; the checks then find one versioned folder
  // there whose RELEASE passes the update check.
  ASSERT_TRUE(tool("cmake", {"--install", QEL_BUILD_DIR, "--prefix", prefix.path()}));
  EXPECT_EQ(entries(prefix.path()), QStringList{"qel-desktop-" QEL_VERSION});
  const QString root = prefix.filePath("qel-desktop-" QEL_VERSION);
  const QList<QByteArray> lines = fixtures::read_file(root + "/RELEASE").split('\n');
  EXPECT_EQ(lines.value(0), QEL_VERSION);
  EXPECT_TRUE(lines.contains("bin/qel-desktop"));
  EXPECT_TRUE(lines.contains("share/applications/com.velkaro.qel.desktop.desktop"));
  EXPECT_EQ(updater::check_release_root(root, "bin/qel-desktop"), std::nullopt);
}

// Each step an install can die at, in each way of swapping; then a start and a later install.
TEST(Updater, AStartAfterACrashAtAnyStepLeavesAWorkingProgramThatUpdatesAgain) {
  struct Case {
    const char* step;
    bool exchange;
    // After the crash and a recovery, the program must print this version. A crash before the swap
    // goes back to 1.0.0, and one after it goes forward to 2.0.0.
    const char* runs;  // the version the program is after the start
  } cases[] = {
      {"extract", true, "1.0.0"},   {"staged", true, "1.0.0"},    {"swapped", true, "2.0.0"},
      {"extract", false, "1.0.0"},  {"staged", false, "1.0.0"},   {"committed", false, "2.0.0"},
      {"moving", false, "2.0.0"},   {"moved", false, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.exchange ? " (exchange)" : " (file by file)"));
    // A fresh temporary folder for each case, with no old-tool in the installed tree.
    const Update release(nullptr, make_plain_old_tree);
    const QTemporaryDir& dir = release.dir;
    const QString &root = release.root, &pkg = release.pkg;
    QProcess crash;
    crash.start(QEL_UPDATE_CRASH, {pkg, root, "bin/app", c.step, c.exchange ? "exchange" : "files"});
    ASSERT_TRUE(crash.waitForFinished(60000));
    // A normal exit would mean the helper never reached the step, so the case would test nothing.
    ASSERT_EQ(crash.exitStatus(), QProcess::CrashExit) << crash.readAllStandardError().constData();
    // The program is there to start at every step.
    EXPECT_NE(run_app(root), "(did not run)");
    // More than app in opt: the crash left staging beside it, which recovery must clear.
    EXPECT_GT(entries(dir.filePath("opt")).size(), 1);

    auto r = updater::recover_interrupted(root);
    EXPECT_FALSE(r.done.empty());
    EXPECT_TRUE(r.failed.empty());
    // replaced is true only when recovery completed an interrupted file-by-file move. An exchange
    // that already swapped runs 2.0.0 without recovery replacing anything.
    EXPECT_EQ(r.replaced, !c.exchange && std::string(c.runs) == "2.0.0");
    EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
    EXPECT_EQ(run_app(root), QByteArray(c.runs) + "\n");
    EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
    EXPECT_EQ(fixtures::read_file(root + "/share/data.txt"), "data " + QByteArray(c.runs));

    // A later update goes through.
    const QString later = dir.filePath("later");
    make_tree(later, "3.0.0");
    ASSERT_EQ(updater::install_package(pack(later, dir.filePath("later.tar.gz")), root, "bin/app"), std::nullopt);
    EXPECT_EQ(run_app(root), "3.0.0\n");
    EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
    EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
  }
}

// A staged release is on the disk before it goes in, both ways of putting it
// in: every file and folder of it flushed before the exchange, or before the
// first file moves. Seen from outside, in the system calls of a real install
// (strace, each fsync named by its descriptor's path): a power cut itself
// cannot be made here.
TEST(Updater, TheStagedReleaseIsOnTheDiskBeforeItGoesIn) {
  const QString strace = QStandardPaths::findExecutable("strace");
  if (strace.isEmpty()) GTEST_SKIP() << "strace is needed";
  for (const bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "file by file");
    const Update release(nullptr, make_plain_old_tree);
    const QTemporaryDir& dir = release.dir;
    const QString &root = release.root, &next = release.next, &pkg = release.pkg;
    const QString log = dir.filePath("calls.txt");
    QProcess install;
    // -f follows child processes, -y prints each descriptor's path, -qq hides attach messages, and
    // -e keeps only syncs and renames. The step "never" lets the helper run to the end.
    install.start(strace, {"-f", "-qq", "-y", "-o", log, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                           QEL_UPDATE_CRASH, pkg, root, "bin/app", "never", exchange ? "exchange" : "files"});
    ASSERT_TRUE(install.waitForFinished(120000));
    ASSERT_TRUE(install.readAllStandardError().contains("never reached never: installed"));
    ASSERT_EQ(run_app(root), "2.0.0\n");

    // An optional pid, which -f adds, then fsync or fdatasync on a descriptor whose path -y shows,
    // returning 0. The path is captured.
    const QRegularExpression synced(R"re(^(?:\d+ +)?f(?:data)?sync\(\d+<(.*)>\) += 0$)re");
    // Any rename variant, with an optional AT_FDCWD and its path; the first quoted path, the
    // source, is captured.
    const QRegularExpression moved(R"re(^(?:\d+ +)?rename(?:at2?)?\((?:AT_FDCWD(?:<[^>]*>)?, )?"([^"]*)")re");
    const QString staging_prefix = dir.filePath("opt/.app.update-");
    std::set<QString> flushed;
    QString staging;
    bool went_in = false;
    // Flushes are gathered only up to the first rename out of the staging area. A flush after that
    // line came too late and does not count.
    for (const QString& line : QString::fromUtf8(fixtures::read_file(log)).split('\n')) {
      if (auto m = synced.match(line); m.hasMatch()) flushed.insert(m.captured(1));
      auto m = moved.match(line);
      if (!m.hasMatch() || !m.captured(1).startsWith(staging_prefix)) continue;
      // The staging folder itself (the exchange), or the first file out of it.
      staging = m.captured(1).section('/', 0, QDir::cleanPath(staging_prefix).count('/'));
      went_in = true;
      break;
    }
    ASSERT_TRUE(went_in) << fixtures::read_file(log).constData();
    QStringList expected = entries_below(next);
    // The empty entry stands for the staging folder itself, which must be flushed too.
    expected << QString();
    // The descriptors' paths are the real ones.
    staging = QFileInfo(dir.filePath("opt")).canonicalFilePath() + "/" + QFileInfo(staging).fileName();
    for (const QString& rel : expected) {
      const QString path = rel.isEmpty() ? staging : staging + "/" + rel;
      EXPECT_TRUE(flushed.count(path)) << "not flushed before it went in: " << path.toStdString();
    }
  }
}

// Only our own leftovers go, and none that a running update holds.
TEST(Updater, AStartRemovesOnlyItsOwnIdleLeftovers) {
  QTemporaryDir dir;
  const QString root = dir.filePath("opt/app");
  make_tree(root, "1.0.0");
  const QString opt = dir.filePath("opt");
  // Ours: the prefix .app.update- with a six-character suffix. Ab12Cd has both package and folder,
  // Zz99Zz only a folder, and Busy00 is held under a lock.
  fixtures::write_file(opt + "/.app.update-Ab12Cd.pkg", "stale");
  fixtures::write_file(opt + "/.app.update-Ab12Cd/bin/app", "half");
  fixtures::write_file(opt + "/.app.update-Zz99Zz/share/x", "staged, no package");
  fixtures::write_file(opt + "/.app.update-Busy00.pkg", "downloading");
  // Not ours: another folder's, a name that only looks alike, the person's own backup.
  fixtures::write_file(opt + "/.other.update-Ab12Cd.pkg", "x");
  fixtures::write_file(opt + "/.app.update-toolongname.pkg", "x");
  fixtures::write_file(opt + "/app.old/keep", "x");
  QFile busy(opt + "/.app.update-Busy00.pkg");
  ASSERT_TRUE(busy.open(QIODevice::ReadWrite));
  // The exclusive lock marks an update as running; the first recovery must leave this file in
  // place until the lock is released.
  ASSERT_EQ(::flock(busy.handle(), LOCK_EX), 0);

  updater::recover_interrupted(root);
  EXPECT_EQ(entries(opt), (QStringList{".app.update-Busy00.pkg", ".app.update-toolongname.pkg",
                                       ".other.update-Ab12Cd.pkg", "app", "app.old"}));
  busy.close();
  updater::recover_interrupted(root);
  EXPECT_EQ(entries(opt), (QStringList{".app.update-toolongname.pkg", ".other.update-Ab12Cd.pkg", "app", "app.old"}));
}

// GTEST_SKIP returns from the enclosing function, so a pin that cannot be made skips the whole
// test, even from inside a loop over cases.
#define PIN(name, path)                                                                          \
  fixtures::Pinned name(path);                                                                   \
  if (!name) GTEST_SKIP() << "this file system (or user) cannot make a file immutable: " << (path).toStdString()

// Every path under `root` with its bytes and permissions.
std::map<std::string, std::string> snapshot(const QString& root) {
  std::map<std::string, std::string> out;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo fi(it.next());
    const QByteArray what = fi.isDir() ? QByteArray("folder") : fixtures::read_file(fi.filePath());
    out[QDir(root).relativeFilePath(fi.filePath()).toStdString()] =
        what.toStdString() + " " + QString::number(int(fi.permissions()), 16).toStdString();
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class FileByFile : public ::testing::Test {
 protected:
  void SetUp() override { updater::set_install_hooks({nullptr, false}); }
  void TearDown() override { updater::set_install_hooks({}); }
};

// A move of files stopped midway by something that cannot be removed or
// replaced puts every old file back, says what happened, leaves nothing
// beside, and the update goes through once the obstacle is gone.
TEST_F(FileByFile, WhatCannotBeMovedPutsTheOldReleaseBack) {
  // The new release has a folder where the old one had a file, and the other way round.
  auto reshaped = [](const QString& next) {
    QFile::remove(next + "/share/data.txt");
    fixtures::write_file(next + "/share/data.txt/inner.txt", "inner 2.0.0");
    fixtures::write_file(next + "/share/only-1.0.0", "now a file");
    list_release(next, "2.0.0");
  };
  struct Case {
    const char* name;
    // Pinned under the installed folder, so removing or replacing it fails with "Operation not
    // permitted".
    const char* pinned;  // under the installed folder
    const char* error;   // what the install says first, about that path
    std::function<void(const QString&)> reshape;
  } cases[] = {
      {"an old file the new release lacks cannot be removed", "bin/old-tool", "cannot remove", nullptr},
      {"an old folder the new release lacks cannot be changed", "share/only-1.0.0", "cannot remove", nullptr},
      {"a file cannot be replaced, after the program file was", "share/data.txt", "cannot replace", nullptr},
      {"a folder cannot be changed, after the program file was replaced", "share", "cannot replace", nullptr},
      {"files became folders and folders files before the last step failed", "bin/old-tool", "cannot remove", reshaped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Update u(c.reshape);
    const QTemporaryDir& dir = u.dir;
    const QString &root = u.root, &next = u.next, &pkg = u.pkg;
    const QString pinned = root + "/" + c.pinned;
    PIN(pin, pinned);
    // Taken after pinning, so the comparison after the failed install sees only what the install
    // itself changed.
    const auto before = snapshot(root);

    auto error = updater::install_package(pkg, root, "bin/app");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("cannot replace the installed program: " + std::string(c.error) + " ", 0), 0u) << *error;
    EXPECT_NE(error->find(": Operation not permitted; the old release was put back"), std::string::npos) << *error;
    // The put-back old release matches byte for byte and permission for permission, including
    // bin/app, which, per the case names, was replaced before the failure.
    EXPECT_EQ(snapshot(root), before);
    EXPECT_EQ(run_app(root), "1.0.0\n");
    EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});

    pin.unpin();
    ASSERT_EQ(updater::install_package(pkg, root, "bin/app"), std::nullopt);
    // Once the obstacle is gone, the installed tree is exactly the packed one.
    EXPECT_EQ(snapshot(root), snapshot(next));
    EXPECT_EQ(run_app(root), "2.0.0\n");
    EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
    EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
  }
}

// When even the way back is shut, the marker stays and a later start
// finishes the update once it can.
TEST_F(FileByFile, WhenTheOldReleaseCannotGoBackEitherTheNextStartFinishes) {
  const Update u;
  const QTemporaryDir& dir = u.dir;
  const QString &root = u.root, &next = u.next, &pkg = u.pkg;
  // data.txt cannot be replaced, so the move fails partway and must go back.
  PIN(data, root + "/share/data.txt");
  // Once the program file is in, its folder closes: it can neither be replaced nor go back.
  std::unique_ptr<fixtures::Pinned> bin;
  updater::set_install_hooks({[&](std::string_view step) {
                                // At the "moving" step bin is pinned too, so once bin/app is in,
                                // it can be neither replaced nor moved back.
                                if (step == "moving") bin = std::make_unique<fixtures::Pinned>(root + "/bin");
                              },
                              false});
  auto error = updater::install_package(pkg, root, "bin/app");
  // ASSERT, not PIN: if the pin in the hook fails, the test fails instead of skipping.
  ASSERT_TRUE(bin && *bin);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind("cannot replace the installed program: cannot replace " + root.toStdString() + "/share/data.txt", 0), 0u)
      << *error;
  EXPECT_NE(error->find("putting the old release back failed too (cannot put back " + root.toStdString() + "/bin/app"),
            std::string::npos)
      << *error;
  EXPECT_NE(error->find("the next start tries to finish the update"), std::string::npos) << *error;
  EXPECT_NE(run_app(root), "(did not run)");

  // Still shut: the start says so and keeps everything for the next one.
  auto r = updater::recover_interrupted(root);
  EXPECT_FALSE(r.replaced);
  EXPECT_TRUE(has(r.failed, "could not finish the update left unfinished in " + root.toStdString()));
  EXPECT_TRUE(has(r.failed, "nor put the old release back")) << ::testing::PrintToString(r.failed);
  EXPECT_GT(entries(dir.filePath("opt")).size(), 1);

  data.unpin();
  bin->unpin();
  // With the pins gone, recovery finishes forward to 2.0.0 instead of going back to 1.0.0.
  r = updater::recover_interrupted(root);
  EXPECT_TRUE(r.replaced);
  EXPECT_TRUE(r.failed.empty()) << ::testing::PrintToString(r.failed);
  EXPECT_EQ(run_app(root), "2.0.0\n");
  EXPECT_EQ(fixtures::read_file(root + "/RELEASE"), fixtures::read_file(next + "/RELEASE"));
  EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
  EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
}

// A start that cannot finish a move a crash interrupted puts the old release back.
TEST_F(FileByFile, AStartThatCannotFinishACrashedMovePutsTheOldReleaseBack) {
  const Update u;
  const QTemporaryDir& dir = u.dir;
  const QString &root = u.root, &pkg = u.pkg;
  QProcess crash;
  crash.start(QEL_UPDATE_CRASH, {pkg, root, "bin/app", "moving", "files"});
  ASSERT_TRUE(crash.waitForFinished(60000));
  ASSERT_EQ(crash.exitStatus(), QProcess::CrashExit) << crash.readAllStandardError().constData();
  // The crash at "moving" came after bin/app was replaced, so the new program runs before any
  // recovery.
  ASSERT_EQ(run_app(root), "2.0.0\n");  // the program file went first
  // old-tool, which 2.0.0 lacks, cannot be removed, so recovery cannot finish and has to go back.
  PIN(pin, root + "/bin/old-tool");
  // What the old release held, as it was.
  auto before = snapshot(root);
  // The snapshot holds the new bin/app, so the expected entry is the old script: 1.0.0's text plus
  // permissions 7700, owner and user read, write and execute in Qt's hex flags.
  before["bin/app"] = "#!/bin/sh\necho 1.0.0\n 7700";

  auto r = updater::recover_interrupted(root);
  EXPECT_FALSE(r.replaced);
  EXPECT_TRUE(has(r.failed, "could not finish the update left unfinished in " + root.toStdString() + ": cannot remove " +
                                root.toStdString() + "/bin/old-tool: Operation not permitted; the old release was put back"))
      << ::testing::PrintToString(r.failed);
  EXPECT_EQ(snapshot(root), before);
  EXPECT_EQ(run_app(root), "1.0.0\n");
  EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
}

// The new release is in whole, but the old files it replaced cannot all be
// deleted: the install succeeds, a later one too, and what is left is never
// logged as removed until it is.
TEST(Updater, LeftoversThatCannotBeDeletedAreNeverLoggedAsRemoved) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "file by file");
    // Set for each pass and restored after the loop.
    updater::set_install_hooks({nullptr, exchange});
    QTemporaryDir dir;
    const QString root = dir.filePath("opt/app");
    make_tree(root, "1.0.0");
    const QString next = dir.filePath("next");
    make_tree(next, "2.0.0");
    // Its folder goes aside whole; the file in it cannot be deleted.
    PIN(pin, root + "/share/only-1.0.0/x.txt");
    ASSERT_EQ(updater::install_package(pack(next, dir.filePath("next.tar.gz")), root, "bin/app"), std::nullopt);
    EXPECT_EQ(run_app(root), "2.0.0\n");
    EXPECT_EQ(updater::check_release_root(root, "bin/app"), std::nullopt);
    const QStringList beside = entries(dir.filePath("opt"));
    // Exactly one leftover sits beside app. The install succeeded anyway.
    ASSERT_EQ(beside.size(), 2) << beside.join(", ").toStdString();

    auto r = updater::recover_interrupted(root);
    // Nothing could be removed, so nothing is reported as done; the failure names the leftover.
    EXPECT_TRUE(r.done.empty()) << ::testing::PrintToString(r.done);
    EXPECT_TRUE(has(r.failed, "could not remove " + dir.filePath("opt/.app.update-").toStdString()))
        << ::testing::PrintToString(r.failed);
    EXPECT_EQ(entries(dir.filePath("opt")), beside);

    // A later update is not refused for it.
    const QString later = dir.filePath("later");
    make_tree(later, "3.0.0");
    ASSERT_EQ(updater::install_package(pack(later, dir.filePath("later.tar.gz")), root, "bin/app"), std::nullopt);
    EXPECT_EQ(run_app(root), "3.0.0\n");

    QDirIterator left(dir.filePath("opt/" + beside.first()), {"x.txt"}, QDir::Files | QDir::Hidden,
                      QDirIterator::Subdirectories);
    ASSERT_TRUE(left.hasNext());
    // The pinned file now lives inside the leftover, so the pin is told its new path before
    // unpinning it there.
    pin.moved_to(left.next());
    pin.unpin();
    r = updater::recover_interrupted(root);
    EXPECT_TRUE(r.failed.empty()) << ::testing::PrintToString(r.failed);
    // Only now, once the leftover is really gone, does recovery report it as removed.
    EXPECT_TRUE(has(r.done, "removed what an interrupted update left: .app.update-")) << ::testing::PrintToString(r.done);
    EXPECT_EQ(entries(dir.filePath("opt")), QStringList{"app"});
  }
  updater::set_install_hooks({});
}

}  // namespace
