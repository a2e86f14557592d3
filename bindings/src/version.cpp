/*
 * Adds to a Python module three functions that return a new random UUID, the release string and
 * the protocol version.
 */
#include "module.h"

#include <boost/uuid/random_generator.hpp>

#include "protocol/Messages.h"

namespace kelo {
namespace {

constexpr const char* kRelease = "1.0.0-alpha.2.6";

// The 16 bytes, not the text form.
PyObject* uuid4() {
  // The generator is a temporary built for each call, so calls share no generator state.
  const boost::uuids::uuid uuid = boost::uuids::random_generator()();
  return to_python(std::string(uuid.begin(), uuid.end()));
}

PyObject* version() { return PyString_FromString(kRelease); }

PyObject* protocol_version() { return to_python(kProtocolVersion); }

}  // namespace

void register_version_functions(PyObject* module) {
  add_functions(module, {function<uuid4>("uuid4"), function<version>("version"),
                         function<protocol_version>("protocol_version")});
}

}  // namespace kelo
