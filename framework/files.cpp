#include "framework/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fw {

namespace {
QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }
}  // namespace

bool make_private_dir(const QString& path, bool follow_links) {
  if (!QDir().mkpath(path)) return false;
  if (follow_links) return ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
  // The folder itself, never what a link in its place points to.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

ReadResult read_regular_file(const QString& path, QByteArray* out, QString* error, bool follow_links) {
  const QByteArray native = QFile::encodeName(path);
  // Non-blocking open: a named pipe must not wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(native.constData(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    if (error) *error = errno == ELOOP ? QStringLiteral("is a symbolic link") : errno_text(errno);
    return ReadResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = QStringLiteral("not a regular file");
    return ReadResult::Failed;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    if (error) *error = file.errorString();
    return ReadResult::Failed;
  }
  *out = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    if (error) *error = file.errorString();
    return ReadResult::Failed;
  }
  return ReadResult::Ok;
}

bool write_private_file(const QString& path, const QByteArray& bytes, QString* error, bool replace_link) {
  const QFileInfo info(path);
  const QString folder = info.absolutePath();
  if (!QFileInfo::exists(folder)) make_private_dir(folder);
  if (replace_link && info.isSymLink() && !QFile::remove(path)) {
    if (error) *error = QStringLiteral("cannot replace the link at %1").arg(path);
    return false;
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    if (error) *error = file.errorString();
    return false;
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes) != bytes.size() || !file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}

}  // namespace fw
