#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

namespace kelo {

// Opens an Asio socket or acceptor that no child process inherits. A host that starts a child
// the usual way would otherwise hand it the engine's ports and listeners, and they would outlive
// the engine's own use of them. The flag is set with the descriptor itself, so that a fork on
// another thread cannot come between.
template <typename Socket>
void open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int descriptor =
      ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (descriptor < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  }
  try {
    socket.assign(protocol, descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
}

}  // namespace kelo
