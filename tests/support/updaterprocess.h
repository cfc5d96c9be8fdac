/*
 * Runs the updater driver as a child process inside a private set of folders and reads back what
 * it reported. The constructor creates the folders, setService writes the settings file, and start
 * points the child at them through its environment. Output is gathered by signal handlers, which
 * run while an event loop or one of QProcess's own waits is active. The report is parsed afresh
 * from the gathered output on each query, so a query made during a run sees only what has arrived
 * so far.
 */
#ifndef UPDATERPROCESS_H
#define UPDATERPROCESS_H

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <functional>

// Waits for a condition while the caller's event loop (its test server) keeps running.
inline bool pollUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // WaitForMoreEvents blocks until some event arrives. This timer supplies one about every
    // millisecond, so the condition and the timeout are looked at again even when nothing else
    // happens.
    QTimer tick;
    tick.start(1);
    // The condition is tested before the clock, so it gets at least one try even with a timeout of
    // 0.
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The updater (the driver around its window) run as a process of its own by
// one user: home, settings and runtime folders and the installation it is
// started in, all under one folder.
class UpdaterProcess
{
public:
    explicit UpdaterProcess(const QString &base)
        : root(base)
    {
        for (const char *folder : {"home", "config/Unknown Organization", "runtime", "install"})
            QDir(root).mkpath(QLatin1String(folder));
        // The XDG base directory specification asks for a runtime folder that only its owner can
        // access.
        QFile::setPermissions(root + QStringLiteral("/runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { output += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { errors += process.readAllStandardError(); });
    }

    QString install() const { return root + QStringLiteral("/install"); }
    QString home() const { return root + QStringLiteral("/home"); }
    QString downloadFolder() const { return home() + QStringLiteral("/tarnwick"); }

    bool setService(const QString &baseUrl) const
    {
        // WriteOnly truncates the file, so a second call replaces the earlier address.
        QFile settings(root + QStringLiteral("/config/Unknown Organization/tarnwick-updater.conf"));
        return settings.open(QIODevice::WriteOnly)
               && settings.write("[UpdateInfo]\nserviceUrl=" + baseUrl.toUtf8() + "\n") > 0;
    }

    void start(const QStringList &arguments)
    {
        // Output of an earlier run must not mix with this run's report.
        output.clear();
        errors.clear();
        // The child inherits the caller's environment, with only the entries below replaced.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(install());
        process.start(QStringLiteral(TARNWICK_DRIVER), arguments);
        process.waitForStarted(30000);
    }

    bool waitForEnd(int timeoutMs)
    {
        return pollUntil([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }

    // Ended by itself, normally, with exit code 0.
    bool endedWell() const
    {
        return process.state() == QProcess::NotRunning && process.exitStatus() == QProcess::NormalExit
               && process.exitCode() == 0;
    }

    void kill()
    {
        process.kill();
        process.waitForFinished(30000);
    }

    // Everything the process has written so far, files and pipes alike.
    qint64 bytesWritten() const
    {
        // Needs a running process: once it has ended processId() is 0, the file cannot be opened
        // and the result is -1.
        QFile io(QStringLiteral("/proc/%1/io").arg(process.processId()));
        if (!io.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : io.readAll().split('\n')) {
            // The kernel's count of bytes passed to write calls, whether or not they have reached
            // a disk.
            if (line.startsWith("wchar:"))
                return line.mid(6).trimmed().toLongLong();
        }
        return -1;
    }

    // Lines of the driver's report, fields unescaped.
    QList<QStringList> lines() const
    {
        QList<QStringList> result;
        for (const QByteArray &line : output.split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList fields;
            // Splitting comes before unescaping, so an escaped tab inside a field does not
            // separate fields.
            for (const QString &field : QString::fromUtf8(line).split(QLatin1Char('\t'))) {
                QString text;
                for (int i = 0; i < field.size(); ++i) {
                    // A backslash followed by n gives a newline, by t a tab, and by another
                    // character that character, so a doubled backslash gives one. A lone backslash
                    // at the end of a field is kept.
                    if (field.at(i) == QLatin1Char('\\') && i + 1 < field.size()) {
                        const QChar c = field.at(++i);
                        text += c == QLatin1Char('n') ? QChar('\n') : c == QLatin1Char('t') ? QChar('\t') : c;
                    } else {
                        text += field.at(i);
                    }
                }
                fields << text;
            }
            result << fields;
        }
        return result;
    }

    QString value(const QString &key) const
    {
        // The first line with this key wins. A missing key or a line without a second field gives
        // an empty string.
        for (const QStringList &line : lines()) {
            if (line.value(0) == key)
                return line.value(1);
        }
        return QString();
    }

    // Title of each box that appeared, in order.
    QStringList boxes() const
    {
        QStringList titles;
        for (const QStringList &line : lines()) {
            if (line.value(0) == QLatin1String("box"))
                titles << line.value(1);
        }
        return titles;
    }

    // Gives 0 when the report has no such line or its value is not a number.
    qint64 peakResidentKib() const { return value(QStringLiteral("vmhwm-kib")).toLongLong(); }

    // For failure messages: what the process said.
    QByteArray transcript() const { return output + errors.right(4000); }

    QProcess process;

private:
    QString root;
    QByteArray output;
    QByteArray errors;
};

#endif // UPDATERPROCESS_H
