#pragma once
// The command line's arguments in the UTF-8 that every path of the engine is in.
#include <string>
#include <vector>

// On Windows the narrow argv is in the ANSI code page and loses every name outside it:
// the arguments are taken from the UTF-16 command line instead, split as the system
// splits it. Elsewhere argv as it is.
std::vector<std::string> arguments(int argc, char** argv);

#ifdef _WIN32
// What arguments() makes of a UTF-16 command line (its own process's, GetCommandLineW()).
std::vector<std::string> argumentsOf(const wchar_t* commandLine);
#endif
