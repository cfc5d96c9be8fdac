#ifndef PACKAGEEXTRACTOR_H
#define PACKAGEEXTRACTOR_H

#include <QByteArray>
#include <QString>

#include <functional>

class QuaZip;
struct QuaZipFileInfo64;

// Unpacks a zip package over a folder, entry by entry in the archive's order.
// Each file entry is streamed into a temporary file beside its destination and
// moved over it only when complete, so an installed file always holds either
// its old or its new content. Knows nothing of windows: the caller decides what
// the user sees and whether to run again after a blocked file.
class PackageExtractor
{
public:
    enum Outcome {
        Completed, // every entry was handled
        Blocked,   // an existing file could not be replaced; nothing of that entry was written
        Failed     // the package or an entry could not be read, or a file could not be written
    };
    enum Failure { NoFailure, PackageUnreadable, EntryUnreadable, WriteFailed };

    // An empty targetFolder means the working directory.
    PackageExtractor(const QString &packagePath, const QString &targetFolder);

    // Called with each entry name, as the archive gives it, before the entry is handled.
    void setEntryHandler(std::function<void(const QString &)> handler);

    // One pass over the whole package, from its first entry.
    Outcome run();

    Failure failure() const;
    QString entryName() const;   // the entry that blocked or failed
    QString errorString() const; // the file system's reason for WriteFailed

private:
    enum class Step { Done, Skipped, Blocked, Failed };
    Step extractEntry(QuaZip &zip, const QuaZipFileInfo64 &info);
    Step extractFile(QuaZip &zip, const QString &path, quint64 size);
    Outcome fail(Failure failure, const QString &reason = QString());

    QString packagePath;
    QString targetFolder;
    std::function<void(const QString &)> entryHandler;
    Failure lastFailure = NoFailure;
    QString currentEntry;
    QString reason;
    QByteArray buffer; // reused for every entry of a run
};

#endif // PACKAGEEXTRACTOR_H
