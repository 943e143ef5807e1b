#pragma once
// The server's parameter reports (ParameterStatus), name to value. Start-up
// collects the first ones and the connection task keeps them current, so both
// name the type from here rather than each spelling it.

#include <string>
#include <unordered_map>

namespace zun::wire {

using ServerParameters = std::unordered_map<std::string, std::string>;

}  // namespace zun::wire
