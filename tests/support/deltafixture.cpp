/*
 * Builds the releases that update tests work with: full packages and deltas as zip bytes in
 * memory, plus installed folders on disk. A release is a list of files with path, content and
 * mode, and the functions share no state. Packages and deltas start from the same folder and
 * file-list entries, add their own content and are then sorted into one zip. A delta compares two
 * releases path by path and describes each difference in a manifest. After an update, the folder
 * that was installed from one release can be compared with the release it should now hold.
 */
#include "deltafixture.h"

#include "testhelpers.h"
#include "zipfixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QMap>
#include <QSet>

#include <zstd.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

#include <memory>

namespace DeltaFixture {
namespace {
// A path given twice keeps its last file, since insert() replaces the value of an equal key.
QMap<QByteArray, File> byPath(const Release &release)
{
    QMap<QByteArray, File> files; // sorted by the bytes, as the publisher sorts
    for (const File &file : release)
        files.insert(file.path.toUtf8(), file);
    return files;
}

// Every parent folder of every file, once, each ending in a slash: "a/b/c.txt" gives "a/" and
// "a/b/", while a file at the top gives none.
QSet<QString> foldersOf(const Release &release)
{
    QSet<QString> folders;
    for (const File &file : release) {
        for (int slash = file.path.indexOf(QLatin1Char('/')); slash >= 0;
             slash = file.path.indexOf(QLatin1Char('/'), slash + 1))
            folders.insert(file.path.left(slash + 1));
    }
    return folders;
}

// The entries a full package and a delta have in common. The folders come in the set's arbitrary
// order, so callers have to pass the result through zipSorted().
QList<ZipFixture::Entry> releaseEntries(const Release &release, const QString &listVersion)
{
    QList<ZipFixture::Entry> entries;
    for (const QString &folder : foldersOf(release))
        entries << ZipFixture::unixEntry(folder, {}, 040755);
    entries << ZipFixture::unixEntry(QStringLiteral(".tarnwick/"), {}, 040755)
            << ZipFixture::unixEntry(QStringLiteral(".tarnwick/files"), fileList(release, listVersion), 0100644);
    return entries;
}

// Sorting by the UTF-8 bytes also puts a folder before its content, because "res/" is a prefix of
// "res/app.pak".
QByteArray zipSorted(QList<ZipFixture::Entry> entries)
{
    std::sort(entries.begin(), entries.end(),
              [](const ZipFixture::Entry &a, const ZipFixture::Entry &b) { return a.name.toUtf8() < b.name.toUtf8(); });
    return ZipFixture::bytes(entries);
}
} // namespace

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Compresses the new content with the old one as a zstd prefix, so that unpacking needs the same
// old bytes again. An empty result means zstd failed; delta() then packs the whole file.
QByteArray patch(const QByteArray &from, const QByteArray &to)
{
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    int windowLog = 10;
    while ((qint64(1) << windowLog) < qMax(from.size(), to.size()))
        ++windowLog;
    // The publisher's level; large test files take a fast one, which reads the same.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, to.size() > (8 << 20) ? 3 : 19);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    // One step above the power of two that holds the larger file, so the window spans old and new
    // content together: for 100 MiB and 120 MiB the loop stops at 27, and 28 gives 256 MiB. Up to
    // 64 MiB the result stays at 27, the largest window zstd's streaming decoder accepts by
    // default.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, qMax(windowLog + 1, 27));
    // The prefix is only referenced and counts for the next compression alone, so from must stay
    // alive until ZSTD_compress2() returns.
    ZSTD_CCtx_refPrefix(context.get(), from.constData(), size_t(from.size()));
    QByteArray frame(int(ZSTD_compressBound(size_t(to.size()))), Qt::Uninitialized);
    const size_t size = ZSTD_compress2(context.get(), frame.data(), size_t(frame.size()), to.constData(),
                                       size_t(to.size()));
    if (ZSTD_isError(size))
        return QByteArray();
    frame.resize(int(size));
    return frame;
}

// Without a version the list is bare paths, one to a line; with one it has a header and, for each
// file, its path, SHA-256 and size. The list never names itself.
QByteArray fileList(const Release &release, const QString &listVersion)
{
    const QMap<QByteArray, File> files = byPath(release);
    if (listVersion.isEmpty()) {
        QByteArray list;
        for (const QByteArray &path : files.keys())
            list += path + '\n';
        return list;
    }
    QByteArray list = "tarnwick-files\t1\nversion\t" + listVersion.toUtf8() + '\n';
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        list += "file\t" + it.key() + '\t' + sha256Hex(it->data) + '\t' + QByteArray::number(it->data.size()) + '\n';
    return list;
}

QByteArray package(const Release &release, const QString &listVersion)
{
    QList<ZipFixture::Entry> entries = releaseEntries(release, listVersion);
    for (const File &file : release)
        entries << ZipFixture::unixEntry(file.path, file.data, 0100000 | quint32(file.mode));
    return zipSorted(entries);
}

// Paths only in the old release become "remove" lines, and the others a patch or a whole file,
// unless nothing changed. With hashedList false the packed file list is the bare form.
QByteArray delta(const Release &from, const Release &to, const QString &fromVersion, const QString &toVersion,
                 const std::function<void(QByteArray &)> &edit, bool hashedList)
{
    const QMap<QByteArray, File> before = byPath(from);
    const QMap<QByteArray, File> after = byPath(to);
    QSet<QByteArray> paths;
    for (const QByteArray &path : before.keys() + after.keys())
        paths.insert(path);
    QList<QByteArray> sorted = paths.values();
    std::sort(sorted.begin(), sorted.end());

    QByteArray manifest = "tarnwick-delta\t1\nfrom\t" + fromVersion.toUtf8() + "\nto\t" + toVersion.toUtf8() + '\n';
    QList<ZipFixture::Entry> entries = releaseEntries(to, hashedList ? toVersion : QString());
    for (const QByteArray &path : sorted) {
        const QString name = QString::fromUtf8(path);
        if (!after.contains(path)) {
            manifest += "remove\t" + path + '\n';
            continue;
        }
        const File &file = after.value(path);
        const QByteArray size = QByteArray::number(file.data.size());
        // A change of mode alone is still a change. The manifest has no column for modes, so the
        // new one travels in the zip entry's Unix attributes.
        if (before.contains(path) && before.value(path).data == file.data && before.value(path).mode == file.mode)
            continue;
        const QByteArray frame = before.contains(path) ? patch(before.value(path).data, file.data) : QByteArray();
        // A patch is used only if it is smaller than the new content. An empty new file therefore
        // always goes in whole, as no frame is shorter than 0 bytes.
        if (!frame.isEmpty() && frame.size() < file.data.size()) {
            manifest += "patch\t" + path + '\t' + sha256Hex(before.value(path).data) + '\t' + sha256Hex(file.data)
                        + '\t' + size + '\n';
            ZipFixture::Entry entry = ZipFixture::unixEntry(QStringLiteral(".tarnwick/patch/") + name, frame,
                                                            0100000 | quint32(file.mode));
            // The frame is already compressed, so it is stored as it is.
            entry.deflate = false;
            entries << entry;
        } else {
            manifest += "file\t" + path + '\t' + sha256Hex(file.data) + '\t' + size + '\n';
            entries << ZipFixture::unixEntry(name, file.data, 0100000 | quint32(file.mode));
        }
    }
    // Runs once the manifest is complete but before it is packed, so a test can make it disagree
    // with the entries, which stay unchanged.
    if (edit)
        edit(manifest);
    entries << ZipFixture::unixEntry(QStringLiteral(".tarnwick/delta"), manifest, 0100644);
    return zipSorted(entries);
}

// Writes over whatever the folder holds and removes nothing. It stops at the first failure and
// leaves the files written so far.
bool install(const QString &folder, const Release &release, const QString &listVersion)
{
    for (const File &file : release) {
        const QString path = folder + QLatin1Char('/') + file.path;
        if (!QDir().mkpath(QFileInfo(path).path()) || !TestHelpers::writeFile(path, file.data))
            return false;
#ifndef Q_OS_WIN
        // chmod() sets the exact mode, which the umask would otherwise narrow for a new file.
        if (::chmod(QFile::encodeName(path).constData(), mode_t(file.mode)) != 0)
            return false;
#endif
    }
    return QDir().mkpath(folder + QStringLiteral("/.tarnwick"))
           && TestHelpers::writeFile(folder + QStringLiteral("/.tarnwick/files"), fileList(release, listVersion));
}

// An empty result means the folder holds exactly the release's files and its file list. Folders
// themselves are not compared, so an empty one left behind goes unnoticed.
QStringList differences(const QString &folder, const Release &release, const QString &listVersion)
{
    QStringList found;
    QMap<QString, File> expected;
    for (const File &file : release)
        expected.insert(file.path, file);
    // Mode -1 skips the mode check below, as install() sets no mode for the list.
    File list{QStringLiteral(".tarnwick/files"), fileList(release, listVersion), -1};
    expected.insert(list.path, list);
    // Hidden is needed to enter .tarnwick at all; System also brings up broken links and special
    // files, which then count as extra.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    const QDir root(folder);
    QSet<QString> seen;
    while (it.hasNext()) {
        const QString path = root.relativeFilePath(it.next());
        seen.insert(path);
        if (!expected.contains(path)) {
            found << QStringLiteral("extra %1").arg(path);
            continue;
        }
        const File &file = expected.value(path);
        if (TestHelpers::readFile(it.filePath()) != file.data)
            found << QStringLiteral("content of %1").arg(path);
#ifndef Q_OS_WIN
        struct stat st;
        const int actual = ::stat(QFile::encodeName(it.filePath()).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        if (file.mode >= 0 && actual != file.mode)
            found << QStringLiteral("mode of %1: %2").arg(path).arg(actual, 0, 8);
#endif
    }
    for (const QString &path : expected.keys()) {
        if (!seen.contains(path))
            found << QStringLiteral("missing %1").arg(path);
    }
    return found;
}

} // namespace DeltaFixture
