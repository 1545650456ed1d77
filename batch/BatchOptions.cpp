#include "BatchOptions.h"

namespace pix {

std::string subfolderNameProblem(const std::string& name) {
    if (name.empty()) return "the subfolder has no name";
    if (name == "." || name == "..") return "\"" + name + "\" names no subfolder";
    // Both separators everywhere: a name made on Linux may meet a Windows share.
    if (name.find_first_of("/\\") != std::string::npos) return "a subfolder name holds no \"/\" or \"\\\"";
    if (name.find('\0') != std::string::npos) return "a subfolder name holds no NUL";
    return {};
}

}  // namespace pix
