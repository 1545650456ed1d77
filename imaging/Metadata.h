#pragma once
// How much of a picture's metadata a conversion carries: the largest colour profile, EXIF
// block and XMP packet any reader keeps, chosen from what real files hold (the figures are
// in docs/robustness.md), and the note a result gets for what was left out. A block over
// its limit, or damaged, is left out and the picture converts without it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Image.h"
#include "Result.h"

namespace pix {

// The largest measured profile is 0.56 MB (a CMYK press profile in a JPEG); printer
// profiles with large tables reach a few megabytes.
inline constexpr std::size_t kMaxIccBytes = std::size_t{4} << 20;
// Real packets are kilobytes; a Photoshop document's history makes the known large ones,
// up to a few megabytes.
inline constexpr std::size_t kMaxXmpBytes = std::size_t{4} << 20;
// EXIF with its thumbnail, as read; a result keeps at most kMaxExifBlockBytes of it.
inline constexpr std::size_t kMaxExifBytes = std::size_t{1} << 20;

// "700 bytes", "64 KiB", "4 MiB": a size as a note gives it.
std::string sizeText(std::uint64_t bytes);

// A block left out for its size (`bytes` 0: unknown, it was not read to its end), with
// `where` ("for JPEG") when it is the target that cannot hold it.
LeftOut overLimit(MetadataBlock block, std::uint64_t bytes, std::size_t limit, std::string_view where = {});
LeftOut damaged(MetadataBlock block);

// The blocks of `image` over their limits, cleared, each noted in `leftOut`: for readers
// whose library hands over whole blocks (their size is the file's, never inflated).
void limitMetadata(Image& image, std::vector<LeftOut>& leftOut);

// What a result made with --strip tells: only what was lost of the colour profile (EXIF
// and XMP are left out on purpose).
void keepStrippedNotes(std::vector<LeftOut>& leftOut);

// The note a successful result carries: "left out: colour profile (60 MiB, over 4 MiB);
// XMP (damaged)", empty for none.
std::string leftOutNote(const std::vector<LeftOut>& leftOut);

// A zlib stream inflated into at most `limit` bytes, without ever holding more: the
// output grows with what the stream gives. TooLarge as soon as it passes the limit,
// Corrupt when the stream is damaged or ends early.
Result<Bytes> inflateBounded(ByteView zlibStream, std::size_t limit);

}  // namespace pix
