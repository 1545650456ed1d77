#pragma once
// The conversion routine: one source file to a file of the chosen format in the folder
// given (beside the source unless the options say otherwise), made as the options say.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Codec.h"
#include "ConvertOptions.h"
#include "MemoryBudget.h"

namespace pix {

// The texts of the window's format list, in its order: "Jpg", "Png", ...
std::vector<std::string_view> formatList();

// Lower-cases A-Z and strips characters with codes of 32 or less from both ends.
std::string normalizeFormatText(std::string_view text);

// The container that a normalised format text selects (see codecForFormat).
std::optional<Container> containerForFormat(std::string_view normalized);

// folder + baseName + "_Q." + normalised format text.
std::string destinationPath(const std::string& folder, const std::string& baseName, const std::string& normalized);

struct ConvertOutcome {
    bool ok = false;
    std::string reason;                   // why it failed, for people; empty on success
    ErrorKind kind = ErrorKind::Internal;  // why it failed, for code; meaningless on success
    std::string destination;              // the file written (or that would have been)
    bool skipped = false;                 // ok, but nothing written: the result existed (IfExists::Skip)
    std::string note;                     // on success: what of the source's metadata the result lacks
};

// The part of a conversion that touches no file: the source's bytes in, the result's
// bytes out (or word that the source's own bytes are the result, same container).
// With checkOnly it stops once the source has decoded and the format text is known.
// Of the options it uses those that make the result (quality, lossless, fitWithin,
// stripMetadata); where it goes and what happens to an earlier file is the caller's.
struct Transcoded {
    Transcoded() = default;
    Transcoded(bool copy, Bytes bytes) : copySource(copy), encoded(std::move(bytes)) {}
    bool copySource = false;
    Bytes encoded;
    // Or, from a worker process, the encoded bytes where it left them (read-only shared
    // memory that `mappedOwner` keeps): written out from there, never copied here.
    ByteView mapped;
    std::shared_ptr<const void> mappedOwner;
    ByteView bytes() const { return mappedOwner ? mapped : ByteView(encoded); }
    // What the result lacks of the source's metadata, for people (leftOutNote); empty
    // when it carries all that its format can.
    std::string note;
};
Result<Transcoded> transcode(ByteView source, const ConversionRequest& request);
// The same asked in parts.
Result<Transcoded> transcode(ByteView source, const std::string& formatText, const ResultOptions& options,
                             bool checkOnly = false);
Result<Transcoded> transcode(ByteView source, const std::string& formatText, bool checkOnly = false);

// Where transcode runs: in this process, or in a worker process (workers/Isolation.h).
using Transcoder = std::function<Result<Transcoded>(ByteView source, const std::string& formatText,
                                                    const ResultOptions& options, bool checkOnly)>;
// Room for the source, `size` bytes, where `transcoder` will read it (a worker's memory),
// and what keeps that room; null `data` where there is none: the source then goes into
// memory of the conversion's own.
struct StagedSource {
    std::uint8_t* data = nullptr;
    int file = -1;
    std::shared_ptr<const void> owner;
};
using SourceStager = std::function<StagedSource(std::size_t size)>;
// The conversion routine: the source read (into `stage`'s room when given), made into its
// result by `transcoder`, and written as `options` say. `folder` is where the result goes.
ConvertOutcome ConvertImageEx(const std::string& formatText, const std::string& sourcePath, const std::string& folder,
                              const std::string& baseName, const ConvertOptions& options, const Transcoder& transcoder,
                              const SourceStager& stage = {});

// "<base>_Q (n).<normalised format>": the name a result kept beside an earlier one takes
// (n from 2). n of 1 gives destinationPath's own name.
std::string numberedDestinationPath(const std::string& folder, const std::string& baseName,
                                    const std::string& normalized, unsigned n);

// True for a name this program gives its results (either of the two above), with a
// format it writes.
bool isResultName(std::string_view name);

// Decodes the first frame of an image held in memory (what a source file is turned into),
// told what the conversion will drop.
Result<Image> decodeImage(ByteView data, const ReadOptions& read = {});

}  // namespace pix
