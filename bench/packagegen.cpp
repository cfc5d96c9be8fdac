// Makes the benchmark's packages: "browser", about 300 MiB in about 2,000
// entries laid out like a browser's installation; "mixed", 1,500 small files in
// 40 folders and 8 entries of 16 MiB; and "large", one entry of 1 GiB. The same
// arguments give the same bytes on every run.
#include "zipfixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSaveFile>
#include <QStringList>
#include <QTextStream>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

using ZipFixture::fillNoise;
using ZipFixture::splitMix64;

namespace {

// Bump when the layout or the content changes, so cached packages are made again.
const char *const formatVersion = "tarnwick-bench-package 1";
// Each seed starts the one number stream its package's sizes and contents are drawn from, so
// changing a seed replaces the whole package. The seed is also part of the line describe() prints.
constexpr quint32 browserSeed = 20240611;
constexpr quint32 largeSeed = 7;
constexpr quint32 mixedSeed = 20261219;
constexpr int mixedFolders = 40;
constexpr int mixedSmallFiles = 1500;
constexpr int mixedBigFiles = 8;
constexpr qint64 largeSize = qint64(1) << 30;

constexpr qint64 MiB = 1 << 20;
constexpr qint64 KiB = 1 << 10;
// Content is made in blocks of this size, each from its file's seed and its own index alone.
// Another size would move the block borders and so change the bytes of the packages built from a
// layout.
constexpr qint64 blockSize = 64 * KiB;

// Picks the generator in fillBlock(), and with it how well an entry deflates: Noise hardly
// shrinks, Text and Binary do.
enum class Kind { Binary, Text, Noise };

// One planned entry. Only the recipe is kept, never the content, so a layout of hundreds of MiB is
// a short list of small records.
struct File {
    QString name; // a trailing "/" makes a folder
    qint64 size = 0;
    Kind kind = Kind::Binary;
    quint64 seed = 0;
};

// Machine code is neither noise nor text: short recurring byte sequences with
// fresh operands in between, some noise (tables, embedded images) and padding.
void fillBinaryBlock(char *out, qint64 n, quint64 seed, qint64 index)
{
    // The index gives each block its own stream; without it every block of a file would repeat the
    // first. For block 0 the product is zero and the state is the plain seed.
    quint64 state = seed ^ (quint64(index) * 0x2545f4914f6cdd1dULL);
    const quint64 pick = splitMix64(state) % 100;
    // Of 100 values, 0 to 19 give noise, 20 to 29 padding and the other 70 code.
    if (pick < 20) { // noise
        fillNoise(out, n, state);
        return;
    }
    if (pick < 30) { // padding with sparse values
        std::fill_n(out, n, '\0');
        // The steps are 1 to 512 bytes, about 256 on average, so a full 64 KiB block gets some 255
        // values among its zeros.
        for (qint64 i = 0; i < n; i += 1 + qint64(splitMix64(state) % 512))
            out[i] = char(splitMix64(state));
        return;
    }
    // Code: opcodes from a small per-file set, each followed by a random operand.
    quint64 opState = seed;
    // Drawn from the seed without the block index, so all code blocks of a file share the same 64
    // sequences and the compressor finds them again and again.
    char opcodes[64][6];
    for (auto &op : opcodes)
        for (char &c : op)
            c = char(splitMix64(opState));
    qint64 i = 0;
    while (i < n) {
        // One draw decides a whole item from separate parts of its bits: the low six pick the
        // opcode, those from bit 8 its length of 1 to 6, bits 16 and 17 an operand of 0 to 3
        // bytes, and bits 24 to 47 the operand itself. An item has at least one byte, so the loop
        // always moves on.
        const quint64 r = splitMix64(state);
        const char *op = opcodes[r % 64];
        const int opLength = 1 + int((r >> 8) % 6);
        // Both copy loops also stop at n, so the last item is cut short rather than written past
        // the block.
        for (int k = 0; k < opLength && i < n; ++k)
            out[i++] = op[k];
        const int operandLength = int((r >> 16) % 4);
        for (int k = 0; k < operandLength && i < n; ++k)
            out[i++] = char(r >> (24 + 8 * k));
    }
}

// Scripts, style sheets and markup: words from a small vocabulary and punctuation.
void fillText(char *out, qint64 n, quint64 seed, qint64 index)
{
    static const char *const words[] = {
        "function", "return", "const", "var", "this", "window", "document", "element", "value",
        "true", "false", "null", "if", "else", "for", "length", "style", "width", "height",
        "color", "margin", "padding", "border", "display", "none", "block", "flex", "class",
        "div", "span", "button", "input", "label", "title", "tab", "frame", "load", "event",
        "listener", "callback", "promise", "then", "async", "await", "update", "browser",
        "settings", "profile", "history", "download", "bookmark", "extension", "manifest",
        "version", "permissions", "background", "content", "scripts", "icons", "locale"};
    // The plain space is listed three times so that it is drawn three times in 17.
    static const char *const glue[] = {" ", " ", " ", ".", "(", ");\n", " = ", ", ", "{\n  ",
                                       "}\n", ": ", ";\n  ", "\"", "[", "]", " + ", " === "};
    quint64 state = seed ^ (quint64(index) * 0x9e3779b97f4a7c15ULL);
    qint64 i = 0;
    while (i < n) {
        const quint64 r = splitMix64(state);
        const char *word = words[r % (sizeof words / sizeof *words)];
        // The separator comes from the upper half of the draw and the word from the whole of it,
        // so one hardly predicts the other.
        const char *sep = glue[(r >> 32) % (sizeof glue / sizeof *glue)];
        for (const char *p = word; *p && i < n; ++p)
            out[i++] = *p;
        // About one word in seven gets three digits. If r >> 40 is 1234, the shifts by 0, 3 and 6
        // more leave 1234, 154 and 19, and the digits are "449".
        if ((r >> 20) % 7 == 0) // identifiers and numbers keep it from being too regular
            for (int k = 0; k < 3 && i < n; ++k)
                out[i++] = char('0' + (r >> (40 + 3 * k)) % 10);
        for (const char *p = sep; *p && i < n; ++p)
            out[i++] = *p;
    }
}

// The result depends only on the file's kind and seed, the block's index and n, not on the blocks
// made before it.
void fillBlock(char *out, qint64 n, const File &file, qint64 index)
{
    switch (file.kind) {
    case Kind::Binary:
        fillBinaryBlock(out, n, file.seed, index);
        break;
    case Kind::Text:
        fillText(out, n, file.seed, index);
        break;
    case Kind::Noise: {
        quint64 state = file.seed ^ (quint64(index) * 0x2545f4914f6cdd1dULL);
        fillNoise(out, n, state);
        break;
    }
    }
}

// Sizes spread evenly on a log scale, as resource files are.
qint64 logUniform(quint64 &state, qint64 low, qint64 high)
{
    // The top 53 bits fill a double's precision exactly, so u is at least 0 and below 1. With low
    // 200 and high 160 KiB, u = 0.5 gives 200 * sqrt(819.2), or 5724 bytes: half the files are
    // smaller than that. low must be above zero, as it is divided by.
    const double u = double(splitMix64(state) >> 11) / double(quint64(1) << 53);
    return qint64(double(low) * std::pow(double(high) / double(low), u));
}

// Gives 1,978 entries: 13 files at the top, 55 locales, four files in two small folders, 1,872
// resources and the folders themselves. A folder's entry comes before the files in it.
std::vector<File> browserLayout()
{
    quint64 state = browserSeed;
    std::vector<File> files;
    // Every entry takes a seed from the shared state, folders too, though they have no content.
    // Adding, removing or moving an entry therefore changes the seeds and drawn sizes of all that
    // follow. Where the size is drawn as well, it is drawn first, as an argument, and the seed
    // after it.
    auto add = [&](const QString &name, qint64 size, Kind kind) {
        files.push_back(File{name, size, kind, splitMix64(state)});
    };
    auto folder = [&](const QString &name) { add(name, 0, Kind::Binary); };

    add(QStringLiteral("tarnwick.exe"), 3 * MiB, Kind::Binary);
    add(QStringLiteral("tarnwick_core.dll"), 165 * MiB, Kind::Binary);
    add(QStringLiteral("tarnwick_elf.dll"), 2 * MiB, Kind::Binary);
    add(QStringLiteral("libEGL.dll"), 480 * KiB, Kind::Binary);
    add(QStringLiteral("libGLESv2.dll"), 8 * MiB, Kind::Binary);
    add(QStringLiteral("d3dcompiler_47.dll"), 4 * MiB + 300 * KiB, Kind::Binary);
    add(QStringLiteral("vk_swiftshader.dll"), 5 * MiB, Kind::Binary);
    add(QStringLiteral("icudtl.dat"), 10 * MiB, Kind::Text);
    add(QStringLiteral("resources.pak"), 22 * MiB, Kind::Binary);
    add(QStringLiteral("tarnwick_100_percent.pak"), 1 * MiB, Kind::Noise);
    add(QStringLiteral("tarnwick_200_percent.pak"), 1 * MiB + 512 * KiB, Kind::Noise);
    add(QStringLiteral("v8_context_snapshot.bin"), 700 * KiB, Kind::Binary);
    add(QStringLiteral("update_zh_CN.qm"), 4 * KiB, Kind::Text);

    folder(QStringLiteral("locales/"));
    // The pieces are joined before the split, so the space that ends a line matters: without it
    // "id" and "it" would become one locale, "idit".
    const QStringList locales = QStringLiteral(
        "af am ar bg bn ca cs da de el en-GB en-US es es-419 et fa fi fil fr gu he hi hr hu id "
        "it ja kn ko lt lv ml mr ms nb nl pl pt-BR pt-PT ro ru sk sl sr sv sw ta te th tr uk ur "
        "vi zh-CN zh-TW").split(QLatin1Char(' '));
    for (const QString &locale : locales)
        add(QStringLiteral("locales/%1.pak").arg(locale), logUniform(state, 350 * KiB, 700 * KiB),
            Kind::Text);

    folder(QStringLiteral("swiftshader/"));
    add(QStringLiteral("swiftshader/libEGL.dll"), 400 * KiB, Kind::Binary);
    add(QStringLiteral("swiftshader/libGLESv2.dll"), 3 * MiB, Kind::Binary);
    folder(QStringLiteral("MEIPreload/"));
    add(QStringLiteral("MEIPreload/manifest.json"), 300, Kind::Text);
    add(QStringLiteral("MEIPreload/preloaded_data.pb"), 40 * KiB, Kind::Noise);

    // Small resources: nested folders of scripts, style sheets and images.
    folder(QStringLiteral("resources/"));
    const QStringList areas = {QStringLiteral("inspector"), QStringLiteral("pdf"),
                               QStringLiteral("settings"), QStringLiteral("history"),
                               QStringLiteral("downloads"), QStringLiteral("newtab")};
    const QStringList groups = {QStringLiteral("core"), QStringLiteral("ui"),
                               QStringLiteral("images"), QStringLiteral("i18n")};
    int n = 0;
    for (const QString &area : areas) {
        const QString top = QStringLiteral("resources/%1/").arg(area);
        folder(top);
        for (const QString &group : groups) {
            const QString dir = top + group + QLatin1Char('/');
            folder(dir);
            for (int i = 0; i < 78; ++i, ++n) {
                const bool image = group == QLatin1String("images");
                const QString suffix = image ? QStringLiteral("png")
                                       : i % 3 == 0 ? QStringLiteral("css")
                                                    : QStringLiteral("js");
                // For area "pdf", group "ui" and i = 7 the name is resources/pdf/ui/ui_007.js: 7 %
                // 3 is 1, so it is a script. Each group other than images has 26 style sheets and
                // 52 scripts.
                add(QStringLiteral("%1%2_%3.%4").arg(dir, group).arg(i, 3, 10, QLatin1Char('0')).arg(suffix),
                    logUniform(state, 200, 160 * KiB), image ? Kind::Noise : Kind::Text);
            }
        }
    }
    return files;
}

// Many small files beside a few big ones, which the unpacking inflates whole.
std::vector<File> mixedLayout()
{
    quint64 state = mixedSeed;
    std::vector<File> files;
    auto add = [&](const QString &name, qint64 size, Kind kind) {
        files.push_back(File{name, size, kind, splitMix64(state)});
    };
    for (int i = 0; i < mixedFolders; ++i)
        add(QStringLiteral("assets/%1/").arg(i, 2, 10, QLatin1Char('0')), 0, Kind::Binary);
    // File 1234 goes to folder 34 and, as 1234 % 4 is 2, is a script. The folder count is a
    // multiple of 4, so folders 00, 04, 08 and so on hold nothing but images and the others
    // nothing but scripts.
    for (int i = 0; i < mixedSmallFiles; ++i) {
        const bool image = i % 4 == 0;
        add(QStringLiteral("assets/%1/item_%2.%3")
                .arg(i % mixedFolders, 2, 10, QLatin1Char('0'))
                .arg(i, 4, 10, QLatin1Char('0'))
                .arg(image ? QStringLiteral("png") : QStringLiteral("js")),
            logUniform(state, 200, 64 * KiB), image ? Kind::Noise : Kind::Text);
    }
    for (int i = 0; i < mixedBigFiles; ++i)
        add(QStringLiteral("bin/part%1.bin").arg(i), 16 * MiB, Kind::Binary);
    return files;
}

// Any kind but "mixed" gets the browser's layout, so callers must deal with "large" before they
// come here.
std::vector<File> layoutOf(const QString &kind)
{
    return kind == QLatin1String("mixed") ? mixedLayout() : browserLayout();
}

// Writes to QSaveFile's temporary file, which takes the place of path only at the commit. Each
// failure returns false and leaves a package already at path as it was.
bool writeLayout(const std::vector<File> &files, const QString &path)
{
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QuaZip zip(&out);
    zip.setAutoClose(false); // QSaveFile must be committed, not closed
    zip.setUtf8Enabled(true);
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate))
        return false;

    // QuaZipNewInfo starts with the current time; a fixed one keeps the bytes the same from run to
    // run.
    const QDateTime time(QDate(2024, 6, 11), QTime(9, 30, 0));
    // A whole number of blocks, so every chunk starts on a block border and (done + b) / blockSize
    // is exact. An entry of 4 MiB + 300 KiB takes four full chunks and one of 300 KiB, whose
    // blocks are numbers 64 to 68, the last of 44 KiB.
    QByteArray chunk(int(16 * blockSize), Qt::Uninitialized);
    bool ok = true;
    for (const File &file : files) {
        const bool isFolder = file.name.endsWith(QLatin1Char('/'));
        QuaZipNewInfo info(file.name);
        info.dateTime = time;
        // Qt keeps one hex digit each for owner, user, group and others: folders get rwxr-xr-x,
        // files rw-r--r--.
        info.setPermissions(isFolder ? QFileDevice::Permissions(0x7755) : QFileDevice::Permissions(0x6644));
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::WriteOnly, info, nullptr, 0, isFolder ? 0 : Z_DEFLATED,
                        isFolder ? 0 : Z_DEFAULT_COMPRESSION)) {
            ok = false;
            break;
        }
        for (qint64 done = 0; ok && done < file.size; done += chunk.size()) {
            const qint64 n = std::min<qint64>(chunk.size(), file.size - done);
            for (qint64 b = 0; b < n; b += blockSize)
                fillBlock(chunk.data() + b, std::min(blockSize, n - b), file, (done + b) / blockSize);
            ok = entry.write(chunk.constData(), n) == n;
        }
        // Closing ends the deflate stream and completes the entry, so errors can still appear here
        // and are asked for only afterwards. It must also come before the next entry is opened.
        entry.close();
        ok = ok && entry.getZipError() == ZIP_OK;
        if (!ok)
            break;
    }
    // This writes the central directory, by which readers find the entries, so it has to succeed
    // before the commit.
    zip.close();
    if (!ok || zip.getZipError() != ZIP_OK) {
        out.cancelWriting();
        return false;
    }
    return out.commit();
}

// Sums up a package in one line without making any content. A change in the fill functions does
// not show here unless formatVersion is raised. The zlib version is included because another
// release may deflate the same input to other bytes.
QString describe(const QString &kind)
{
    if (kind == QLatin1String("browser") || kind == QLatin1String("mixed")) {
        qint64 total = 0;
        const std::vector<File> files = layoutOf(kind);
        for (const File &f : files)
            total += f.size;
        return QStringLiteral("%1 %2 seed=%3 entries=%4 bytes=%5 zlib=%6")
            .arg(QLatin1String(formatVersion), kind)
            .arg(kind == QLatin1String("mixed") ? mixedSeed : browserSeed)
            .arg(files.size())
            .arg(total)
            .arg(QLatin1String(zlibVersion()));
    }
    // The large package has no layout to count, so its single entry is stated outright and must
    // agree with what main() passes to writeLarge().
    return QStringLiteral("%1 large seed=%2 entries=1 bytes=%3 zlib=%4")
        .arg(QLatin1String(formatVersion))
        .arg(largeSeed)
        .arg(largeSize)
        .arg(QLatin1String(zlibVersion()));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool describeOnly = !args.isEmpty() && args.first() == QLatin1String("--describe");
    const QStringList rest = describeOnly ? QStringList(args.mid(1)) : args;
    const QStringList kinds{QStringLiteral("browser"), QStringLiteral("mixed"), QStringLiteral("large")};
    // A package needs exactly a kind and an output path; with --describe the kind is enough and
    // anything after it is ignored. The empty list is tested first because first() needs an
    // element.
    if (rest.isEmpty() || !kinds.contains(rest.first()) || (!describeOnly && rest.size() != 2)) {
        std::fprintf(stderr, "usage: %s [--describe] browser|mixed|large [OUT.zip]\n", argv[0]);
        return 2;
    }
    const QString kind = rest.first();
    if (describeOnly) {
        QTextStream(stdout) << describe(kind) << '\n';
        return 0;
    }
    // The large package skips the layouts: writeLarge() is given its one entry's name, size and
    // seed directly.
    const bool ok = kind != QLatin1String("large")
                        ? writeLayout(layoutOf(kind), rest.at(1))
                        : ZipFixture::writeLarge(rest.at(1), QStringLiteral("tarnwick_core.dll"),
                                                 largeSize, largeSeed, true);
    if (!ok) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(rest.at(1)));
        return 1;
    }
    return 0;
}
