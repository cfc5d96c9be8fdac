// Entry names from the package: every name the updater accepts lands inside
// the folder it unpacks into.
#include "entryname.h"
#include "entrynamedecoding.h"
#include "fuzzcheck.h"

#include <QDir>
#include <QTextCodec>

namespace {
void check(const QString &name)
{
    const bool directory = isDirectoryEntry(name);
    const QString path = entryPath(name);
    FUZZ_CHECK(!path.contains(QLatin1Char('\\')), name);
    // A folder: a trailing separator, or a last component of ".".
    const bool folderName = path.endsWith(QLatin1Char('/')) || path == QLatin1String(".")
                            || path.endsWith(QLatin1String("/."));
    FUZZ_CHECK(directory == folderName, name);
    if (!isSafeEntryName(name))
        return;

    // Both as Qt joins the path and as the system reads it: only up to a NUL.
    const QString systemPath = path.left(path.indexOf(QChar(0)));
    for (const QString &root : {QStringLiteral("/opt/browser"), QStringLiteral("install")}) {
        for (const QString &p : {path, systemPath}) {
            const QString resolved = QDir::cleanPath(root + QLatin1Char('/') + p);
            FUZZ_CHECK(resolved == root || resolved.startsWith(root + QLatin1Char('/')),
                       name + QStringLiteral(" -> ") + resolved);
        }
    }
}
} // namespace

// Decoding loses nothing: the text gives back the stored bytes in one of the
// three encodings, so two stored names never become one.
void checkDecoding(const QByteArray &stored, bool utf8Flag)
{
    const QString name = decodeEntryName(stored, utf8Flag);
    const bool lossless = (utf8Flag && name.toUtf8() == stored)
                          || (!utf8Flag && QTextCodec::codecForLocale()->fromUnicode(name) == stored)
                          || name == decodeCodePage437(stored);
    FUZZ_CHECK(lossless, name);
    FUZZ_CHECK(decodeCodePage437(stored).size() == stored.size(), name);
    check(name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    // A package names its entries in UTF-8 or in a one-byte code page.
    check(QString::fromUtf8(bytes, int(size)));
    check(QString::fromLatin1(bytes, int(size)));
    const QByteArray stored(bytes, int(size));
    checkDecoding(stored, true);
    checkDecoding(stored, false);
    return 0;
}
