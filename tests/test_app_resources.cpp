// The application pictures and the Windows resource script: the icon file
// has the sizes the executable needs, the About box's picture is built in,
// the committed pictures are what the drawing tool makes, and the resource
// script compiles into the icon group, version resource and manifest.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>

#include "app/AppIcon.h"
#include "support/QtTestEnvironment.h"

namespace {

// The resource folder comes from a build-time macro, and every test that reads the icon file, the
// committed picture or the resource script resolves its paths against it.
const QString kResources = QStringLiteral(DZ_APP_RESOURCES_DIR);

// A file that can't be opened gives an empty array rather than an error, so the callers' size
// assertions are what report a missing file.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads a little-endian 16-bit value with no bounds check, so callers assert the size first. Bytes
// 0x34 0x12 give 0x1234. Each char goes through uint8_t so that a byte such as 0xFF isn't
// sign-extended.
uint16_t U16(const QByteArray& d, qsizetype at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
// Joins two 16-bit halves with the low half first. Bytes 01 00 02 00 give 0x00020001.
uint32_t U32(const QByteArray& d, qsizetype at) {
    return U16(d, at) | static_cast<uint32_t>(U16(d, at + 2)) << 16;
}

// The defaulted comparison lets whole vectors of these be compared in one EXPECT_EQ.
struct IconImage {
    int size;
    int bits;
    bool operator==(const IconImage&) const = default;
};

// Lets gtest print a mismatching entry as, for example, "48px/32bit".
std::ostream& operator<<(std::ostream& out, const IconImage& i) {
    return out << i.size << "px/" << i.bits << "bit";
}

// The order matters as well as the contents. The file's directory, the reader's images and the
// compiled icon group are each compared against it position by position.
const std::vector<IconImage> kIconImages = {{16, 8}, {32, 8}, {48, 8}, {16, 32}, {32, 32}, {48, 32}, {256, 32}};

TEST(IconFile, HoldsTheSizesAndDepthsTheExecutableNeeds) {
    const QByteArray ico = ReadAll(kResources + QStringLiteral("/app.ico"));
    // The six-byte header holds a reserved zero, the type and the image count. The directory
    // entries follow it, sixteen bytes each.
    ASSERT_GE(ico.size(), 6);
    EXPECT_EQ(U16(ico, 0), 0);
    EXPECT_EQ(U16(ico, 2), 1) << "an icon, not a cursor";
    const int count = U16(ico, 4);
    // Checks that all directory entries fit in the file before any of them is read.
    ASSERT_GE(ico.size(), 6 + 16 * count);

    std::vector<IconImage> images;
    for (int i = 0; i < count; ++i) {
        // The third entry (i = 2) starts at byte 6 + 32 = 38.
        const qsizetype entry = 6 + 16 * i;
        // A single width byte can't hold 256, so a zero there stands for 256.
        const int size = static_cast<uint8_t>(ico[entry]) == 0 ? 256 : static_cast<uint8_t>(ico[entry]);
        const int bits = U16(ico, entry + 6);
        const uint32_t bytes = U32(ico, entry + 8), offset = U32(ico, entry + 12);
        images.push_back({size, bits});
        SCOPED_TRACE(testing::Message() << (IconImage{size, bits}));
        // The sum is taken in qsizetype, so two large 32-bit fields can't wrap around before they
        // are compared with the file size.
        ASSERT_LE(static_cast<qsizetype>(offset) + bytes, ico.size()) << "the image lies inside the file";
        const QByteArray data = ico.mid(offset, bytes);
        // Images stored as PNG are checked by decoding them. Any other image must begin with a
        // 40-byte bitmap header.
        if (data.startsWith("\x89PNG")) {
            EXPECT_EQ(QImage::fromData(data, "PNG").size(), QSize(size, size));
        } else {
            ASSERT_GE(data.size(), 40);
            EXPECT_EQ(U32(data, 0), 40u) << "a bitmap header";
            EXPECT_EQ(U32(data, 4), static_cast<uint32_t>(size));
            // The header's height counts the colour rows and the mask rows together, so a 32 px
            // image must declare 64.
            EXPECT_EQ(U32(data, 8), static_cast<uint32_t>(2 * size)) << "colour rows and mask rows";
            EXPECT_EQ(U16(data, 14), bits);
        }
    }
    EXPECT_EQ(images, kIconImages);

    // And a reader of icon files sees the same.
    QImageReader reader(kResources + QStringLiteral("/app.ico"), "ico");
    ASSERT_EQ(reader.imageCount(), count);
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(reader.jumpToImage(i));
        const QImage image = reader.read();
        EXPECT_EQ(image.size(), QSize(kIconImages[i].size, kIconImages[i].size)) << i;
        // The sampled point is the horizontal middle at three quarters of the height. For the 48
        // px image that is pixel (24, 36).
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the rounded corner is transparent";
        const QRgb middle = image.pixel(image.width() / 2, image.height() * 3 / 4);
        EXPECT_EQ(qAlpha(middle), 255) << "the tile is opaque";
    }
}

TEST(IconPicture, IsBuiltIntoTheProgram) {
    // The picture must be 128×128 with alpha. A second call has to return an equal image.
    const QImage icon = app::AppIcon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.size(), QSize(128, 128));
    EXPECT_TRUE(icon.hasAlphaChannel());
    EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(icon.pixel(64, 100)), 255);
    EXPECT_EQ(app::AppIcon(), icon) << "served from the cache";
}

// Pixels that differ by more than a rounding step, in any channel.
int DifferingPixels(const QImage& a, const QImage& b) {
    // Reads b at a's coordinates, so callers first assert that both images are the same size. A
    // pixel counts once however many of its channels differ by more than 8.
    int count = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > 8 || std::abs(qGreen(p) - qGreen(q)) > 8 ||
                std::abs(qBlue(p) - qBlue(q)) > 8 || std::abs(qAlpha(p) - qAlpha(q)) > 8)
                ++count;
        }
    }
    return count;
}

TEST(IconPicture, CommittedPicturesAreWhatTheDrawingToolMakes) {
    const QString tool = QStringLiteral(DZ_MAKE_APP_ICONS);
    // An empty tool path means the tools weren't built, so the test skips rather than failing.
    if (tool.isEmpty()) GTEST_SKIP() << "the tools are not part of this build (DZ_TOOLS=OFF)";
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    // The tool writes fresh pictures into the temporary folder, and those are compared with the
    // committed ones.
    ASSERT_EQ(QProcess::execute(tool, {out.path()}), 0);

    const QImage committed(kResources + QStringLiteral("/AppIcon.png"));
    const QImage drawn(out.filePath(QStringLiteral("AppIcon.png")));
    // At most one percent of the pixels may differ. A 256×256 picture, for example, may have up to
    // 655 differing pixels.
    ASSERT_EQ(drawn.size(), committed.size());
    EXPECT_LE(DifferingPixels(drawn.convertToFormat(QImage::Format_ARGB32),
                              committed.convertToFormat(QImage::Format_ARGB32)),
              drawn.width() * drawn.height() / 100)
        << "run make_app_icons app/resources after changing the drawing";

    QImageReader committedIco(kResources + QStringLiteral("/app.ico"), "ico");
    QImageReader drawnIco(out.filePath(QStringLiteral("app.ico")), "ico");
    ASSERT_EQ(drawnIco.imageCount(), committedIco.imageCount());
    for (int i = 0; i < drawnIco.imageCount(); ++i) {
        // The image counts were asserted equal just above, so both readers step through the same
        // indices.
        drawnIco.jumpToImage(i);
        committedIco.jumpToImage(i);
        const QImage a = drawnIco.read().convertToFormat(QImage::Format_ARGB32);
        const QImage b = committedIco.read().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(a.size(), b.size()) << i;
        // Each icon image may differ in two percent of its pixels, rounded down. A 16×16 image
        // allows 5.
        EXPECT_LE(DifferingPixels(a, b), a.width() * a.height() / 50) << "image " << i;
    }
}

// ---- the compiled resource script ----

struct Resource {
    // Set from the type identifier after its leading '#', so named types all map to 0.
    int type = 0;  // numeric type, or 0 when named
    QString name;  // "#n" for a numeric name
    int language = 0;
    QByteArray data;
};

// A 0xFFFF marker means a numeric identifier follows and takes four bytes in all, so FF FF 0E 00
// gives "#14". Otherwise a zero-terminated UTF-16 name is read, and at is moved past the
// terminator. The position is passed by reference so that ParseRes can read the type and then the
// name one after the other.
QString ResourceId(const QByteArray& d, qsizetype& at) {
    if (U16(d, at) == 0xFFFF) {
        const int id = U16(d, at + 2);
        at += 4;
        return QStringLiteral("#%1").arg(id);
    }
    QString name;
    for (; U16(d, at) != 0; at += 2) name += QChar(U16(d, at));
    at += 2;
    return name;
}

// The entries of a .res file: each a header (size, type, name, flags,
// language) and its data, aligned to four bytes.
std::vector<Resource> ParseRes(const QByteArray& d) {
    std::vector<Resource> out;
    qsizetype at = 0;
    // Stops once fewer than eight bytes remain, because both size fields are needed to read an
    // entry.
    while (at + 8 <= d.size()) {
        const uint32_t dataSize = U32(d, at), headerSize = U32(d, at + 4);
        qsizetype p = at + 8;
        const QString type = ResourceId(d, p);
        Resource r;
        r.type = type.startsWith(QLatin1Char('#')) ? type.mid(1).toInt() : 0;
        r.name = ResourceId(d, p);
        // The fields after the name start at the next four-byte boundary. The language is read six
        // bytes into them.
        p = (p + 3) & ~qsizetype(3);
        r.language = U16(d, p + 6);
        // The data starts headerSize bytes after the entry's start, whatever the name lengths
        // were.
        r.data = d.mid(at + headerSize, dataSize);
        if (type != QLatin1String("#0")) out.push_back(r);  // a .res file starts with an empty entry
        // The next entry is also four-byte aligned. An entry at 0 with a 32-byte header and 10
        // bytes of data is followed by one at 44, not 42.
        at = (at + headerSize + dataSize + 3) & ~qsizetype(3);
    }
    return out;
}

// A value of the version resource's string table, by its key.
std::optional<QString> VersionString(const QByteArray& data, const QString& key) {
    QByteArray needle;
    // Builds the key as UTF-16LE with its terminator. "Fi" becomes the bytes F 0 i 0 0 0, so a key
    // can't match as the prefix of a longer key.
    for (QChar c : key + QChar(0)) needle.append(static_cast<char>(c.unicode() & 0xFF)).append(static_cast<char>(c.unicode() >> 8));
    const qsizetype keyAt = data.indexOf(needle);
    if (keyAt < 0) return std::nullopt;
    // The value starts at the first four-byte boundary after the key's terminator. It ends at a
    // zero character or at the end of the data.
    qsizetype at = (keyAt + needle.size() + 3) & ~qsizetype(3);
    QString value;
    for (; at + 1 < data.size() && U16(data, at) != 0; at += 2) value += QChar(U16(data, at));
    return value;
}

TEST(ResourceScript, CompilesIntoIconGroupVersionAndManifest) {
    const QString windres = QStringLiteral(DZ_WINDRES);
    // The test skips when there is no resource compiler; a missing compiler isn't counted as a
    // failure.
    if (windres.isEmpty() || !QFileInfo(windres).isExecutable())
        GTEST_SKIP() << "no windres here (Debian package binutils-mingw-w64-x86-64)";
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    const QString res = out.filePath(QStringLiteral("app.res"));
    QProcess compile;
    compile.setWorkingDirectory(kResources);
    compile.setProcessChannelMode(QProcess::MergedChannels);
    // The host's C preprocessor stands in for the cross compiler's.
    compile.start(windres, {QStringLiteral("--preprocessor=" DZ_RC_PREPROCESSOR),
                            QStringLiteral("--preprocessor-arg=-E"), QStringLiteral("--preprocessor-arg=-xc"),
                            QStringLiteral("--preprocessor-arg=-DRC_INVOKED"), QStringLiteral("--include-dir=."),
                            QStringLiteral("-i"), QStringLiteral("app.rc"), QStringLiteral("-O"), QStringLiteral("res"),
                            QStringLiteral("-o"), res});
    // Output and errors are merged, so a failed compile shows the compiler's own messages in the
    // assertion.
    ASSERT_TRUE(compile.waitForFinished(120000));
    ASSERT_EQ(compile.exitCode(), 0) << compile.readAll().toStdString();

    std::map<int, std::vector<Resource>> byType;
    for (const Resource& r : ParseRes(ReadAll(res))) {
        // Every entry, whatever its type, must be tagged with language 0x0409.
        EXPECT_EQ(r.language, 0x0409) << "US English: type " << r.type << ", " << r.name.toStdString();
        byType[r.type].push_back(r);
    }

    // The icon group: seven images of the icon file, in its order.
    ASSERT_EQ(byType[14].size(), 1u);
    EXPECT_EQ(byType[14][0].name, QStringLiteral("IDI_ICON1"));
    // The compiled file must hold exactly one type-14 group and one type-3 entry per icon image.
    EXPECT_EQ(byType[3].size(), kIconImages.size());
    const QByteArray group = byType[14][0].data;
    ASSERT_GE(group.size(), 6);
    ASSERT_EQ(U16(group, 4), kIconImages.size());
    for (size_t i = 0; i < kIconImages.size(); ++i) {
        // The group's entries are 14 bytes each, not the icon file's 16. The bit depth still sits
        // at byte 6 of each entry.
        const qsizetype entry = 6 + 14 * static_cast<qsizetype>(i);
        const int size = static_cast<uint8_t>(group[entry]) == 0 ? 256 : static_cast<uint8_t>(group[entry]);
        EXPECT_EQ((IconImage{size, U16(group, entry + 6)}), kIconImages[i]);
    }

    // The version resource: fixed part and string table.
    ASSERT_EQ(byType[16].size(), 1u);
    const QByteArray version = byType[16][0].data;
    // The fixed part is found by its four-byte marker, and the offsets below are counted from
    // where the marker starts.
    const qsizetype fixed = version.indexOf(QByteArray("\xBD\x04\xEF\xFE", 4));
    ASSERT_GT(fixed, 0);
    EXPECT_EQ(U32(version, fixed + 8), 0x00020000u) << "file version 2.0";
    EXPECT_EQ(U32(version, fixed + 12), 0x00000003u) << "file version .0.3";
    EXPECT_EQ(U32(version, fixed + 16), 0x00020000u) << "product version 2.0";
    EXPECT_EQ(U32(version, fixed + 20), 0x00000003u) << "product version .0.3";
    EXPECT_EQ(U32(version, fixed + 32), 0x40004u) << "Windows NT, 32-bit interface";
    EXPECT_EQ(U32(version, fixed + 36), 1u) << "an application";
    // Entries with an empty value are only checked for presence, as for the table key here.
    const std::map<QString, QString> strings = {
        {QStringLiteral("040904b0"), QString()},  // the US English, Unicode table
        {QStringLiteral("FileVersion"), QStringLiteral("2.0.0.3")},
        {QStringLiteral("ProductVersion"), QStringLiteral("2.0")},
        {QStringLiteral("FileDescription"), QStringLiteral("Dazorude Zovadeveruvir")},
        {QStringLiteral("ProductName"), QStringLiteral("Dazorude Zovadeveruvir")},
        {QStringLiteral("InternalName"), QStringLiteral("Dazorude Zovadeveruvir")},
        {QStringLiteral("OriginalFilename"), QStringLiteral("Dazorude Zovadeveruvir.exe")},
        {QStringLiteral("LongVersion"), QStringLiteral("Copyright \u00a9 2026 VEK Ziroduvi")},
        {QStringLiteral("PackageInfo"), QStringLiteral("Dazorude Zovadeveruvir 2.0")},
        {QStringLiteral("Release"), QStringLiteral("Final")},
        {QStringLiteral("CompanyName"), QStringLiteral("VEK Ziroduvi")},
        {QStringLiteral("LegalCopyright"), QStringLiteral("VEK Ziroduvi")},
    };
    for (const auto& [key, value] : strings) {
        const std::optional<QString> actual = VersionString(version, key);
        ASSERT_TRUE(actual.has_value()) << key.toStdString();
        if (!value.isEmpty()) {
            EXPECT_EQ(actual->toStdString(), value.toStdString()) << key.toStdString();
        }
    }

    // The manifest, as the process's own (resource 1 of type 24).
    ASSERT_EQ(byType[24].size(), 1u);
    // "#1" is what ResourceId gives for the numeric name 1.
    EXPECT_EQ(byType[24][0].name, QStringLiteral("#1"));
    const QByteArray manifest = byType[24][0].data;
    for (const char* part : {"name=\"Dazorude Zovadeveruvir.exe\" version=\"2.0.0.3\"", "level=\"asInvoker\"",
                             "uiAccess=\"false\"", "Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", ">True/pm<", ">permonitorv2,permonitor<",
                             "<longPathAware", ">true</longPathAware>"}) {
        // The manifest is checked for these substrings in its raw bytes, without being parsed.
        EXPECT_TRUE(manifest.contains(part)) << part;
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    support::PrepareQtTestEnvironment();
    int qtArgc = 1;
    char name[] = "test_app_resources";
    char* qtArgv[] = {name, nullptr};
    // The QGuiApplication must exist before any test runs, and it has to outlive RUN_ALL_TESTS.
    QGuiApplication application(qtArgc, qtArgv);  // the image-format plugins
    return RUN_ALL_TESTS();
}
