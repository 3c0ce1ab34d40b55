#pragma once

#include <nlohmann/json.hpp>

namespace orvo {

// Key order matters on the wire and in config.json, so every JSON value keeps
// the order in which its members were inserted or read.
using Json = nlohmann::ordered_json;

}  // namespace orvo
