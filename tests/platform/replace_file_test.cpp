#include "platform/replace_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Without root the file cannot be given to its owner, but it keeps its group when the
// process belongs to that group, and its mode: a shared file stays shared.
TEST(ReplaceFileTest, WithoutRootTheGroupAndModeAreKeptAsFarAsAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting up another user's file needs root";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0777), 0);
  const std::string path = dir.filePath("shared.img").toStdString();
  std::ofstream(path, std::ios::binary) << "old";
  ASSERT_EQ(::chown(path.c_str(), 54321, 34567), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);

  // A user 12345 of primary group 23456 who is also in the file's group 34567.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const gid_t groups[] = {34567};
    if (::setgroups(1, groups) != 0 || ::setgid(23456) != 0 || ::setuid(12345) != 0) ::_exit(2);
    ::_exit(ReplaceFile(path, "new", 3).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed, 2: the user could not be taken on";

  EXPECT_EQ(Contents(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u) << "only root may give a file away";
  EXPECT_EQ(st.st_gid, 34567u);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

}  // namespace
