#pragma once
// The conversion routine: one source file to a file of the chosen format beside it.
#include <optional>
#include <string>
#include <string_view>

#include "Codec.h"

namespace pix {

// The target formats in the order of the window's list.
inline constexpr std::string_view kFormatList[] = {"Jpg", "Png", "Gif", "Bmp", "Tiff", "Wmp", "Ico",
                                                    "Webp", "Avif", "Jxl"};

// Lower-cases A-Z and strips characters with codes of 32 or less from both ends.
std::string normalizeFormatText(std::string_view text);

// The container that a normalised format text selects: bmp, png, jpg, jpeg, gif,
// tiff, wmp, ico, webp, avif, jxl. Anything else (tif among them) selects nothing.
std::optional<Container> containerForFormat(std::string_view normalized);

// folder + baseName + "_Q." + normalised format text.
std::string destinationPath(const std::string& folder, const std::string& baseName, const std::string& normalized);

struct ConvertOutcome {
    bool ok = false;
    std::string reason;       // why it failed; empty on success
    std::string destination;  // the file written (or that would have been)
};

// ConvertImage with the reason of a failure. Never throws.
ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath,
                              const std::string& folder, const std::string& baseName);

// True when the destination was written. Never throws; safe to call from several threads.
bool ConvertImage(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                  const std::string& baseName);

// Decodes the first frame of an image held in memory (what a source file is turned into).
Result<Image> decodeImage(ByteView data);

}  // namespace pix
