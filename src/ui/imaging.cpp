#include "ui/imaging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace kc::ui::imaging {

namespace {

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

double lanczos(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Keys' cubic convolution with a = -0.5.
double bicubic(double x) {
    constexpr double a = -0.5;
    x = std::abs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

double support(Filter f) { return f == Filter::Lanczos ? 3.0 : 2.0; }
double kernel(Filter f, double x) { return f == Filter::Lanczos ? lanczos(x) : bicubic(x); }

struct Taps {
    int first = 0;
    std::vector<double> w;
};

// One row of weights per output sample: the filter is centred on the output pixel's centre
// mapped into the source and widened by the scale when shrinking.
std::vector<Taps> taps(int in, int out, Filter f) {
    const double scale = static_cast<double>(in) / out;
    const double fscale = std::max(scale, 1.0);
    const double reach = support(f) * fscale;
    std::vector<Taps> result(static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(static_cast<int>(std::floor(center - reach + 0.5)), 0);
        const int hi = std::min(static_cast<int>(std::floor(center + reach + 0.5)), in);
        Taps& t = result[static_cast<std::size_t>(i)];
        t.first = lo;
        double total = 0.0;
        for (int x = lo; x < hi; ++x) {
            const double w = kernel(f, (x - center + 0.5) / fscale);
            t.w.push_back(w);
            total += w;
        }
        if (total != 0.0)
            for (double& w : t.w) w /= total;
    }
    return result;
}

// Planar float copy of an image: r, g, b, and alpha when it has one (the colours are then
// premultiplied). An opaque picture has no alpha plane: at start-up the background alone made
// megabytes of planes that only ever held 255.
struct Planes {
    int w = 0, h = 0;
    int channels = 4;
    std::array<std::vector<float>, 4> c;  // r, g, b, a
    float& at(int ch, int x, int y) { return c[ch][static_cast<std::size_t>(y) * w + x]; }
    float at(int ch, int x, int y) const { return c[ch][static_cast<std::size_t>(y) * w + x]; }
};

Planes make_planes(int w, int h, int channels) {
    Planes p;
    p.w = w;
    p.h = h;
    p.channels = channels;
    for (int ch = 0; ch < channels; ++ch) p.c[ch].assign(static_cast<std::size_t>(w) * h, 0.0f);
    return p;
}

Planes to_planes(const QImage& rgba, bool has_alpha) {
    Planes p = make_planes(rgba.width(), rgba.height(), has_alpha ? 4 : 3);
    for (int y = 0; y < p.h; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgba.constScanLine(y));
        for (int x = 0; x < p.w; ++x) {
            const QRgb px = row[x];
            const float a = static_cast<float>(qAlpha(px));
            const float k = has_alpha ? a / 255.0f : 1.0f;
            p.at(0, x, y) = qRed(px) * k;
            p.at(1, x, y) = qGreen(px) * k;
            p.at(2, x, y) = qBlue(px) * k;
            if (has_alpha) p.at(3, x, y) = a;
        }
    }
    return p;
}

int clamp8(double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); }

QImage from_planes(const Planes& p, bool premultiplied, bool has_alpha) {
    QImage out(p.w, p.h, has_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < p.h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < p.w; ++x) {
            const int a = has_alpha ? clamp8(p.at(3, x, y)) : 255;
            double k = 1.0;
            if (premultiplied && has_alpha) k = a == 0 ? 0.0 : 255.0 / a;
            row[x] = qRgba(clamp8(p.at(0, x, y) * k), clamp8(p.at(1, x, y) * k),
                           clamp8(p.at(2, x, y) * k), a);
        }
    }
    return out;
}

// One separable pass along x (horizontal) or y, with per-output weights. The vertical pass
// adds whole rows, so memory is read in order.
Planes convolve(const Planes& in, const std::vector<Taps>& t, bool horizontal) {
    const int ow = horizontal ? static_cast<int>(t.size()) : in.w;
    const int oh = horizontal ? in.h : static_cast<int>(t.size());
    Planes out = make_planes(ow, oh, in.channels);
    for (int ch = 0; ch < in.channels; ++ch) {
        const float* src = in.c[ch].data();
        float* dst = out.c[ch].data();
        if (horizontal) {
            for (int y = 0; y < oh; ++y) {
                const float* row = src + static_cast<std::size_t>(y) * in.w;
                for (int x = 0; x < ow; ++x) {
                    const Taps& tap = t[static_cast<std::size_t>(x)];
                    double sum = 0.0;
                    for (std::size_t k = 0; k < tap.w.size(); ++k)
                        sum += tap.w[k] * row[tap.first + static_cast<int>(k)];
                    dst[static_cast<std::size_t>(y) * ow + x] = static_cast<float>(sum);
                }
            }
        } else {
            std::vector<double> acc(static_cast<std::size_t>(ow));
            for (int y = 0; y < oh; ++y) {
                std::fill(acc.begin(), acc.end(), 0.0);
                const Taps& tap = t[static_cast<std::size_t>(y)];
                for (std::size_t k = 0; k < tap.w.size(); ++k) {
                    const double w = tap.w[k];
                    const float* row =
                        src + static_cast<std::size_t>(tap.first + static_cast<int>(k)) * in.w;
                    for (int x = 0; x < ow; ++x) acc[static_cast<std::size_t>(x)] += w * row[x];
                }
                for (int x = 0; x < ow; ++x)
                    dst[static_cast<std::size_t>(y) * ow + x] =
                        static_cast<float>(acc[static_cast<std::size_t>(x)]);
            }
        }
    }
    return out;
}

// The same kernel at every position, borders repeated: the blur's two passes.
void blur_plane(std::vector<float>& plane, int w, int h, const std::vector<float>& k) {
    const int r = static_cast<int>(k.size() / 2);
    std::vector<float> pad(static_cast<std::size_t>(w + 2 * r));
    std::vector<float> tmp(plane.size());
    for (int y = 0; y < h; ++y) {
        const float* row = plane.data() + static_cast<std::size_t>(y) * w;
        for (int i = 0; i < w + 2 * r; ++i)
            pad[static_cast<std::size_t>(i)] = row[std::clamp(i - r, 0, w - 1)];
        // Tap by tap over the whole row: independent sums the compiler can vectorise.
        float* out = tmp.data() + static_cast<std::size_t>(y) * w;
        std::fill(out, out + w, 0.0f);
        for (std::size_t i = 0; i < k.size(); ++i) {
            const float wk = k[i];
            const float* p = pad.data() + i;
            for (int x = 0; x < w; ++x) out[x] += wk * p[x];
        }
    }
    std::vector<float> acc(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int i = -r; i <= r; ++i) {
            const float wk = k[static_cast<std::size_t>(i + r)];
            const float* row =
                tmp.data() + static_cast<std::size_t>(std::clamp(y + i, 0, h - 1)) * w;
            for (int x = 0; x < w; ++x) acc[static_cast<std::size_t>(x)] += wk * row[x];
        }
        std::copy(acc.begin(), acc.end(), plane.begin() + static_cast<std::ptrdiff_t>(y) * w);
    }
}

// How far `v` lies into a corner zone along one axis (from the centre of the corner's
// inscribed circle), or nothing when it lies along the straight part of the edge.
std::optional<double> into_corner(int v, int lo, int hi, int rad) {
    if (v < lo + rad) return v - (lo + rad - 0.5);
    if (v > hi - rad) return v - (hi - rad + 0.5);
    return std::nullopt;
}

bool inside_rounded(const QRect& r, int radius, int x, int y) {
    if (!r.contains(x, y)) return false;
    const int rad = std::min({radius, r.width() / 2, r.height() / 2});
    if (rad <= 0) return true;
    const auto dx = into_corner(x, r.left(), r.right(), rad);
    const auto dy = into_corner(y, r.top(), r.bottom(), rad);
    if (!dx || !dy) return true;
    return *dx * *dx + *dy * *dy <= static_cast<double>(rad) * rad;
}

void set_px(QImage& img, int x, int y, QRgb color) {
    if (x < 0 || y < 0 || x >= img.width() || y >= img.height()) return;
    reinterpret_cast<QRgb*>(img.scanLine(y))[x] = color;
}

}  // namespace

QImage to_rgba(const QImage& img) { return img.convertToFormat(QImage::Format_ARGB32); }

QImage to_rgb(const QImage& img) {
    if (img.format() == QImage::Format_RGB32) return img;  // shared, not copied
    // Dropping alpha must keep the colour channels as stored, not blend them onto black.
    QImage rgba = to_rgba(img);
    QImage out(rgba.size(), QImage::Format_RGB32);
    for (int y = 0; y < rgba.height(); ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(rgba.constScanLine(y));
        auto* dst = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < rgba.width(); ++x) dst[x] = src[x] | 0xff000000u;
    }
    return out;
}

QImage resize(const QImage& src, QSize size, Filter filter) {
    if (src.isNull() || size.isEmpty()) return {};
    const bool has_alpha = src.hasAlphaChannel();
    const QImage rgba = has_alpha ? to_rgba(src) : to_rgb(src);
    // Each stage is let go as soon as the next exists, so at most two are held at a time.
    Planes across;
    {
        const Planes in = to_planes(rgba, has_alpha);
        across = convolve(in, taps(in.w, size.width(), filter), true);
    }
    const Planes down = convolve(across, taps(src.height(), size.height(), filter), false);
    across = Planes{};
    return from_planes(down, has_alpha, has_alpha);
}

QImage gaussian_blur(const QImage& src, double sigma) {
    if (src.isNull()) return {};
    const bool has_alpha = src.hasAlphaChannel();
    const QImage rgba = has_alpha ? to_rgba(src) : to_rgb(src);
    if (sigma <= 0.0) return rgba;
    const int radius = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<float> k(static_cast<std::size_t>(2 * radius + 1));
    double total = 0.0;
    for (int i = -radius; i <= radius; ++i) total += std::exp(-(i * i) / (2.0 * sigma * sigma));
    for (int i = -radius; i <= radius; ++i)
        k[static_cast<std::size_t>(i + radius)] =
            static_cast<float>(std::exp(-(i * i) / (2.0 * sigma * sigma)) / total);

    Planes p = to_planes(rgba, has_alpha);
    // An opaque image stays opaque: its alpha plane needs no blurring.
    const bool opaque = !has_alpha || std::all_of(p.c[3].begin(), p.c[3].end(),
                                                  [](float a) { return a == 255.0f; });
    for (int ch = 0; ch < (opaque ? 3 : 4); ++ch) blur_plane(p.c[ch], p.w, p.h, k);
    return from_planes(p, has_alpha, has_alpha);
}

QImage cover(const QImage& img, QSize size) {
    if (img.isNull() || size.isEmpty()) return {};
    const double scale = std::max(static_cast<double>(size.width()) / img.width(),
                                  static_cast<double>(size.height()) / img.height());
    // nearbyint rounds halves to even under the default rounding mode.
    const int nw = static_cast<int>(std::nearbyint(img.width() * scale));
    const int nh = static_cast<int>(std::nearbyint(img.height() * scale));
    const QImage scaled = resize(img, QSize(nw, nh), Filter::Lanczos);
    const int left = (nw - size.width()) / 2;  // both are non-negative: floor division
    const int top = (nh - size.height()) / 2;
    return scaled.copy(left, top, size.width(), size.height());
}

QImage rounded_mask(QSize size, int radius) {
    QImage mask(size, QImage::Format_Grayscale8);
    mask.fill(0);
    const QRect r(QPoint(0, 0), size);
    for (int y = 0; y < size.height(); ++y) {
        uchar* row = mask.scanLine(y);
        for (int x = 0; x < size.width(); ++x)
            if (inside_rounded(r, radius, x, y)) row[x] = 255;
    }
    return mask;
}

void fill_rounded_rect(QImage& img, const QRect& rect, int radius, QRgb color) {
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (inside_rounded(rect, radius, x, y)) set_px(img, x, y, color);
}

void outline_rounded_rect(QImage& img, const QRect& rect, int radius, int width, QRgb color) {
    const QRect inner = rect.adjusted(width, width, -width, -width);
    const int inner_radius = std::max(radius - width, 0);
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            if (inside_rounded(rect, radius, x, y) &&
                (inner.isEmpty() || !inside_rounded(inner, inner_radius, x, y)))
                set_px(img, x, y, color);
}

void fill_ellipse(QImage& img, const QRect& box, QRgb color) {
    const double cx = (box.left() + box.right()) / 2.0;
    const double cy = (box.top() + box.bottom()) / 2.0;
    const double rx = box.width() / 2.0, ry = box.height() / 2.0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const double dx = (x - cx) / rx, dy = (y - cy) / ry;
            if (dx * dx + dy * dy <= 1.0) set_px(img, x, y, color);
        }
}

QImage pill(QSize size, QRgb fill, std::optional<QRgb> border) {
    QImage img(size, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    const QRect r(QPoint(0, 0), size);
    const int radius = size.height() / 2;
    fill_rounded_rect(img, r, radius, fill | 0xff000000u);
    if (border) outline_rounded_rect(img, r, radius, 1, *border | 0xff000000u);
    return img;
}

void alpha_composite(QImage& dst, const QImage& src_any, QPoint at) {
    const QImage src = to_rgba(src_any);
    if (dst.format() != QImage::Format_ARGB32) dst = to_rgba(dst);
    for (int sy = 0; sy < src.height(); ++sy) {
        const int y = sy + at.y();
        if (y < 0 || y >= dst.height()) continue;
        const auto* srow = reinterpret_cast<const QRgb*>(src.constScanLine(sy));
        auto* drow = reinterpret_cast<QRgb*>(dst.scanLine(y));
        for (int sx = 0; sx < src.width(); ++sx) {
            const int x = sx + at.x();
            if (x < 0 || x >= dst.width()) continue;
            const QRgb s = srow[sx], d = drow[x];
            const double sa = qAlpha(s) / 255.0, da = qAlpha(d) / 255.0;
            const double oa = sa + da * (1.0 - sa);
            if (oa <= 0.0) {
                drow[x] = 0;
                continue;
            }
            auto mix = [&](int sc, int dc) {
                return clamp8((sc * sa + dc * da * (1.0 - sa)) / oa);
            };
            drow[x] = qRgba(mix(qRed(s), qRed(d)), mix(qGreen(s), qGreen(d)),
                            mix(qBlue(s), qBlue(d)), clamp8(oa * 255.0));
        }
    }
}

void put_alpha(QImage& img, const QImage& mask) {
    if (img.format() != QImage::Format_ARGB32) img = to_rgba(img);
    const QImage m = mask.convertToFormat(QImage::Format_Grayscale8);
    const int h = std::min(img.height(), m.height()), w = std::min(img.width(), m.width());
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
        const uchar* mrow = m.constScanLine(y);
        for (int x = 0; x < w; ++x) row[x] = (row[x] & 0x00ffffffu) | (QRgb(mrow[x]) << 24);
    }
}

}  // namespace kc::ui::imaging
