// The window as it first appears: form, catalogue, bundle and the push button.
#include "mainwindow.h"
#include "mainwindowform.h"
#include "testenvironment.h"

#include <QDirIterator>
#include <QDomDocument>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QMainWindow>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QTranslator>

namespace {
// A relative name, so it resolves against the working directory, which init() points at a new
// empty folder for every test row. QFile::copy never overwrites, so copying the catalogue here
// works only because no earlier row's copy is still present.
const QString catalogue = QStringLiteral("update_zh_CN.qm");

// Source texts and their translations, in the context "MainWindow".
const QList<QPair<QString, QString>> &translations()
{
    // Built once, on the first call, so the returned reference stays valid for the whole run. The
    // first text of a pair is the lookup key and must equal the text in the sources character for
    // character, including odd spellings, trailing spaces and newlines. Each source may appear
    // only once, because sourcesMatchCatalogue() compares the number of rows with the number of
    // distinct messages. Placeholders may change places in a translation: the row about bytes a
    // second has %2 before %1, which is fine since QString::arg goes by number, not by position.
    static const QList<QPair<QString, QString>> table = {
        {"An update is already running.", "已有一个更新程序正在运行。"},
        {"Update Error: Redirected to %1 (HTTP status %2).",
         "更新错误：被转到 %1（HTTP 状态 %2）。"},
        {"Update Error: Empty answer (HTTP status %1).",
         "更新错误：应答为空（HTTP 状态 %1）。"},
        {"Update Error: Empty answer.", "更新错误：应答为空。"},
        {"Update Error: The update package is not signed.",
         "更新错误：更新包没有签名。"},
        {"Update Error: The package signature cannot be read.",
         "更新错误：无法读取更新包的签名。"},
        {"Update Error: Legacy signatures are not accepted.",
         "更新错误：不接受旧式签名。"},
        {"Update Error: The package is signed by an unknown key.",
         "更新错误：更新包由未知的密钥签名。"},
        {"Update Error: The package does not match its signature.",
         "更新错误：更新包与其签名不符。"},
        {"Update Error: The signature's trusted comment was altered.",
         "更新错误：签名的可信注释已被篡改。"},
        {"Update Error: The answer's key list cannot be read.",
         "更新错误：无法读取应答中的密钥列表。"},
        {"Update Error: The answer's key list is not signed by a root key.",
         "更新错误：应答中的密钥列表不是由根密钥签名的。"},
        {"Update Error: The answer carries no signed statement of the current release.",
         "更新错误：应答没有带当前版本的签名声明。"},
        {"Update Error: The answer's statement cannot be read.",
         "更新错误：无法读取应答中的声明。"},
        {"Update Error: The answer's statement is not signed by a freshness key.",
         "更新错误：应答中的声明不是由时效密钥签名的。"},
        {"Update Error: The answer's statement expired on %1; the update service is out of date.",
         "更新错误：应答中的声明已于 %1 过期；更新服务已过时。"},
        {"Update Error: The answer's statement %1 is older than statement %2, seen before.",
         "更新错误：应答中的声明 %1 早于之前见过的声明 %2。"},
        {"Update Error: The answer offers no update, but its statement names %1 as the latest release.",
         "更新错误：应答未提供更新，但其声明指明最新版本为 %1。"},
        {"Update Error: The answer offers %1, but its statement names %2 as the latest release.",
         "更新错误：应答提供的是 %1，但其声明指明最新版本为 %2。"},
        {"Update Error: The answer's statement does not name the package's signature.",
         "更新错误：应答中的声明没有指明该更新包的签名。"},
        {"Cancel", "取消"},
        {"Close", "关闭"},
        {"Downloading...", "正在下载文件..."},
        {"Error opening save file: %1", "无法保存更新文件：%1"},
        {"Error saving: %1", "保存错误：%1"},
        {"Network Error: %1", "网络错误：%1"},
        {"No update.", "目前您的是最新版Tarnwick程序，不需要更新。"},
        {"OK", "确定"},
        {"Please wait...", "请稍后..."},
        {"Quit", "退出"},
        {"Retry", "重试"},
        {"Start...", "开始更新..."},
        {"Unzip: %1", "正在解压文件：%1"},
        {"Updaing...", "正在更新..."},
        {"Update", "更新"},
        {"Update Browser.", "浏览器更新."},
        {"Update Error: ", "更新错误："},
        {"Update Finished.", "更新完成."},
        {"Update Now. \n\n", "发现新的程序，您是否现在更新。\n"},
        {"Update TWK Browser", "更新Tarnwick浏览器"},
        {"Tarnwick Browser runing.", "Tarnwick浏览器正在运行."},
        {"Tarnwick Browser runing.\n Close. \n\n", "Tarnwick浏览器正在运行，请先关闭浏览器后单击重试按钮。"},
        {"Update Error: The update package cannot be read.", "更新错误：无法读取更新包。"},
        {"Update Error: Cannot unpack %1.", "更新错误：无法解压文件：%1。"},
        {"Error saving: %1: %2", "保存错误：%1：%2"},
        {"Error saving: %1: cannot create the folder", "保存错误：%1：无法创建文件夹"},
        {"Nothing arrived for %1 seconds.", "%1 秒内没有收到任何数据。"},
        {"The service did not answer within %1 seconds.", "更新服务在 %1 秒内没有完成应答。"},
        {"Less than %1 bytes a second arrived for %2 seconds.", "%2 秒内每秒收到的数据不足 %1 字节。"},
        {"Update Error: The update is signed for no target; this updater takes %1.",
         "更新错误：此更新的签名没有注明目标；本更新程序只接受 %1。"},
        {"Update Error: The update is signed for %1; this updater takes no target.",
         "更新错误：此更新是为 %1 签名的；本更新程序不接受注明目标的更新。"},
        {"Update Error: The update is signed for %1, not for %2.", "更新错误：此更新是为 %1 签名的，而不是为 %2。"},
        {"Version: %1", "版本：%1"},
        {"Download: %1 MiB", "下载大小：%1 MiB"},
        {"Show Details...", "显示详细信息..."},
        {"Hide Details...", "隐藏详细信息..."},
        {"The connection ended before the whole package arrived.", "连接在更新包完整到达之前就中断了。"},
        {"Update Error: The signature does not name the release it signs.", "更新错误：签名没有注明它所签的版本。"},
        {"Update Error: The update is signed for another product: %1.", "更新错误：此更新是为另一个产品签名的：%1。"},
        {"Update Error: The signed version %1 is not newer than the installed version %2.", "更新错误：签名的版本 %1 不比已安装的版本 %2 新。"},
        {"Update Error: The signed version %1 is not the offered version %2.", "更新错误：签名的版本 %1 不是提供的版本 %2。"},
        {"Update Error: The signature is for %1, not for %2.", "更新错误：签名属于 %1，而不是 %2。"},
        {"Update Error: The package does not have its signed size of %1 bytes.", "更新错误：更新包的大小不是签名所写的 %1 字节。"},
        {"Update Error: The answer is over %1 KiB.", "更新错误：应答超过 %1 KiB。"},
        {"Update Error: The package address %1 is not https, as the check was.", "更新错误：更新包地址 %1 不是 https，而检查是通过 https 进行的。"},
        {"Update Error: The package address %1 is not an http or https address.", "更新错误：更新包地址 %1 不是 http 或 https 地址。"},
        {"Update Error: The package needs %1 bytes, but %2 has %3 bytes free.", "更新错误：更新包需要 %1 字节，但 %2 只有 %3 字节可用空间。"},
        {"Update Error: The lock file %1 cannot be made.", "更新错误：无法创建锁文件 %1。"},
        {"Update Error: The package's directory holds %1 entries, but its end record counts %2.", "更新错误：更新包的目录有 %1 个条目，但其结束记录写的是 %2 个。"},
        {"Update Error: The package's entries %1 and %2 share their data.", "更新错误：更新包的条目 %1 和 %2 共用同一段数据。"},
        {"Update Error: The package's entry %1 runs into its directory.", "更新错误：更新包的条目 %1 的数据伸入了包的目录。"},
        {"Update Error: The package holds %1 and %2, which Windows takes for one name.", "更新错误：更新包中有 %1 和 %2，Windows 会把它们当作同一个名称。"},
        {"Update Error: The package holds %1 as a file, and %2 needs it as a folder.", "更新错误：更新包中 %1 是一个文件，而 %2 需要它是一个文件夹。"},
        {"Update Error: The package holds %1, a name that Windows reserves for a device.", "更新错误：更新包中有 %1，这是 Windows 保留给设备的名称。"},
        {"Update Error: The package holds %1, a name with a character that Windows does not allow.", "更新错误：更新包中有 %1，其名称含有 Windows 不允许的字符。"},
        {"Update Error: The package holds %1, a name ending in a dot or a space, which Windows drops.", "更新错误：更新包中有 %1，其名称以句点或空格结尾，Windows 会将其去掉。"},
        {"Update Error: The package holds %1, a name the updater keeps for itself.", "更新错误：更新包中有 %1，这是更新程序留给自己的名称。"},
        {"Update Error: The package's file list %1 is damaged or not the one that was signed.", "更新错误：更新包的文件列表 %1 已损坏，或不是签名时的那一份。"},
        {"Update Error: The package's %1 is not the file its list names.", "更新错误：更新包中的 %1 与其文件列表所记的文件不符。"},
        {"Update Error: The package holds %1, which Windows takes for the installed %2.", "更新错误：更新包中有 %1，Windows 会把它当作已安装的 %2。"},
        {"Update Error: The installation folder %1 cannot be written: %2", "更新错误：无法写入安装文件夹 %1：%2"},
        {"Administrator rights are needed to update %1.", "需要管理员权限才能更新 %1。"},
        {"Update Error: %1 is a system folder, not the browser's installation.", "更新错误：%1 是系统文件夹，不是浏览器的安装文件夹。"},
        {"Update Error: %1 is the home folder, not the browser's installation.", "更新错误：%1 是用户主文件夹，不是浏览器的安装文件夹。"},
        {"Update Error: The installation folder %1 cannot be opened.", "更新错误：无法打开安装文件夹 %1。"},
        {"Update Error: The signed update starts from version %1, not from the installed version %2.",
         "更新错误：签名的更新从版本 %1 开始，而不是从已安装的版本 %2 开始。"},
        {"The installed files differ from version %1; downloading the whole update.",
         "已安装的文件与版本 %1 不同；正在下载完整的更新。"},
    };
    return table;
}

// (context, source) of every message in a .ts file.
QSet<QPair<QString, QString>> messagesOf(const QString &tsPath)
{
    // Being a set, it holds a repeated (context, source) pair once, and translations play no part
    // in it. A file that cannot be opened or parsed gives an empty set instead of an error, so the
    // caller has to check the size before it trusts a comparison of two results.
    QSet<QPair<QString, QString>> messages;
    QFile file(tsPath);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file))
        return messages;
    const QDomNodeList contexts = document.elementsByTagName(QStringLiteral("context"));
    for (int i = 0; i < contexts.size(); ++i) {
        const QDomElement context = contexts.at(i).toElement();
        const QString name = context.firstChildElement(QStringLiteral("name")).text();
        for (QDomElement message = context.firstChildElement(QStringLiteral("message")); !message.isNull();
             message = message.nextSiblingElement(QStringLiteral("message"))) {
            // Obsolete entries stay in a .ts file after their text has left the sources, so
            // counting them would make the shipped file differ from a new scan. Messages of type
            // "unfinished" must still count: in a newly scanned file no message has a translation
            // yet.
            if (message.firstChildElement(QStringLiteral("translation")).attribute(QStringLiteral("type")) == QLatin1String("obsolete"))
                continue;
            messages.insert({name, message.firstChildElement(QStringLiteral("source")).text()});
        }
    }
    return messages;
}

// Reads the bit count from the raw icon directory. For index 0 the offset is 6 + 0 + 6 = 12, for
// index 4 it is 6 + 64 + 6 = 76. There is no range check, so the caller must know that the file
// has more than index images.
int iconBitCount(const QByteArray &ico, int index)
{
    // ICONDIR is 6 bytes, each ICONDIRENTRY 16; the bit count sits at offset 6 of an entry.
    const int offset = 6 + 16 * index + 6;
    // The value is stored low byte first: bytes 0x20 and 0x00 give 32. The quint8 casts matter
    // where char is signed, since a byte of 0x80 or more would otherwise be sign-extended and
    // spoil the upper bits.
    return quint8(ico.at(offset)) | quint8(ico.at(offset + 1)) << 8;
}

// Set by main() before the QApplication exists and checked in initTestCase(), because QVERIFY can
// only report a failure while a test is running.
bool iconResolvedAtStart = false;
} // namespace

// QtTest calls the private slots in the order of their declaration. A slot ending in _data fills
// the table for the slot of the same name, which then runs once per row. init() and cleanup()
// surround each of these runs, so every row starts in its own empty working directory and has to
// leave no visible window behind. Only the isolation made in main() and the service address set in
// initTestCase() are shared by all tests.
class WindowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void formWidgets_data();
    void formWidgets();
    void formKeepsObjectName();
    void fixedSize();
    void initialState();
    void windowIcon();

    void catalogueTranslates_data();
    void catalogueTranslates();
    void windowTextsFollowCatalogue_data();
    void windowTextsFollowCatalogue();
    void sourcesMatchCatalogue();
    void detailsButtonFollowsCatalogue_data();
    void detailsButtonFollowsCatalogue();

    void bundleIcons_data();
    void bundleIcons();
    void bundleCompression_data();
    void bundleCompression();

    void buttonClosesBeforeDownload();

private:
    // Null outside a test run; deleting the object also removes the folder with everything a test
    // put there.
    QScopedPointer<QTemporaryDir> work;
};

void WindowTest::initTestCase()
{
    // A failure in initTestCase() makes QtTest skip all the test functions, so nothing runs if the
    // bundle could not be reached at startup.
    QVERIFY(iconResolvedAtStart);
    // Nothing answers here: the check fails quietly in the background.
    TestEnvironment::setUpdateInfo(QStringLiteral("serviceUrl"), QStringLiteral("http://127.0.0.1:9"));
}

void WindowTest::init()
{
    // A new folder per row keeps a catalogue copied by one row from translating the window of the
    // next.
    work.reset(new QTemporaryDir);
    // The window looks for its catalogue in the working directory, so this decides which language
    // a test sees. Without a copied catalogue the English source texts appear.
    QVERIFY(QDir::setCurrent(work->path()));
}

void WindowTest::cleanup()
{
    // Leave the folder before deleting it: Windows does not remove a directory that is the current
    // one of a running process.
    QDir::setCurrent(QDir::tempPath());
    work.reset();
    // Catches a test that leaves a window open, which could disturb later tests. Hidden top-level
    // widgets are tolerated.
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
}

void WindowTest::formWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    // Positions are relative to the parent widget, which is why the parent's name is checked along
    // with them.
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("central") << "centralWidget" << "QWidget" << "MainWindow" << QRect(0, 0, 450, 120);
    QTest::newRow("bar") << "progressBar" << "QProgressBar" << "centralWidget" << QRect(10, 20, 441, 23);
    QTest::newRow("label") << "progressLabel" << "QLabel" << "centralWidget" << QRect(10, 50, 411, 21);
    QTest::newRow("button") << "openAndCancelBtn" << "QPushButton" << "centralWidget" << QRect(350, 70, 75, 23);
}

void WindowTest::formWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);

    // A plain QMainWindow tests the form by itself, without anything the MainWindow class adds.
    QMainWindow window;
    MainWindowForm form;
    form.setupForm(&window);
    // The main window's layout gives the central widget its place only when the window is shown,
    // so its geometry cannot be compared earlier.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    // The search goes through all descendants and accepts any QWidget with this name, so the exact
    // class and the direct parent need checks of their own.
    auto *widget = window.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(window.centralWidget(), form.centralWidget);
}

void WindowTest::formKeepsObjectName()
{
    QMainWindow window;
    // A name set before setupForm() has to survive it. formWidgets() covers the other case, where
    // a window without a name becomes "MainWindow".
    window.setObjectName(QStringLiteral("updater"));
    MainWindowForm form;
    form.setupForm(&window);
    QCOMPARE(window.objectName(), QStringLiteral("updater"));
}

void WindowTest::fixedSize()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(450, 120));
    QCOMPARE(window.minimumSize(), QSize(450, 120));
    QCOMPARE(window.maximumSize(), QSize(450, 120));
    // resize() clamps to the minimum and maximum size. As both are 450 x 120, asking for 800 x 600
    // or for 100 x 50 has to leave the size as it was.
    window.resize(800, 600);
    QCOMPARE(window.size(), QSize(450, 120));
    window.resize(100, 50);
    QCOMPARE(window.size(), QSize(450, 120));
}

void WindowTest::initialState()
{
    // The working directory is empty here, so the texts are the untranslated sources. The test
    // runs no event loop between creating the window and reading its widgets, so it sees the state
    // before any answer from the network is handled.
    MainWindow window;
    QCOMPARE(window.findChild<QProgressBar *>(QStringLiteral("progressBar"))->value(), 0);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("progressLabel"))->text(), QStringLiteral("Please wait..."));
    QCOMPARE(window.findChild<QPushButton *>(QStringLiteral("openAndCancelBtn"))->text(), QStringLiteral("Cancel"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Update TWK Browser"));
}

void WindowTest::windowIcon()
{
    MainWindow window;
    const QIcon icon = window.windowIcon();
    QVERIFY(!icon.isNull());
    // QIcon scales pixmaps down but not up, so getting the full 32 x 32 shows that the icon has an
    // image at least that large.
    QCOMPARE(icon.pixmap(32, 32).size(), QSize(32, 32));
}

void WindowTest::catalogueTranslates_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("translation");
    // Row names get a visible \n in place of each real newline, so a name stays on one line in the
    // test log. The replacement works on a copy, as replace() changes its string in place and the
    // table is constant.
    for (const auto &pair : translations())
        QTest::newRow(qPrintable(QString(pair.first).replace(QLatin1Char('\n'), QStringLiteral("\\n")))) << pair.first << pair.second;
}

void WindowTest::catalogueTranslates()
{
    QFETCH(QString, source);
    QFETCH(QString, translation);

    // Loaded the way the window loads it: by base name from the working directory.
    QVERIFY(QFile::copy(QStringLiteral(TARNWICK_QM_FILE), catalogue));
    QTranslator translator;
    // load() tries the name as given and then with .qm appended, which finds the copied file.
    QVERIFY(translator.load(QStringLiteral("update_zh_CN")));
    // translate() returns a null string when the catalogue has no such entry, so a missing message
    // fails here just as a wrong one does. The source is passed as UTF-8, the encoding translate()
    // expects.
    QCOMPARE(translator.translate("MainWindow", source.toUtf8().constData()), translation);
}

void WindowTest::windowTextsFollowCatalogue_data()
{
    QTest::addColumn<bool>("inWorkingDirectory");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("button");
    QTest::newRow("catalogue present") << true << "更新Tarnwick浏览器" << "请稍后..." << "取消";
    // This row expects English although the bundle holds a catalogue: only a file in the working
    // directory switches the language.
    QTest::newRow("only in the bundle") << false << "Update TWK Browser" << "Please wait..." << "Cancel";
}

void WindowTest::windowTextsFollowCatalogue()
{
    QFETCH(bool, inWorkingDirectory);
    QFETCH(QString, title);
    QFETCH(QString, label);
    QFETCH(QString, button);

    // Without this check the second row would also pass if the catalogue were missing from the
    // bundle, and so prove nothing.
    QVERIFY(QFile::exists(QStringLiteral(":/update_zh_CN.qm")));
    if (inWorkingDirectory)
        QVERIFY(QFile::copy(QStringLiteral(TARNWICK_QM_FILE), catalogue));
    // The window must be created after the copy, because its texts are read straight after
    // construction.
    MainWindow window;
    QCOMPARE(window.windowTitle(), title);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("progressLabel"))->text(), label);
    QCOMPARE(window.findChild<QPushButton *>(QStringLiteral("openAndCancelBtn"))->text(), button);
}

void WindowTest::sourcesMatchCatalogue()
{
    // lupdate over the sources must find exactly the messages the catalogue holds.
#ifdef Q_OS_WIN
    QSKIP("lupdate is a tool of the build machine: the Linux round runs this scan");
#endif
    // lupdate merges into a .ts file that already exists, so the scan writes to a new one and
    // holds only what the sources contain now.
    const QString scanned = work->filePath(QStringLiteral("scanned.ts"));
    const QDir source(QStringLiteral(TARNWICK_SOURCE_DIR));
    QStringList arguments = {QStringLiteral("-silent"), QStringLiteral("-locations"), QStringLiteral("none")};
    // The order in which the files turn up is unspecified, which does no harm because the results
    // are compared as sets.
    QDirIterator files(source.filePath(QStringLiteral("src")), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        arguments << files.next();
    // Must come after the source files: lupdate takes the names following -ts as output files.
    arguments << QStringLiteral("-ts") << scanned;
    QProcess lupdate;
    lupdate.start(QStringLiteral(TARNWICK_LUPDATE), arguments);
    // Also false when lupdate cannot be started, not just when it runs longer than 60 seconds.
    QVERIFY(lupdate.waitForFinished(60000));
    QCOMPARE(lupdate.exitCode(), 0);

    const auto found = messagesOf(scanned);
    const auto shipped = messagesOf(source.filePath(QStringLiteral("translations/update_zh_CN.ts")));
    // Ties three places together: the sources, the shipped .ts file and the table above. A new or
    // changed text has to be entered in all of them. The size check also stops two unreadable
    // files from passing as equal empty sets. Wording is not compared here; catalogueTranslates()
    // does that against the compiled catalogue.
    QCOMPARE(found.size(), translations().size());
    QCOMPARE(found, shipped);
    // catalogueTranslates() looks texts up in this context only, so a message in another one would
    // escape it.
    for (const auto &message : found)
        QCOMPARE(message.first, QStringLiteral("MainWindow"));
}

void WindowTest::detailsButtonFollowsCatalogue_data()
{
    QTest::addColumn<bool>("inWorkingDirectory");
    QTest::addColumn<QString>("show");
    QTest::addColumn<QString>("hide");
    QTest::newRow("catalogue present") << true << "显示详细信息..." << "隐藏详细信息...";
    QTest::newRow("no catalogue") << false << "Show Details..." << "Hide Details...";
}

void WindowTest::detailsButtonFollowsCatalogue()
{
    QFETCH(bool, inWorkingDirectory);
    QFETCH(QString, show);
    QFETCH(QString, hide);

    // The offer box's details button is Qt's own, named by Qt's catalogue, which is not shipped.
    if (inWorkingDirectory)
        QVERIFY(QFile::copy(QStringLiteral(TARNWICK_QM_FILE), catalogue));
    // Created before the box, so that the catalogue is already in effect when the details button
    // gets its label.
    MainWindow window;
    // Declared after its parent, the box is destroyed first and detaches itself, so the window
    // does not delete an object that lives on the stack.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("title"), QStringLiteral("text"), QMessageBox::NoButton, &window);
    // The details button exists only once there is a detailed text.
    box.setDetailedText(QStringLiteral("details"));
    box.show();
    QAbstractButton *details = nullptr;
    for (QAbstractButton *button : box.buttons()) {
        // With NoButton the box adds an OK button of its own when shown. That one has the accept
        // role, so the action role singles out the details button.
        if (box.buttonRole(button) == QMessageBox::ActionRole)
            details = button;
    }
    QVERIFY(details);
    QCOMPARE(details->text(), show);
    // The details start hidden; one click unfolds them and switches the label to its other text.
    details->click();
    QCOMPARE(details->text(), hide);
    box.close();
}

void WindowTest::bundleIcons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("update") << ":/update.ico" << QList<int>{32};
    // Sizes are listed in the order in which the images are stored, since the position in this
    // list is also the index into the file.
    QTest::newRow("browser") << ":/browser.ico" << QList<int>{128, 96, 64, 48, 32};
}

void WindowTest::bundleIcons()
{
    QFETCH(QString, path);
    QFETCH(QList<int>, sizes);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The raw bytes are needed next to the reader, because a decoded image need not show the depth
    // it was stored with.
    const QByteArray bytes = file.readAll();
    QImageReader reader(path);
    // Comes before the loop so that neither the reader nor iconBitCount() is asked for an image
    // the file does not have.
    QCOMPARE(reader.imageCount(), sizes.size());
    for (int i = 0; i < sizes.size(); ++i) {
        QVERIFY(reader.jumpToImage(i));
        const QImage image = reader.read();
        QCOMPARE(image.size(), QSize(sizes.at(i), sizes.at(i)));
        QCOMPARE(iconBitCount(bytes, i), 32);
    }
}

void WindowTest::bundleCompression_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("algorithm");
    // The algorithm is passed as an int, so the column and any failure message deal with a plain
    // number.
    QTest::newRow("update.ico") << ":/update.ico" << int(QResource::NoCompression);
    QTest::newRow("browser.ico") << ":/browser.ico" << int(QResource::ZlibCompression);
    QTest::newRow("update_zh_CN.qm") << ":/update_zh_CN.qm" << int(QResource::NoCompression);
}

void WindowTest::bundleCompression()
{
    QFETCH(QString, path);
    QFETCH(int, algorithm);
    QResource resource(path);
    // Has to come first: a resource that does not exist reports NoCompression too, so two of the
    // three rows would pass without their files.
    QVERIFY(resource.isValid());
    QCOMPARE(int(resource.compressionAlgorithm()), algorithm);
}

void WindowTest::buttonClosesBeforeDownload()
{
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *button = window.findChild<QPushButton *>(QStringLiteral("openAndCancelBtn"));
    // The click is queued because exec() has to be running first; a request to quit made before
    // the event loop starts has no effect. With the button as context object, the call is dropped
    // if the button is destroyed before the timer fires.
    QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    // Returns only when the application quits, so a button that did not end the program would keep
    // the test waiting here.
    QCOMPARE(QApplication::exec(), 0);
    QVERIFY(!window.isVisible());
}

int main(int argc, char **argv)
{
    // Compiled-in resources are registered during static initialisation, so the path can be
    // resolved without an application object.
    iconResolvedAtStart = QFile::exists(QStringLiteral(":/update.ico"));
    // Declared before the application and the test object, so it is destroyed after both and the
    // folder outlasts whatever still uses it.
    QTemporaryDir root;
    // Called before QApplication is constructed, so the isolated surroundings are already in place
    // when Qt starts up.
    TestEnvironment::isolate(root.path());
    QApplication app(argc, argv);
    WindowTest test;
    // The result is 0 when all tests pass and otherwise reflects the number of failures, which
    // makes it usable as the exit code.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
