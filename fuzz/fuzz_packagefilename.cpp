// The download URL from the service's answer: whatever it holds, the package
// is saved as one file directly inside the download folder.
#include "downloadfolder.h"
#include "fuzzcheck.h"
#include "packagefilename.h"

#include <QByteArray>
#include <QDir>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString url = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const PackageFileName name = packageFileName(url);
    const QString folder = downloadFolder();
    const QString path = folder + name.fileName;
    const QString what = url + QStringLiteral(" -> ") + name.fileName;

    FUZZ_CHECK(!name.fileName.isEmpty(), what);
    // One name: no separator of any platform, and not the folder or its parent.
    FUZZ_CHECK(!name.fileName.contains(QLatin1Char('/')), what);
    FUZZ_CHECK(!name.fileName.contains(QLatin1Char('\\')), what);
    FUZZ_CHECK(name.fileName != QLatin1String(".") && name.fileName != QLatin1String(".."), what);
    const QString cleanFolder = QDir::cleanPath(folder);
    const QString cleanPath = QDir::cleanPath(path);
    FUZZ_CHECK(cleanPath.startsWith(cleanFolder + QLatin1Char('/')), what);
    FUZZ_CHECK(cleanPath.lastIndexOf(QLatin1Char('/')) == cleanFolder.size(), what);
    FUZZ_CHECK(name.unnamed == name.fileName.startsWith(QLatin1String("unnamed_download.")), what);
    return 0;
}
