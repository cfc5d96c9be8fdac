#ifndef UPDATEINFO_H
#define UPDATEINFO_H

#include <QList>
#include <QString>

class QByteArray;

// A "delta" child of the root: a package that takes one earlier version to
// the offered one. Its children are read by their own text, as the root's are.
struct UpdateDelta
{
    QString from;        // text of its last "from" child, trimmed
    bool hasDownloadUrl = false;
    QString downloadUrl; // of its last "download" child, trimmed
    QString signature;   // of its last "signature" child
};

// A "rollout" child of the root: the texts of its last "start", "share" and "days" children, trimmed.
struct UpdateRollout
{
    QString start;
    QString share;
    QString days;
};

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
    QList<UpdateDelta> deltas;    // in the answer's order
    QString statement;            // text of the last "statement" child: a .minisig by the freshness key
    QString keys;                 // text of the last "keys" child: a chain of root-signed key lists
    bool hasNotes = false;
    QString notes;                // text of the last "notes" child, as it stands: the release's notes
    bool hasRollout = false;
    UpdateRollout rollout;        // of the last "rollout" child
    bool critical = false;        // a "critical" child reads exactly "true": no rollout holds it back
};

UpdateInfo readUpdateInfo(const QByteArray &body);

#endif // UPDATEINFO_H
