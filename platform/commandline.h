#pragma once

#include <vector>

#include "platform/wintypes.h"

// The program's arguments after its own name, each a NUL-terminated UTF-16 text. Windows: from
// the wide command line (CommandLineToArgvW), so that every name survives whatever the code
// page; elsewhere `argv` read as UTF-8.
std::vector<std::vector<WCHAR>> CommandLineArguments(int argc, char **argv);
