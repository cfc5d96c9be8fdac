#include "updateconfig.h"

#include "packagefilename.h"
#include "runlock.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

namespace {
// A setting as the text that was written: an INI value with a comma in it
// comes back as a list.
QString settingText(const QSettings &settings, const QString &key, const QString &fallback)
{
    const QVariant value = settings.value(key, fallback);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
} // namespace

UpdateConfig UpdateConfig::fromSettings(const QString &defaultServiceUrl)
{
    QSettings settings;
    // A settings file written by hand is UTF-8; the registry is not affected.
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QStringLiteral("UpdateInfo"));
    UpdateConfig config;
    config.version = settingText(settings, QStringLiteral("version"), QStringLiteral("1.1.0.001"));
    config.serviceUrl = settingText(settings, QStringLiteral("serviceUrl"), defaultServiceUrl);
    settings.endGroup();
    config.downloadFolder = ::downloadFolder();
    config.lockPath = runLockPath();
    config.recordsVersion = true;
    return config;
}

void UpdateConfig::recordInstalledVersion(const QString &version)
{
    QSettings settings;
    settings.setIniCodec("UTF-8");
    settings.setValue(QStringLiteral("UpdateInfo/version"), version);
}
