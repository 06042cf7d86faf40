/*
 * Turns a playlist page's bytes into text and pulls out its schedule cells. PageText first tries
 * strict UTF-8 and, on any decoding error, decodes the whole page again with FromWindows1252,
 * which maps each byte to one UTF-16 unit. ScheduleCells then scans that text with a lazy regular
 * expression.
 */
#include "SchedulePage.h"

#include <QRegularExpression>
#include <QStringDecoder>

namespace app {

namespace {

// 0x80 to 0x9F; the rest of the code page is Latin-1.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

}  // namespace

QString FromWindows1252(const QByteArray& bytes) {
    // One byte gives one character, so the string is sized to the byte count and the loop fills
    // every slot. Bytes 0x80 to 0x9F come from the table and all others keep their value, so 0x41
    // gives U+0041 and 0xE9 gives U+00E9.
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        *out++ = QChar(b >= 0x80 && b <= 0x9F ? kHighControls[b - 0x80] : char16_t(b));
    }
    return text;
}

QString PageText(const QByteArray& bytes) {
    // Stateless, so each call decodes on its own, and hasError reflects only these bytes.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(bytes);
    if (!utf8.hasError()) return text;
    return FromWindows1252(bytes);
}

QStringList ScheduleCells(const QString& page) {
    // The lazy group ends at the first "</font" that follows, and "." doesn't match a line break,
    // so only cells on a single line are found.
    static const QRegularExpression cell(QStringLiteral("<font size=\"2\">(.*?)</font"));
    QStringList cells;
    QRegularExpressionMatchIterator matches = cell.globalMatch(page);
    while (matches.hasNext()) {
        QString text = matches.next().captured(1);
        text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
        cells.append(text.trimmed());
    }
    return cells;
}

}  // namespace app
