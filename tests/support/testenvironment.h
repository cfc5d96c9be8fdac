#ifndef TESTENVIRONMENT_H
#define TESTENVIRONMENT_H

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Every test binary runs with its own home, settings and working folders, so
// nothing it does can reach the real ones.
namespace TestEnvironment {

inline void isolate(const QString &root)
{
    for (const char *folder : {"home", "config", "work", "runtime"})
        QDir(root).mkpath(QLatin1String(folder));
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(root + QStringLiteral("/runtime")));
    qputenv("HOME", QFile::encodeName(root + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(root + QStringLiteral("/config")));
    // Windows: the download folder is under %USERPROFILE%, the run lock in %TEMP%.
    qputenv("USERPROFILE", QFile::encodeName(QDir::toNativeSeparators(root + QStringLiteral("/home"))));
#ifdef Q_OS_WIN
    qputenv("TEMP", QFile::encodeName(QDir::toNativeSeparators(root + QStringLiteral("/runtime"))));
    qputenv("TMP", qgetenv("TEMP"));
#endif
    // A settings scope of this run's own: on Windows the store is the one registry of
    // the user, which XDG_CONFIG_HOME does not move.
    QCoreApplication::setOrganizationName(QStringLiteral("tarnwick-test-") + QFileInfo(root).fileName());
#ifdef Q_OS_WIN
    qAddPostRoutine([] {
        QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software"), QSettings::NativeFormat)
            .remove(QCoreApplication::organizationName());
    });
#endif
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QDir::setCurrent(root + QStringLiteral("/work"));
}

// The settings store the updater reads: group "UpdateInfo".
inline void setUpdateInfo(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("UpdateInfo"));
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    settings.endGroup();
    settings.sync();
}

} // namespace TestEnvironment

// Runs TestClass in an isolated environment under an application object of
// the given kind: QCoreApplication for the core, QApplication for the window.
#define TARNWICK_TEST_MAIN_WITH(ApplicationClass, TestClass)                                       \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QTemporaryDir root;                                                                        \
        TestEnvironment::isolate(root.path());                                                     \
        ApplicationClass app(argc, argv);                                                          \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }

#define TARNWICK_TEST_GUILESS_MAIN(TestClass) TARNWICK_TEST_MAIN_WITH(QCoreApplication, TestClass)

#ifdef QT_WIDGETS_LIB
#include <QApplication>
#define TARNWICK_TEST_MAIN(TestClass) TARNWICK_TEST_MAIN_WITH(QApplication, TestClass)
#endif

#endif // TESTENVIRONMENT_H
