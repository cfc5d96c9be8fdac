#ifndef LISTFIELDS_H
#define LISTFIELDS_H

#include <QByteArray>
#include <QString>

// The fields of the lists the publisher writes into a package (the release's
// file list and a delta's manifest), read exactly as it writes them.

// Exactly digits lowercase hex digits.
bool isLowerHexField(const QByteArray &field, int digits);
// 64 lowercase hex digits: a SHA-256.
bool isSha256Field(const QByteArray &field);

// Plain decimal: no sign, no leading zero, no overflow.
bool readSizeField(const QByteArray &field, qint64 *size);

// A relative path as the publisher writes one: what an entry name may be,
// with '/' only, and no empty, "." or ".." component, no separator at the end.
bool isWrittenPath(const QString &path);

// The path as Windows compares names (case, trailing dots and spaces aside), on
// every system: one a list may hold only once.
QString windowsPathKey(const QString &path);

// A list's text as the publisher writes it: UTF-8, every line ended by '\n',
// no control character but TAB.
bool isListText(const QByteArray &text, QString *why);

// Sets *why (when given) and returns false: the readers' way to refuse a line.
bool refuseWith(QString *why, const QString &reason);

#endif // LISTFIELDS_H
