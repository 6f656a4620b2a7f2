#include "support/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "support/testing.h"

namespace quenlo::support {
namespace {

// Many times what a pipe holds: the writer is held up again and again, and every byte
// arrives, in order.
TEST(WriteAll, AllOfALargeBufferThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 4096);
  std::string received;
  std::thread reader([&] {
    char buffer[1000];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  EXPECT_TRUE(write_all(fds[1], sent));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(received == sent);
}

// A file size limit makes write(2) write only part of the buffer, then fail: the part is
// written, and the failure is reported with its reason instead of success.
TEST(WriteAll, ShortWriteThenFailureIsAFailure) {
  testing::TempDir dir;
  const int fd = open((dir.path() / "limited").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  errno = 0;
  const bool written = write_all(fd, std::string(4000, 'x'));
  const int error = errno;
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  close(fd);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(testing::read_file(dir.path() / "limited"), std::string(1000, 'x'));
}

// pwrite_all writes at the offset and leaves the file position where it was.
TEST(WriteAll, AtAnOffset) {
  testing::TempDir dir;
  const int fd = open((dir.path() / "f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, std::string("0123456789")));
  const std::string patch = "abc";
  EXPECT_TRUE(
      pwrite_all(fd, std::span(reinterpret_cast<const uint8_t*>(patch.data()), patch.size()), 4));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
  EXPECT_TRUE(write_all(fd, std::string_view()));
  close(fd);
  EXPECT_EQ(testing::read_file(dir.path() / "f"), "0123abc789");
}

// A write nobody can take fails with the system's reason.
TEST(WriteAll, ClosedPipeFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const auto old_handler = signal(SIGPIPE, SIG_IGN);
  errno = 0;
  EXPECT_FALSE(write_all(fds[1], std::string("x")));
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, old_handler);
  close(fds[1]);
}

}  // namespace
}  // namespace quenlo::support
