#pragma once
// How a conversion makes its result, and what it is asked. Every default is the plain
// behaviour: the result replaces an earlier one, JPEG-family quality 90, the source's
// size and metadata kept. The window's Options menu and pixmuter-cli's flags fill the same
// struct.
#include <string>

namespace pix {

// The quality of lossy results when none is chosen: a JPEG's 90, and for WebP, AVIF and
// lossy JPEG XL the setting measured to match it (each codec maps it onto its own scale).
inline constexpr int kDefaultQuality = 90;

// How a result is made: all that a conversion tells the engine, and a worker, besides
// the source and the target.
struct ResultOptions {
    int quality = kDefaultQuality;  // 1-100, for the lossy targets (Jpg, Webp, Avif, lossy Jxl)
    bool lossless = false;          // Webp and Jxl: lossless even from a lossy source
    unsigned fitWithin = 0;         // 0: keep the size; else the longer side at most this, never enlarged
    bool stripMetadata = false;     // no EXIF or XMP in the result (the ICC profile is colour and stays)
};

// What happens when the result's file already exists.
enum class IfExists {
    Replace,   // the earlier file is replaced
    Skip,      // nothing is written; the file's row reads "skipped"
    KeepBoth,  // the result takes the first free "<base>_Q (N).<ext>", N from 2
};

// A row's options as the batch keeps them: how its result is made, and (never past the
// calling process) what happens where it goes.
struct ConvertOptions : ResultOptions {
    IfExists ifExists = IfExists::Replace;
    bool createFolder = false;  // make the destination folder (its last level) when it is missing
};

class ResultRoom;

// One conversion as a transcoder is asked it: the only thing handed to one, and the only
// thing a worker is sent beside the source (workers/ConversionWire.h).
struct ConversionRequest {
    std::string format;  // the format text as chosen: "Jpg", " jpeg "...
    ResultOptions options;
    bool checkOnly = false;  // stop once the source has decoded and the format is known
    // Where the result may be made in place (Codec.h); set by whoever runs the conversion,
    // never sent anywhere.
    ResultRoom* room = nullptr;
};

}  // namespace pix
