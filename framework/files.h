#pragma once
// The program's own files: user-only folders and files, atomic writes that
// never follow a link planted in their place, and reads that refuse anything
// but a regular file (a named pipe would block the UI thread).

#include <QByteArray>
#include <QString>

#include <functional>

namespace fw {

// Creates the folder (and its parents) and makes it user-only (0700). With
// `follow_links` false, a link at the path (or anything but a folder of this
// user) is refused rather than followed.
bool make_private_dir(const QString& path, bool follow_links = true);

enum class ReadResult { Ok, Missing, Failed };

// Reads a whole regular file. `follow_links` false refuses a symbolic link.
ReadResult read_regular_file(const QString& path, QByteArray* out, QString* error, bool follow_links = true);

// Writes the file atomically as user-only (0600), creating its folder as a
// private one. With `replace_link` a symbolic link at the path is replaced by
// the file rather than followed. False, with the reason in `error`, when any
// byte could not be written (a full disk): the file is then left as it was.
// Every write of the program's files goes through one writer thread, in the
// order they were asked for; this one waits for its turn and its outcome.
bool write_private_file(const QString& path, const QByteArray& bytes, QString* error, bool replace_link = false);

// The same write, queued: returns at once, so a slow disk holds up no window.
// `done` runs on the writer thread once the write is over (the error empty
// when it succeeded), before any later write starts. Where the writer can
// have no thread, the caller does the queued writes before it returns.
using WriteDone = std::function<void(bool ok, const QString& error)>;
void write_private_file_later(const QString& path, QByteArray bytes, WriteDone done, bool replace_link = false);

// While one lives on a thread, write_private_file_later from there only
// queues: where the writer has no thread of its own, the writes queued
// meanwhile are done as the outermost one ends. Made before taking a lock
// that the writes' `done` take, it keeps any write from being done, or
// waited for, under that lock.
class DeferFileWrites {
 public:
  DeferFileWrites();
  ~DeferFileWrites();
  DeferFileWrites(const DeferFileWrites&) = delete;
  DeferFileWrites& operator=(const DeferFileWrites&) = delete;
};

// Returns once every write queued before the call is over (quit).
void wait_for_file_writes();

// True inside a job of the writer (its `done` included): a wait for a later
// write from there would wait for itself.
bool on_file_writer_thread();

// Removes what write_private_file leaves in `folder` when the process ends
// midway: regular files of this user named "<name>.tmp-XXXXXX". Only while no
// other process may be writing there.
void remove_stale_temporaries(const QString& folder);

// Characters that hide or disguise text: controls, and the direction
// overrides that show "exe.pdf" for "fdp.exe".
bool hidden_char(char32_t c);

// A name a page or server suggested, made safe to create in a folder: its
// last part only, without control characters, leading dots or surrounding
// blanks, at most max_bytes of UTF-8 (the extension kept); "download" when
// nothing is left.
QString safe_file_name(const QString& suggested, int max_bytes = 200);

// The path in folder for name, or the first of "base (1).ext", "base (2).ext",
// ... that taken() refuses; empty when every try is taken.
QString free_file_path(const QString& folder, const QString& name, const std::function<bool(const QString&)>& taken);

// True when anything is at the path, a dangling symbolic link included.
bool path_taken(const QString& path);

}  // namespace fw
