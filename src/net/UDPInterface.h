#pragma once

#include <functional>
#include <vector>

#include "base/Bytes.h"
#include "net/Endpoint.h"

namespace kelo {

// A set of local UDP ports. Any thread may call it, with its own lock held, and nothing throws.
//
// Callbacks run one at a time on the implementation's thread and without its lock, so they may call
// back in. Either may be empty.
class UDPInterface {
 public:
  // The bytes are valid during the call only.
  using ReceiveCallback = std::function<void(ByteSpan data, const Endpoint& from, uint16_t port)>;
  // Reports a disruption, such as the machine having slept.
  using ResetCallback = std::function<void()>;

  // False when the port is open already or cannot be opened. An unspecified group joins none.
  virtual bool open_port(uint16_t port, ReceiveCallback receive, ResetCallback reset,
                         const Address& multicast_group) = 0;
  virtual bool close_port(uint16_t port) = 0;

  // Copies the bytes. True says only that the send was started.
  virtual bool send(ByteSpan data, uint16_t local_port, const Endpoint& to) = 0;

  virtual std::vector<uint16_t> open_ports() const = 0;

  // The group and port of an open multicast port; port 0 when there is none.
  virtual Endpoint multicast_endpoint() const = 0;

  // This host's address, learnt when a multicast port is opened; unspecified until then.
  virtual Address local_address() const = 0;

  // Whether an IPv4 address lies on the network of one of this host's interfaces, by its netmask.
  virtual bool is_on_own_subnet(const Address& address) const = 0;

 protected:
  ~UDPInterface() = default;
};

}  // namespace kelo
