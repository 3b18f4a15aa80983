#include "platform/replace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QSaveFile>

namespace {

// Only root may give a file away; anyone may still give it a group they belong to.
void takeOwnership(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  // After the chown, which clears the set-id bits.
  (void)::fchmod(fd, old.st_mode & 07777);
}

}  // namespace

std::string ReplaceFile(const std::string& path, const void* data, size_t size) {
  // stat follows a link, as QSaveFile does when it picks the file to replace.
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // Unbuffered, and the count checked: a short write while QSaveFile flushes a buffer of
  // its own would not stop the rename.
  QSaveFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return f.errorString().toStdString();
  const auto want = static_cast<qint64>(size);
  if (f.write(static_cast<const char*>(data), want) != want) {
    const std::string why = f.error() != QFileDevice::NoError ? f.errorString().toStdString()
                                                              : std::string("short write");
    f.cancelWriting();
    f.commit();  // removes the temporary file
    return why;
  }
  if (existed) takeOwnership(f.handle(), old);
  if (!f.commit()) return f.errorString().toStdString();
  return std::string();
}
