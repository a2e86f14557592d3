#include "support/HTTPListener.h"

#include <sys/socket.h>

#include "support/Loopback.h"

namespace kelo {
namespace {

bool is_whole(const std::string& request) {
  const size_t headers_end = request.find("\r\n\r\n");
  if (headers_end == std::string::npos) return false;
  const size_t length = request.find("Content-Length: ");
  return length == std::string::npos ||
         request.size() >= headers_end + 4 + std::stoul(request.substr(length + 16));
}

}  // namespace

HTTPListener::HTTPListener(uint16_t port, std::string answer, std::string endless_tail)
    : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
  const int on = 1;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const Endpoint address = loopback(port);
  if (::bind(socket_.get(), address.data(), address.size()) != 0 ||
      ::listen(socket_.get(), SOMAXCONN) != 0) {
    throw std::system_error(errno, std::system_category());
  }
  thread_ = std::thread(&HTTPListener::_serve, this, std::move(answer), std::move(endless_tail));
}

HTTPListener::~HTTPListener() {
  ::shutdown(socket_.get(), SHUT_RDWR);
  thread_.join();
}

void HTTPListener::_serve(const std::string& answer, const std::string& endless_tail) {
  const auto send = [](const FileDescriptor& client, const std::string& bytes) {
    return ::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0;
  };
  std::vector<FileDescriptor> waiting;
  while (FileDescriptor client{::accept(socket_.get(), nullptr, nullptr)}) {
    std::string request;
    for (char byte = 0; !is_whole(request) && ::read(client.get(), &byte, 1) == 1;) request += byte;
    requests.add(request);
    send(client, answer);
    while (!endless_tail.empty() && send(client, endless_tail)) {
    }
    if (answer.empty()) waiting.push_back(std::move(client));
  }
}

}  // namespace kelo
