// Image operations the login card and the tray badge need and Qt does not offer in the exact
// form we want: convolution resizing (Lanczos, bicubic), a true Gaussian blur, hard-edged
// rounded shapes whose pixels are set rather than blended, and compositing that keeps the
// colour of fully transparent pixels.
//
// "RGBA" images here are QImage::Format_ARGB32 (straight alpha): a transparent pixel keeps its
// colour channels, which the card colour relies on.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace kc::ui::imaging {

enum class Filter { Bicubic, Lanczos };

// The image as straight-alpha RGBA, or as opaque RGB (alpha dropped, not composited).
QImage to_rgba(const QImage& img);
QImage to_rgb(const QImage& img);

// Resizes with the filter widened by the scale when shrinking, so every source pixel counts.
// Images with alpha are filtered premultiplied; the result has the source's kind (RGB or RGBA).
QImage resize(const QImage& src, QSize size, Filter filter);

// Gaussian blur with standard deviation `sigma` pixels; edges repeat the border pixels.
QImage gaussian_blur(const QImage& src, double sigma);

// Scales to cover `size` completely (aspect kept, Lanczos) and crops the centre.
QImage cover(const QImage& img, QSize size);

// 8-bit mask: 255 inside the rounded rectangle filling the image, 0 elsewhere; hard edges.
QImage rounded_mask(QSize size, int radius);

// Rounded rectangle from rect.topLeft() to rect.bottomRight(), both inside; pixels are set.
void fill_rounded_rect(QImage& img, const QRect& rect, int radius, QRgb color);
// Its outline, `width` pixels wide, measured inwards.
void outline_rounded_rect(QImage& img, const QRect& rect, int radius, int width, QRgb color);
// Filled disc inscribed in `box` (both corners inside); pixels are set.
void fill_ellipse(QImage& img, const QRect& box, QRgb color);

// Transparent image with a fully rounded pill in `fill`, optionally outlined 1 px in `border`.
QImage pill(QSize size, QRgb fill, std::optional<QRgb> border = std::nullopt);

// Source-over of `src` onto `dst` at `at`, both straight-alpha RGBA.
void alpha_composite(QImage& dst, const QImage& src, QPoint at = {0, 0});

// Replaces the alpha channel of an RGBA image by an 8-bit mask of the same size.
void put_alpha(QImage& img, const QImage& mask);

}  // namespace kc::ui::imaging
