#pragma once

#include "python.h"

#include "stream/Channels.h"

namespace kelo {

// They are never destroyed: a stream may be publishing while the process ends.
extern StatChannel& g_statChannel;
extern PeerEventChannel& g_peerEventChannel;

// This thread is handing a publication to the script. It is then one of a server's own threads, and
// must not wait for the others, which may be waiting for it.
bool is_in_publication();

// Each is in the source file of its name.
void register_logging_functions(PyObject* module);
void register_version_functions(PyObject* module);
void register_port_forwarder_type(PyObject* module);
void register_preference_container_type(PyObject* module);
void register_pub_sub(PyObject* module);
void register_rtmp_server_type(PyObject* module);
void register_udp_manager_type(PyObject* module);

}  // namespace kelo
