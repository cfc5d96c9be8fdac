/*
 * Shows one update run to the user and hands the user's answers back to it. The configuration is
 * gathered from settings, build constants and program arguments; the constructor then builds the
 * run, connects its signals and starts it last, so that no early report is lost. Status, progress
 * and entry names go straight to the label and the bar, while questions wait for the event loop
 * and check the run's state again before they open a box. The run's end goes through showEnd(),
 * which closes the window, says that there is no update, or leaves a final text standing with a
 * Close button.
 */
#include "mainwindow.h"

#include "downloadprogress.h"
#include "keylist.h"
#include "mainwindowform.h"
#include "packagecheck.h"
#include "packagesignature.h"
#include "updateconfig.h"
#include "updateerror.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTranslator>

namespace {
// A warning box with two buttons of its own; answers 0 for the first, 1 for the
// second, which is also what Escape and the box's close button give.
int askWithTwoButtons(QWidget *parent, const QString &title, const QString &text,
                      const QString &button0, const QString &button1, const QString &details = QString())
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    if (!details.isEmpty())
        box.setDetailedText(details);
    // Both buttons have the action role, so Qt cannot tell by itself which one Escape means;
    // without setEscapeButton() below, Escape and the box's close button would do nothing.
    QPushButton *first = box.addButton(button0, QMessageBox::ActionRole);
    QPushButton *second = box.addButton(button1, QMessageBox::ActionRole);
    box.setDefaultButton(first);
    box.setEscapeButton(second);
    // Runs an event loop of its own: signals of the run still reach the window while the box is
    // open.
    box.exec();
    // Anything but a click on the first button counts as the second, so an unclear end of the box
    // never accepts.
    return box.clickedButton() == first ? 0 : 1;
}

// What Qt's message box calls its details button, in its own context: Qt's catalogue is
// not shipped, so the words come from ours.
const char *const detailsButtonTexts[] = {QT_TRANSLATE_NOOP("MainWindow", "Show Details..."),
                                          QT_TRANSLATE_NOOP("MainWindow", "Hide Details...")};

// Answers for the QMessageBox context only and takes the words from the MainWindow context of the
// catalogue. For other texts it returns a null string, at which Qt goes on to the next installed
// translator.
class MessageBoxTexts : public QTranslator
{
public:
    MessageBoxTexts(const QTranslator *ours, QObject *parent)
        : QTranslator(parent)
        , catalogue(ours)
    {
    }

    // No file is loaded into this object, so the base class would report it as empty, and Qt
    // announces no language change when an empty translator is installed.
    bool isEmpty() const override { return false; }

    QString translate(const char *context, const char *sourceText, const char *disambiguation, int n) const override
    {
        if (qstrcmp(context, "QMessageBox") != 0 || !sourceText)
            return QString();
        // The texts must match Qt's own source strings to the letter, dots included; a text that
        // differs stays untranslated.
        for (const char *text : detailsButtonTexts) {
            if (qstrcmp(sourceText, text) == 0)
                return catalogue->translate("MainWindow", text, disambiguation, n);
        }
        return QString();
    }

private:
    // Borrowed, not owned. The constructor of the window makes this object a child of the same
    // catalogue, so it does not outlive what it reads.
    const QTranslator *catalogue;
};

// Why a package was refused before anything of it was unpacked.
QString signatureFailureText(SignatureCheck check)
{
    // Verified names no failure and shares the closing text with PackageUnreadable. There is no
    // default, so a compiler can warn when a new result has no case here.
    switch (check) {
    case SignatureCheck::Verified:
        break;
    case SignatureCheck::Missing:
        return MainWindow::tr("Update Error: The update package is not signed.");
    case SignatureCheck::Malformed:
        return MainWindow::tr("Update Error: The package signature cannot be read.");
    case SignatureCheck::LegacyAlgorithm:
        return MainWindow::tr("Update Error: Legacy signatures are not accepted.");
    case SignatureCheck::UnknownKey:
        return MainWindow::tr("Update Error: The package is signed by an unknown key.");
    case SignatureCheck::BadFileSignature:
        return MainWindow::tr("Update Error: The package does not match its signature.");
    case SignatureCheck::BadTrustedComment:
        return MainWindow::tr("Update Error: The signature's trusted comment was altered.");
    case SignatureCheck::PackageUnreadable:
        break;
    }
    return MainWindow::tr("Update Error: The update package cannot be read.");
}

// Line breaks as spaces: the label has room for one line only.
QString oneLine(const QString &text)
{
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        // A Windows line end gives one space, not two: in "a\r\nb" the \r adds the space, the \n
        // finds it at the end and adds nothing, and the result is "a b".
        const bool lineBreak = c == QLatin1Char('\n') || c == QLatin1Char('\r');
        if (!lineBreak)
            line += c;
        else if (!line.endsWith(QLatin1Char(' ')))
            line += QLatin1Char(' ');
    }
    return line;
}

// What the offer box tells under its details: the version, the download's size
// and the release's notes, each where it is known.
QString offerDetails(const Offer &offer)
{
    QStringList lines;
    if (!offer.package.version.isEmpty())
        lines << MainWindow::tr("Version: %1").arg(offer.package.version);
    // A negative size means that it is not known, and the line is left out; a size of 0 would
    // still be shown.
    if (offer.package.signedSize >= 0) {
        // Tenths of a MiB, rounded up: a small delta never reads as nothing.
        const qint64 tenths = (offer.package.signedSize * 10 + (1 << 20) - 1) / (1 << 20);
        // One byte gives tenths = 1 and reads 0.1 MiB; 1572864 bytes give 15 and read 1.5 MiB.
        lines << MainWindow::tr("Download: %1 MiB").arg(QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10));
    }
    if (!offer.notes.isEmpty()) {
        // An empty line sets the notes apart, but only when a version or a size stands above them.
        if (!lines.isEmpty())
            lines << QString();
        lines << offer.notes;
    }
    // With nothing known this is an empty string, for which askWithTwoButtons() adds no details
    // and so no details button.
    return lines.join(QLatin1Char('\n'));
}

// Needs the application object, since the arguments and the program's path come from it; main()
// creates that before the window. The settings are read first, because the elevated arguments are
// read into the same serviceUrl and version fields afterwards.
UpdateConfig configOfThisProgram()
{
    UpdateConfig config = UpdateConfig::fromSettings(QStringLiteral(TARNWICK_UPDATE_SERVICE));
    config.target = QStringLiteral(TARNWICK_UPDATE_TARGET);
    config.signaturesRequired = signaturesRequired();
    config.keys = builtInSignatureKeys();
    config.freshnessKeys = builtInFreshnessKeys();
    config.rootKeys = builtInRootKeys();
    // Started again with an administrator's rights: what the first run read, whoever's settings these are.
    config.elevated = readElevatedArguments(QCoreApplication::arguments(), &config.serviceUrl, &config.version);
    config.program = QCoreApplication::applicationFilePath();
    config.programFolder = QCoreApplication::applicationDirPath();
    config.after = readAfterArgument(QCoreApplication::arguments());
#ifdef Q_OS_WIN
    config.runsFromCopies = true;
#endif
    return config;
}
} // namespace

MainWindow::MainWindow(QWidget *parent)
    : MainWindow(configOfThisProgram(), parent)
{
}

// The order matters: translators are installed before the form is set up, so that texts translated
// there find them, and all signals are connected before the run starts. The run belongs to the
// window as its child; the form is deleted by hand.
MainWindow::MainWindow(const UpdateConfig &config, QWidget *parent)
    : QMainWindow(parent)
    , ui(new MainWindowForm)
{
    // Looked up in the working directory, the browser's installation folder.
    auto *translator = new QTranslator(this);
    // When the file is not found the translator stays empty, and tr() gives the English source
    // texts.
    translator->load(QStringLiteral("update_zh_CN"));
    QCoreApplication::installTranslator(translator);
    // Qt asks the translator installed last first, so this one sees message box texts before the
    // catalogue does.
    QCoreApplication::installTranslator(new MessageBoxTexts(translator, translator));

    ui->setupForm(this);
    // The label also shows what servers send (an error page, a URL): never as markup.
    ui->progressLabel->setTextFormat(Qt::PlainText);
    connect(ui->openAndCancelBtn, &QPushButton::clicked, this, &MainWindow::on_openAndCancelBtn_clicked);

    run = new UpdateRun(config, this);
    // These connections are direct: the slot has run by the time the signal returns to the run.
    connect(run, &UpdateRun::stateChanged, this, &MainWindow::showState);
    connect(run, &UpdateRun::progressChanged, this, &MainWindow::showProgress);
    connect(run, &UpdateRun::entryChanged, this, &MainWindow::showEntry);
    // Boxes open from the event loop, not from inside the run's own steps.
    connect(run, &UpdateRun::offered, this, &MainWindow::offerUpdate, Qt::QueuedConnection);
    // A queued signal carries a copy of its error, so UpdateError has to stay a type that Qt's
    // meta-object system knows.
    connect(run, &UpdateRun::blocked, this, &MainWindow::askToCloseBrowser, Qt::QueuedConnection);
    connect(run, &UpdateRun::fallingBack, this, &MainWindow::showFallback);
    // The user sees the end as soon as the new version is in, while old copies are still being
    // removed. When ended() follows with Updated, showEnd() only sets the same texts once more.
    connect(run, &UpdateRun::installed, this, [this] { showEnd(UpdateRun::Updated, UpdateError()); });
    connect(run, &UpdateRun::ended, this, &MainWindow::showEnd);
    // The run may already end inside this call, before the window is shown; showEnd() and main()
    // both allow for that.
    run->start();
}

MainWindow::~MainWindow()
{
    run->finishTidyUp(); // while the window can still show its end
    // The form goes after the tidying up, because showEnd() reaches the label and the button
    // through it.
    delete ui;
}

// Meant to be asked right after construction: when start() has already handed the run over, main()
// returns without showing the window or entering the event loop.
bool MainWindow::handedOver() const
{
    return run->outcome() == UpdateRun::HandedOver;
}

// Serves as Cancel during the run and as Close after it; offerClose() changes the button's text,
// not its slot.
void MainWindow::on_openAndCancelBtn_clicked()
{
    // Unpacking stops before its next entry; the run waits for that as it goes.
    run->cancel();
    close();
}

// Only the worker's two states have a text here. The download's text comes from showProgress(),
// and the final ones from showEnd().
void MainWindow::showState(UpdateRun::State state)
{
    switch (state) {
    case UpdateRun::Verifying:
    case UpdateRun::Installing:
        showStatus(tr("Updaing..."));
        break;
    default:
        break;
    }
}

// Serves both the download and the unpacking. The bar follows either; the label is written for the
// download only, since showEntry() uses it for names while unpacking.
void MainWindow::showProgress(qint64 done, qint64 total)
{
    const ProgressBarState state = progressBarState(done, total);
    // The maximum goes first: the bar drops a value that lies outside its current range.
    ui->progressBar->setMaximum(state.maximum);
    ui->progressBar->setValue(state.value);
    if (run->state() != UpdateRun::Downloading)
        return;
    // Once a delta has been given up, its explanation stays for the whole second download instead
    // of giving way to "Downloading...".
    if (!fallbackStatus.isEmpty())
        showStatus(fallbackStatus);
    else
        showStatus(state.totalKnown ? tr("Downloading...") : tr("Start..."));
}

void MainWindow::showFallback(const UpdateError &reason)
{
    // Kept in a member because the next progress signal would otherwise overwrite it at once.
    fallbackStatus = tr("The installed files differ from version %1; downloading the whole update.").arg(reason.expected);
    showStatus(fallbackStatus);
}

void MainWindow::showEntry(const QString &name)
{
    showStatus(tr("Unzip: %1").arg(name));
}

void MainWindow::offerUpdate()
{
    // The call was queued: the run may have left this state in the meantime, for example through
    // the Cancel button, and the question would then be out of date.
    if (run->state() != UpdateRun::Offered)
        return;
    const int answer = askWithTwoButtons(this, tr("Update Browser."), tr("Update Now. \n\n"),
                                         tr("Update"), tr("Cancel"), offerDetails(run->currentOffer()));
    if (answer == 0)
        run->accept();
    else
        run->decline();
}

void MainWindow::askToCloseBrowser(const UpdateError &error)
{
    // As in offerUpdate(), a queued question is dropped when the run is no longer waiting for its
    // answer.
    if (run->state() != UpdateRun::Blocked)
        return;
    // The label names the file in the way while the box asks.
    showEntry(error.entry);
    const int answer = askWithTwoButtons(this, tr("Tarnwick Browser runing."),
                                         tr("Tarnwick Browser runing.\n Close. \n\n"), tr("Retry"), tr("Quit"));
    if (answer == 0)
        run->retry(); // the whole package again, from its first entry
    else
        run->quit();
}

// Called from inside the run's own steps, possibly while the window is still being constructed. So
// whatever opens a box, or must wait for the event loop, is queued here.
void MainWindow::showEnd(UpdateRun::Outcome outcome, const UpdateError &error)
{
    switch (outcome) {
    case UpdateRun::Updated:
        showStatus(tr("Update Finished."));
        offerClose();
        return;
    case UpdateRun::NoUpdate:
        // The box runs its own event loop; opened directly, it would hold up the run in the middle
        // of reporting its end.
        QMetaObject::invokeMethod(this, &MainWindow::sayNoUpdate, Qt::QueuedConnection);
        return;
    case UpdateRun::Failed: {
        const QString text = failureText(error);
        // Comes before the tooltip is set, because showStatus() sets the tooltip too and clears it
        // when the text fits.
        showStatus(text);
        // The label holds one line; the whole reason stays readable here.
        ui->progressLabel->setToolTip(text);
        offerClose();
        return;
    }
    case UpdateRun::Elevated:
    // For Elevated, main() still shows the window and enters the event loop, where the queued
    // close arrives and ends the program. A close before exec() would be undone by show().
    case UpdateRun::HandedOver:
        // Its window takes over; this may come before this one is even shown.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return;
    // These close at once without a final text. Running is no end; it is listed so that the switch
    // names every outcome.
    case UpdateRun::Running:
    case UpdateRun::Declined:
    case UpdateRun::Quit:
    case UpdateRun::Cancelled:
        close();
        return;
    }
}

void MainWindow::sayNoUpdate()
{
    QMessageBox box(QMessageBox::Information, tr("Update Browser."), tr("No update."), QMessageBox::Ok);
    // Qt's own catalogue is not shipped: the button's text comes from ours.
    box.button(QMessageBox::Ok)->setText(tr("OK"));
    box.exec();
    close();
}

// Turns an error into a translated text. Which fields count depends on the kind: code may be
// seconds, bytes, an HTTP status or a value of another enum, so whoever raises an error has to
// fill the fields as its case reads them. The result is empty for NoError and for a refusal code
// without a case.
QString MainWindow::failureText(const UpdateError &error)
{
    switch (error.kind) {
    case UpdateError::Network:
        return tr("Network Error: %1").arg(error.text);
    case UpdateError::Timeout:
        // The inner text is filled in first and then inserted whole into the outer one, so both
        // sentences are translated separately.
        return tr("Network Error: %1").arg(tr("Nothing arrived for %1 seconds.").arg(error.code));
    case UpdateError::CheckTooSlow:
        return tr("Network Error: %1").arg(tr("The service did not answer within %1 seconds.").arg(error.code));
    case UpdateError::DownloadTooSlow:
        // Here code is the rate and expected the time: 1000 and "60" read "Less than 1000 bytes a
        // second arrived for 60 seconds."
        return tr("Network Error: %1").arg(tr("Less than %1 bytes a second arrived for %2 seconds.")
                                               .arg(QString::number(error.code), error.expected));
    case UpdateError::Truncated:
        return tr("Network Error: %1").arg(tr("The connection ended before the whole package arrived."));
    case UpdateError::Redirected:
        // One arg() for both: a "%1" in the address must stay as it came.
        return tr("Update Error: Redirected to %1 (HTTP status %2).").arg(error.path, QString::number(error.code));
    case UpdateError::EmptyAnswer:
        // A negative code stands for an answer without an HTTP status; a code of 204 is shown with
        // its number.
        if (error.code < 0)
            return tr("Update Error: Empty answer.");
        return tr("Update Error: Empty answer (HTTP status %1).").arg(error.code);
    case UpdateError::UnreadableAnswer: {
        // The start of the body tells what answered; all of a huge one would cost
        // the label seconds and gigabytes to lay out.
        constexpr int shownLength = 1000;
        const QString &body = error.text;
        // A body of 1000 characters is shown whole; one of 1001 is cut to 1000 with an ellipsis
        // added.
        return tr("Update Error: ") + (body.size() > shownLength ? body.left(shownLength) + QChar(0x2026) : body);
    }
    case UpdateError::SaveFileOpen:
        return tr("Error opening save file: %1").arg(error.text);
    case UpdateError::SaveFileWrite:
        return tr("Error saving: %1").arg(error.text);
    case UpdateError::SignatureRefused:
        // The code carries a SignatureCheck as a number; the cast turns it back.
        return signatureFailureText(SignatureCheck(error.code));
    case UpdateError::ReleaseUnnamed:
        return tr("Update Error: The signature does not name the release it signs.");
    case UpdateError::OtherProduct:
        return tr("Update Error: The update is signed for another product: %1.").arg(error.text);
    case UpdateError::OtherTarget:
        // An empty text means that the signature names no target, an empty expected that this
        // updater has none; each gets its own sentence, as the last one would show a gap.
        if (error.text.isEmpty())
            return tr("Update Error: The update is signed for no target; this updater takes %1.").arg(error.expected);
        if (error.expected.isEmpty())
            return tr("Update Error: The update is signed for %1; this updater takes no target.").arg(error.text);
        return tr("Update Error: The update is signed for %1, not for %2.").arg(error.text, error.expected);
    case UpdateError::NotNewer:
        // In the version comparisons text is what was signed, and expected what it was held
        // against: 2.1 and 2.3 read as signed version 2.1, installed version 2.3.
        return tr("Update Error: The signed version %1 is not newer than the installed version %2.")
            .arg(error.text, error.expected);
    case UpdateError::VersionMismatch:
        return tr("Update Error: The signed version %1 is not the offered version %2.").arg(error.text, error.expected);
    case UpdateError::OtherFile:
        return tr("Update Error: The signature is for %1, not for %2.").arg(error.text, error.expected);
    case UpdateError::FromMismatch:
        return tr("Update Error: The signed update starts from version %1, not from the installed version %2.")
            .arg(error.text, error.expected);
    case UpdateError::StatementMissing:
        return tr("Update Error: The answer carries no signed statement of the current release.");
    case UpdateError::StatementRefused:
        // Only an unreadable statement gets its own text; every other result is reported as a
        // missing freshness signature.
        if (SignatureCheck(error.code) == SignatureCheck::Malformed)
            return tr("Update Error: The answer's statement cannot be read.");
        return tr("Update Error: The answer's statement is not signed by a freshness key.");
    case UpdateError::StatementExpired:
        return tr("Update Error: The answer's statement expired on %1; the update service is out of date.")
            .arg(error.text);
    case UpdateError::StatementRolledBack:
        return tr("Update Error: The answer's statement %1 is older than statement %2, seen before.")
            .arg(error.text, error.expected);
    case UpdateError::StatementNotLatest:
        // An empty text means that the answer offered no update at all, although its statement
        // names a latest release.
        if (error.text.isEmpty())
            return tr("Update Error: The answer offers no update, but its statement names %1 as the latest release.")
                .arg(error.expected);
        return tr("Update Error: The answer offers %1, but its statement names %2 as the latest release.")
            .arg(error.text, error.expected);
    case UpdateError::StatementUncovered:
        return tr("Update Error: The answer's statement does not name the package's signature.");
    case UpdateError::KeyListRefused:
        // A serial number that does not rise shares the text of a malformed list; the other
        // results are put down to the root key.
        if (KeyListCheck(error.code) == KeyListCheck::Malformed || KeyListCheck(error.code) == KeyListCheck::SerialNotRising)
            return tr("Update Error: The answer's key list cannot be read.");
        return tr("Update Error: The answer's key list is not signed by a root key.");
    case UpdateError::DeltaMismatch:
        // Never the end of a run: the whole package follows.
        return tr("The installed files differ from version %1; downloading the whole update.").arg(error.expected);
    case UpdateError::SizeMismatch:
        return tr("Update Error: The package does not have its signed size of %1 bytes.").arg(error.expected);
    case UpdateError::AnswerTooLarge:
        // The limit comes in bytes and is divided as a whole number: 65536 reads 64 KiB, and a
        // remainder is dropped.
        return tr("Update Error: The answer is over %1 KiB.").arg(error.code / 1024);
    case UpdateError::AddressRefused:
        // Code 1 is an address that is not https after a check that was; other codes mean a scheme
        // that is neither http nor https.
        if (error.code == 1)
            return tr("Update Error: The package address %1 is not https, as the check was.").arg(error.path);
        return tr("Update Error: The package address %1 is not an http or https address.").arg(error.path);
    case UpdateError::NoRoomForPackage:
        // All three go into one arg() call, so a "%3" inside the folder's path is not taken for a
        // place to fill.
        return tr("Update Error: The package needs %1 bytes, but %2 has %3 bytes free.")
            .arg(error.text, error.path, error.expected);
    case UpdateError::AlreadyRunning:
        return tr("An update is already running.");
    case UpdateError::LockFailed:
        return tr("Update Error: The lock file %1 cannot be made.").arg(error.path);
    case UpdateError::InstallationUnwritable:
        return tr("Update Error: The installation folder %1 cannot be written: %2").arg(error.path, error.text);
    case UpdateError::AdministratorNeeded:
        return tr("Administrator rights are needed to update %1.").arg(error.path);
    case UpdateError::PackageUnreadable:
        return tr("Update Error: The update package cannot be read.");
    case UpdateError::EntryUnreadable:
        return tr("Update Error: Cannot unpack %1.").arg(error.entry);
    case UpdateError::PackageRefused:
        // For most reasons entry is the package's own name and expected the second name it
        // collides with; CountMismatch uses text and expected for its two counts instead.
        switch (PackageRefusal(error.code)) {
        case PackageRefusal::CountMismatch:
            return tr("Update Error: The package's directory holds %1 entries, but its end record counts %2.")
                .arg(error.text, error.expected);
        case PackageRefusal::Overlap:
            return tr("Update Error: The package's entries %1 and %2 share their data.").arg(error.entry, error.expected);
        case PackageRefusal::IntoDirectory:
            return tr("Update Error: The package's entry %1 runs into its directory.").arg(error.entry);
        // Windows ignores case in file names: Readme.txt and README.TXT would land in one file.
        case PackageRefusal::NamesFold:
            return tr("Update Error: The package holds %1 and %2, which Windows takes for one name.")
                .arg(error.entry, error.expected);
        // For example an entry "a" next to an entry "a/b".
        case PackageRefusal::FileAsFolder:
            return tr("Update Error: The package holds %1 as a file, and %2 needs it as a folder.")
                .arg(error.entry, error.expected);
        case PackageRefusal::ReservedName:
            return tr("Update Error: The package holds %1, a name that Windows reserves for a device.").arg(error.entry);
        case PackageRefusal::ForbiddenCharacter:
            return tr("Update Error: The package holds %1, a name with a character that Windows does not allow.")
                .arg(error.entry);
        case PackageRefusal::TrailingDotOrSpace:
            return tr("Update Error: The package holds %1, a name ending in a dot or a space, which Windows drops.")
                .arg(error.entry);
        case PackageRefusal::UpdaterName:
            return tr("Update Error: The package holds %1, a name the updater keeps for itself.").arg(error.entry);
        case PackageRefusal::ListRefused:
            return tr("Update Error: The package's file list %1 is damaged or not the one that was signed.")
                .arg(error.entry);
        case PackageRefusal::NotAsListed:
            return tr("Update Error: The package's %1 is not the file its list names.").arg(error.entry);
        // Windows can give a long name a short alias such as PROGRA~1, so two different spellings
        // may reach the same file.
        case PackageRefusal::ShortName:
            return tr("Update Error: The package holds %1, which Windows takes for the installed %2.")
                .arg(error.entry, error.expected);
        }
        // Reached when the code matches none of the cases above; the text is then empty.
        break;
    case UpdateError::FolderRefused:
        switch (FolderRefusal(error.code)) {
        case FolderRefusal::SystemFolder:
            return tr("Update Error: %1 is a system folder, not the browser's installation.").arg(error.path);
        case FolderRefusal::HomeFolder:
            return tr("Update Error: %1 is the home folder, not the browser's installation.").arg(error.path);
        case FolderRefusal::Unreachable:
            return tr("Update Error: The installation folder %1 cannot be opened.").arg(error.path);
        }
        break;
    case UpdateError::FolderFailed:
        return tr("Error saving: %1: cannot create the folder").arg(error.path);
    case UpdateError::InUse:
    case UpdateError::FolderInTheWay:
    case UpdateError::PermissionDenied:
    case UpdateError::ReadOnly:
    case UpdateError::DiskFull:
    case UpdateError::FileFailed:
        return tr("Error saving: %1: %2").arg(error.path, error.text);
    case UpdateError::NoError:
        break;
    }
    return QString();
}

// Every text for the label goes through here, so that line breaks and overlong texts are handled
// in one place.
void MainWindow::showStatus(const QString &text)
{
    const QString line = oneLine(text);
    const QLabel *label = ui->progressLabel;
    // Cut to the width the label has now; a later change of width does not cut the text again.
    const QString shown = label->fontMetrics().elidedText(line, Qt::ElideRight, label->contentsRect().width());
    ui->progressLabel->setText(shown);
    // What does not fit stays readable in the tooltip.
    ui->progressLabel->setToolTip(shown == text ? QString() : text);
}

// The flag also switches on the keys in keyPressEvent(). A second call changes nothing, which the
// two reports of an Updated run rely on.
void MainWindow::offerClose()
{
    ui->openAndCancelBtn->setText(tr("Close"));
    closeOffered = true;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    // Once the run is over the window answers Enter and Escape as a dialog does.
    if (closeOffered) {
        // Key_Return is the main key, Key_Enter the one on the keypad. Before the end these keys
        // go to QMainWindow, so a stray Escape here does not cancel a running update.
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            on_openAndCancelBtn_clicked();
            return;
        default:
            break;
        }
    }
    QMainWindow::keyPressEvent(event);
}

// The window frame's close button comes here without run->cancel(); a run still at work is then
// stopped by its destructor, when the window goes.
void MainWindow::closeEvent(QCloseEvent *event)
{
    // The old copies of an update go before the program does, out of sight.
    hide();
    // May report Updated from inside this call; showEnd() then only sets texts and does not close
    // again. The window's destructor calls finishTidyUp() too, so it has to bear being called
    // twice.
    run->finishTidyUp();
    QMainWindow::closeEvent(event);
}
