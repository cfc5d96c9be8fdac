#ifndef FILEHASH_H
#define FILEHASH_H

#include <QByteArray>
#include <QString>

// SHA-256 of the file's whole content, read in chunks; empty when it cannot be read.
QByteArray fileSha256(const QString &path);

#endif // FILEHASH_H
