#pragma once

#include <string>

namespace orvo::platform {

// Gives the calling thread a name that debuggers, crash dumps and process
// tools show. Linux keeps at most 15 bytes of it (the rest is cut off);
// Windows takes it through SetThreadDescription where the system has that
// function (Windows 10 1607 and later), found at run time so that the program
// still starts on a system without it. False where the name could not be set;
// a thread without a name works all the same.
bool name_current_thread(const std::string& name);

// The calling thread's name as the system reports it; empty where the system
// cannot tell.
std::string current_thread_name();

}  // namespace orvo::platform
