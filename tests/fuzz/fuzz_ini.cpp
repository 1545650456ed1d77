// The language-file reader: any bytes as a file, any section and key asked of it.
// Texts come back as UTF-8 and values are cut to kMaxIniValueLength UTF-16 units.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lang/IniFile.h"

namespace {

[[noreturn]] void breach(const char* what) {
    std::fprintf(stderr, "language-file reader breaks an invariant: %s\n", what);
    std::abort();
}

// Length in UTF-16 units (the unit the cap counts), or -1 when the text is not
// well-formed UTF-8.
long utf16Length(const std::string& s) {
    long count = 0;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t c;
        if (b < 0x80) { n = 1; c = b; }
        else if (b >= 0xC2 && b <= 0xDF) { n = 2; c = b & 0x1F; }
        else if (b >= 0xE0 && b <= 0xEF) { n = 3; c = b & 0x0F; }
        else if (b >= 0xF0 && b <= 0xF4) { n = 4; c = b & 0x07; }
        else return -1;
        if (i + n > s.size()) return -1;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return -1;
            c = (c << 6) | (t & 0x3F);
        }
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
            return -1;
        i += n;
        count += c > 0xFFFF ? 2 : 1;
    }
    return count;
}

void checkValue(const std::optional<std::string>& value) {
    if (!value) return;
    const long length = utf16Length(*value);
    if (length < 0) breach("a value that is not UTF-8");
    if (static_cast<std::size_t>(length) > pix::kMaxIniValueLength) breach("a value longer than the cap");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Section and key names come from the program itself, always as UTF-8.
    const std::string section = pix::decodeIniText(in.ConsumeRandomLengthString(40));
    const std::string key = pix::decodeIniText(in.ConsumeRandomLengthString(40));
    const std::string bytes = in.ConsumeRemainingBytesAsString();

    const std::string text = pix::decodeIniText(bytes);
    if (utf16Length(text) < 0) breach("decoded text is not UTF-8");
    checkValue(pix::findIniValue(text, section, key));
    checkValue(pix::findIniValue(text, "Translations", "FrmMain.Caption"));
    return 0;
}
