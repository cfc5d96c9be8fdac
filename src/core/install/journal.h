#ifndef JOURNAL_H
#define JOURNAL_H

#include "updateerror.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>
#include <mutex>

class FileSystem;
class QFile;

// The journal of a transaction, ".twk-journal" in the installation, by which
// the next run finishes or undoes what a killed one left. One line each:
//   tarnwick-journal 2 RUN      RUN: the run that wrote it, 16 hex digits
//   folder PATH                 a folder the package makes, noted before it is made
//   stage FOLDER                a folder the run stages temporaries in ("." the top), noted before the first
//   file PATH STAGED ASIDE ID   a new file, its temporary, where the old one is kept ("-": none),
//                               and what the run put in place (fileIdentity(); "-": not known)
//   remove PATH ASIDE           a file the package drops and where it is kept
//   left PATH                   an old copy an earlier run could not remove (held): only to remove
//   end                         every move is named: the moves may begin
// The folder and stage lines come as staging goes, the rest at the commit, at
// once. Left lines come first: recovery that could only not remove some old
// copies keeps a journal of them alone, and the next journal carries them on
// until they are gone. A PATH is relative to the installation, STAGED and ASIDE are temporary
// names in its folder; each field is percent-encoded. Read back, a journal is
// outside input: a regular file, bounded, whole lines only, every line of a
// known kind and in its place, no path that leaves the installation. Earlier
// releases wrote "tarnwick-journal 1", without RUN, stage lines or ID; such a
// journal is still read.
class Journal
{
public:
    struct Move
    {
        QString destination; // relative to the installation
        QString staged;      // the new file's name in the destination's folder; empty: the file is dropped
        QString aside;       // the old file's name there; empty: there was none
        QByteArray identity; // what the run put at destination; empty: not known
        bool isRemoval() const { return staged.isEmpty(); }
        bool operator==(const Move &other) const;
    };

    // What a journal left on the disk says.
    struct Contents
    {
        enum State {
            Missing,    // no journal: no run was stopped part way
            Refused,    // not one this program wrote: nothing in it is to be trusted, nor touched
            Unreadable, // there, but it cannot be read now: nothing is to be touched until it can
            Cut,        // ended before "end": no move had begun, the folders may have been made
            Complete,   // every move is named, and some may have been made
        };
        State state = Missing;
        int version = 0;
        QByteArray run;
        QStringList folders; // relative, in the order they were made
        QStringList staging; // relative folders that temporaries were staged in; "" the top
        QStringList left;    // relative paths of old copies an earlier run left to remove
        QVector<Move> moves; // only in a complete journal
        QString reason;      // why it was refused or could not be read
    };

    // prefix: the installation folder and a slash, or nothing for the working directory.
    Journal(const QString &prefix, FileSystem *fileSystem);
    ~Journal(); // closes it; the file stays
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    bool isOpen() const { return file != nullptr; }
    // The journal is begun with its first line, in place of any left before.
    // These two may be called from several threads at once.
    UpdateError noteFolder(const QString &relative);
    UpdateError noteStaging(const QString &relativeFolder);
    // The moves and "end", then the journal and its folder on the disk.
    UpdateError noteMoves(const QVector<Move> &moves);
    // The same, the moves' lines made by lines(), in parts if need be.
    UpdateError noteLines(const QByteArray &moveLines);
    static QByteArray lines(const QVector<Move> &moves);
    // Closes it, and unless it is kept for the next run's recovery, removes it.
    void close(bool keep);
    QByteArray run() const { return runId; }
    // The old copies that an earlier journal of them alone named and this one
    // carries on, relative; known once the journal is begun.
    QStringList carried() const;
    // In place of the journal, one naming only these old copies (relative), for
    // the next run to remove: everything else of its run is done.
    static UpdateError keepOnly(const QString &prefix, const QStringList &copies, FileSystem *fileSystem);

    static Contents read(const QString &prefix);
    // Bounds of a journal read back: far above what the largest installation writes.
    static constexpr qint64 maxBytes = qint64(256) << 20;
    static constexpr int maxLineBytes = 1 << 20;

private:
    UpdateError note(const QByteArray &lines);
    UpdateError open();

    QString prefix;
    FileSystem *fileSystem;
    QByteArray runId;
    QStringList carriedCopies;
    std::unique_ptr<QFile> file;
    std::mutex mutex;
};

#endif // JOURNAL_H
