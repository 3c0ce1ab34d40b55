#pragma once

// The Windows C runtime's _pclose and _cwait give the exit code itself.
#define WIFEXITED(status) 1
#define WEXITSTATUS(status) (status)
