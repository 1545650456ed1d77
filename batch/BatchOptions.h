#pragma once
// What a drop is converted with: the engine's options and where the results go. The
// window's Options menu and pixmuter-cli's flags fill the same struct; a row keeps the
// options in force at its drop.
#include <string>

#include "imaging/ConvertOptions.h"

namespace pix {

enum class OutputPlace {
    BesideSource,  // the result lies beside its source
    Subfolder,     // in a subfolder (subfolderName) of the source's folder, made when needed
    OneFolder,     // all results in one folder (outputFolder)
};

struct BatchOptions {
    ConvertOptions convert;
    OutputPlace place = OutputPlace::BesideSource;
    std::string subfolderName = "converted";
    std::string outputFolder;     // for OneFolder
    bool convertFolders = false;  // a dropped folder adds a row per image file inside it, recursively
};

// Why `name` cannot name the subfolder results go into, or "" when it can: one level of
// an ordinary name, so no separator, not "." or "..", not empty. The CLI refuses a bad
// one before any work; a batch given one fails its rows with this text.
std::string subfolderNameProblem(const std::string& name);

}  // namespace pix
