// Draws the application icon (a broadcast mast sending radio waves, on a blue
// tile) and writes the two files the build ships:
//   AppIcon.png  128 by 128, the picture the About box shows;
//   app.ico      the Windows icon group: 16, 32 and 48 pixels in 256 colours,
//                16, 32, 48 and 256 pixels in 32-bit colour.
// Usage: make_app_icons <output folder>
// Each size is drawn afresh rather than scaled down, so the small ones stay crisp.

#include <QtEndian>
#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The design is laid out on a 256-unit grid and scaled to the size asked for.
// Lines get thicker in grid units at small sizes, so that none falls below
// about one and a half pixels.
QImage DrawIcon(int size) {
    // Draws on a premultiplied ARGB image cleared to transparent, so everything outside the
    // rounded tile stays fully see-through, and each later layer is painted over the earlier ones.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double scale = size / 256.0;
    p.scale(scale, scale);
    // Gives a pen width in grid units that is never thinner than minPixels real pixels. At 16
    // pixels the scale is 0.0625, so line(11, 1.6) is max(11, 25.6), which is 25.6 units or 1.6
    // pixels; at 256 pixels it stays 11.
    const auto line = [scale](double units, double minPixels) { return std::max(units, minPixels / scale); };

    // The tile.
    const QRectF tile(12, 12, 232, 232);
    const double radius = size <= 16 ? 36 : 50;
    QLinearGradient blue(0, tile.top(), 0, tile.bottom());
    blue.setColorAt(0.0, QColor(0x3B, 0x82, 0xF6));
    blue.setColorAt(1.0, QColor(0x12, 0x2E, 0x7A));
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawRoundedRect(tile, radius, radius);
    // The gloss is a white wash fading from alpha 60 to nothing at the tile's middle. It is drawn
    // over the top half only, with the same corner radius, and is left off at 16 pixels.
    if (size >= 32) {
        QLinearGradient gloss(0, tile.top(), 0, tile.center().y());
        gloss.setColorAt(0.0, QColor(255, 255, 255, 60));
        gloss.setColorAt(1.0, QColor(255, 255, 255, 0));
        p.setBrush(gloss);
        p.drawRoundedRect(QRectF(tile.left(), tile.top(), tile.width(), tile.height() / 2), radius, radius);
    }

    const QPointF top(128, 96);  // the mast's tip, where the waves start
    const QColor white(255, 255, 255);

    // Radio waves either side of the tip.
    const std::vector<double> radii = size <= 16 ? std::vector<double>{54, 92}
                                      : size <= 32 ? std::vector<double>{44, 76}
                                                   : std::vector<double>{38, 64, 90};
    // Each wave further out is fainter. At 48 pixels and up the alphas are 255, 195 and 135; at 32
    // and below they are 255 and 185.
    for (size_t i = 0; i < radii.size(); ++i) {
        QColor c = white;
        c.setAlpha(255 - static_cast<int>(i) * (size <= 32 ? 70 : 60));
        QPen pen(c, line(11, 1.6), Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const double r = radii[i];
        const QRectF box(top.x() - r, top.y() - r, 2 * r, 2 * r);
        // Qt measures arc angles in sixteenths of a degree. Each arc spans 76 degrees, centred on
        // three o'clock for the right arc (from -38) and on nine o'clock for the left arc (from
        // 142).
        const int span = 76 * 16;
        p.drawArc(box, -38 * 16, span);        // right side
        p.drawArc(box, (180 - 38) * 16, span);  // left side
    }

    // The mast: two legs from the tip to the ground, with cross-bracing.
    QPen mast(white, line(10, 1.5), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(mast);
    const QPointF leftFoot(84, 222), rightFoot(172, 222);
    // Finds the point on a leg at height y by linear interpolation from the tip to the foot. For
    // the left leg at y = 146, t = 50/126 ≈ 0.40, so x ≈ 128 - 44 × 0.40 ≈ 110.5.
    const auto legAt = [&](const QPointF& foot, double y) {
        const double t = (y - top.y()) / (foot.y() - top.y());
        return QPointF(top.x() + (foot.x() - top.x()) * t, y);
    };
    p.drawLine(top, leftFoot);
    p.drawLine(top, rightFoot);
    // The 16-pixel icon gets a single bar. The other sizes get three, and the bar at 222 joins the
    // feet.
    const std::vector<double> bars = size <= 16 ? std::vector<double>{176} : std::vector<double>{146, 186, 222};
    for (double y : bars) p.drawLine(legAt(leftFoot, y), legAt(rightFoot, y));
    if (size >= 48) {
        QPen brace(white, line(6, 1.2), Qt::SolidLine, Qt::RoundCap);
        p.setPen(brace);
        // Draws an X between each pair of neighbouring bars, which gives two crosses for the three
        // bars.
        for (size_t i = 0; i + 1 < bars.size(); ++i) {
            p.drawLine(legAt(leftFoot, bars[i]), legAt(rightFoot, bars[i + 1]));
            p.drawLine(legAt(rightFoot, bars[i]), legAt(leftFoot, bars[i + 1]));
        }
    }

    // The beacon on the tip.
    const double beacon = size <= 16 ? 22 : 16;
    // The glow's centre sits 4 units up and left of the beacon's centre, which puts the bright
    // spot off-centre.
    QRadialGradient glow(top + QPointF(-4, -4), beacon * 1.4);
    glow.setColorAt(0.0, QColor(0xFF, 0xC2, 0x7A));
    glow.setColorAt(0.6, QColor(0xFF, 0x6A, 0x2B));
    glow.setColorAt(1.0, QColor(0xD9, 0x34, 0x10));
    p.setPen(size >= 32 ? QPen(white, line(4, 1.0)) : Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(top, beacon, beacon);
    p.end();
    // Returns non-premultiplied ARGB32. This is the form IconBitmap copies channel bytes and alpha
    // from.
    return image.convertToFormat(QImage::Format_ARGB32);
}

// A palette of at most 255 colours by median cut over the opaque pixels
// (index 0 stays black for the transparent ones).
QList<QRgb> MedianCutPalette(const QImage& image) {
    // Only pixels with alpha of at least 128 are counted, and they are forced opaque. This is the
    // same threshold the transparency mask uses.
    std::vector<QRgb> pixels;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) >= 128) pixels.push_back(image.pixel(x, y) | 0xFF000000u);
    // A box is a half-open range [begin, end) within pixels, which is reordered in place as boxes
    // are split.
    struct Box {
        size_t begin, end;
    };
    const auto channel = [](QRgb c, int k) { return k == 0 ? qRed(c) : k == 1 ? qGreen(c) : qBlue(c); };
    // Returns the channel with the largest max-minus-min spread, with the earlier channel winning
    // a tie. For an empty box the range reported is -1.
    const auto widest = [&](const Box& b, int* range) {
        int best = 0, bestRange = -1;
        for (int k = 0; k < 3; ++k) {
            int lo = 255, hi = 0;
            for (size_t i = b.begin; i < b.end; ++i) {
                lo = std::min(lo, channel(pixels[i], k));
                hi = std::max(hi, channel(pixels[i], k));
            }
            if (hi - lo > bestRange) bestRange = hi - lo, best = k;
        }
        *range = bestRange;
        return best;
    };
    std::vector<Box> boxes{{0, pixels.size()}};
    // Each round splits the box with the widest spread that has more than one pixel. Boxes whose
    // spread is 0 are never chosen, so the loop stops early when every box is one colour.
    while (boxes.size() < 255) {
        int pick = -1, pickRange = 0, pickChannel = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            int range = 0;
            const int k = widest(boxes[i], &range);
            if (boxes[i].end - boxes[i].begin > 1 && range > pickRange) pick = static_cast<int>(i), pickRange = range, pickChannel = k;
        }
        if (pick < 0) break;
        Box b = boxes[pick];
        // Sorts the box by its widest channel and cuts it at the middle of its count, so [0, 10)
        // becomes [0, 5) and [5, 10).
        std::sort(pixels.begin() + b.begin, pixels.begin() + b.end,
                  [&](QRgb l, QRgb r) { return channel(l, pickChannel) < channel(r, pickChannel); });
        const size_t mid = (b.begin + b.end) / 2;
        boxes[pick] = {b.begin, mid};
        boxes.push_back({mid, b.end});
    }
    QList<QRgb> palette{qRgb(0, 0, 0)};
    for (const Box& b : boxes) {
        // An empty box occurs only when there were no opaque pixels at all.
        if (b.begin == b.end) continue;
        long r = 0, g = 0, bl = 0;
        for (size_t i = b.begin; i < b.end; ++i) r += qRed(pixels[i]), g += qGreen(pixels[i]), bl += qBlue(pixels[i]);
        const long n = static_cast<long>(b.end - b.begin);
        palette << qRgb(static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(bl / n));
    }
    while (palette.size() < 256) palette << qRgb(0, 0, 0);
    return palette;
}

void Put16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}
void Put32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// An icon image in the device-independent bitmap form: header, palette (8 bit),
// colour rows bottom-up, then the 1-bit transparency mask.
QByteArray IconBitmap(const QImage& argb, int bits) {
    // Assumes a square image.
    const int n = argb.width();
    const QList<QRgb> palette = bits == 8 ? MedianCutPalette(argb) : QList<QRgb>{};
    QImage indexed;
    // Alpha is dropped before mapping to the palette. Transparent pixels are then written as index
    // 0 regardless of what they mapped to.
    if (bits == 8) indexed = argb.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_Indexed8, palette, Qt::ThresholdDither);
    // Rows are padded to multiples of 4 bytes. At 16 pixels, the 8-bit colour row is 16 bytes and
    // the mask row rounds up from 2 bytes to 4; at 48 pixels, the 32-bit colour row is 192 bytes
    // and the mask row rounds up from 6 to 8.
    const int colourStride = ((n * bits / 8) + 3) & ~3;
    const int maskStride = (((n + 7) / 8) + 3) & ~3;

    QByteArray out;
    Put32(out, 40);
    Put32(out, static_cast<quint32>(n));
    Put32(out, static_cast<quint32>(2 * n));  // colour rows and mask rows
    // One plane and the bit depth, followed by compression 0, the pixel data size, zero
    // resolutions, 256 colours used for 8-bit, and 0 important colours.
    Put16(out, 1);
    Put16(out, static_cast<quint16>(bits));
    Put32(out, 0);
    Put32(out, static_cast<quint32>((colourStride + maskStride) * n));
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, bits == 8 ? 256 : 0);
    Put32(out, 0);
    // Palette entries are blue, green, red and a zero byte; the 32-bit form has no palette.
    for (QRgb c : palette) {
        out.append(static_cast<char>(qBlue(c))).append(static_cast<char>(qGreen(c))).append(static_cast<char>(qRed(c))).append('\0');
    }
    for (int y = n - 1; y >= 0; --y) {
        QByteArray row;
        for (int x = 0; x < n; ++x) {
            const QRgb c = argb.pixel(x, y);
            if (bits == 8) {
                row.append(static_cast<char>(qAlpha(c) >= 128 ? indexed.pixelIndex(x, y) : 0));
            } else {
                row.append(static_cast<char>(qBlue(c))).append(static_cast<char>(qGreen(c)));
                row.append(static_cast<char>(qRed(c))).append(static_cast<char>(qAlpha(c)));
            }
        }
        row.append(QByteArray(colourStride - row.size(), '\0'));
        out += row;
    }
    for (int y = n - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        for (int x = 0; x < n; ++x) {
            // A set bit marks a transparent pixel, with the leftmost pixel in the high bit. For
            // example, x = 9 sets 0x40 in byte 1.
            if (qAlpha(argb.pixel(x, y)) < 128) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
        }
        out += row;
    }
    return out;
}

QByteArray Png(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return data;
}

QByteArray IconFile() {
    struct Entry {
        int size, bits;
    };
    const Entry entries[] = {{16, 8}, {32, 8}, {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}};
    std::vector<QByteArray> images;
    for (const Entry& e : entries) {
        const QImage drawn = DrawIcon(e.size);
        // The 256-pixel image is stored as PNG data rather than as a bitmap.
        images.push_back(e.size == 256 ? Png(drawn) : IconBitmap(drawn, e.bits));
    }
    QByteArray out;
    Put16(out, 0);
    Put16(out, 1);  // an icon file
    Put16(out, static_cast<quint16>(std::size(entries)));
    // The first image follows the 6-byte header and seven 16-byte directory entries, so it starts
    // at 118. Each later offset adds the previous image's size.
    quint32 offset = 6 + 16 * static_cast<quint32>(std::size(entries));
    for (size_t i = 0; i < std::size(entries); ++i) {
        const int n = entries[i].size;
        // A width or height byte of 0 stands for 256.
        out.append(static_cast<char>(n == 256 ? 0 : n)).append(static_cast<char>(n == 256 ? 0 : n));
        out.append('\0').append('\0');  // colour count (0: 256 or more), reserved
        Put16(out, 1);
        Put16(out, static_cast<quint16>(entries[i].bits));
        Put32(out, static_cast<quint32>(images[i].size()));
        Put32(out, offset);
        offset += static_cast<quint32>(images[i].size());
    }
    for (const QByteArray& image : images) out += image;
    return out;
}

bool Write(const QString& path, const QByteArray& data) {
    QFile file(path);
    // Fails on an open error or a short write, printing the path to stderr.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size()) {
        std::fprintf(stderr, "make_app_icons: can't write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_app_icons <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Because of the short-circuit, app.ico is not attempted if AppIcon.png fails. Exit codes are
    // 2 for wrong usage, 1 for a write failure, and 0 for success.
    const bool ok = Write(out.filePath(QStringLiteral("AppIcon.png")), Png(DrawIcon(128))) &&
                    Write(out.filePath(QStringLiteral("app.ico")), IconFile());
    return ok ? 0 : 1;
}
