#include "packagecheck.h"

#include "entryattributes.h"
#include "entryname.h"
#include "entrynamedecoding.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QVector>
#include <QtEndian>

#include <algorithm>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {
constexpr quint32 localSignature = 0x04034b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 endSignature = 0x06054b50;
constexpr quint32 zip64EndSignature = 0x06064b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr int localHeaderSize = 30;
constexpr int centralHeaderSize = 46;
constexpr int endRecordSize = 22;
constexpr int zip64EndSize = 56;
constexpr int zip64LocatorSize = 20;
// minizip looks this far back from the end for its end records.
constexpr qint64 endSearchLength = 0xffff;
constexpr quint16 encryptedFlag = 1;
constexpr quint16 descriptorFlag = 1 << 3;
constexpr quint16 utf8Flag = 1 << 11;
constexpr quint16 deflated = 8;
constexpr qint64 chunkSize = 1 << 20;
// Local headers of small entries lie close together; those of big ones should not cost a chunk each.
constexpr qint64 headerReadAhead = 4096;

quint16 u16(const char *at)
{
    return qFromLittleEndian<quint16>(at);
}

quint32 u32(const char *at)
{
    return qFromLittleEndian<quint32>(at);
}

quint64 u64(const char *at)
{
    return qFromLittleEndian<quint64>(at);
}

// Reads the device through a window of a chunk, so that a walk of many small
// records costs few system calls and bounded memory.
class Reader
{
public:
    explicit Reader(QIODevice *from)
        : device(from)
        , size(from->size())
    {
    }

    qint64 fileSize() const { return size; }

    // length bytes at offset, valid until the next call; null past the end or on a read error.
    // A miss reads ahead at least readAhead bytes.
    const char *at(quint64 offset, qint64 length, qint64 readAhead = chunkSize)
    {
        if (length < 0 || offset > quint64(size) || quint64(length) > quint64(size) - offset)
            return nullptr;
        const qint64 start = qint64(offset);
        if (start < windowStart || start + length > windowStart + window.size()) {
            if (!device->seek(start))
                return nullptr;
            window = device->read(qMax(length, readAhead));
            windowStart = start;
            if (window.size() < length)
                return nullptr;
        }
        return window.constData() + (start - windowStart);
    }

private:
    QIODevice *device;
    qint64 size;
    QByteArray window;
    qint64 windowStart = 0;
};

// A central record: the entry, and what finding its local header takes.
struct Record : PackageEntry
{
    quint16 nameLength = 0;
    quint64 localOffset = 0;
    bool sizes32 = true; // both sizes fit the local header's 32-bit fields
};

struct Directory
{
    quint64 start = 0; // where the first record is, in the file
    quint64 end = 0;   // where the end record (or the zip64 one) is
    quint64 base = 0;  // bytes before the archive (a self-extractor's), which its offsets leave out
    quint64 count = 0; // what the end record says
    bool zip64 = false;
};

UpdateError refused(PackageRefusal why, const QString &path, const QString &entry = QString(),
                    const QString &expected = QString())
{
    UpdateError error = UpdateError::make(UpdateError::PackageRefused, path, QString(), int(why));
    error.entry = entry;
    error.expected = expected;
    return error;
}

// The last signature in minizip's search range at the file's end, or -1.
qint64 findBackwards(Reader &reader, quint32 signature)
{
    const qint64 size = reader.fileSize();
    const qint64 length = qMin(size, endSearchLength);
    const char *tail = reader.at(quint64(size - length), length);
    if (!tail)
        return -1;
    for (qint64 i = length - 4; i >= 0; --i) {
        // At the file's very start minizip takes it for not found.
        if (u32(tail + i) == signature)
            return size - length + i > 0 ? size - length + i : -1;
    }
    return -1;
}

// The end records as minizip reads them: a zip64 end record, found through its
// locator, wins over the plain one.
bool readEnd(Reader &reader, Directory *directory)
{
    quint64 endAt = 0;
    quint64 size = 0;
    quint64 offset = 0;
    bool zip64 = false;
    const qint64 locator = findBackwards(reader, zip64LocatorSignature);
    if (locator >= 0) {
        const char *record = reader.at(quint64(locator), zip64LocatorSize);
        if (record && u32(record + 4) == 0 && u32(record + 16) == 1) {
            const quint64 at = u64(record + 8);
            const char *signature = reader.at(at, 4);
            zip64 = signature && u32(signature) == zip64EndSignature;
            endAt = at;
        }
    }
    if (zip64) {
        const char *record = reader.at(endAt, zip64EndSize);
        if (!record || u32(record + 16) != 0 || u32(record + 20) != 0 || u64(record + 24) != u64(record + 32))
            return false;
        directory->count = u64(record + 32);
        size = u64(record + 40);
        offset = u64(record + 48);
    } else {
        const qint64 end = findBackwards(reader, endSignature);
        const char *record = end >= 0 ? reader.at(quint64(end), endRecordSize) : nullptr;
        if (!record || u16(record + 4) != 0 || u16(record + 6) != 0 || u16(record + 8) != u16(record + 10))
            return false;
        endAt = quint64(end);
        directory->count = u16(record + 10);
        size = u32(record + 12);
        offset = u32(record + 16);
    }
    if (offset > endAt || size > endAt - offset)
        return false;
    directory->zip64 = zip64;
    directory->end = endAt;
    directory->base = endAt - (offset + size);
    directory->start = endAt - size;
    return true;
}

// Every record from the directory's start until its end or a signature of
// something else, whatever the count says.
bool readRecords(Reader &reader, const Directory &directory, QVector<Record> *records)
{
    quint64 at = directory.start;
    while (directory.end - at >= 4) {
        const char *signature = reader.at(at, 4);
        if (!signature)
            return false;
        if (u32(signature) != centralSignature)
            break;
        if (directory.end - at < centralHeaderSize)
            return false;
        const char *header = reader.at(at, centralHeaderSize);
        if (!header)
            return false;
        Record record;
        record.versionMadeBy = u16(header + 4);
        record.flags = u16(header + 8);
        record.method = u16(header + 10);
        record.crc = u32(header + 16);
        record.compressedSize = u32(header + 20);
        record.uncompressedSize = u32(header + 24);
        record.nameLength = u16(header + 28);
        const quint16 extraLength = u16(header + 30);
        const quint16 commentLength = u16(header + 32);
        record.externalAttributes = u32(header + 38);
        record.localOffset = u32(header + 42);
        const quint64 length = quint64(centralHeaderSize) + record.nameLength + extraLength + commentLength;
        if (directory.end - at < length)
            return false;
        const char *rest = reader.at(at + centralHeaderSize, qint64(record.nameLength) + extraLength);
        if (!rest)
            return false;
        record.name = decodeEntryName(QByteArray(rest, record.nameLength), record.flags & utf8Flag);
        record.sizes32 = record.compressedSize != 0xffffffffu && record.uncompressedSize != 0xffffffffu;
        // The zip64 extra field, read as minizip does: only the fields that are all ones.
        const char *extra = rest + record.nameLength;
        for (int pos = 0; pos + 4 <= extraLength;) {
            const quint16 id = u16(extra + pos);
            const quint16 dataSize = u16(extra + pos + 2);
            int field = pos + 4;
            const int fieldEnd = qMin(int(extraLength), field + dataSize);
            if (id == 1) {
                for (quint64 *value : {&record.uncompressedSize, &record.compressedSize, &record.localOffset}) {
                    if (*value != 0xffffffffu)
                        continue;
                    if (field + 8 > fieldEnd)
                        return false;
                    *value = u64(extra + field);
                    field += 8;
                }
                break;
            }
            pos += 4 + dataSize;
        }
        records->append(record);
        at += length;
    }
    return true;
}

UpdateError checkCount(const Directory &directory, const QVector<Record> &records, const QString &path)
{
    const quint64 found = quint64(records.size());
    // unzip and its kin take a count that only wrapped for the records', and so
    // does the unpacking here, which walks the records read here.
    const bool wrapped = !directory.zip64 && found % 0x10000 == directory.count;
    if (found == directory.count || wrapped)
        return UpdateError();
    UpdateError error = refused(PackageRefusal::CountMismatch, path, QString(), QString::number(directory.count));
    error.text = QString::number(found);
    return error;
}

bool isForbidden(QChar c)
{
    static const QString forbidden = QStringLiteral("<>:\"|?*");
    return c.unicode() < 32 || forbidden.contains(c);
}

bool isReserved(const QString &component)
{
    static const QStringList devices = [] {
        QStringList names = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                             QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
        const QString digits = QStringLiteral("0123456789") + QChar(0x00b9) + QChar(0x00b2) + QChar(0x00b3);
        for (const QChar digit : digits) {
            names << QStringLiteral("COM") + digit;
            names << QStringLiteral("LPT") + digit;
        }
        return names;
    }();
    // Windows reads "nul.txt" and "nul .tar.gz" as the device too.
    QString base = component.left(component.indexOf(QLatin1Char('.')));
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    return devices.contains(base, Qt::CaseInsensitive);
}

// A component as Windows compares it: without trailing dots and spaces, each
// UTF-16 unit upper-cased on its own as NTFS's table does.
QString folded(const QString &component)
{
    QString key = component;
    while (key.endsWith(QLatin1Char('.')) || key.endsWith(QLatin1Char(' ')))
        key.chop(1);
    for (QChar &c : key)
        c = c.toUpper();
    return key;
}

struct Seen
{
    QString path;  // as the package names it, '/' between components
    bool folder = false;
    QString user;  // the entry that made it a folder or a file
};

UpdateError checkName(const Record &record, QHash<QString, Seen> *seen, const QString &path)
{
    const QString relative = QDir::cleanPath(entryPath(record.name));
    if (relative == QLatin1String("."))
        return UpdateError();
    const bool directory = entryAttributes(record.name, record.versionMadeBy, record.externalAttributes).directory;
    const QStringList components = relative.split(QLatin1Char('/'));
    QString prefix;
    QString key;
    for (int i = 0; i < components.size(); ++i) {
        const QString &component = components.at(i);
        const bool last = i == components.size() - 1;
        prefix += (i ? QStringLiteral("/") : QString()) + component;
        key += (i ? QStringLiteral("/") : QString()) + folded(component);
        const bool folder = !last || directory;
        const QString user = folder && last ? relative + QLatin1Char('/') : relative;
        const auto found = seen->constFind(key);
        if (found == seen->constEnd()) {
            seen->insert(key, {prefix, folder, user});
        } else if (found->path != prefix) {
            return refused(PackageRefusal::NamesFold, path, found->path, prefix);
        } else if (found->folder != folder) {
            return folder ? refused(PackageRefusal::FileAsFolder, path, found->path, user)
                          : refused(PackageRefusal::FileAsFolder, path, prefix, found->user);
        }
        if (std::any_of(component.cbegin(), component.cend(), isForbidden))
            return refused(PackageRefusal::ForbiddenCharacter, path, record.name);
        if (isReserved(component))
            return refused(PackageRefusal::ReservedName, path, record.name);
        if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
            return refused(PackageRefusal::TrailingDotOrSpace, path, record.name);
    }
    return UpdateError();
}

struct Span
{
    quint64 start;
    quint64 end;
    int record;
};

// What the unpacking refuses at an entry when it comes to it, found here
// before anything is written; the spans of the entries' headers and data.
// A local header that says what its central record says (sizes and CRC may
// follow the data instead), as every zip reader that goes by it expects.
bool agrees(const char *header, const Record &record)
{
    return u16(header + 8) == record.method && u16(header + 26) == record.nameLength
           && ((u16(header + 6) & descriptorFlag)
               || (u32(header + 14) == record.crc
                   && (u32(header + 18) == 0xffffffffu || u32(header + 18) == record.compressedSize)
                   && (u32(header + 22) == 0xffffffffu || u32(header + 22) == record.uncompressedSize)));
}

UpdateError checkLocalHeaders(Reader &reader, const Directory &directory, const QVector<Record> &records,
                              QVector<Span> *spans, const QString &path)
{
    for (int i = 0; i < records.size(); ++i) {
        const Record &record = records.at(i);
        const bool unpacked = isSafeEntryName(record.name)
                              && !entryAttributes(record.name, record.versionMadeBy, record.externalAttributes).directory;
        const UpdateError unreadable = UpdateError::make(UpdateError::EntryUnreadable, path);
        const quint64 at = directory.base + record.localOffset;
        const char *header = at >= directory.base && at < directory.start
                                 ? reader.at(at, localHeaderSize, headerReadAhead)
                                 : nullptr;
        if (!header || u32(header) != localSignature) {
            if (!unpacked)
                continue;
            UpdateError error = at < directory.start ? unreadable : refused(PackageRefusal::IntoDirectory, path);
            error.entry = record.name;
            return error;
        }
        if (unpacked && (!agrees(header, record) || (record.flags & encryptedFlag) || (record.method != 0 && record.method != deflated))) {
            UpdateError error = unreadable;
            error.entry = record.name;
            return error;
        }
        const quint64 dataStart = at + localHeaderSize + u16(header + 26) + u16(header + 28);
        if (dataStart > directory.start || record.compressedSize > directory.start - dataStart)
            return refused(PackageRefusal::IntoDirectory, path, record.name);
        spans->append({at, dataStart + record.compressedSize, i});
    }
    return UpdateError();
}

UpdateError checkOverlaps(QVector<Span> spans, const QVector<Record> &records, const QString &path)
{
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    int furthest = -1;
    for (int i = 0; i < spans.size(); ++i) {
        if (furthest >= 0 && spans.at(i).start < spans.at(furthest).end)
            return refused(PackageRefusal::Overlap, path, records.at(spans.at(furthest).record).name,
                           records.at(spans.at(i).record).name);
        if (furthest < 0 || spans.at(i).end > spans.at(furthest).end)
            furthest = i;
    }
    return UpdateError();
}

QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity pathCase = Qt::CaseInsensitive;

QString windowsFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH)
        return QString();
    return canonical(QString::fromWCharArray(buffer, int(length)));
}
#else
constexpr Qt::CaseSensitivity pathCase = Qt::CaseSensitive;
#endif

bool isSystemFolder(const QString &folder)
{
    if (QDir(folder).isRoot())
        return true;
#ifdef Q_OS_WIN
    // The Windows folder and everything in it (System32, SysWOW64, ...).
    const QString windows = windowsFolder();
    return !windows.isEmpty()
           && (folder.compare(windows, pathCase) == 0
               || folder.startsWith(windows + QLatin1Char('/'), pathCase));
#else
    static const char *const systemFolders[] = {"/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/etc", "/bin",
                                                "/sbin", "/lib", "/lib64", "/var", "/boot", "/dev", "/proc",
                                                "/sys", "/tmp"};
    for (const char *system : systemFolders) {
        const QString resolved = canonical(QString::fromLatin1(system));
        if (!resolved.isEmpty() && resolved == folder)
            return true;
    }
    return false;
#endif
}

QString homeFolder()
{
#ifdef Q_OS_WIN
    // %USERPROFILE%, as the download folder: Qt's home path asks the login token.
    const QString profile = qEnvironmentVariable("USERPROFILE");
    if (!profile.isEmpty())
        return canonical(profile);
#endif
    return canonical(QDir::homePath());
}

UpdateError folderRefused(FolderRefusal why, const QString &folder)
{
    return UpdateError::make(UpdateError::FolderRefused, QDir::toNativeSeparators(folder), QString(), int(why));
}
} // namespace

UpdateError checkPackage(QIODevice *package, const QString &path)
{
    const UpdateError unreadable = UpdateError::make(UpdateError::PackageUnreadable, path);
    if (!package || !package->isOpen())
        return unreadable;
    Reader reader(package);
    Directory directory;
    QVector<Record> records;
    if (!readEnd(reader, &directory) || !readRecords(reader, directory, &records))
        return unreadable;
    UpdateError error = checkCount(directory, records, path);
    if (error.isError())
        return error;

    QHash<QString, Seen> seen;
    for (const Record &record : qAsConst(records)) {
        if (!isSafeEntryName(record.name))
            continue; // the unpacking skips it
        error = checkName(record, &seen, path);
        if (error.isError())
            return error;
    }

    QVector<Span> spans;
    error = checkLocalHeaders(reader, directory, records, &spans, path);
    if (error.isError())
        return error;
    return checkOverlaps(spans, records, path);
}

bool readPackageEntries(QIODevice *package, QVector<PackageEntry> *entries)
{
    entries->clear();
    if (!package || !package->isOpen())
        return false;
    Reader reader(package);
    Directory directory;
    QVector<Record> records;
    if (!readEnd(reader, &directory) || !readRecords(reader, directory, &records))
        return false;
    const quint64 found = quint64(records.size());
    if (found != directory.count && (directory.zip64 || found % 0x10000 != directory.count))
        return false;
    entries->reserve(records.size());
    for (const Record &record : qAsConst(records)) {
        PackageEntry entry = record;
        const quint64 at = directory.base + record.localOffset;
        const char *header = at >= directory.base && at < directory.start
                                 ? reader.at(at, localHeaderSize, headerReadAhead)
                                 : nullptr;
        if (header && u32(header) == localSignature && agrees(header, record)) {
            const quint64 dataStart = at + localHeaderSize + u16(header + 26) + u16(header + 28);
            if (dataStart <= directory.start && record.compressedSize <= directory.start - dataStart)
                entry.dataOffset = qint64(dataStart);
        }
        entries->append(entry);
    }
    return true;
}

UpdateError checkInstallationFolder(const QString &folder)
{
    const QString given = folder.isEmpty() ? QDir::currentPath() : folder;
    const QFileInfo info(given);
    const QString resolved = info.canonicalFilePath();
    if (resolved.isEmpty() || !info.isDir())
        return folderRefused(FolderRefusal::Unreachable, given);
    if (isSystemFolder(resolved))
        return folderRefused(FolderRefusal::SystemFolder, resolved);
    const QString home = homeFolder();
    if (!home.isEmpty() && resolved.compare(home, pathCase) == 0)
        return folderRefused(FolderRefusal::HomeFolder, resolved);
    return UpdateError();
}
