#include "updateconfig.h"

#include "downloadfolder.h"
#include "runlock.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#ifdef Q_OS_WIN
#include "registrysettings.h"
#endif

namespace {
#ifdef Q_OS_WIN
QString updateInfoKey()
{
    return QStringLiteral("Software\\%1\\%2\\UpdateInfo")
        .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName());
}
#else
// A setting as the text that was written: an INI value with a comma in it
// comes back as a list.
QString settingText(const QSettings &settings, const QString &key, const QString &fallback)
{
    const QVariant value = settings.value(key, fallback);
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}
#endif

// The group "UpdateInfo" of the settings store: its version and serviceUrl.
void readUpdateInfo(UpdateConfig *config, const QString &defaultServiceUrl)
{
    const QString defaultVersion = QStringLiteral("1.1.0.001");
#ifdef Q_OS_WIN
    // Read by hand, not with QSettings: a machine-wide installer may write HKLM's 32-bit view,
    // which QSettings never reads, or a REG_EXPAND_SZ, which it does not expand.
    using RegistrySettings::Empty;
    const QString key = updateInfoKey();
    config->version = RegistrySettings::text(key, QStringLiteral("version"), Empty::IsMissing).value_or(defaultVersion);
    // An address is a text: a number or an empty text in the user's key must not hide the machine's.
    config->serviceUrl = RegistrySettings::text(key, QStringLiteral("serviceUrl"), Empty::IsMissing,
                                                RegistrySettings::Types::Strings)
                             .value_or(defaultServiceUrl);
#else
    QSettings settings;
    // A settings file written by hand is UTF-8.
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QStringLiteral("UpdateInfo"));
    config->version = settingText(settings, QStringLiteral("version"), defaultVersion);
    config->serviceUrl = settingText(settings, QStringLiteral("serviceUrl"), defaultServiceUrl);
    settings.endGroup();
#endif
}
} // namespace

UpdateConfig UpdateConfig::fromSettings(const QString &defaultServiceUrl)
{
    UpdateConfig config;
    readUpdateInfo(&config, defaultServiceUrl);
    config.downloadFolder = ::downloadFolder();
    config.lockPath = runLockPath();
    config.recordsVersion = true;
    config.logPath = config.downloadFolder + QStringLiteral("update.log");
    return config;
}

void UpdateConfig::recordInstalledVersion(const QString &version)
{
#ifdef Q_OS_WIN
    // Where every user of the installation reads it, never the user's over the machine's.
    RegistrySettings::record(updateInfoKey(), QStringLiteral("version"), version);
#else
    QSettings settings;
    settings.setIniCodec("UTF-8");
    settings.setValue(QStringLiteral("UpdateInfo/version"), version);
#endif
}
