#include "updateconfig.h"

#include "downloadfolder.h"
#include "rollout.h"
#include "runlock.h"

#include <QCoreApplication>
#include <QRandomGenerator>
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
    readStatementRecord(&config);
    config.recordsStatement = true;
    {
        QSettings settings;
        settings.setIniCodec("UTF-8");
        config.keyChain = settings.value(QStringLiteral("UpdateInfo/keyChain")).toString().toUtf8();
    }
    config.recordsKeys = true;
    config.logPath = config.downloadFolder + QStringLiteral("update.log");
    config.rolloutNumber = keptRolloutNumber();
    return config;
}

int UpdateConfig::keptRolloutNumber()
{
    // Written by this program alone, in the user's own store on every system.
    QSettings settings;
    settings.setIniCodec("UTF-8");
    const QString key = QStringLiteral("UpdateInfo/rolloutNumber");
    bool ok = false;
    const int kept = settings.value(key).toString().toInt(&ok);
    if (ok && kept >= 0 && kept <= maxRolloutNumber)
        return kept;
    // Drawn once: the same installation stays on the same side of a share from run to run.
    const int drawn = int(QRandomGenerator::system()->bounded(maxRolloutNumber + 1));
    settings.setValue(key, QString::number(drawn));
    settings.sync();
    return drawn;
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

void UpdateConfig::recordStatement(qint64 serial, const QDateTime &until)
{
    QSettings settings;
    settings.setIniCodec("UTF-8");
    settings.setValue(QStringLiteral("UpdateInfo/statementSerial"), QString::number(serial));
    settings.setValue(QStringLiteral("UpdateInfo/statementUntil"), until.toUTC().toString(Qt::ISODate));
}

void UpdateConfig::readStatementRecord(UpdateConfig *config)
{
    // Written by this program only, through QSettings on every platform. A value that does not
    // read is no record: a user who edits the store can lower it anyway.
    QSettings settings;
    settings.setIniCodec("UTF-8");
    bool ok = false;
    const qint64 serial = settings.value(QStringLiteral("UpdateInfo/statementSerial")).toString().toLongLong(&ok);
    const QDateTime until = QDateTime::fromString(
        settings.value(QStringLiteral("UpdateInfo/statementUntil")).toString(), Qt::ISODate);
    if (!ok || serial < 0 || !until.isValid())
        return;
    config->statementSerial = serial;
    config->statementUntil = until.toUTC();
}

void UpdateConfig::recordKeyChain(const QByteArray &chain)
{
    QSettings settings;
    settings.setIniCodec("UTF-8");
    settings.setValue(QStringLiteral("UpdateInfo/keyChain"), QString::fromUtf8(chain));
}
