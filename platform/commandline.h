#pragma once

#include <vector>

#include "platform/wintypes.h"

// The program's arguments after its own name, each a NUL-terminated UTF-16 text. Windows: from
// the wide command line (CommandLineToArgvW), so that every name survives whatever the code
// page; elsewhere `argv` read as UTF-8.
std::vector<std::vector<WCHAR>> CommandLineArguments(int argc, char **argv);

// Where a program can write for the person or script that started it. A Windows GUI program
// has no console of its own: standard output and error are used as they are when they lead
// somewhere (a pipe, a file), else the program attaches to the console of the program that
// started it (cmd, PowerShell) and writes there. False when there is neither. Elsewhere the
// standard streams are always there: true.
bool AttachParentConsole();
