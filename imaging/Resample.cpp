/*
 * Scales a frame with a separable Lanczos-3 filter. makeTaps first builds, for every output column
 * and row, a run of source positions with normalised weights. resampleInto then filters each
 * source row it needs horizontally into a ring of premultiplied float rows, and blends ring rows
 * vertically into each output row, undoing the premultiplication as it writes samples. resample
 * checks the frame, copies pixels unchanged when the size already matches, picks 8- or 16-bit
 * samples and reports allocation failure as TooLarge. withLongerSide computes a size that keeps
 * the aspect ratio.
 */
#include "Resample.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>

namespace pix {
namespace {

constexpr double kLobes = 3.0;

// Computes sinc(x)·sinc(x/3) in closed form. The value is 1 at zero, where the formula would
// divide by zero, and 0 at three or more source pixels (scaled) from the centre.
double lanczos(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= kLobes) return 0.0;
    const double px = std::numbers::pi * x;
    return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For each output position, the source positions it reads and their weights (summing to 1).
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    // Index in `weight` where this output position's run of `count` weights begins.
    std::vector<std::size_t> offset;
    std::vector<float> weight;
    // Largest `count` over all output positions; resampleInto sizes its ring of filtered rows by
    // it.
    std::uint32_t widest = 0;
};

// Example: reducing 1000 to 100 gives scale 10, stretch 10 and support 30. Output 0 has centre 5,
// so lo is 0 and hi is ceil(35) = 35: 36 source pixels, each weighted at (i + 0.5 − 5) / 10.
// Enlarging 100 to 200 keeps stretch 1 and support 3.
Taps makeTaps(std::uint32_t inSize, std::uint32_t outSize) {
    Taps t;
    t.first.resize(outSize);
    t.count.resize(outSize);
    t.offset.resize(outSize);
    const double scale = double(inSize) / outSize;
    const double stretch = std::max(1.0, scale);  // the filter widens when reducing
    const double support = kLobes * stretch;
    std::vector<double> w;
    for (std::uint32_t o = 0; o < outSize; ++o) {
        const double centre = (o + 0.5) * scale;  // in source pixels, centres at i + 0.5
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support)));
        // The window is clipped to the frame, and the weights that remain are divided by their own
        // sum. Edge outputs are therefore renormalised over fewer pixels rather than reading past
        // the border.
        const auto hi = static_cast<std::int64_t>(std::min(double(inSize) - 1, std::ceil(centre + support)));
        w.clear();
        double sum = 0;
        for (std::int64_t i = lo; i <= hi; ++i) {
            const double v = lanczos((double(i) + 0.5 - centre) / stretch);
            w.push_back(v);
            sum += v;
        }
        // Drop zero weights at both ends so that neighbouring windows stay as narrow as they can.
        std::size_t b = 0, e = w.size();
        while (b < e && w[b] == 0) ++b;
        while (e > b && w[e - 1] == 0) --e;
        if (b == e || sum == 0) {  // cannot happen for a sane filter; take the nearest pixel
            const auto nearest = static_cast<std::uint32_t>(std::min<double>(inSize - 1, std::floor(centre)));
            t.first[o] = nearest;
            t.count[o] = 1;
            t.offset[o] = t.weight.size();
            t.weight.push_back(1.0f);
        } else {
            t.first[o] = static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(b));
            t.count[o] = static_cast<std::uint32_t>(e - b);
            t.offset[o] = t.weight.size();
            for (std::size_t i = b; i < e; ++i) t.weight.push_back(static_cast<float>(w[i] / sum));
        }
        t.widest = std::max(t.widest, t.count[o]);
    }
    return t;
}

// One pass over the frame for samples of type T (8 or 16 bits) whose largest value is `top`.
template <class T>
void resampleInto(const Image& src, Image& dst, const Taps& tx, const Taps& ty) {
    const std::uint32_t width = dst.width, height = dst.height;
    const int ch = channelCount(src.layout);
    const bool alpha = layoutHasAlpha(src.layout);
    const int a = ch - 1;  // alpha is the last channel
    // The largest sample value, 255 or 65535, used to scale alpha to 0..1 and to clamp output.
    constexpr float top = static_cast<float>(std::numeric_limits<T>::max());

    // Source rows filtered horizontally, premultiplied, kept in a ring as wide as the
    // tallest vertical window: each output row reads a window that only moves down.
    const std::size_t rowFloats = std::size_t{width} * ch;
    // Source row sy lives in slot sy % ring. `held` records which row a slot holds, so a row is
    // filtered once while it stays in the slot and again only after another row has replaced it.
    const std::uint32_t ring = ty.widest;
    std::vector<float> rows(rowFloats * ring);
    std::vector<std::int64_t> held(ring, -1);
    std::vector<float> line(std::size_t{src.width} * ch);
    auto filtered = [&](std::uint32_t sy) -> const float* {
        float* out = rows.data() + (sy % ring) * rowFloats;
        if (held[sy % ring] == sy) return out;
        held[sy % ring] = sy;
        const T* s = reinterpret_cast<const T*>(src.row(sy));
        for (std::uint32_t x = 0; x < src.width; ++x) {
            // Premultiplies colour by alpha; alpha itself is kept. Example at 8 bits: alpha 128
            // and red 200 give f ≈ 0.502 and red ≈ 100.4.
            const float f = alpha ? s[x * ch + a] / top : 1.0f;
            for (int c = 0; c < ch; ++c)
                line[std::size_t{x} * ch + c] = (alpha && c != a) ? s[x * ch + c] * f : s[x * ch + c];
        }
        for (std::uint32_t ox = 0; ox < width; ++ox) {
            const float* w = tx.weight.data() + tx.offset[ox];
            const float* in = line.data() + std::size_t{tx.first[ox]} * ch;
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < tx.count[ox]; ++k, in += ch)
                for (int c = 0; c < ch; ++c) acc[c] += w[k] * in[c];
            for (int c = 0; c < ch; ++c) out[std::size_t{ox} * ch + c] = acc[c];
        }
        return out;
    };

    std::vector<float> acc(rowFloats);
    // Clamps to 0..top and rounds to the nearest sample value.
    const auto toSample = [&](float v) { return static_cast<T>(std::lround(std::clamp(v, 0.0f, top))); };
    for (std::uint32_t oy = 0; oy < height; ++oy) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = ty.weight.data() + ty.offset[oy];
        for (std::uint32_t k = 0; k < ty.count[oy]; ++k) {
            const float* in = filtered(ty.first[oy] + k);
            const float wk = w[k];
            for (std::size_t i = 0; i < rowFloats; ++i) acc[i] += wk * in[i];
        }
        T* o = reinterpret_cast<T*>(dst.row(oy));
        for (std::uint32_t x = 0; x < width; ++x) {
            const float* p = acc.data() + std::size_t{x} * ch;
            T* q = o + std::size_t{x} * ch;
            if (!alpha) {
                for (int c = 0; c < ch; ++c) q[c] = toSample(p[c]);
                continue;
            }
            // Lanczos lobes overshoot: keep alpha in range and colour within alpha.
            const float al = std::clamp(p[a], 0.0f, top);
            q[a] = toSample(al);
            // Alpha rounded to zero (below 0.5) leaves no colour to recover, so colour is zeroed
            // instead of dividing by a near-zero alpha.
            if (q[a] == 0) {
                for (int c = 0; c < a; ++c) q[c] = 0;
                continue;
            }
            // Colour is clamped to alpha, then divided back out. Example: premultiplied red 100.4
            // with alpha 128 gives 100.4 · 255 / 128 = 200.
            for (int c = 0; c < a; ++c) q[c] = toSample(std::clamp(p[c], 0.0f, al) * top / al);
        }
    }
}

}  // namespace

Result<Image> resample(const Image& src, std::uint32_t width, std::uint32_t height) {
    const PixelLayout layout = src.layout;
    if (layout == PixelLayout::Indexed8) return makeError(ErrorKind::Internal, "resampling needs a layout without palette");
    if (src.width == 0 || src.height == 0) return makeError(ErrorKind::Internal, "resampling an empty frame");
    auto made = Image::create(width, height, layout);
    if (!made) return made.error();
    Image dst = std::move(made).value();
    dst.icc = src.icc;
    // An unchanged size copies the pixels as they are, with no filtering or rounding.
    if (width == src.width && height == src.height) {
        dst.pixels = src.pixels;
        return dst;
    }
    try {
        const Taps tx = makeTaps(src.width, width);
        const Taps ty = makeTaps(src.height, height);
        if (layoutIs16(layout))
            resampleInto<std::uint16_t>(src, dst, tx, ty);
        else
            resampleInto<std::uint8_t>(src, dst, tx, ty);
    } catch (const std::bad_alloc&) {
        // Covers failed allocations of the tap tables and of the row buffers inside resampleInto.
        return makeError(ErrorKind::TooLarge, "out of memory while resampling");
    }
    return dst;
}

// Example: 4000 × 3000 to 800 gives (4000·800 + 2000) / 4000 = 800 and (3000·800 + 2000) / 4000 =
// 600. Adding longer / 2 rounds half up. A zero input side still yields 1, and a zero-sized
// picture is treated as having a longer side of 1.
FrameSize withLongerSide(std::uint32_t width, std::uint32_t height, std::uint32_t longerSide) {
    const std::uint64_t longer = std::max<std::uint64_t>(1, std::max(width, height));
    const auto side = [&](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t{v} * longerSide + longer / 2) / longer));
    };
    return FrameSize{side(width), side(height)};
}

}  // namespace pix
