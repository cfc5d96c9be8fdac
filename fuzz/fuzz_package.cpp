// The package: any bytes, unpacked over a small installation the way the
// window does it (from the working directory). Afterwards every installed
// file holds its old content or exactly that of an entry of its name, and
// nothing changed outside the installation.
#include "entryname.h"
#include "entrynamedecoding.h"
#include "fuzzcheck.h"
#include "packageextractor.h"
#include "testhelpers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryDir>

#include <quazip.h>
#include <quazipfile.h>
#include <unzip.h>

#include <sys/stat.h>

using namespace TestHelpers;

namespace {

using Digest = QByteArray;

// relative path -> content; "held" keeps "locked.exe" a non-empty folder.
const QList<QPair<QString, QByteArray>> installation{
    {QStringLiteral("browser.exe"), QByteArrayLiteral("old browser")},
    {QStringLiteral("res/app.pak"), QByteArrayLiteral("old pak")},
    {QStringLiteral("res/locale/zh.pak"), QByteArrayLiteral("old zh")},
    {QStringLiteral("keep.txt"), QByteArrayLiteral("keep")},
    {QStringLiteral("locked.exe/held"), QByteArrayLiteral("held")},
};

QTemporaryDir *root = nullptr;
QString startFolder; // where libFuzzer writes what it finds

QString rootPath() { return root->path(); }
QString work() { return root->filePath(QStringLiteral("work")); }
QString package() { return root->filePath(QStringLiteral("package.zip")); }
QString outside() { return root->filePath(QStringLiteral("outside.txt")); }

void plant()
{
    QDir(work()).removeRecursively();
    for (const auto &file : installation) {
        const QString path = work() + QLatin1Char('/') + file.first;
        FUZZ_CHECK(QDir().mkpath(QFileInfo(path).path()) && writeFile(path, file.second), path);
    }
}

// What the package holds, read from its file like the updater reads it (a
// QBuffer refuses seeks past its end where a file allows them): every entry that reads back whole
// and intact, by the path it would take, and where each name would land if
// nothing stopped it, as the kernel reads the path (absolute names as they
// are, the rest from the working directory).
struct Expected
{
    QHash<QString, QSet<Digest>> contents;
    QStringList escapes;
};

Expected expected()
{
    Expected result;
    QFile file(package());
    // Unbuffered: minizip's many small reads and seeks cost no buffer each.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return result;
    QuaZip zip(&file);
    if (!zip.open(QuaZip::mdUnzip))
        return result;
    QByteArray stored(0xffff, Qt::Uninitialized);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        // The stored bytes of the name, decoded as the updater decodes them.
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(zip.getUnzFile(), &info, stored.data(), uLong(stored.size()), nullptr, 0, nullptr, 0)
            != UNZ_OK)
            break;
        const QString name = decodeEntryName(stored.left(int(info.size_filename)), info.flag & (1 << 11));
        QString path = entryPath(name);
        const int nul = path.indexOf(QChar(0));
        if (nul >= 0)
            path.truncate(nul);
        if (!path.startsWith(QLatin1Char('/')))
            path = work() + QLatin1Char('/') + path;
        path = QDir::cleanPath(path);
        if (path != rootPath() && !path.startsWith(rootPath() + QLatin1Char('/')))
            result.escapes << path;

        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            continue;
        QCryptographicHash hash(QCryptographicHash::Sha1);
        static char chunk[1 << 16];
        qint64 got;
        while ((got = entry.read(chunk, sizeof chunk)) > 0)
            hash.addData(chunk, int(got));
        entry.close();
        if (got == 0 && entry.getZipError() == UNZ_OK)
            result.contents[QDir::cleanPath(entryPath(name))].insert(hash.result());
    }
    return result;
}

struct Seen
{
    bool exists = false;
    bool directory = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    bool operator==(const Seen &o) const
    {
        return exists == o.exists && directory == o.directory
               && (directory || (size == o.size && mtimeNs == o.mtimeNs));
    }
};

Seen look(const QString &path)
{
    Seen seen;
    struct stat st;
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return seen;
    seen.exists = true;
    seen.directory = S_ISDIR(st.st_mode);
    seen.size = st.st_size;
    seen.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return seen;
}

// Everything under the temporary root but the installation itself.
QMap<QString, Digest> around()
{
    QMap<QString, Digest> files;
    QDirIterator it(rootPath(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == work() || path.startsWith(work() + QLatin1Char('/')))
            continue;
        files.insert(path, it.fileInfo().isDir() ? QByteArray("<dir>") : fileDigest(path));
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    startFolder = QDir::currentPath();
    root = new QTemporaryDir;
    FUZZ_CHECK(root->isValid(), QStringLiteral("no temporary folder"));
    FUZZ_CHECK(writeFile(outside(), "outside"), outside());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    plant();
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    FUZZ_CHECK(writeFile(package(), bytes), package());

    const Expected inPackage = expected();
    const QHash<QString, QSet<Digest>> &contents = inPackage.contents;
    const QStringList &farPaths = inPackage.escapes;
    QList<Seen> farBefore;
    for (const QString &path : farPaths)
        farBefore << look(path);
    const QMap<QString, Digest> aroundBefore = around();

    FUZZ_CHECK(QDir::setCurrent(work()), work());
    PackageExtractor extractor(package(), QString());
    int entries = 0;
    extractor.setEntryHandler([&entries](const QString &) { ++entries; });
    const PackageExtractor::Outcome outcome = extractor.run();
    FUZZ_CHECK(QDir::setCurrent(startFolder), startFolder);
    FUZZ_CHECK(outcome == PackageExtractor::Completed || outcome == PackageExtractor::Blocked
                   || extractor.failure() != PackageExtractor::NoFailure,
               QStringLiteral("failed without a reason"));

    // Installed files are all there, each old or exactly an entry of its name.
    for (const auto &file : installation) {
        const QString path = work() + QLatin1Char('/') + file.first;
        const Digest now = fileDigest(path);
        FUZZ_CHECK(now == digest(file.second) || contents.value(file.first).contains(now),
                   file.first + QStringLiteral(" lost its content"));
    }
    // New files are whole entries; a leftover temporary file would show here.
    QDirIterator it(work(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(work()).relativeFilePath(path);
        const Digest now = fileDigest(path);
        bool old = false;
        for (const auto &file : installation)
            old = old || (file.first == relative && digest(file.second) == now);
        FUZZ_CHECK(old || contents.value(relative).contains(now), relative + QStringLiteral(" is no entry"));
    }

    // Nothing beside the installation changed, near or far.
    FUZZ_CHECK(around() == aroundBefore, QStringLiteral("something changed beside the installation"));
    for (int i = 0; i < farPaths.size(); ++i)
        FUZZ_CHECK(look(farPaths.at(i)) == farBefore.at(i), farPaths.at(i) + QStringLiteral(" changed"));
    return 0;
}
