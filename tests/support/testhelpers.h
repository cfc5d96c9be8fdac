#ifndef TESTHELPERS_H
#define TESTHELPERS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

// Small pieces the updater's tests share.
namespace TestHelpers {

QByteArray readFile(const QString &path); // "<absent>" when it cannot be read
bool writeFile(const QString &path, const QByteArray &data);
QByteArray fileDigest(const QString &path); // SHA-1, "<absent>" when it cannot be read
QByteArray digest(const QByteArray &data);

// Runs a program to its end; true when it exits with 0 (mount, umount, openssl).
bool run(const QString &program, const QStringList &arguments);

// The service's answer that offers the package at url.
QByteArray offer(const QString &url);

} // namespace TestHelpers

#endif // TESTHELPERS_H
