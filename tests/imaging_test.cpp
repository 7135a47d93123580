// The image operations against values computed here independently.
#include "ui/imaging.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace kc::ui::imaging;

namespace {

QImage gray_row(const std::vector<int>& values, int height = 1) {
    QImage img(static_cast<int>(values.size()), height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < img.width(); ++x) {
            const int v = values[static_cast<std::size_t>(x)];
            img.setPixel(x, y, qRgb(v, v, v));
        }
    return img;
}

double cubic(double x) {  // Keys, a = -0.5, written out
    x = std::abs(x);
    if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
    if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
    return 0;
}

double lanczos3(double x) {
    if (x == 0) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Direct 1-D convolution resize of a row: the reference the fast code is checked against.
std::vector<double> reference_resize(const std::vector<double>& in, int out, bool lanczos) {
    const double scale = static_cast<double>(in.size()) / out;
    const double fs = std::max(scale, 1.0);
    const double reach = (lanczos ? 3.0 : 2.0) * fs;
    std::vector<double> result;
    for (int i = 0; i < out; ++i) {
        const double c = (i + 0.5) * scale;
        double sum = 0, total = 0;
        for (int x = 0; x < static_cast<int>(in.size()); ++x) {
            const double d = (x + 0.5 - c);
            if (std::abs(d) >= reach) continue;
            const double w = lanczos ? lanczos3(d / fs) : cubic(d / fs);
            sum += w * in[static_cast<std::size_t>(x)];
            total += w;
        }
        result.push_back(sum / total);
    }
    return result;
}

}  // namespace

TEST(Imaging, ResizeMatchesADirectConvolution) {
    std::mt19937 rng(7);
    std::vector<int> values(37);
    for (int& v : values) v = static_cast<int>(rng() % 256);
    std::vector<double> in(values.begin(), values.end());
    for (bool lanczos : {false, true})
        for (int out : {5, 12, 36, 37, 50, 111}) {
            const QImage r = resize(gray_row(values, 3), QSize(out, 3),
                                    lanczos ? Filter::Lanczos : Filter::Bicubic);
            const auto expected = reference_resize(in, out, lanczos);
            for (int x = 0; x < out; ++x) {
                const double e = std::clamp(expected[static_cast<std::size_t>(x)], 0.0, 255.0);
                for (int y = 0; y < 3; ++y)
                    EXPECT_NEAR(qRed(r.pixel(x, y)), e, 0.51) << lanczos << " " << out << " " << x;
            }
        }
}

TEST(Imaging, KnownValuesAndInvariants) {
    // A constant image stays constant under every filter and size.
    QImage flat(40, 30, QImage::Format_RGB32);
    flat.fill(qRgb(12, 200, 77));
    for (Filter f : {Filter::Bicubic, Filter::Lanczos})
        for (QSize s : {QSize(1, 1), QSize(13, 7), QSize(81, 64)}) {
            const QImage r = resize(flat, s, f);
            for (int y = 0; y < s.height(); ++y)
                for (int x = 0; x < s.width(); ++x) ASSERT_EQ(r.pixel(x, y), qRgb(12, 200, 77));
        }
    // Halving 0 0 255 255 with bicubic, by hand: output 0 is centred at 1.0 in the source;
    // pixels 0..3 lie at -0.5, 0.5, 1.5, 2.5 from it, i.e. -0.25, 0.25, 0.75, 1.25 once the
    // filter is widened by 2, with weights 0.8671875, 0.8671875, 0.2265625, -0.0703125.
    // Value: 255 * (0.2265625 - 0.0703125) / 1.890625 = 21.07; output 1 mirrors it.
    const QImage half = resize(gray_row({0, 0, 255, 255}), QSize(2, 1), Filter::Bicubic);
    EXPECT_EQ(qRed(half.pixel(0, 0)), 21);
    EXPECT_EQ(qRed(half.pixel(1, 0)), 234);
    // Bicubic reproduces a linear ramp exactly away from the borders when enlarging.
    std::vector<int> ramp;
    for (int i = 0; i < 32; ++i) ramp.push_back(i * 8);
    const QImage up = resize(gray_row(ramp), QSize(64, 1), Filter::Bicubic);
    for (int x = 8; x < 56; ++x) EXPECT_NEAR(qRed(up.pixel(x, 0)), (x - 0.5) * 4, 0.51) << x;
}

TEST(Imaging, ResizeFiltersAlphaPremultiplied) {
    // Half opaque red, half transparent green: no green may bleed into the result.
    QImage img(8, 1, QImage::Format_ARGB32);
    for (int x = 0; x < 8; ++x)
        img.setPixel(x, 0, x < 4 ? qRgba(255, 0, 0, 255) : qRgba(0, 255, 0, 0));
    const QImage r = resize(img, QSize(3, 1), Filter::Lanczos);
    ASSERT_TRUE(r.hasAlphaChannel());
    const QRgb mid = r.pixel(1, 0);
    EXPECT_GT(qAlpha(mid), 60);
    EXPECT_LT(qAlpha(mid), 200);
    EXPECT_EQ(qGreen(mid), 0);
    EXPECT_GE(qRed(mid), 254);
}

TEST(Imaging, GaussianBlur) {
    QImage flat(50, 40, QImage::Format_RGB32);
    flat.fill(qRgb(90, 91, 92));
    const QImage b = gaussian_blur(flat, 20);
    EXPECT_EQ(b.pixel(0, 0), qRgb(90, 91, 92));
    EXPECT_EQ(b.pixel(25, 20), qRgb(90, 91, 92));

    // A step edge between x = 49 and 50 blurs symmetrically and follows the normal curve.
    std::vector<int> step(100);
    for (int x = 50; x < 100; ++x) step[static_cast<std::size_t>(x)] = 255;
    const double sigma = 4;
    const QImage e = gaussian_blur(gray_row(step, 5), sigma);
    for (int k = 0; k < 20; ++k) {
        const int lo = qRed(e.pixel(49 - k, 2)), hi = qRed(e.pixel(50 + k, 2));
        EXPECT_NEAR(lo + hi, 255, 1) << k;
        const double expected = 255 * 0.5 * std::erfc((k + 0.5) / (sigma * std::sqrt(2.0)));
        EXPECT_NEAR(lo, expected, 2.0) << k;
    }
    EXPECT_EQ(qRed(e.pixel(0, 2)), 0);
    EXPECT_EQ(qRed(e.pixel(99, 2)), 255);
}

TEST(Imaging, CoverFit) {
    struct Case {
        QSize in;
        QSize scaled;  // nw x nh
        QPoint kept;   // left, top of the crop
    };
    // 1000x1000 → scale 0.78 → 780x780, rows 130..649; exact size is kept whole;
    // 1561x520 → scale 1 → left 390 (one more pixel dropped on the right).
    for (const Case& c :
         {Case{{1000, 1000}, {780, 780}, {0, 130}}, Case{{780, 520}, {780, 520}, {0, 0}},
          Case{{1561, 520}, {1561, 520}, {390, 0}}}) {
        QImage img(c.in, QImage::Format_RGB32);
        // A pattern that tells rows and columns apart.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgb(x % 256, y % 256, 9));
        const QImage out = cover(img, QSize(780, 520));
        ASSERT_EQ(out.size(), QSize(780, 520));
        const QImage scaled = resize(img, c.scaled, Filter::Lanczos);
        EXPECT_EQ(out, scaled.copy(QRect(c.kept, QSize(780, 520)))) << c.in.width();
    }
}

TEST(Imaging, RoundedShapesAreHardEdged) {
    const QImage mask = rounded_mask(QSize(384, 432), 28);
    ASSERT_EQ(mask.format(), QImage::Format_Grayscale8);
    auto at = [&](int x, int y) { return static_cast<int>(mask.constScanLine(y)[x]); };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(5, 5), 0);
    EXPECT_EQ(at(383, 431), 0);
    EXPECT_EQ(at(192, 0), 255);  // straight edges reach the border
    EXPECT_EQ(at(0, 216), 255);
    EXPECT_EQ(at(28, 28), 255);
    for (int y = 0; y < 432; ++y)
        for (int x = 0; x < 384; ++x) {
            const int v = at(x, y);
            ASSERT_TRUE(v == 0 || v == 255);                      // no anti-aliasing
            ASSERT_EQ(v, at(383 - x, 431 - y)) << x << "," << y;  // symmetric
        }

    // Pill: fully round ends of radius h/2, transparent outside, a 1-pixel border.
    const QImage field = pill(QSize(304, 42), qRgb(255, 255, 255), qRgb(229, 226, 240));
    EXPECT_EQ(field.pixel(0, 0), 0u);
    EXPECT_EQ(field.pixel(152, 0), qRgba(229, 226, 240, 255));
    EXPECT_EQ(field.pixel(152, 41), qRgba(229, 226, 240, 255));
    EXPECT_EQ(field.pixel(152, 1), qRgba(255, 255, 255, 255));
    EXPECT_EQ(field.pixel(0, 21), qRgba(229, 226, 240, 255));
    EXPECT_EQ(field.pixel(6, 5), 0u);  // cut away by the round end
    const QImage btn = pill(QSize(304, 48), qRgb(124, 58, 237));
    EXPECT_EQ(btn.pixel(152, 24), qRgba(124, 58, 237, 255));
    EXPECT_EQ(btn.pixel(303, 24), qRgba(124, 58, 237, 255));
    EXPECT_EQ(qAlpha(btn.pixel(303, 0)), 0);

    // A disc inscribed in 40..62: centre 51, radius 11.5.
    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    fill_ellipse(img, QRect(QPoint(40, 40), QPoint(62, 62)), qRgba(1, 2, 3, 255));
    EXPECT_EQ(img.pixel(40, 51), qRgba(1, 2, 3, 255));
    EXPECT_EQ(img.pixel(62, 51), qRgba(1, 2, 3, 255));
    EXPECT_EQ(img.pixel(51, 40), qRgba(1, 2, 3, 255));
    EXPECT_EQ(img.pixel(40, 40), 0u);
    EXPECT_EQ(img.pixel(63, 51), 0u);
}

TEST(Imaging, CompositingAndMaskKeepColourChannels) {
    QImage dst(2, 1, QImage::Format_ARGB32);
    dst.setPixel(0, 0, qRgba(0, 0, 255, 255));
    dst.setPixel(1, 0, qRgba(0, 0, 0, 0));
    QImage veil(2, 1, QImage::Format_ARGB32);
    veil.fill(QColor(255, 255, 255, 210));
    alpha_composite(dst, veil);
    // 255 * 210/255 + 0 * 45/255 = 210 red/green, 255 blue stays.
    EXPECT_NEAR(qRed(dst.pixel(0, 0)), 210, 1);
    EXPECT_EQ(qBlue(dst.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(dst.pixel(0, 0)), 255);
    EXPECT_EQ(dst.pixel(1, 0), qRgba(255, 255, 255, 210));  // over nothing: the source itself

    QImage mask(2, 1, QImage::Format_Grayscale8);
    mask.fill(0);
    put_alpha(dst, mask);
    EXPECT_EQ(qAlpha(dst.pixel(0, 0)), 0);
    EXPECT_EQ(qBlue(dst.pixel(0, 0)), 255);  // colour kept under zero alpha
    EXPECT_EQ(to_rgb(dst).pixel(0, 0) & 0xffffff, dst.pixel(0, 0) & 0xffffff);
}
