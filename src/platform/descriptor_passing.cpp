// sendmsg and recvmsg with SCM_RIGHTS.
#include "platform/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace imgbatch::platform {

namespace {

// Room for the most descriptors, aligned as the control messages need.
union ControlBuffer {
  char bytes[CMSG_SPACE(sizeof(int) * kMostPassedDescriptors)];
  cmsghdr align;
};

}  // namespace

bool SendDescriptors(int socketFd, std::span<const int> fds) {
  if (fds.size() > kMostPassedDescriptors) {
    errno = EINVAL;
    return false;
  }
  char count = static_cast<char>(fds.size());
  iovec data{&count, 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  ControlBuffer control{};
  if (!fds.empty()) {
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  while (true) {
    const ssize_t sent = ::sendmsg(socketFd, &message, MSG_NOSIGNAL);
    if (sent == 1) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

bool ReceiveDescriptors(int socketFd, std::vector<int>& fds) {
  fds.clear();
  char count = 0;
  iovec data{&count, 1};
  ControlBuffer control{};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  ssize_t got = 0;
  do {
    got = ::recvmsg(socketFd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got == 0) errno = 0;
    return false;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const bool whole = (message.msg_flags & MSG_CTRUNC) == 0 &&
                     fds.size() == static_cast<std::size_t>(static_cast<unsigned char>(count));
  if (!whole) {
    for (const int fd : fds) ::close(fd);
    fds.clear();
    errno = EBADMSG;
    return false;
  }
  return true;
}

}  // namespace imgbatch::platform
