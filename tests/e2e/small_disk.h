#pragma once
// A small file system of a test's own, to fill or make read-only.

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace e2e {

// A small file system (tmpfs) at a folder, in a mount namespace of this test
// process's own: the programs it starts see it, the rest of the machine does
// not, and it can be filled to the last byte.
class SmallDisk {
 public:
  ~SmallDisk() {
    if (!folder_.isEmpty()) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
  }

  ::testing::AssertionResult mount(const QString& folder, int megabytes) {
    const auto failed = [this](const char* what) {
      error_ = errno;
      return ::testing::AssertionFailure() << what << ": " << std::strerror(error_);
    };
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts");
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
      return failed("mount");
    folder_ = folder;
    return ::testing::AssertionSuccess();
  }

  // Writes refused (EROFS), or allowed again; even root cannot write to it.
  bool set_read_only(bool on) {
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    return ::mount(nullptr, QFile::encodeName(folder_).constData(), nullptr, flags, nullptr) == 0;
  }

  // Takes every byte left (again, should any have come free).
  bool fill() {
    const int fd = ::open(QFile::encodeName(filler()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(65536, 'f');
    for (size_t size : {size_t{65536}, size_t{4096}, size_t{1}})
      while (::write(fd, chunk.data(), size) > 0) {
      }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  void free() { QFile::remove(filler()); }
  int error() const { return error_; }  // errno of a failed mount()

 private:
  QString filler() const { return QDir(folder_).filePath("filler"); }
  QString folder_;
  int error_ = 0;
};

}  // namespace e2e
