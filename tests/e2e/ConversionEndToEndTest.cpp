// The program's main job end to end: the real window offscreen, its buttons clicked, documents
// printed by LibreOffice to our PDF writer queue and rasterised by the embedded converter.
#include <gtest/gtest.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRadioButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <iostream>
#include <optional>
#include <vector>

#include "app/Application.h"
#include "convert/RasteriserStage.h"
#include "convert/SystemSteps.h"
#include "diag/Guard.h"
#include "platform/CupsPrinterSystem.h"
#include "platform/OfficeNames.h"
#include "platform/TempFolder.h"
#include "printing/PdfWriter.h"
#include "printing/Printers.h"
#include "printing/RunAndWait.h"
#include "printing/WordProcessor.h"
#include "support/FakeDialogs.h"
#include "support/FakeWindow.h"
#include "support/TempDir.h"
#include "tools/nconvert/RasteriserResource.h"

using namespace vellumate;
using namespace vellumate::testing;
using namespace std::chrono_literals;

namespace {

// The machine's own printers.
vellumate::CupsPrinterSystem& Cups() {
    static vellumate::CupsPrinterSystem cups;
    return cups;
}

struct TiffFacts {
    int pages = 0;
    float xdpi = 0, ydpi = 0;
    uint32_t width = 0, height = 0;
};

TiffFacts ReadTiff(const QString& path) {
    TiffFacts facts;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (tiff == nullptr) return facts;
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &facts.xdpi);
    TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &facts.ydpi);
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &facts.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &facts.height);
    do {
        ++facts.pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return facts;
}

// An RTF of the given number of pages, each with a heading and a paragraph.
QByteArray RtfOfPages(int pages, const QString& title) {
    QByteArray rtf =
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\\paperw11906\\paperh16838\n";
    for (int page = 1; page <= pages; ++page) {
        rtf += "{\\b\\fs32 " + title.toUtf8() + " page " + QByteArray::number(page) + "}\\par\n";
        rtf += "This is page " + QByteArray::number(page) + " of a test document.\\par\n";
        if (page < pages) rtf += "\\page\n";
    }
    return rtf + "}\n";
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int RunCommand(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) return -1;
    return process.exitCode();
}

// Holds the PDF writer's queue (jobs stay pending) for its lifetime; the queue accepts jobs
// again on every way out of the test.
class QueueHold {
public:
    QueueHold() { held_ = RunCommand("cupsdisable", {"Tallowmere_PDF_Writer"}) == 0; }
    ~QueueHold() { Release(); }
    void Release() {
        if (held_) RunCommand("cupsenable", {"Tallowmere_PDF_Writer"});
        held_ = false;
    }
    bool held() const { return held_; }

private:
    bool held_ = false;
};

// This user's unfinished jobs on the PDF writer's queue, as lpstat lists them.
QString PendingJobs() {
    QProcess lpstat;
    lpstat.start("lpstat", {"-o", "Tallowmere_PDF_Writer"});
    lpstat.waitForFinished(10000);
    return QString::fromLocal8Bit(lpstat.readAllStandardOutput()).trimmed();
}

// Why the real pieces cannot be used here (empty when they can). A missing queue is created
// when we may; failing to create it is a failure, not a reason to skip.
std::string MissingPieces() {
    if (GetWordpadPath().isEmpty()) return "LibreOffice is not installed";
    QProcess lpstat;
    lpstat.start("lpstat", {"-v", "Tallowmere_PDF_Writer"});
    if (lpstat.waitForFinished(10000) && lpstat.exitCode() == 0) return {};
    if (geteuid() != 0) return "the PDF writer queue is missing (run scripts/setup.sh)";
    QProcess setup;
    setup.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    setup.start("bash",
                {qEnvironmentVariable("VELLUMATE_SOURCE") + "/scripts/setup.d/20-cups.post.sh"});
    EXPECT_TRUE(setup.waitForFinished(120000));
    EXPECT_EQ(setup.exitCode(), 0) << setup.readAllStandardError().toStdString();
    return {};
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = MissingPieces(); !missing.empty()) GTEST_SKIP() << missing;
        ASSERT_FALSE(HasFailure());
        qputenv("TEMP", temp.path().toLocal8Bit());
        lpoptionsBefore = ReadAll(QDir::homePath() + "/.cups/lpoptions");
        printerBefore = GetDefaultPrinter(Cups(), dialogs);
        // The full five-second pause is the same code; a shorter one keeps the suite quick.
        Open(RunTimings{60s, 500ms});
    }

    // Starts the program (again) with these waits.
    void Open(RunTimings timings) {
        app.reset();
        ApplicationParts parts;
        parts.settings = SettingsStore(settingsDir.path());
        parts.loadRasteriser = LoadRasteriserResource;
        parts.dialogs = &dialogs;
        parts.draw = [] { return 1; };
        parts.endProgram = [] {};
        parts.timings = timings;
        app = std::make_unique<Application>(std::move(parts));
        app->Start();
        ASSERT_TRUE(dialogs.shown.empty())
            << "start-up showed: " << dialogs.shown[0].text.toStdString();
        app->window().text1->setText(out.path() + "/");
    }

    void TearDown() override {
        app.reset();
        qunsetenv("TEMP");
    }

    QString Document(const QString& relative, int pages) {
        return docs.Write(relative, RtfOfPages(pages, QFileInfo(relative).completeBaseName()));
    }

    void AddFiles(const QStringList& paths) {
        for (const QString& path : paths) {
            dialogs.openFilesAnswers.push_back([path] { return path; });
            QTest::mouseClick(app->window().pushButton1, Qt::LeftButton);
        }
    }

    void Convert() { QTest::mouseClick(app->window().pushButton2, Qt::LeftButton); }

    void ExpectCleanAfterRun() {
        EXPECT_EQ(GetDefaultPrinter(Cups(), dialogs), printerBefore);
        EXPECT_EQ(ReadAll(QDir::homePath() + "/.cups/lpoptions"), lpoptionsBefore);
        EXPECT_FALSE(QFileInfo::exists(temp.Path("nconvert.exe")));
        EXPECT_TRUE(QDir(temp.path()).entryList({"*.pdf"}, QDir::Files | QDir::Hidden).isEmpty());
        EXPECT_EQ(app->window().progressBar1->Value(), 0);
        EXPECT_EQ(app->window().progressBar1->Text(), "Progress Bar");
        EXPECT_FALSE(app->conversion().IsConverting());
    }

    TempDir settingsDir, temp, out, docs;
    FakeDialogs dialogs;
    std::unique_ptr<Application> app;
    QByteArray lpoptionsBefore;
    QString printerBefore;
};

}  // namespace

TEST_F(EndToEnd, DocumentsOfOneThreeAndTenPagesBecomeTiffsOfAsManyPages) {
    AddFiles({Document("One.rtf", 1), Document("Three.rtf", 3), Document("Ten.rtf", 10)});
    const QStringList listBefore = {docs.Path("One.rtf"), docs.Path("Three.rtf"),
                                    docs.Path("Ten.rtf")};
    Convert();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    for (const auto& [name, pages] : {std::pair{"One", 1}, {"Three", 3}, {"Ten", 10}}) {
        const TiffFacts facts = ReadTiff(out.Path(QString(name) + ".tiff"));
        EXPECT_EQ(facts.pages, pages) << name;
        EXPECT_EQ(facts.xdpi, 300) << name;
        EXPECT_EQ(facts.ydpi, 300) << name;
        // A4 at 300 dpi; LibreOffice's print path gives the page in whole points (595 x 842),
        // which is 2479 pixels wide.
        EXPECT_NEAR(facts.width, 2480, 1) << name;
        EXPECT_NEAR(facts.height, 3508, 1) << name;
    }
    QStringList listAfter;
    for (int i = 1; i <= app->window().Files().Count(); ++i)
        listAfter << app->window().Files().Text(i);
    EXPECT_EQ(listAfter, listBefore);
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, SecondChoicePutsResultsBesideInputsAndNamesKeepTheirDots) {
    AddFiles({Document("first/a.b.rtf", 1), Document("second/a.b.rtf", 2)});
    QTest::mouseClick(app->window().option2, Qt::LeftButton);
    Convert();
    EXPECT_EQ(ReadTiff(docs.Path("first/a.b.tiff")).pages, 1);
    EXPECT_EQ(ReadTiff(docs.Path("second/a.b.tiff")).pages, 2);
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, EqualNamesFromTwoFoldersIntoOneFolderTheSecondReplacesTheFirst) {
    AddFiles({Document("x/Same.rtf", 1), Document("y/Same.rtf", 3)});
    Convert();
    EXPECT_EQ(ReadTiff(out.Path("Same.tiff")).pages, 3);
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, BadDocumentsInABatchAreReportedAndTheGoodOnesConverted) {
    Open(RunTimings{20s, 500ms});
    QByteArray binary;
    for (int i = 0; i < 4096; ++i) binary.append(char((i * 7919) & 0xff));
    const QString garbage = docs.Write("bin/.rtf", binary);
    AddFiles(
        {Document("Good1.rtf", 2), docs.Path("Missing.rtf"), garbage, Document("Good2.rtf", 1)});
    Convert();
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), "Done.");
    EXPECT_GE(texts.size(), 2) << "the missing document is reported";
    EXPECT_TRUE(texts.join("\n").contains("Missing.rtf"));
    EXPECT_EQ(ReadTiff(out.Path("Good1.tiff")).pages, 2);
    EXPECT_EQ(ReadTiff(out.Path("Good2.tiff")).pages, 1);
    EXPECT_FALSE(QFileInfo::exists(out.Path("Missing.tiff")));
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, SecondPressDuringARunStartsNothing) {
    AddFiles({Document("Only.rtf", 1)});
    QTimer::singleShot(1500, [this] { Convert(); });
    Convert();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    EXPECT_EQ(ReadTiff(out.Path("Only.tiff")).pages, 1);
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, EmptyListSaysSoAndLeavesThePrinterAlone) {
    Convert();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"No files added."}));
    EXPECT_EQ(ReadAll(QDir::homePath() + "/.cups/lpoptions"), lpoptionsBefore);
}

TEST_F(EndToEnd, SampleDocumentsConvert) {
    const QString samples = qEnvironmentVariable("VELLUMATE_BIN") + "/Samples";
    QStringList paths;
    for (const QString& name : QDir(samples).entryList(QDir::Files, QDir::Name))
        paths << samples + "/" + name;
    ASSERT_FALSE(paths.isEmpty());
    AddFiles(paths);
    Convert();
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Done."}));
    for (const QString& path : paths) {
        const TiffFacts facts = ReadTiff(out.Path(QFileInfo(path).completeBaseName() + ".tiff"));
        EXPECT_GE(facts.pages, 1) << path.toStdString();
        EXPECT_EQ(facts.xdpi, 300);
    }
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, JobOfASkippedDocumentIsCancelledAndNeverBecomesALaterTiff) {
    if (geteuid() != 0) GTEST_SKIP() << "holding the queue needs root";
    Open(RunTimings{8s, 500ms});
    const QString a = Document("A.rtf", 1);
    AddFiles({a});
    {
        QueueHold hold;
        ASSERT_TRUE(hold.held());
        Convert();
        const QStringList texts = dialogs.MessageTexts();
        ASSERT_EQ(texts.size(), 2);
        EXPECT_TRUE(texts[0].contains("was not printed to a PDF within 8 seconds"));
        EXPECT_TRUE(texts[0].contains("was cancelled.")) << texts[0].toStdString();
        EXPECT_EQ(PendingJobs(), "");
    }
    // Nothing of the skipped document lands once the queue runs again.
    QTest::qWait(4000);
    EXPECT_FALSE(QFileInfo::exists(temp.Path("A.pdf")));
    EXPECT_FALSE(QFileInfo::exists(out.Path("A.tiff")));

    // A later run whose document has gone produces no TIFF under its name.
    QFile::remove(a);
    dialogs.shown.clear();
    Convert();
    EXPECT_EQ(dialogs.MessageTexts().last(), "Done.");
    EXPECT_FALSE(QFileInfo::exists(out.Path("A.tiff")));
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, WaitEndsAtOnceWhenThePrintStepFailedOrTheJobWasCancelled) {
    if (geteuid() != 0) GTEST_SKIP() << "holding the queue needs root";
    // A bound far beyond the test's own: neither document may wait for it.
    Open(RunTimings{300s, 500ms});
    AddFiles({docs.Path("Missing.rtf"), Document("Cancelled.rtf", 1), Document("Good.rtf", 2)});
    QueueHold hold;
    ASSERT_TRUE(hold.held());
    // The held document's job is cancelled from outside a few seconds after it was sent; the
    // queue is running again for the last document.
    QTimer canceller;
    QObject::connect(&canceller, &QTimer::timeout, [&] {
        if (PendingJobs().isEmpty()) return;
        RunCommand("cancel", {"-a", "Tallowmere_PDF_Writer"});
        hold.Release();
        canceller.stop();
    });
    canceller.start(3000);
    QElapsedTimer took;
    took.start();
    Convert();
    EXPECT_LT(took.elapsed(), 150000);
    const QString all = dialogs.MessageTexts().join("\n");
    EXPECT_TRUE(all.contains("Missing.rtf"));
    EXPECT_FALSE(all.contains("within 300 seconds")) << all.toStdString();
    EXPECT_TRUE(all.contains("\"" + docs.Path("Cancelled.rtf") +
                             "\" was not printed to a PDF: its print job"))
        << all.toStdString();
    EXPECT_TRUE(all.contains("(cancelled)")) << all.toStdString();
    EXPECT_EQ(dialogs.MessageTexts().last(), "Done.");
    EXPECT_EQ(ReadTiff(out.Path("Good.tiff")).pages, 2);
    ExpectCleanAfterRun();
}

TEST_F(EndToEnd, MissingTemporaryFolderEndsWithDoneAndThePrinterRestored) {
    // A file named like the PDF in the working folder must not be taken for it.
    TempDir work;
    work.Write("Letter.pdf", "%PDF-1.4 not this document's");
    const QString before = QDir::currentPath();
    QDir::setCurrent(work.path());
    qputenv("TEMP", temp.Path("missing").toLocal8Bit());
    AddFiles({Document("Letter.rtf", 1)});
    Convert();
    QDir::setCurrent(before);
    const QStringList texts = dialogs.MessageTexts();
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), "Done.");
    EXPECT_TRUE(texts.join("\n").contains(temp.Path("missing")));
    EXPECT_FALSE(QFileInfo::exists(out.Path("Letter.tiff")));
    EXPECT_TRUE(QFileInfo::exists(work.Path("Letter.pdf")));
    EXPECT_EQ(GetDefaultPrinter(Cups(), dialogs), printerBefore);
    EXPECT_EQ(ReadAll(QDir::homePath() + "/.cups/lpoptions"), lpoptionsBefore);
    EXPECT_FALSE(app->conversion().IsConverting());
}

TEST(RasteriserStageEndToEnd, TheRasterisersOwnReasonReachesTheReport) {
    TempDir temp, out;
    FakeWindow window;
    FakeDialogs dialogs;
    SystemProcessWaiter waiter;
    RasteriserStage stage(temp.path(), LoadRasteriserResource, waiter, std::chrono::seconds(60));
    stage.InstallRasteriser();
    struct Case {
        QByteArray pdf;
        QString result, reason;
    } cases[] = {
        {"plain text, not a PDF", out.Path("Text.tiff"), "is not a PDF file"},
        {"%PDF-1.4\n1 0 obj", out.Path("Cut.tiff"), "is a truncated PDF"},
        {"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]"
         "/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 72 72]>>endobj\n"
         "trailer<</Root 1 0 R>>\n%%EOF\n",
         out.Path("no such folder/Letter.tiff"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        dialogs.shown.clear();
        const QString pdf = temp.Write("input.pdf", c.pdf);
        Guard guard(dialogs, Location::kConvert);
        QElapsedTimer took;
        took.start();
        stage.RasterisePdf(pdf, c.result, window, guard);
        EXPECT_LT(took.elapsed(), 30000) << "waited for a TIFF that could not come";
        ASSERT_EQ(dialogs.shown.size(), 1u);
        EXPECT_TRUE(dialogs.shown[0].text.contains(c.reason))
            << dialogs.shown[0].text.toStdString();
        EXPECT_FALSE(QFileInfo::exists(c.result));
    }
    stage.RemoveRasteriser();
}

namespace {

// Sets environment variables for its lifetime and puts the earlier values back.
class EnvironmentOverride {
public:
    void Set(const char* name, const QByteArray& value) {
        saved_.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, value);
    }
    ~EnvironmentOverride() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->wasSet)
                qputenv(it->name, it->value);
            else
                qunsetenv(it->name);
        }
    }

private:
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    std::vector<Saved> saved_;
};

// Running processes whose command line names one of the folders ("pid: command line").
QStringList ProcessesNaming(const QStringList& folders) {
    QStringList found;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
        bool number = false;
        entry.toInt(&number);
        if (!number) continue;
        QByteArray line = ReadAll("/proc/" + entry + "/cmdline");
        for (const QString& folder : folders) {
            if (line.contains(QFile::encodeName(folder))) {
                found << entry + ": " + QString::fromLocal8Bit(line.replace('\0', ' '));
                break;
            }
        }
    }
    return found;
}

// A folder's entries, one string for readable failures.
std::string Entries(const QString& folder) {
    return QDir(folder)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
        .join(", ")
        .toStdString();
}

}  // namespace

// The first run on a new account: no desktop folder, no settings, a batch with three good
// documents, an empty file, random bytes and a cut-off RTF, all named ".rtf", and the run's own
// bounds (two minutes for a PDF, the full pause after each).
TEST(FreshAccountEndToEnd, BatchWithNonRtfFilesConvertsTheGoodOnesIntoHomeWithoutLongWaits) {
    if (const std::string missing = MissingPieces(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(HasFailure());
    TempDir home, temp, settings, docs;
    EnvironmentOverride environment;
    environment.Set("HOME", home.path().toLocal8Bit());
    // No user-dirs file: the desktop is the home's "Desktop", which this account does not have.
    environment.Set("XDG_CONFIG_HOME", home.Path(".config").toLocal8Bit());
    environment.Set("TEMP", temp.path().toLocal8Bit());
    ASSERT_FALSE(QFileInfo::exists(home.Path("Desktop")));
    const QByteArray lpoptionsBefore = ReadAll(home.Path(".cups/lpoptions"));
    FakeDialogs dialogs;
    const QString printerBefore = GetDefaultPrinter(Cups(), dialogs);

    ApplicationParts parts;
    parts.settings = SettingsStore(settings.path());
    parts.loadRasteriser = LoadRasteriserResource;
    parts.dialogs = &dialogs;
    parts.draw = [] { return 1; };
    parts.endProgram = [] {};
    Application app(std::move(parts));
    app.Start();
    ASSERT_TRUE(dialogs.shown.empty()) << dialogs.shown[0].text.toStdString();
    EXPECT_EQ(app.window().text1->text(), home.path() + "/");
    EXPECT_TRUE(app.window().option1->isChecked());

    const QByteArray whole = RtfOfPages(3, "Truncated");
    QByteArray random(8192, '\0');
    QRandomGenerator generator(13);
    for (char& byte : random) byte = static_cast<char>(generator.bounded(256));
    struct Document {
        QString name;
        QByteArray bytes;
        int pages;  // of its TIFF; 0: none, -1: as the office decides
    } documents[] = {
        {"Alpha.rtf", RtfOfPages(1, "Alpha"), 1},
        {"Empty.rtf", "", 0},
        {"Beta.rtf", RtfOfPages(2, "Beta"), 2},
        {"Random.rtf", random, 0},
        {"Truncated.rtf", whole.left(whole.size() / 2), -1},
        {"Gamma.rtf", RtfOfPages(1, "Gamma"), 1},
    };
    QStringList paths;
    for (const Document& document : documents) paths << docs.Write(document.name, document.bytes);
    for (const QString& path : paths) {
        dialogs.openFilesAnswers.push_back([path] { return path; });
        QTest::mouseClick(app.window().pushButton1, Qt::LeftButton);
    }

    const RunTimings bounds;
    QElapsedTimer took;
    took.start();
    QTest::mouseClick(app.window().pushButton2, Qt::LeftButton);
    const qint64 elapsed = took.elapsed();
    std::cout << "[ MEASURED ] the batch of six took " << elapsed << " ms" << std::endl;
    RecordProperty("batch_ms", std::to_string(elapsed));

    const QStringList texts = dialogs.MessageTexts();
    const QString all = texts.join("\n");
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), "Done.");
    EXPECT_LT(elapsed, bounds.pdfWait.count()) << "a document waited for a PDF that never came";
    EXPECT_FALSE(all.contains("within 120 seconds")) << all.toStdString();
    for (const Document& document : documents) {
        SCOPED_TRACE(document.name.toStdString());
        const QString tiff = home.Path(QFileInfo(document.name).completeBaseName() + ".tiff");
        const QString path = docs.Path(document.name);
        if (document.pages > 0) {
            EXPECT_EQ(ReadTiff(tiff).pages, document.pages);
            EXPECT_FALSE(all.contains(path)) << all.toStdString();
        } else if (document.pages == 0) {
            EXPECT_TRUE(all.contains("\"" + path + "\" is not an RTF document."))
                << all.toStdString();
            EXPECT_FALSE(QFileInfo::exists(tiff));
        } else {
            EXPECT_TRUE(QFileInfo::exists(tiff) || all.contains(path)) << all.toStdString();
        }
    }
    EXPECT_EQ(GetDefaultPrinter(Cups(), dialogs), printerBefore);
    EXPECT_EQ(ReadAll(home.Path(".cups/lpoptions")), lpoptionsBefore);
    EXPECT_EQ(Entries(temp.path()), "");
    EXPECT_FALSE(app.conversion().IsConverting());
}

// Closing the window while a run is under way, at the moments the run holds something outside
// the program: the program (a child process, so that it really ends) must leave no office
// process, profile, pipe, rasteriser or PDF of its run, no job that writes one later, and the
// user's default printer as it was.
TEST(CloseDuringRunEndToEnd, ClosingTheWindowLeavesNothingOfTheRunAndGivesThePrinterBack) {
    if (const std::string missing = MissingPieces(); !missing.empty()) GTEST_SKIP() << missing;
    ASSERT_FALSE(HasFailure());
    const QString child = qEnvironmentVariable("VELLUMATE_E2E_CLOSE_CHILD", E2E_CLOSE_CHILD);
    const QString pipePrefix = QStringLiteral("OSL_PIPE_%1_").arg(geteuid());
    struct Case {
        const char* moment;
        bool holdQueue;
    } cases[] = {{"office", false}, {"job", true}, {"pdf", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        if (c.holdQueue && geteuid() != 0) continue;  // holding the queue needs root
        TempDir temp, tmp, runtime, settings, out, docs;
        const QString document = docs.Write("Closed.rtf", RtfOfPages(3, "Closed"));
        const QString note = docs.Path("note");
        const QByteArray lpoptionsBefore = ReadAll(QDir::homePath() + "/.cups/lpoptions");
        FakeDialogs dialogs;
        const QString printerBefore = GetDefaultPrinter(Cups(), dialogs);
        std::optional<QueueHold> hold;
        if (c.holdQueue) {
            hold.emplace();
            ASSERT_TRUE(hold->held());
        }

        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TEMP", temp.path());
        environment.insert("TMPDIR", tmp.path());
        // Qt's own runtime folder would otherwise be made in TMPDIR.
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(environment);
        program.start(child, {settings.path(), document, out.path(), c.moment, note});
        ASSERT_TRUE(program.waitForFinished(180000)) << "the program did not end";
        const QString output = QString::fromLocal8Bit(program.readAllStandardError());
        ASSERT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
        ASSERT_EQ(program.exitCode(), 0) << output.toStdString();

        const QStringList noted =
            QString::fromLocal8Bit(ReadAll(note)).split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(noted.isEmpty());
        const QStringList profiles = noted.mid(1);
        if (QString(c.moment) == "office") {
            EXPECT_FALSE(profiles.isEmpty()) << "closed before the office started";
        }

        // At once: the program's end must not leave these to anyone.
        EXPECT_EQ(ProcessesNaming({tmp.path(), temp.path()}).join("\n").toStdString(), "");
        EXPECT_EQ(Entries(tmp.path()), "") << "office profile or temporary files";
        QStringList pipes;
        for (const QString& profile : profiles) {
            for (const QString& pipe : OfficePipeFiles(profile, QString())) {
                if (QFileInfo::exists(pipe)) pipes << pipe;
            }
        }
        pipes << QDir("/tmp").entryList({pipePrefix + "vellumate-" + noted[0] + "-*"},
                                        QDir::System | QDir::Hidden | QDir::Files);
        EXPECT_EQ(pipes.join(", ").toStdString(), "");
        EXPECT_EQ(Entries(temp.path()), "") << "PDF or rasteriser left";
        EXPECT_EQ(GetDefaultPrinter(Cups(), dialogs), printerBefore);
        EXPECT_EQ(ReadAll(QDir::homePath() + "/.cups/lpoptions"), lpoptionsBefore);

        // Nothing of the run's job lands later either.
        if (hold) hold->Release();
        EXPECT_EQ(PendingJobs(), "");
        QTest::qWait(c.holdQueue ? 4000 : 1000);
        EXPECT_EQ(Entries(temp.path()), "");
        EXPECT_EQ(Entries(out.path()), "");
    }
}

namespace {

// Kills the office processes (soffice.bin) whose command line names the folder, as a kill -9 of
// the office from outside does, and waits until they are gone.
void KillOfficesUnder(const QString& folder) {
    const auto officesUnder = [&] {
        QList<pid_t> pids;
        for (const QString& line : ProcessesNaming({folder})) {
            if (line.contains("soffice.bin")) pids << line.section(':', 0, 0).toInt();
        }
        return pids;
    };
    for (const pid_t pid : officesUnder()) ::kill(pid, SIGKILL);
    QElapsedTimer waited;
    waited.start();
    while (!officesUnder().isEmpty() && waited.elapsed() < 10000) QTest::qWait(50);
}

// The run of the window with the real steps (CUPS and our PDF writer queue, LibreOffice, the
// embedded rasteriser) on a window stand-in, printing with the given word processor. The offices'
// profiles go to a temporary folder of the test's own, so that leftovers show.
class RealRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = MissingPieces(); !missing.empty()) GTEST_SKIP() << missing;
        ASSERT_FALSE(HasFailure());
        environment_.Set("TEMP", temp.path().toLocal8Bit());
        environment_.Set("TMPDIR", tmp.path().toLocal8Bit());
        lpoptionsBefore = ReadAll(QDir::homePath() + "/.cups/lpoptions");
        printerBefore = GetDefaultPrinter(Cups(), dialogs);
        window.outputFolder = out.path() + "/";
        window.option1 = true;
        window.option2 = false;
    }

    void Run(std::unique_ptr<WordProcessorSystem> wordProcessors) {
        SystemSteps steps(window, dialogs, Cups(), PdfWriterSettingsFile(), LoadRasteriserResource,
                          std::move(wordProcessors));
        ConversionRun run(window, dialogs, steps, RunTimings{60s, 500ms});
        run.PushButton2_Click();
        EXPECT_FALSE(run.IsConverting());
    }

    // Nothing of the run is left the moment it has ended: no office process, profile or PDF,
    // the rasteriser removed, and the user's printer back.
    void ExpectNothingLeft() {
        EXPECT_EQ(ProcessesNaming({tmp.path(), temp.path()}).join("\n").toStdString(), "");
        EXPECT_EQ(Entries(tmp.path()), "") << "office profile or temporary files";
        EXPECT_EQ(Entries(temp.path()), "") << "PDF or rasteriser left";
        EXPECT_EQ(PendingJobs(), "");
        EXPECT_EQ(GetDefaultPrinter(Cups(), dialogs), printerBefore);
        EXPECT_EQ(ReadAll(QDir::homePath() + "/.cups/lpoptions"), lpoptionsBefore);
    }

    TempDir temp, tmp, out, docs, emptyFolder;
    EnvironmentOverride environment_;
    FakeWindow window;
    FakeDialogs dialogs;
    QByteArray lpoptionsBefore;
    QString printerBefore;
};

// The office is killed once it has printed the document, before it is asked to close it.
class OfficeKilledAfterPrinting : public OfficeWordProcessorSystem {
public:
    explicit OfficeKilledAfterPrinting(QString folder) : folder_(std::move(folder)) {}
    void WaitSeconds(double seconds) override {
        KillOfficesUnder(folder_);
        OfficeWordProcessorSystem::WaitSeconds(seconds);
    }

private:
    QString folder_;
};

}  // namespace

TEST_F(RealRun, AnOfficeKilledAfterItPrintedStillGivesTheTiffAndLeavesNothing) {
    const QString document = docs.Write("Killed/Letter.rtf", RtfOfPages(2, "Killed"));
    window.files.Append(document);
    Run(std::make_unique<OfficeKilledAfterPrinting>(tmp.path()));
    const QStringList texts = dialogs.MessageTexts();
    std::cout << "[ REPORTED ] " << texts.join(" | ").toStdString() << std::endl;
    ASSERT_EQ(texts.size(), 2) << texts.join("\n").toStdString();
    // The close that failed is reported at its statement, naming the document.
    EXPECT_TRUE(texts[0].contains(" at line 188")) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains("\"" + document + "\"")) << texts[0].toStdString();
    EXPECT_EQ(texts[1], "Done.");
    EXPECT_EQ(ReadTiff(out.Path("Letter.tiff")).pages, 2);
    ExpectNothingLeft();
}

TEST_F(RealRun, WithoutThePlugInEveryDocumentConvertsThroughThePrintCommandAndNothingIsLeft) {
    // The office's plug-in cannot be loaded: the print switch of the office's own command prints.
    auto withoutPlugIn = std::make_unique<OfficeWordProcessorSystem>(
        QStringList{emptyFolder.Path("libvellumate-lo-automation.so")}, GetWordpadPath());
    const QList<std::pair<QString, int>> documents = {{"One", 1}, {"Two", 2}, {"Three", 3}};
    for (const auto& [name, pages] : documents) {
        window.files.Append(docs.Write(name + ".rtf", RtfOfPages(pages, name)));
    }
    QElapsedTimer took;
    took.start();
    Run(std::move(withoutPlugIn));
    std::cout << "[ MEASURED ] three documents through the print command: " << took.elapsed()
              << " ms" << std::endl;
    EXPECT_EQ(dialogs.MessageTexts().join("\n").toStdString(), "Done.");
    for (const auto& [name, pages] : documents) {
        EXPECT_EQ(ReadTiff(out.Path(name + ".tiff")).pages, pages) << name.toStdString();
    }
    ExpectNothingLeft();
}
