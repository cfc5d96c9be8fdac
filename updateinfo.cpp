#include "updateinfo.h"

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QTextCodec>

UpdateInfo readUpdateInfo(const QByteArray &body)
{
    UpdateInfo info;
    // The service always answers in UTF-8, whatever its headers or declaration say.
    info.text = QTextCodec::codecForName("utf-8")->toUnicode(body);

    QDomDocument document(QStringLiteral("result"));
    if (!document.setContent(info.text))
        return info;
    info.readable = true;

    // Only direct children of the root count; names and "true" are compared exactly.
    for (QDomNode node = document.documentElement().firstChild(); !node.isNull();
         node = node.nextSibling()) {
        const QDomElement element = node.toElement();
        if (element.isNull())
            continue;
        if (element.tagName() == QLatin1String("result") && element.text() == QLatin1String("true")) {
            info.updateAvailable = true;
        } else if (element.tagName() == QLatin1String("download")) {
            info.hasDownloadUrl = true;
            info.downloadUrl = element.text();
        }
    }
    return info;
}
