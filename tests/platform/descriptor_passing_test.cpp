// Open files cross a Unix socket: the receiver reads and writes the very files the sender opened.
#include "platform/descriptor_passing.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace imgbatch::platform {
namespace {

class DescriptorPassingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  }
  void TearDown() override {
    for (int fd : ends) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ends[2] = {-1, -1};
  testing::TempDir dir;
};

TEST_F(DescriptorPassingTest, ReceiverUsesTheSendersFiles) {
  testing::WriteBytes(dir / "in", {'a', 'b', 'c'});
  const int input = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int output = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(input, 0);
  ASSERT_GE(output, 0);
  const int sent[] = {input, output};
  ASSERT_TRUE(SendDescriptors(ends[0], sent));
  ::close(input);
  ::close(output);
  std::vector<int> got;
  ASSERT_TRUE(ReceiveDescriptors(ends[1], got));
  ASSERT_EQ(got.size(), 2u);
  char bytes[3];
  EXPECT_EQ(::read(got[0], bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  EXPECT_EQ(::write(got[1], "xy", 2), 2);
  EXPECT_EQ(::fcntl(got[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  for (int fd : got) ::close(fd);
  EXPECT_EQ(testing::ReadBytes(dir / "out"), (std::vector<std::uint8_t>{'x', 'y'}));
}

TEST_F(DescriptorPassingTest, NoneAndTheEndOfTheStream) {
  ASSERT_TRUE(SendDescriptors(ends[0], {}));
  std::vector<int> got = {7};
  ASSERT_TRUE(ReceiveDescriptors(ends[1], got));
  EXPECT_TRUE(got.empty());
  ::close(ends[0]);
  ends[0] = -1;
  EXPECT_FALSE(ReceiveDescriptors(ends[1], got));
  EXPECT_EQ(errno, 0);
}

TEST_F(DescriptorPassingTest, CountWithoutItsDescriptorsIsRefused) {
  const char count = 2;  // announces two, carries none
  ASSERT_EQ(::send(ends[0], &count, 1, 0), 1);
  std::vector<int> got;
  EXPECT_FALSE(ReceiveDescriptors(ends[1], got));
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_TRUE(got.empty());
}

TEST_F(DescriptorPassingTest, GoneReceiverIsAnErrorNotASignal) {
  ::close(ends[1]);
  ends[1] = -1;
  const int fds[] = {0};
  EXPECT_FALSE(SendDescriptors(ends[0], fds));
  EXPECT_EQ(errno, EPIPE);
}

}  // namespace
}  // namespace imgbatch::platform
