#include "framework/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

namespace {

bool write_now(const QString& path, const QByteArray& bytes, QString* error, bool replace_link) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QFileInfo info(path);
  const QString folder = info.absolutePath();
  if (!QFileInfo::exists(folder)) make_private_dir(folder);
  // A rename over a link replaces the link; without replace_link the file it
  // leads to is written instead.
  QString target = info.absoluteFilePath();
  if (!replace_link && info.isSymLink()) {
    const QString real = info.canonicalFilePath();
    target = real.isEmpty() ? info.symLinkTarget() : real;
  }
  const QByteArray final_name = QFile::encodeName(target);
  QByteArray temp = final_name + ".tmp-XXXXXX";
  // Written whole beside the file and renamed over it only once every byte is
  // on the disk: a full disk or a quit midway leaves the old file as it was.
  // Unbuffered, so no write failure can hide in a flush at close.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.constData());
    return fail(errno_text(err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon(errno);
  const char* at = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(n < 0 ? errno : ENOSPC);
    at += n;
    left -= n;
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.constData());
    return fail(errno_text(err));
  }
  if (::rename(temp.constData(), final_name.constData()) != 0) {
    const int err = errno;
    ::unlink(temp.constData());
    return fail(errno_text(err));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Set while a thread runs the writer's jobs.
thread_local bool t_writing = false;
// DeferFileWrites alive on this thread.
thread_local int t_deferred = 0;

// One thread writes every file, one job after another: saves of one file land
// in the order they were made, and the last one asked for is the one kept.
class Writer {
 public:
  static Writer& instance() {
    // Never destroyed: a write may still be under way when the process ends.
    static Writer* writer = new Writer;
    return *writer;
  }

  // `waited`: the caller waits for the job next, so it must run even where
  // this thread defers its writes.
  void post(std::function<void()> job, bool waited = false) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    run_queued(waited);
  }

  // Where no thread can be had (the process is at its limit), whoever asks
  // does the queued jobs, still one after another in order, rather than
  // leaving them and every wait for them for ever. Nobody waits for another
  // to do them: a job asked while one runs here is taken by the same loop.
  void run_queued(bool waited = false) {
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return;
      if (started_) {
        wake_.notify_one();
        return;
      }
      // The next post tries a thread again.
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
        return;
      } catch (const std::system_error&) {
      }
      if (inline_ || (t_deferred > 0 && !waited)) return;
      inline_ = true;
    }
    run_here();
  }

 private:
  void run() {
    t_writing = true;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // A job begun where it was asked is over before the next one starts.
        wake_.wait(lock, [this] { return !jobs_.empty() && !inline_; });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  void run_here() {
    const bool was = std::exchange(t_writing, true);
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (started_ || jobs_.empty()) {
          inline_ = false;
          wake_.notify_one();
          break;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
    t_writing = was;
  }

  std::mutex mutex_;  // never held while a job runs
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  bool inline_ = false;  // jobs run where they were asked, one loop at a time
};

}  // namespace

DeferFileWrites::DeferFileWrites() { ++t_deferred; }

DeferFileWrites::~DeferFileWrites() {
  if (--t_deferred == 0) Writer::instance().run_queued();
}

bool on_file_writer_thread() { return t_writing; }

bool write_private_file(const QString& path, const QByteArray& bytes, QString* error, bool replace_link) {
  Writer& writer = Writer::instance();
  // A job of the writer's own would wait for itself.
  if (on_file_writer_thread()) return write_now(path, bytes, error, replace_link);
  std::promise<std::pair<bool, QString>> outcome;
  std::future<std::pair<bool, QString>> done = outcome.get_future();
  writer.post(
      [&] {
        QString why;
        const bool ok = write_now(path, bytes, &why, replace_link);
        outcome.set_value({ok, why});
      },
      true);
  const auto [ok, why] = done.get();
  if (!ok && error) *error = why;
  return ok;
}

void write_private_file_later(const QString& path, QByteArray bytes, WriteDone done, bool replace_link) {
  Writer::instance().post([path, bytes = std::move(bytes), done = std::move(done), replace_link] {
    QString why;
    const bool ok = write_now(path, bytes, &why, replace_link);
    if (done) done(ok, why);
  });
}

void wait_for_file_writes() {
  Writer& writer = Writer::instance();
  if (on_file_writer_thread()) return;
  std::promise<void> reached;
  std::future<void> done = reached.get_future();
  writer.post([&] { reached.set_value(); }, true);
  done.wait();
}

void remove_stale_temporaries(const QString& folder) {
  // The shape mkostemp gives the temporary: six letters or digits after the mark.
  static const QRegularExpression temporary(QStringLiteral("^.+\\.tmp-[A-Za-z0-9]{6}$"));
  const QDir dir(folder);
  for (const QString& name : dir.entryList({QStringLiteral("*.tmp-*")}, QDir::Files | QDir::System | QDir::Hidden)) {
    if (!temporary.match(name).hasMatch()) continue;
    const QByteArray path = QFile::encodeName(dir.filePath(name));
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) continue;
    ::unlink(path.constData());
  }
}

bool hidden_char(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
         (c >= 0xd800 && c <= 0xdfff);
}

namespace {

// The longest start of text that fits in max_bytes of UTF-8, whole characters only.
QString cut_to_bytes(const QString& text, qsizetype max_bytes) {
  QString out;
  qsizetype bytes = 0;
  for (char32_t c : text.toUcs4()) {
    const qsizetype n = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (bytes + n > max_bytes) break;
    bytes += n;
    out += QString::fromUcs4(&c, 1);
  }
  return out;
}

// Where the extension starts ("report.pdf" -> 6), or the length when there is none.
qsizetype extension_at(const QString& name) {
  constexpr qsizetype kMaxExtension = 16;
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || name.size() - dot > kMaxExtension) return name.size();
  return dot;
}

}  // namespace

QString safe_file_name(const QString& suggested, int max_bytes) {
  QString name = suggested;
  const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  if (slash >= 0) name = name.mid(slash + 1);
  QString kept;
  for (char32_t c : name.toUcs4())
    if (!hidden_char(c)) kept += QString::fromUcs4(&c, 1);
  name = kept.trimmed();
  while (!name.isEmpty() && (name.front() == QLatin1Char('.') || name.front().isSpace())) name.remove(0, 1);
  if (name.isEmpty()) name = QStringLiteral("download");
  if (name.toUtf8().size() <= max_bytes) return name;
  const qsizetype at = extension_at(name);
  const QString ext = name.mid(at);
  return cut_to_bytes(name.left(at), max_bytes - ext.toUtf8().size()).trimmed() + ext;
}

QString free_file_path(const QString& folder, const QString& name, const std::function<bool(const QString&)>& taken) {
  constexpr int kMaxTries = 10'000;
  const QDir dir(folder);
  const qsizetype at = extension_at(name);
  for (int n = 0; n < kMaxTries; ++n) {
    const QString candidate =
        n == 0 ? name : name.left(at) + QStringLiteral(" (%1)").arg(n) + name.mid(at);
    const QString path = dir.filePath(candidate);
    if (!taken(path)) return path;
  }
  return {};
}

bool path_taken(const QString& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(QFile::encodeName(path).toStdString(), ec);
  // Anything but a clear "not there" counts as taken.
  return ec ? ec != std::errc::no_such_file_or_directory : std::filesystem::exists(status);
}

}  // namespace fw
