/*
 * Keeps a line-based record of one installation's changes on the disk, so that a later start can
 * tell how far a stopped run came. On the writing side the file is created by the first note, each
 * note appends lines under one mutex, and the moves go in last, together with an "end" line,
 * flushed before the caller goes on. On the reading side the file is opened warily, held to its
 * size bound and parsed strictly, which gives a judged state and the names it holds. Both sides
 * share one percent-encoded field format, so a change to what is written needs the same change in
 * the parser.
 */
#include "journal.h"

#include "filesystem.h"
#include "listfields.h"
#include "tempnames.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QUrl>

#ifdef Q_OS_WIN
#include <QDir>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {
// The current header is followed by the run's id of 16 hex digits; the earlier one is a whole line
// and carries no id.
const QByteArray header = "tarnwick-journal 2 ";
const QByteArray earlierHeader = "tarnwick-journal 1";
constexpr int runDigits = 16;
constexpr int maxIdentityBytes = 128;

// Percent-encoding leaves no space or newline in a field, and parse() splits on just these two.
// "lib/my app" becomes "lib%2Fmy%20app".
QByteArray encoded(const QString &name)
{
    return QUrl::toPercentEncoding(name);
}

// Only what encoded() writes: a field decoded and encoded again is itself.
bool decode(const QByteArray &field, QString *name)
{
    *name = QUrl::fromPercentEncoding(field);
    // "%2f" decodes to "/" but is encoded again as "%2F", so such a second spelling of a name is
    // refused, as is an empty field.
    return !field.isEmpty() && encoded(*name) == field;
}

// A path inside the installation: relative, without a ".." component, either separator.
bool isInside(const QString &path)
{
    // A leading separator of either kind makes the path absolute, or a network path on Windows.
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
        || path.contains(QChar(0)))
        return false;
    // "C:name" is refused even without a separator after the colon: Windows takes it relative to
    // that drive's current folder.
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter())
        return false; // a drive
    QString parts = path;
    parts.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Whole components are compared: "a\..\b" is refused, while "a/..b" is an ordinary name and
    // passes.
    return !parts.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

bool decodePath(const QByteArray &field, QString *path)
{
    return decode(field, path) && isInside(*path);
}

bool decodeTemporary(const QByteArray &field, QString *name)
{
    return decode(field, name) && isTemporaryName(*name);
}


// Digits and the separators fileIdentity() writes.
bool decodeIdentity(const QByteArray &field, QByteArray *identity)
{
    // The mark lines() writes for a move without an identity; the caller's field stays empty.
    if (field == "-")
        return true;
    if (field.isEmpty() || field.size() > maxIdentityBytes)
        return false;
    for (const char c : field) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    }
    *identity = field;
    return true;
}

// A "file" or "remove" line's fields, the kind's name first.
bool readMove(const QList<QByteArray> &fields, int version, Journal::Move *move)
{
    // Version 1 had no identity field: its line is "file", destination, staged and aside, four
    // fields against five now.
    const int fileFields = version == 1 ? 4 : 5;
    if (fields.first() == "file" && fields.size() == fileFields) {
        // A "-" leaves aside empty; anything else must be a temporary name. The staged name has no
        // such exception.
        if (fields.at(3) != "-" && !decodeTemporary(fields.at(3), &move->aside))
            return false;
        if (version > 1 && !decodeIdentity(fields.at(4), &move->identity))
            return false;
        return decodePath(fields.at(1), &move->destination) && decodeTemporary(fields.at(2), &move->staged);
    }
    if (fields.first() == "remove" && fields.size() == 3)
        return decodePath(fields.at(1), &move->destination) && decodeTemporary(fields.at(2), &move->aside);
    return false;
}

Journal::Contents judged(Journal::Contents::State state, const QString &reason)
{
    Journal::Contents contents;
    contents.state = state;
    contents.reason = reason;
    return contents;
}

Journal::Contents refused(const QString &reason)
{
    return judged(Journal::Contents::Refused, reason);
}

// The lines of a journal that fits its bounds; whole lines only.
Journal::Contents parse(const QByteArray &data)
{
    using Contents = Journal::Contents;
    Contents contents;
    // A line without its newline was cut short by a kill.
    const int whole = data.lastIndexOf('\n') + 1;
    // The text ends with a newline, so split() gives one empty piece too many: "a\nend\n" becomes
    // "a", "end" and "". Data without a newline leaves no lines at all and ends as Cut.
    QList<QByteArray> lines = data.left(whole).split('\n');
    lines.removeLast();
    bool ended = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QList<QByteArray> fields = line.split(' ');
        const QString at = QStringLiteral("line %1").arg(i + 1);
        Journal::Move move;
        if (line.size() > Journal::maxLineBytes) {
            return refused(at + QStringLiteral(" is too long"));
        } else if (ended) {
            return refused(at + QStringLiteral(" follows the end"));
        } else if (i == 0) {
            // The first line settles the version, on which the lines accepted below and their
            // number of fields depend.
            if (line == earlierHeader) {
                contents.version = 1;
            } else if (line.startsWith(header) && isLowerHexField(line.mid(header.size()), runDigits)) {
                contents.version = 2;
                contents.run = line.mid(header.size());
            } else {
                return refused(QStringLiteral("not a journal of this program"));
            }
        } else if (line == "end") {
            // The order is part of the format: "left" lines come before any other kind, "folder"
            // and "stage" lines before the first move, and nothing after "end". A line out of its
            // place falls through to the last branch and is refused.
            ended = true;
        } else if (fields.first() == "folder" && fields.size() == 2 && contents.moves.isEmpty()) {
            QString folder;
            if (!decodePath(fields.at(1), &folder))
                return refused(at + QStringLiteral(" names a folder outside the installation"));
            contents.folders << folder;
        } else if (fields.first() == "left" && fields.size() == 2 && contents.version > 1 && contents.moves.isEmpty()
                   && contents.folders.isEmpty() && contents.staging.isEmpty()) {
            QString copy;
            // Only the last component has to be a temporary name, since an old copy may lie in any
            // folder of the installation.
            if (!decodePath(fields.at(1), &copy) || !isTemporaryName(copy.mid(copy.lastIndexOf(QLatin1Char('/')) + 1)))
                return refused(at + QStringLiteral(" names no old copy inside the installation"));
            contents.left << copy;
        } else if (fields.first() == "stage" && fields.size() == 2 && contents.version > 1 && contents.moves.isEmpty()) {
            QString folder;
            // A "." stands for the installation folder itself, which is kept as an empty string.
            if (fields.at(1) != "." && !decodePath(fields.at(1), &folder))
                return refused(at + QStringLiteral(" names a folder outside the installation"));
            if (!contents.staging.contains(folder))
                contents.staging << folder;
        } else if (readMove(fields, contents.version, &move)) {
            contents.moves << move;
        } else {
            return refused(at + QStringLiteral(" is not one this program writes"));
        }
    }
    // After "end\nfi" two bytes are left over behind the end, so the file is refused; without an
    // "end" the same tail is only a line cut short.
    if (ended && whole != data.size())
        return refused(QStringLiteral("it goes on after the end"));
    // A cut journal still hands back its folders, staging folders and left copies; only the moves
    // depend on the "end" line.
    contents.state = ended ? Contents::Complete : Contents::Cut;
    if (!ended)
        contents.moves.clear(); // not all named: none begun
    return contents;
}

// Gives exactly the form parse() demands after the header: lower-case hex digits, runDigits of
// them, so 64 random bits.
QByteArray newRunId()
{
    QByteArray id;
    for (int i = 0; i < runDigits; ++i)
        id += "0123456789abcdef"[QRandomGenerator::global()->bounded(16)];
    return id;
}

Journal::Contents unreadable(const QString &reason)
{
    return judged(Journal::Contents::Unreadable, reason);
}

// Opens the journal only if it is a regular file of its own: never through a
// link, never a pipe or a device, which could hang the start or never end.
Journal::Contents openJournal(const QString &path, QFile *file)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    // exists() follows links and is false for one whose target is gone, so isSymLink() is asked as
    // well; otherwise a dangling link would pass for no journal.
    if (!info.exists() && !info.isSymLink())
        return Journal::Contents();
    const std::wstring name = QDir::toNativeSeparators(info.absoluteFilePath()).toStdWString();
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return unreadable(QStringLiteral("its attributes cannot be read (%1)").arg(GetLastError()));
    if (info.isSymLink() || (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)))
        return refused(QStringLiteral("it is not a file of its own"));
    // The flag opens a link itself instead of its target, should one have been put there since the
    // attributes were read. Sharing deletion lets others rename or remove the file while it is
    // read.
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The file went away between the look at it and the opening, which counts as no journal.
        if (code == ERROR_FILE_NOT_FOUND)
            return Journal::Contents();
        return unreadable(QStringLiteral("it cannot be opened (%1)").arg(code));
    }
    LARGE_INTEGER size;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size)) {
        CloseHandle(handle);
        return refused(QStringLiteral("it is not a file of its own"));
    }
    if (size.QuadPart > Journal::maxBytes) {
        CloseHandle(handle);
        return refused(QStringLiteral("it is too large"));
    }
    // On success the descriptor owns the handle and _close() closes both; until then each way out
    // has to call CloseHandle().
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return unreadable(QStringLiteral("it cannot be opened"));
    }
#else
    int fd;
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the opening of a pipe from
    // waiting for a writer.
    do
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Saved first, because the lstat() below may overwrite errno.
        const int code = errno;
        struct stat st;
        if (code == ENOENT)
            return Journal::Contents();
        if (code == ELOOP)
            return refused(QStringLiteral("it is a link"));
        // A socket or a device that refuses to open is no journal either.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
            return refused(QStringLiteral("it is not a regular file"));
        return unreadable(QStringLiteral("it cannot be opened: %1").arg(QString::fromLocal8Bit(::strerror(code))));
    }
    struct stat st;
    // Asks the open descriptor and not the path, so what is judged here is what will be read. A
    // pipe, which O_NONBLOCK lets open, is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(QStringLiteral("it is not a regular file"));
    }
    if (st.st_size > Journal::maxBytes) {
        ::close(fd);
        return refused(QStringLiteral("it is too large"));
    }
#endif
    // With AutoCloseHandle the QFile closes the descriptor from here on; if open() fails it has
    // not taken it over, so it is closed by hand.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
#ifdef Q_OS_WIN
        _close(fd);
#else
        ::close(fd);
#endif
        return unreadable(file->errorString());
    }
    Journal::Contents opened;
    // Cut serves here only as the sign that the file is open: read() passes on any other state as
    // it is and replaces this one with what parse() finds.
    opened.state = Journal::Contents::Cut;
    return opened;
}
} // namespace

bool Journal::Move::operator==(const Move &other) const
{
    return destination == other.destination && staged == other.staged && aside == other.aside
           && identity == other.identity;
}

Journal::Journal(const QString &installPrefix, FileSystem *files)
    : prefix(installPrefix)
    , fileSystem(files)
    , runId(newRunId())
{
}

// Closes the file but leaves it on the disk, so a run that ends without close() can still be
// recovered from its journal.
Journal::~Journal()
{
    if (file)
        file->close();
}

// Called by note() with the mutex held and no file open yet.
UpdateError Journal::open()
{
    // A run that ended without its journal has been recovered before this one starts.
    const QFileInfo folder(prefix);
    if (!prefix.isEmpty() && !(folder.isDir() && !folder.isSymLink())) {
        const UpdateError made = fileSystem->makeFolder(prefix);
        if (made.isError())
            return made;
    }
    const QString path = prefix + journalName();
    const QFileInfo old(path);
    if (old.exists() || old.isSymLink()) {
        // Old copies that recovery could not remove are named on until they go.
        const Contents earlier = read(prefix);
        // Only a finished journal that names nothing but left copies is carried on, which is the
        // form keepOnly() writes.
        if (earlier.state == Contents::Complete && earlier.moves.isEmpty() && earlier.folders.isEmpty()
            && earlier.staging.isEmpty()) {
            for (const QString &copy : earlier.left) {
                const QFileInfo info(prefix + copy);
                // A copy that has gone meanwhile is dropped from the list; a dangling link still
                // counts as there.
                if (info.exists() || info.isSymLink())
                    carriedCopies << copy;
            }
        }
        fileSystem->remove(path);
    }
    auto opened = std::make_unique<QFile>(path);
    const UpdateError created = fileSystem->createNew(opened.get());
    if (created.isError())
        return created;
    file = std::move(opened);
    QByteArray first = header + runId + '\n';
    // These have to follow the header directly: parse() refuses a "left" line after any folder,
    // staging folder or move.
    for (const QString &copy : qAsConst(carriedCopies))
        first += "left " + encoded(copy) + '\n';
    return fileSystem->write(file.get(), first.constData(), first.size());
}

QStringList Journal::carried() const
{
    return carriedCopies;
}

// Writes a finished journal without moves, which the next open() reads to carry the copies on.
UpdateError Journal::keepOnly(const QString &prefix, const QStringList &copies, FileSystem *fileSystem)
{
    QByteArray text = header + newRunId() + '\n';
    for (const QString &copy : copies)
        text += "left " + encoded(copy) + '\n';
    text += "end\n";
    // Whole or not at all: the journal it replaces stays until this one is on the disk.
    const QString stagedName = prefix + temporaryName();
    QFile staged(stagedName);
    UpdateError error = fileSystem->createNew(&staged);
    if (!error.isError())
        error = fileSystem->write(&staged, text.constData(), text.size());
    // The data has to be on the disk before the name points to it, or a power loss could leave a
    // journal with its text missing.
    if (!error.isError())
        error = fileSystem->flush(&staged);
    // Closed before it takes the journal's place, as Windows may refuse to rename an open file.
    staged.close();
    if (!error.isError())
        error = fileSystem->replace(stagedName, prefix + journalName());
    if (error.isError()) {
        fileSystem->remove(stagedName);
        return error;
    }
    return fileSystem->flushFolder(prefix);
}

// The lock covers the opening too, so two threads noting at once cannot both create the file. The
// lines are written but not flushed; noteLines() does that for all of them.
UpdateError Journal::note(const QByteArray &lines)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file) {
        const UpdateError opened = open();
        if (opened.isError())
            return opened;
    }
    return fileSystem->write(file.get(), lines.constData(), lines.size());
}

UpdateError Journal::noteFolder(const QString &relative)
{
    return note("folder " + encoded(relative) + '\n');
}

UpdateError Journal::noteStaging(const QString &relativeFolder)
{
    // An empty name would give an empty field, which decode() refuses, hence the ".".
    return note("stage " + (relativeFolder.isEmpty() ? QByteArray(".") : encoded(relativeFolder)) + '\n');
}

// The identity goes in unencoded, so it may hold only the digits, "-" and "." that
// decodeIdentity() accepts. A file without old copy and identity ends in " - -".
QByteArray Journal::lines(const QVector<Move> &moves)
{
    QByteArray lines;
    for (const Move &move : moves) {
        if (move.isRemoval())
            lines += "remove " + encoded(move.destination) + ' ' + encoded(move.aside) + '\n';
        else
            lines += "file " + encoded(move.destination) + ' ' + encoded(move.staged) + ' '
                     + (move.aside.isEmpty() ? QByteArray("-") : encoded(move.aside)) + ' '
                     + (move.identity.isEmpty() ? QByteArray("-") : move.identity) + '\n';
    }
    return lines;
}

UpdateError Journal::noteMoves(const QVector<Move> &moves)
{
    return noteLines(lines(moves));
}

UpdateError Journal::noteLines(const QByteArray &moveLines)
{
    // Has to be the last note of a journal: parse() refuses one in which any line follows "end".
    // Without moves it writes the "end" line alone.
    UpdateError error = note(moveLines + "end\n");
    if (!error.isError())
        error = fileSystem->flush(file.get());
    // Flushing the file secures its contents, flushing the folder its name; only after both would
    // a journal be found after a power loss, so no move should begin before this returns without
    // an error.
    if (!error.isError())
        error = fileSystem->flushFolder(prefix);
    return error;
}

void Journal::close(bool keep)
{
    // The same lock as in note(), so the file is not closed in the middle of a write. If nothing
    // was ever noted there is no file and nothing is removed.
    const std::lock_guard<std::mutex> lock(mutex);
    if (!file)
        return;
    file->close();
    if (!keep)
        fileSystem->remove(prefix + journalName());
    file.reset();
}

Journal::Contents Journal::read(const QString &prefix)
{
    QFile file;
    const Contents opened = openJournal(prefix + journalName(), &file);
    if (opened.state != Contents::Cut)
        return opened;
    // One byte more than allowed is asked for, which is enough to notice a file that grew after
    // its size was checked, without reading all of it.
    const QByteArray data = file.read(maxBytes + 1);
    if (data.size() > maxBytes)
        return refused(QStringLiteral("it is too large"));
    return parse(data);
}
