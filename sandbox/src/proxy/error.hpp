#pragma once
#include <string>
#include <utility>

namespace tarnel {

// The error of the whole proxy subsystem: a kind and an already finished message text.
struct ProxyError {
  enum class Kind {
    Io,       // operating-system and runtime failures
    Startup,  // the proxy child could not be started or did not become ready
    Policy,   // the network policy cannot be read, validated or compiled
    Request,  // one request cannot be interpreted or forwarded
  };
  Kind kind;
  std::string message;

  static ProxyError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ProxyError startup(std::string m) { return {Kind::Startup, std::move(m)}; }
  static ProxyError policy(std::string m) { return {Kind::Policy, std::move(m)}; }
  static ProxyError request(std::string m) { return {Kind::Request, std::move(m)}; }

  std::string display() const {
    switch (kind) {
      case Kind::Io:
        return "proxy io error: " + message;
      case Kind::Startup:
        return "proxy startup failed: " + message;
      case Kind::Policy:
        return "proxy policy error: " + message;
      case Kind::Request:
        return "proxy request error: " + message;
    }
    return message;
  }
};

}  // namespace tarnel
