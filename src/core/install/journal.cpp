#include "journal.h"

#include "filesystem.h"
#include "tempnames.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {
const QByteArray header = "tarnwick-journal 1";

QByteArray encoded(const QString &name)
{
    return QUrl::toPercentEncoding(name);
}

// Only what encoded() writes: a field decoded and encoded again is itself.
bool decode(const QByteArray &field, QString *name)
{
    *name = QUrl::fromPercentEncoding(field);
    return !field.isEmpty() && encoded(*name) == field;
}

// A path inside the installation: relative, without a ".." component, either separator.
bool isInside(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\'))
        || path.contains(QChar(0)))
        return false;
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).isLetter())
        return false; // a drive
    QString parts = path;
    parts.replace(QLatin1Char('\\'), QLatin1Char('/'));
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

// A "file" or "remove" line's fields, the kind's name first.
bool readMove(const QList<QByteArray> &fields, Journal::Move *move)
{
    if (fields.first() == "file" && fields.size() == 4) {
        if (fields.at(3) != "-" && !decodeTemporary(fields.at(3), &move->aside))
            return false;
        return decodePath(fields.at(1), &move->destination) && decodeTemporary(fields.at(2), &move->staged);
    }
    if (fields.first() == "remove" && fields.size() == 3)
        return decodePath(fields.at(1), &move->destination) && decodeTemporary(fields.at(2), &move->aside);
    return false;
}

// The lines of a journal that fits its bounds; whole lines only.
Journal::Contents parse(const QByteArray &data)
{
    using Contents = Journal::Contents;
    Contents contents;
    // A line without its newline was cut short by a kill.
    const int whole = data.lastIndexOf('\n') + 1;
    QList<QByteArray> lines = data.left(whole).split('\n');
    lines.removeLast();
    bool ended = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const QList<QByteArray> fields = line.split(' ');
        Journal::Move move;
        if (line.size() > Journal::maxLineBytes || ended) {
            return Contents{Contents::Refused, {}, {}};
        } else if (i == 0) {
            if (line != header)
                return Contents{Contents::Refused, {}, {}};
        } else if (line == "end") {
            ended = true;
        } else if (fields.first() == "folder" && fields.size() == 2 && contents.moves.isEmpty()) {
            QString folder;
            if (!decodePath(fields.at(1), &folder))
                return Contents{Contents::Refused, {}, {}};
            contents.folders << folder;
        } else if (readMove(fields, &move)) {
            contents.moves << move;
        } else {
            return Contents{Contents::Refused, {}, {}};
        }
    }
    if (ended && whole != data.size())
        return Contents{Contents::Refused, {}, {}};
    contents.state = ended ? Contents::Complete : Contents::Cut;
    if (!ended)
        contents.moves.clear(); // not all named: none begun
    return contents;
}
} // namespace

bool Journal::Move::operator==(const Move &other) const
{
    return destination == other.destination && staged == other.staged && aside == other.aside;
}

Journal::Journal(const QString &installPrefix, FileSystem *files)
    : prefix(installPrefix)
    , fileSystem(files)
{
}

Journal::~Journal()
{
    if (file)
        file->close();
}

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
    if (old.exists() || old.isSymLink())
        fileSystem->remove(path);
    auto opened = std::make_unique<QFile>(path);
    const UpdateError created = fileSystem->createNew(opened.get());
    if (created.isError())
        return created;
    file = std::move(opened);
    return note(header + '\n');
}

UpdateError Journal::note(const QByteArray &lines)
{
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

QByteArray Journal::lines(const QVector<Move> &moves)
{
    QByteArray lines;
    for (const Move &move : moves) {
        if (move.isRemoval())
            lines += "remove " + encoded(move.destination) + ' ' + encoded(move.aside) + '\n';
        else
            lines += "file " + encoded(move.destination) + ' ' + encoded(move.staged) + ' '
                     + (move.aside.isEmpty() ? QByteArray("-") : encoded(move.aside)) + '\n';
    }
    return lines;
}

UpdateError Journal::noteMoves(const QVector<Move> &moves)
{
    return noteLines(lines(moves));
}

UpdateError Journal::noteLines(const QByteArray &moveLines)
{
    UpdateError error = note(moveLines + "end\n");
    if (!error.isError())
        error = fileSystem->flush(file.get());
    if (!error.isError())
        error = fileSystem->flushFolder(prefix);
    return error;
}

void Journal::close(bool keep)
{
    if (!file)
        return;
    file->close();
    if (!keep)
        fileSystem->remove(prefix + journalName());
    file.reset();
}

Journal::Contents Journal::read(const QString &prefix)
{
    const QString path = prefix + journalName();
    const QFileInfo info(path);
    if (!info.isSymLink() && (!info.exists() || info.isDir()))
        return Contents();
    // Ours is a file of its own, never a link, a device or a pipe.
    if (info.isSymLink() || !info.isFile() || info.size() > maxBytes)
        return Contents{Contents::Refused, {}, {}};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Contents();
    const QByteArray data = file.read(maxBytes + 1);
    if (data.size() > maxBytes)
        return Contents{Contents::Refused, {}, {}};
    return parse(data);
}
