#pragma once
// How a conversion makes its result. Every default is the plain behaviour: the result
// replaces an earlier one, JPEG-family quality 90, the source's size and metadata kept.
// The window's Options menu and pixmuter-cli's flags fill the same struct.

namespace pix {

// What happens when the result's file already exists.
enum class IfExists {
    Replace,   // the earlier file is replaced
    Skip,      // nothing is written; the file's row reads "skipped"
    KeepBoth,  // the result takes the first free "<base>_Q (N).<ext>", N from 2
};

struct ConvertOptions {
    int quality = 90;            // 1-100, for the lossy targets (Jpg, Webp, Avif, lossy Jxl)
    bool lossless = false;       // Webp and Jxl: lossless even from a lossy source
    unsigned fitWithin = 0;      // 0: keep the size; else the longer side at most this, never enlarged
    bool stripMetadata = false;  // no EXIF or XMP in the result (the ICC profile is colour and stays)
    IfExists ifExists = IfExists::Replace;
    bool createFolder = false;   // make the destination folder (its last level) when it is missing
};

}  // namespace pix
