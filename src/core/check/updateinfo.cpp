#include "updateinfo.h"

#include <QByteArray>
#include <QTextCodec>
#include <QXmlStreamReader>

namespace {
// A direct child of the root, once it has ended; names and "true" are compared exactly.
void takeChild(UpdateInfo *found, const QString &name, const QString &text, const UpdateDelta &delta,
               const UpdateRollout &rollout)
{
    if (name == QLatin1String("result") && text == QLatin1String("true")) {
        found->updateAvailable = true;
    } else if (name == QLatin1String("download")) {
        found->hasDownloadUrl = true;
        // An indented answer puts white space around the address; it is no part of it.
        found->downloadUrl = text.trimmed();
    } else if (name == QLatin1String("version")) {
        found->hasVersion = true;
        found->version = text.trimmed();
    } else if (name == QLatin1String("signature")) {
        found->signature = text;
    } else if (name == QLatin1String("delta")) {
        found->deltas << delta;
    } else if (name == QLatin1String("statement")) {
        found->statement = text;
    } else if (name == QLatin1String("keys")) {
        found->keys = text;
    } else if (name == QLatin1String("notes")) {
        found->hasNotes = true;
        found->notes = text;
    } else if (name == QLatin1String("rollout")) {
        found->hasRollout = true;
        found->rollout = rollout;
    } else if (name == QLatin1String("critical") && text == QLatin1String("true")) {
        found->critical = true;
    }
}

void takeRolloutChild(UpdateRollout *rollout, const QString &name, const QString &text)
{
    if (name == QLatin1String("start"))
        rollout->start = text.trimmed();
    else if (name == QLatin1String("share"))
        rollout->share = text.trimmed();
    else if (name == QLatin1String("days"))
        rollout->days = text.trimmed();
}

void takeDeltaChild(UpdateDelta *delta, const QString &name, const QString &text)
{
    if (name == QLatin1String("from")) {
        delta->from = text.trimmed();
    } else if (name == QLatin1String("download")) {
        delta->hasDownloadUrl = true;
        delta->downloadUrl = text.trimmed();
    } else if (name == QLatin1String("signature")) {
        delta->signature = text;
    }
}
} // namespace

UpdateInfo readUpdateInfo(const QByteArray &body)
{
    UpdateInfo info;
    // The service always answers in UTF-8, whatever its headers or declaration say.
    info.text = QTextCodec::codecForName("utf-8")->toUnicode(body);

    // Read as a stream rather than a tree: however deep the answer, it costs no stack.
    QXmlStreamReader reader(info.text);
    reader.setNamespaceProcessing(false); // "u:result" is a name like any other
    UpdateInfo found;
    int depth = 0;
    QString childName;
    QString childText;
    UpdateDelta delta;
    UpdateRollout rollout;
    QString deltaChildName;
    QString deltaChildText;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // The answer never needs entities; declared ones could multiply a small
            // answer into gigabytes.
            if (!reader.entityDeclarations().isEmpty())
                return info;
            break;
        case QXmlStreamReader::StartElement:
            if (++depth == 2) {
                childName = reader.qualifiedName().toString();
                childText.clear();
                delta = UpdateDelta();
                rollout = UpdateRollout();
            } else if (depth == 3 && (childName == QLatin1String("delta") || childName == QLatin1String("rollout"))) {
                deltaChildName = reader.qualifiedName().toString();
                deltaChildText.clear();
            }
            break;
        case QXmlStreamReader::Characters:
            // A child's text is its own: what its descendants hold is theirs. Text of
            // whitespace alone between elements belongs to no element's text.
            if (depth == 2 && !reader.isWhitespace())
                childText += reader.text();
            else if (depth == 3 && (childName == QLatin1String("delta") || childName == QLatin1String("rollout"))
                     && !reader.isWhitespace())
                deltaChildText += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            // Only direct children of the root count.
            if (depth == 2) {
                takeChild(&found, childName, childText, delta, rollout);
            } else if (depth == 3 && childName == QLatin1String("delta")) {
                takeDeltaChild(&delta, deltaChildName, deltaChildText);
            } else if (depth == 3 && childName == QLatin1String("rollout")) {
                takeRolloutChild(&rollout, deltaChildName, deltaChildText);
            }
            --depth;
            break;
        default:
            break;
        }
    }
    // What an unreadable answer says is not taken.
    if (reader.hasError())
        return info;
    found.text = info.text;
    found.readable = true;
    return found;
}
