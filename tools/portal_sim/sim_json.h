#pragma once

// The JSON readers and answer builders every part of the simulator's request
// handling shares (routes, WebSocket, C++ API, control interface).

#include <string>

#include "sim_internal.h"

namespace orvo::sim {

Answer json_reply(int status, const Json& body);
Answer refusal(int status, const std::string& code, const std::string& message);
Answer html(const std::string& page);

// Lenient readers of a request body: a missing or odd value gives the fallback.
Json parse_object(const std::string& text);  // not an object: {}
std::string text_of(const Json& obj, const char* key);
long long int_of(const Json& obj, const char* key, long long fallback);
bool bool_of(const Json& obj, const char* key, bool fallback);

Json session_json(const SessionInfo& s, double now);
Answer fault_answer(const Fault& f, const Incoming& in);

}  // namespace orvo::sim
