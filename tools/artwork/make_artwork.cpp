// Draws the project's own artwork: the logo (with alpha), the hero picture behind the login
// card, and the multi-size Windows icon. Deterministic, so the committed files can be remade.
//
//   make_artwork <output folder>
#include "ui/imaging.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using kc::ui::imaging::Filter;

QImage draw_logo(int size) {
    QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);

    // Rounded violet tile.
    QLinearGradient tile(0, 0, 256, 256);
    tile.setColorAt(0.0, QColor(139, 92, 246));
    tile.setColorAt(1.0, QColor(76, 29, 149));
    QPainterPath square;
    square.addRoundedRect(QRectF(8, 8, 240, 240), 58, 58);
    p.fillPath(square, tile);
    // A soft highlight on the upper half gives the tile some depth.
    QLinearGradient gloss(0, 8, 0, 140);
    gloss.setColorAt(0.0, QColor(255, 255, 255, 70));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(square, gloss);

    // The mark: a stem and two swept wings, a kestrel seen in a stoop, reading as a "K".
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    QPainterPath stem;
    stem.addRoundedRect(QRectF(64, 58, 30, 140), 15, 15);
    p.drawPath(stem);
    QPainterPath upper;
    upper.moveTo(100, 132);
    upper.cubicTo(130, 96, 160, 72, 196, 58);
    upper.cubicTo(186, 92, 160, 122, 122, 146);
    upper.closeSubpath();
    p.drawPath(upper);
    QPainterPath lower;
    lower.moveTo(108, 140);
    lower.cubicTo(140, 150, 168, 172, 194, 200);
    lower.cubicTo(160, 198, 128, 182, 102, 158);
    lower.closeSubpath();
    p.drawPath(lower);
    // The eye.
    p.setBrush(QColor(250, 204, 21));
    p.drawEllipse(QPointF(176, 90), 9, 9);
    p.end();
    return img.convertToFormat(QImage::Format_ARGB32);
}

double hill(double x, double base, double amp, double f1, double f2, double phase) {
    return base + amp * (0.6 * std::sin(x * f1 + phase) + 0.4 * std::sin(x * f2 + 2.0 * phase));
}

QImage draw_hero(int W, int H) {
    std::mt19937 rng(20261215u);
    auto uni = [&](double a, double b) {
        return a + (b - a) * (static_cast<double>(rng() % 100000) / 100000.0);
    };

    QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double horizon = H * 0.64;

    // Dusk sky: deep blue above, lavender, then a warm band at the horizon.
    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0.00, QColor(22, 24, 52));
    sky.setColorAt(0.45, QColor(70, 62, 118));
    sky.setColorAt(0.80, QColor(176, 128, 150));
    sky.setColorAt(1.00, QColor(240, 188, 150));
    p.fillRect(QRectF(0, 0, W, horizon + 2), sky);

    // A low sun glow to the right, where the window shows the picture sharp.
    QRadialGradient glow(QPointF(W * 0.74, horizon - H * 0.02), W * 0.32);
    glow.setColorAt(0.0, QColor(255, 224, 180, 200));
    glow.setColorAt(0.25, QColor(255, 200, 160, 90));
    glow.setColorAt(1.0, QColor(255, 190, 150, 0));
    p.fillRect(QRectF(0, 0, W, horizon + 2), glow);

    // A few stars high up.
    for (int i = 0; i < 70; ++i) {
        const double x = uni(0, W), y = uni(0, horizon * 0.4);
        const int a = static_cast<int>(uni(40, 150));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, a));
        p.drawEllipse(QPointF(x, y), 1.3, 1.3);
    }

    // Two ranges of distant hills.
    auto range = [&](double base, double amp, double f1, double f2, double phase, QColor c) {
        QPainterPath path;
        path.moveTo(0, H);
        for (int x = 0; x <= W; x += 6) path.lineTo(x, hill(x, base, amp, f1, f2, phase));
        path.lineTo(W, H);
        path.closeSubpath();
        p.fillPath(path, c);
    };
    range(horizon - H * 0.10, H * 0.035, 0.0031, 0.0087, 0.7, QColor(120, 100, 150, 170));
    range(horizon - H * 0.05, H * 0.025, 0.0052, 0.0121, 2.1, QColor(84, 72, 120, 210));

    // The plant: one silhouette colour, lit windows, aviation lights.
    const QColor steel(36, 32, 62);
    p.setPen(Qt::NoPen);
    p.setBrush(steel);
    struct Block {
        double x, w, h;
    };
    const std::vector<Block> halls = {{0.02, 0.10, 0.09}, {0.11, 0.07, 0.13}, {0.19, 0.12, 0.08},
                                      {0.46, 0.09, 0.11}, {0.55, 0.13, 0.07}, {0.80, 0.10, 0.10},
                                      {0.90, 0.09, 0.06}};
    std::vector<QRectF> windows;
    for (const Block& b : halls) {
        const QRectF r(W * b.x, horizon - H * b.h, W * b.w, H * b.h + 2);
        p.drawRect(r);
        // Saw-tooth roof.
        const int teeth = std::max(2, static_cast<int>(b.w * 40));
        QPainterPath roof;
        roof.moveTo(r.left(), r.top());
        for (int t = 0; t < teeth; ++t) {
            const double x0 = r.left() + r.width() * t / teeth;
            const double x1 = r.left() + r.width() * (t + 1) / teeth;
            roof.lineTo(x0 + (x1 - x0) * 0.75, r.top() - H * 0.018);
            roof.lineTo(x1, r.top());
        }
        roof.closeSubpath();
        p.drawPath(roof);
        for (double wy = r.top() + H * 0.02; wy < horizon - H * 0.015; wy += H * 0.022)
            for (double wx = r.left() + W * 0.006; wx < r.right() - W * 0.008; wx += W * 0.011)
                if (uni(0, 1) < 0.28) windows.emplace_back(wx, wy, W * 0.005, H * 0.009);
    }
    // Storage tanks.
    for (double cx : {0.34, 0.39, 0.70}) {
        const double tw = W * 0.045, th = H * 0.075;
        const QRectF r(W * cx - tw / 2, horizon - th, tw, th + 2);
        p.drawRect(r);
        p.drawEllipse(QRectF(r.left(), r.top() - H * 0.012, tw, H * 0.024));
    }
    // A cooling tower.
    {
        const double cx = W * 0.63, base_w = W * 0.075, top_w = W * 0.05, th = H * 0.19;
        QPainterPath tower;
        tower.moveTo(cx - base_w / 2, horizon + 2);
        tower.cubicTo(cx - base_w * 0.32, horizon - th * 0.5, cx - top_w * 0.36, horizon - th * 0.8,
                      cx - top_w / 2, horizon - th);
        tower.lineTo(cx + top_w / 2, horizon - th);
        tower.cubicTo(cx + top_w * 0.36, horizon - th * 0.8, cx + base_w * 0.32, horizon - th * 0.5,
                      cx + base_w / 2, horizon + 2);
        tower.closeSubpath();
        p.drawPath(tower);
    }
    // Chimneys.
    struct Stack {
        double x, h;
    };
    const std::vector<Stack> stacks = {{0.145, 0.30}, {0.24, 0.22}, {0.505, 0.26}, {0.85, 0.24}};
    for (const Stack& s : stacks) {
        const double sw = W * 0.011;
        p.setBrush(steel);
        p.drawRect(QRectF(W * s.x - sw / 2, horizon - H * s.h, sw, H * s.h + 2));
        p.setBrush(QColor(255, 80, 80, 230));
        p.drawEllipse(QPointF(W * s.x, horizon - H * s.h - 4), 3.2, 3.2);
    }
    // A pipe rack across the site.
    p.setBrush(steel);
    p.drawRect(QRectF(0, horizon - H * 0.028, W, H * 0.006));
    for (double x = 0; x < W; x += W * 0.03)
        p.drawRect(QRectF(x, horizon - H * 0.028, 3, H * 0.03));
    // Lit windows, warm.
    p.setBrush(QColor(255, 206, 130, 220));
    for (const QRectF& w : windows) p.drawRect(w);

    // Ground and a calm canal reflecting the sky.
    QLinearGradient water(0, horizon, 0, H);
    water.setColorAt(0.0, QColor(150, 116, 140));
    water.setColorAt(0.35, QColor(62, 54, 96));
    water.setColorAt(1.0, QColor(16, 16, 34));
    p.fillRect(QRectF(0, horizon + 2, W, H - horizon), water);
    for (int i = 0; i < 60; ++i) {
        const double y = uni(horizon + 6, H * 0.9);
        const double len = uni(W * 0.02, W * 0.12) * (1.0 - (y - horizon) / H);
        const double x = uni(W * 0.45, W * 0.98) - len / 2;
        p.setBrush(QColor(255, 214, 170, static_cast<int>(uni(25, 80))));
        p.drawRect(QRectF(x, y, len, 2.0));
    }
    // A darker near shore closes the picture softly.
    QLinearGradient shore(0, H * 0.86, 0, H);
    shore.setColorAt(0.0, QColor(14, 13, 28, 0));
    shore.setColorAt(1.0, QColor(14, 13, 28, 230));
    p.fillRect(QRectF(0, H * 0.86, W, H * 0.14), shore);
    p.end();

    // Steam from the stacks and the tower, on a layer of its own, blurred soft.
    QImage steam(W, H, QImage::Format_ARGB32);
    steam.fill(Qt::transparent);
    {
        QPainter s(&steam);
        s.setRenderHint(QPainter::Antialiasing);
        s.setPen(Qt::NoPen);
        auto plume = [&](double x, double y, double spread, int puffs) {
            for (int i = 0; i < puffs; ++i) {
                const double t = static_cast<double>(i) / puffs;
                const double r = spread * (0.4 + t * 1.3);
                s.setBrush(QColor(255, 244, 236, static_cast<int>(70 * (1.0 - t))));
                s.drawEllipse(QPointF(x + t * W * 0.10, y - t * H * 0.12), r * 1.4, r);
            }
        };
        for (const Stack& st : stacks) plume(W * st.x, horizon - H * st.h - 8, W * 0.012, 9);
        plume(W * 0.63, horizon - H * 0.19, W * 0.025, 8);
    }
    const QImage soft = kc::ui::imaging::gaussian_blur(steam.scaled(W / 4, H / 4), 3.0)
                            .scaled(W, H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QImage out = img.convertToFormat(QImage::Format_ARGB32);
    kc::ui::imaging::alpha_composite(out, soft);
    return kc::ui::imaging::to_rgb(out);
}

// A Windows icon holding PNG images of several sizes (Vista and later read PNG entries).
QByteArray make_ico(const QImage& logo) {
    const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
    std::vector<QByteArray> pngs;
    for (int s : sizes) {
        QByteArray data;
        QBuffer buf(&data);
        buf.open(QIODevice::WriteOnly);
        kc::ui::imaging::resize(logo, QSize(s, s), Filter::Lanczos).save(&buf, "PNG");
        pngs.push_back(data);
    }
    QByteArray ico;
    auto u16 = [&](std::uint16_t v) {
        ico.append(static_cast<char>(v & 0xff));
        ico.append(static_cast<char>(v >> 8));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v & 0xffff));
        u16(static_cast<std::uint16_t>(v >> 16));
    };
    u16(0);
    u16(1);
    u16(static_cast<std::uint16_t>(sizes.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const int s = sizes[i];
        ico.append(static_cast<char>(s >= 256 ? 0 : s));
        ico.append(static_cast<char>(s >= 256 ? 0 : s));
        ico.append('\0');  // no palette
        ico.append('\0');
        u16(1);   // colour planes
        u16(32);  // bits per pixel
        u32(static_cast<std::uint32_t>(pngs[i].size()));
        u32(offset);
        offset += static_cast<std::uint32_t>(pngs[i].size());
    }
    for (const QByteArray& png : pngs) ico.append(png);
    return ico;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_artwork <output folder>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString dir = QString::fromLocal8Bit(argv[1]);

    const QImage logo = draw_logo(512);
    const QImage logo256 = kc::ui::imaging::resize(logo, QSize(256, 256), Filter::Lanczos);
    if (!logo256.save(dir + "/logo.png", "PNG")) return 1;

    // Drawn at twice the window size, then reduced: smoother edges than antialiasing alone.
    const QImage hero =
        kc::ui::imaging::resize(draw_hero(1560, 1040), QSize(1170, 780), Filter::Lanczos);
    if (!hero.save(dir + "/auth-hero.png", "PNG")) return 1;

    QFile ico(dir + "/Logo_Kestrune.ico");
    if (!ico.open(QIODevice::WriteOnly) || ico.write(make_ico(logo256)) < 0) return 1;
    std::printf("artwork written to %s\n", argv[1]);
    return 0;
}
