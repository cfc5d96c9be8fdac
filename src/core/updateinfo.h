#ifndef UPDATEINFO_H
#define UPDATEINFO_H

#include <QString>

class QByteArray;

// What the update service's answer says, read the way the window reads it.
struct UpdateInfo
{
    QString text;                 // the body, always decoded as UTF-8
    bool readable = false;        // the body is a well-formed XML document
    bool updateAvailable = false; // a "result" child of the root reads exactly "true"
    bool hasDownloadUrl = false;
    QString downloadUrl;          // text of the last "download" child of the root, trimmed
    QString signature;            // text of the last "signature" child of the root: a .minisig file
    bool hasVersion = false;
    QString version;              // text of the last "version" child of the root, trimmed: what is offered
};

UpdateInfo readUpdateInfo(const QByteArray &body);

#endif // UPDATEINFO_H
