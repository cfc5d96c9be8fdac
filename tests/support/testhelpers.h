#ifndef TESTHELPERS_H
#define TESTHELPERS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small pieces the updater's tests share. Qt Core only, so that fuzz targets can use them too.
namespace TestHelpers {

QByteArray readFile(const QString &path); // "<absent>" when it cannot be read
bool writeFile(const QString &path, const QByteArray &data);
QByteArray fileDigest(const QString &path); // SHA-1, "<absent>" when it cannot be read
QByteArray digest(const QByteArray &data);

// Runs a program to its end; true when it exits with 0 (mount, openssl, reg). output,
// when given, gets what it wrote.
bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr);

// Where the updater asks the service, and where the tests' service keeps its package.
inline const QString checkPath = QStringLiteral("/clientversion");
inline const QString packagePath = QStringLiteral("/files/update_2.0.zip");

// The service's answer that offers the package at url.
QByteArray offer(const QString &url);
// The service's answer that there is no update.
QByteArray noOffer();

// A field of this process's /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
qint64 statusKib(const char *field);

// data as a raw deflate stream, as a zip entry holds it, made by zlib at this level; with
// fixedCodes only the fixed Huffman codes; with flushEvery a full flush after each such piece.
QByteArray rawDeflate(const QByteArray &data, int level, bool fixedCodes = false, int flushEvery = 0);

} // namespace TestHelpers

#endif // TESTHELPERS_H
