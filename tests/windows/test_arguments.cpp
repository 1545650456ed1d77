// The CLI's arguments, from the UTF-16 command line to the UTF-8 the engine takes.
#include <sstream>

#include "WindowsSupport.h"
#include "cli/Arguments.h"

namespace pix {
namespace {

using test::kForeignName;
using test::wide;

// Each case pairs a UTF-16 command line with the UTF-8 arguments argumentsOf must give. The cases
// cover a quoted program path with a space, an empty quoted argument and a trailing backslash
// outside quotes that stays as it is. They also cover a doubled backslash before a closing quote
// that becomes one backslash, and names outside the ANSI code page, both bare and quoted.
TEST(WindowsArguments, SplitAsTheSystemSplitsThem) {
    struct Case { std::wstring line; std::vector<std::string> args; };
    const Case cases[] = {
        {L"pixmuter-cli.exe a.png", {"pixmuter-cli.exe", "a.png"}},
        {L"\"C:\\Program Files\\p.exe\" \"my photo.jpg\" --to=png", {"C:\\Program Files\\p.exe", "my photo.jpg", "--to=png"}},
        {L"p \"\" x", {"p", "", "x"}},
        {L"p C:\\dir\\ \"C:\\dir with space\\\\\"", {"p", "C:\\dir\\", "C:\\dir with space\\"}},
        {L"p " + wide(kForeignName) + L".png \"" + wide(kForeignName) + L" 2.png\"",
         {"p", kForeignName + ".png", kForeignName + " 2.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::utf8(c.line));
        EXPECT_EQ(argumentsOf(c.line.c_str()), c.args);
    }
}

// The program's own arguments(): started with a name outside the ANSI code page, it
// must see the name, where argv would hold question marks.
TEST(WindowsArguments, AProgramSeesANameOutsideTheAnsiCodePage) {
    // 32768 wide characters covers the longest path the extended form allows, so the buffer holds
    // this test's own path whatever its length; n is the count GetModuleFileNameW copied.
    wchar_t self[32768];
    const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
    std::wstring program(self, n);
    // The helper program is looked for beside this test executable: everything up to and including
    // the last separator is kept, and the name PIXMUTER_PRINT_ARGUMENTS gives is appended.
    program = program.substr(0, program.find_last_of(L"\\/") + 1) + wide(PIXMUTER_PRINT_ARGUMENTS);
    std::wstring line = L"\"" + program + L"\" \"" + wide(kForeignName) + L".png\" --to=png";

    // The pipe is made inheritable so the child can take the write end as its standard output; the
    // read end is then made non-inheritable, so the child holds no copy of it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // The parent closes its copy of the write end whether or not the child started. Once the child
    // exits, no writer is left, so ReadFile fails and ends the loop instead of waiting forever.
    CloseHandle(writeEnd);
    ASSERT_TRUE(started) << "cannot start " << test::utf8(program) << ": error " << GetLastError();
    std::string out;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    std::vector<std::string> args;
    std::istringstream lines(out);
    // Each output line is one argument as hex pairs. A carriage return from the child's text-mode
    // output is dropped, then every two digits become one byte, so "2e70" gives ".p".
    for (std::string hex; std::getline(lines, hex);) {
        if (!hex.empty() && hex.back() == '\r') hex.pop_back();
        std::string arg;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) arg += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        args.push_back(arg);
    }
    // The program's path, the foreign name and the option make three; args[0] is not compared.
    ASSERT_EQ(args.size(), 3u) << out;
    EXPECT_EQ(args[1], kForeignName + ".png");
    EXPECT_EQ(args[2], "--to=png");
}

}  // namespace
}  // namespace pix
