/*
 * Gives the command line as UTF-8 strings: on Windows the UTF-16 command line is split by the
 * system and each argument converted, elsewhere argv is copied as it is.
 */
#include "cli/Arguments.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

std::vector<std::string> argumentsOf(const wchar_t* commandLine) {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(commandLine, &count);
    // A failed split leaves `wide` null, and the result is then empty.
    for (int i = 0; wide && i < count; ++i) {
        // With length -1 the count includes the closing NUL: "ab" gives 3, so the string holds 2
        // bytes.
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(bytes > 0 ? static_cast<std::size_t>(bytes - 1) : 0, '\0');
        if (bytes > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), bytes, nullptr, nullptr);
        out.push_back(std::move(s));
    }
    LocalFree(wide);
    return out;
}

std::vector<std::string> arguments(int, char**) { return argumentsOf(GetCommandLineW()); }
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
#endif
