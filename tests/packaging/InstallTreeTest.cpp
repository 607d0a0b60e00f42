// What `cmake --install` puts in place for the desktop and for Debian, checked in a staging folder
// (DESTDIR), so it needs neither root nor the package tools: every manual page and completion in
// the source tree, the icons as their script draws them, the package's documentation, and one
// version everywhere it is written.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "support/TempDir.h"

namespace vellumate {
namespace {

// Root of the source tree, set at build time; committed files are read from here to compare with
// what is installed.
const QString kSource = QStringLiteral(VELLUMATE_TEST_SOURCE_DIR);

// `exitCode` stays -1 when the tool did not start, did not finish in time or crashed; `output`
// then explains why.
struct Result {
    int exitCode = -1;
    QByteArray output;
};

// The tool gets 10 seconds to start and five minutes to finish. On either timeout it is killed and
// the output is replaced by the reason. Otherwise standard output comes first and standard error
// is appended after it.
Result RunTool(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(10000) || !process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = program.toUtf8() + " did not run: " + process.errorString().toUtf8();
        return result;
    }
    result.output = process.readAllStandardOutput() + process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

// A file that cannot be opened reads as empty. A missing installed file therefore differs from any
// non-empty source file.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Because `RunTool` appends standard error, a gzip error message ends up in the result and makes
// any byte comparison fail.
QByteArray Gunzip(const QString& path) {
    return RunTool(QStringLiteral("gzip"), {QStringLiteral("-dc"), path}).output;
}

// The install runs once for the whole suite into one temporary staging folder, shared by every
// test through the static members.
class InstallTree : public ::testing::Test {
protected:
    // DESTDIR makes `cmake --install` put each file under the stage, so `/usr/share/...` lands at
    // `<stage>/usr/share/...`. The outcome is stored rather than asserted, so that each test fails
    // on its own and shows the install log.
    static void SetUpTestSuite() {
        stage_ = new testing::TempDir;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESTDIR"), stage_->path());
        const Result install =
            RunTool(QStringLiteral(VELLUMATE_TEST_CMAKE),
                    {QStringLiteral("--install"), QStringLiteral(VELLUMATE_TEST_BUILD_DIR),
                     QStringLiteral("--prefix"), QStringLiteral("/usr")},
                    environment);
        // Allocated on the heap so it lives across tests; it is freed in `TearDownTestSuite`.
        installOutput_ = new QByteArray(install.output);
        installed_ = install.exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete stage_;
        delete installOutput_;
    }
    // When the install failed, each test stops here before its body runs.
    void SetUp() override { ASSERT_TRUE(installed_) << installOutput_->toStdString(); }

    // `path` must start with "/" because it is appended without a separator.
    static QString Staged(const QString& path) { return stage_->path() + path; }

    static testing::TempDir* stage_;
    static QByteArray* installOutput_;
    static bool installed_;
};

testing::TempDir* InstallTree::stage_ = nullptr;
QByteArray* InstallTree::installOutput_ = nullptr;
bool InstallTree::installed_ = false;

TEST_F(InstallTree, EveryManualPageAndCompletionOfTheSourceTreeIsInstalled) {
    // Only `*.1` pages are checked. The emptiness assertion keeps a moved folder from passing with
    // nothing compared.
    const QFileInfoList pages = QDir(kSource + QStringLiteral("/packaging/man"))
                                    .entryInfoList({QStringLiteral("*.1")}, QDir::Files);
    ASSERT_FALSE(pages.isEmpty());
    for (const QFileInfo& page : pages) {
        SCOPED_TRACE(page.fileName().toStdString());
        const QString installed = Staged(QStringLiteral("/usr/share/man/man1/") + page.fileName() +
                                         QStringLiteral(".gz"));
        // The installed page, once decompressed, must equal the source page byte for byte.
        EXPECT_EQ(Gunzip(installed), ReadAll(page.filePath()));
        // Reproducible: no file name and no time stamp in the gzip header.
        const QByteArray head = ReadAll(installed).left(8);
        ASSERT_EQ(head.size(), 8);
        EXPECT_EQ(static_cast<uchar>(head[3]) & 0x08, 0) << "file name stored";
        EXPECT_EQ(head.mid(4, 4), QByteArray(4, '\0')) << "time stamp stored";
    }
    // Only regular files directly in the folder are listed, so the zsh and fish subfolders are not
    // compared here; each listed file must appear in the bash completion folder.
    const QFileInfoList completions =
        QDir(kSource + QStringLiteral("/packaging/completion")).entryInfoList(QDir::Files);
    for (const QFileInfo& completion : completions) {
        EXPECT_EQ(ReadAll(Staged(QStringLiteral("/usr/share/bash-completion/completions/") +
                                 completion.fileName())),
                  ReadAll(completion.filePath()))
            << completion.fileName().toStdString();
    }
}

TEST_F(InstallTree, IconsAreTheScriptsDrawingAtEverySize) {
    testing::TempDir drawn;
    // The script draws every icon afresh. Each drawn file must equal its committed copy and, where
    // one is installed, the installed copy too.
    const Result script =
        RunTool(QStringLiteral("python3"),
                {kSource + QStringLiteral("/scripts/make-icon.py"), drawn.path()});
    ASSERT_EQ(script.exitCode, 0) << script.output.toStdString();
    struct Case {
        QString drawnFile;
        QString committed;
        QString installed;  // empty: not installed on its own (the window carries it)
    };
    std::vector<Case> cases = {
        {QStringLiteral("icon.png"), QStringLiteral("resources/icon.png"), QString()},
        {QStringLiteral("icons/vellumate.svg"), QStringLiteral("resources/icons/vellumate.svg"),
         QStringLiteral("/usr/share/icons/hicolor/scalable/apps/vellumate.svg")},
    };
    // Each size names its hicolor folder. For example, 48 gives "48x48", so the test compares
    // `icons/hicolor/48x48/vellumate.png` with
    // `/usr/share/icons/hicolor/48x48/apps/vellumate.png`.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1x%1").arg(size);
        cases.push_back(
            {QStringLiteral("icons/hicolor/") + folder + QStringLiteral("/vellumate.png"),
             QStringLiteral("resources/icons/hicolor/") + folder + QStringLiteral("/vellumate.png"),
             QStringLiteral("/usr/share/icons/hicolor/") + folder +
                 QStringLiteral("/apps/vellumate.png")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drawnFile.toStdString());
        const QByteArray bytes = ReadAll(drawn.Path(c.drawnFile));
        // Asserted first, so an empty drawn file cannot match missing files that also read as
        // empty.
        ASSERT_FALSE(bytes.isEmpty());
        EXPECT_EQ(ReadAll(kSource + QLatin1Char('/') + c.committed), bytes)
            << "the committed icon is not what scripts/make-icon.py draws: run it again";
        if (!c.installed.isEmpty()) {
            EXPECT_EQ(ReadAll(Staged(c.installed)), bytes);
        }
    }
}

TEST_F(InstallTree, CopyrightIsMachineReadableAndCarriesTheWholeLicence) {
    const QString copyright =
        QString::fromUtf8(ReadAll(Staged(QStringLiteral("/usr/share/doc/vellumate/copyright"))));
    ASSERT_TRUE(copyright.startsWith(QStringLiteral(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")));
    // Paragraphs are separated by empty lines. An empty line inside a field would split a
    // paragraph and change the count.
    const QStringList paragraphs = copyright.split(QStringLiteral("\n\n"));
    ASSERT_EQ(paragraphs.size(), 3) << "header, files, licence; an empty line inside a field?";
    EXPECT_TRUE(paragraphs[1].contains(QStringLiteral("Files: *\n")));
    EXPECT_TRUE(paragraphs[1].contains(QStringLiteral("License: AGPL-3.0-or-later")));
    ASSERT_TRUE(paragraphs[2].startsWith(QStringLiteral("License: AGPL-3.0-or-later\n")));
    // Every line of the licence's text is a continuation line, so the text survives as it is.
    QString text;
    // The first line, "License: ...", is skipped. Every following line loses its leading space,
    // and " ." becomes an empty line, so " Foo" adds "Foo\n" and " ." adds "\n".
    for (const QString& line : paragraphs[2].split(QLatin1Char('\n')).mid(1)) {
        if (line.isEmpty()) continue;  // the file's final newline
        ASSERT_TRUE(line.startsWith(QLatin1Char(' '))) << line.toStdString();
        text += (line == QStringLiteral(" .") ? QString() : line.mid(1)) + QLatin1Char('\n');
    }
    QString licence = QString::fromUtf8(ReadAll(kSource + QStringLiteral("/LICENSE")));
    // Spaces at the ends of lines carry nothing and are not kept.
    licence.replace(QRegularExpression(QStringLiteral("[ \t\r]+\n")), QStringLiteral("\n"));
    EXPECT_TRUE(text.contains(licence.trimmed())) << "the licence's text is not complete";
}

// Software centres and file managers read two files; they must offer the program for the same
// document types, and the centre's entry must start the desktop entry that is installed.
TEST_F(InstallTree, SoftwareCentreDataMatchesTheDesktopEntry) {
    // The media types are collected in document order.
    const QString metainfo = QString::fromUtf8(ReadAll(
        Staged(QStringLiteral("/usr/share/metainfo/org.vellumate.Vellumate.metainfo.xml"))));
    ASSERT_FALSE(metainfo.isEmpty());
    QStringList mediaTypes;
    QRegularExpressionMatchIterator found =
        QRegularExpression(QStringLiteral("<mediatype>([^<]+)</mediatype>")).globalMatch(metainfo);
    while (found.hasNext()) mediaTypes << found.next().captured(1);

    // The metainfo's desktop id names the file that is then read from the staged applications
    // folder, so a wrong id fails as "not installed".
    const QRegularExpressionMatch launchable =
        QRegularExpression(QStringLiteral("<launchable type=\"desktop-id\">([^<]+)</launchable>"))
            .match(metainfo);
    ASSERT_TRUE(launchable.hasMatch());
    const QString entry = QString::fromUtf8(
        ReadAll(Staged(QStringLiteral("/usr/share/applications/") + launchable.captured(1))));
    ASSERT_FALSE(entry.isEmpty()) << launchable.captured(1).toStdString() << " is not installed";
    // The multiline option lets `^` and `$` match at each line of the entry.
    const QRegularExpressionMatch mimeLine =
        QRegularExpression(QStringLiteral("^MimeType=(.*)$"), QRegularExpression::MultilineOption)
            .match(entry);
    ASSERT_TRUE(mimeLine.hasMatch());
    // The lists are compared in order. The trailing ';' of a MimeType value leaves an empty part,
    // which is dropped: "a;b;" gives ["a", "b"].
    EXPECT_EQ(mediaTypes, mimeLine.captured(1).split(QLatin1Char(';'), Qt::SkipEmptyParts));
}

// The version the package is built with is the one the changelog, the software centres' release
// list and the manual pages name.
TEST_F(InstallTree, OneVersionEverywhere) {
    const QString version = QStringLiteral(VELLUMATE_TEST_VERSION);
    testing::TempDir work;
    const QString changelog = work.Path(QStringLiteral("changelog"));
    {
        QFile file(changelog);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Gunzip(Staged(QStringLiteral("/usr/share/doc/vellumate/changelog.gz"))));
    }
    // `-S Version` prints only the version of the changelog's top entry.
    const Result parsed =
        RunTool(QStringLiteral("dpkg-parsechangelog"),
                {QStringLiteral("-l"), changelog, QStringLiteral("-S"), QStringLiteral("Version")});
    EXPECT_EQ(parsed.exitCode, 0) << parsed.output.toStdString();
    EXPECT_EQ(QString::fromUtf8(parsed.output).trimmed(), version);

    const QString metainfo = QString::fromUtf8(ReadAll(
        Staged(QStringLiteral("/usr/share/metainfo/org.vellumate.Vellumate.metainfo.xml"))));
    // Only the first `<release version=...>` in the file is compared.
    const QRegularExpressionMatch release =
        QRegularExpression(QStringLiteral("<release version=\"([^\"]+)\"")).match(metainfo);
    ASSERT_TRUE(release.hasMatch()) << metainfo.toStdString();
    EXPECT_EQ(release.captured(1), version);

    for (const QFileInfo& page : QDir(kSource + QStringLiteral("/packaging/man"))
                                     .entryInfoList({QStringLiteral("*.1")}, QDir::Files)) {
        const QString text = QString::fromUtf8(ReadAll(page.filePath()));
        // Each page must contain the quoted text "Vellumate <version>".
        EXPECT_TRUE(text.contains(QStringLiteral("\"Vellumate ") + version + QLatin1Char('"')))
            << page.fileName().toStdString() << " does not name version " << version.toStdString();
    }
}

// The programs render through one rasteriser library, the only file with MuPDF in it (no second
// copy linked into a program or into the rasteriser the window carries), and find it beside them
// wherever the tree is installed: the staged nconvert converts a PDF.
TEST_F(InstallTree, OneCopyOfMuPdfInTheRasteriserLibraryThatTheProgramsFind) {
    const QString folder = Staged(QStringLiteral("/usr/lib/vellumate"));
    // A text of MuPDF's own code, in every program that links it.
    const QByteArray mupdf("cannot create context (phase 1)");
    // Every regular file beneath the folder, in subfolders too, is read whole. Comparing the list
    // exactly flags a program that carries its own copy as well as a second library.
    QStringList withMupdf;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (ReadAll(path).contains(mupdf)) withMupdf << QDir(folder).relativeFilePath(path);
    }
    EXPECT_EQ(withMupdf, QStringList{QStringLiteral("libvellumate-raster.so")});

    testing::TempDir work;
    const QString pdf = work.Path(QStringLiteral("in.pdf"));
    QFile file(pdf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The smallest PDF MuPDF reads without repairing: one empty Letter page.
    const QByteArray body =
        "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
        "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
        "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >> endobj\n";
    // The cross-reference table follows the body directly, so its byte offset is the body's
    // length.
    const qsizetype xref = body.size();
    // The table has 4 entries starting at object 0, and entry 0 is the free head of the list,
    // matching `/Size 4` in the trailer.
    QByteArray table = "xref\n0 4\n0000000000 65535 f \n";
    for (const char* object : {"1 0 obj", "2 0 obj", "3 0 obj"}) {
        // Each entry is a ten-digit, zero-padded byte offset with generation 0. Object 1 follows
        // "%PDF-1.4\n", which is 9 bytes, so its entry is "0000000009 00000 n \n".
        table += QByteArray::number(body.indexOf(object)).rightJustified(10, '0') + " 00000 n \n";
    }
    file.write(body + table + "trailer << /Size 4 /Root 1 0 R >>\nstartxref\n" +
               QByteArray::number(xref) + "\n%%EOF\n");
    file.close();
    const QString tiff = work.Path(QStringLiteral("out.tiff"));
    QProcessEnvironment clean = QProcessEnvironment::systemEnvironment();
    // Without LD_LIBRARY_PATH the programs cannot pick up the rasteriser from the build tree; they
    // must find the staged one on their own.
    clean.remove(QStringLiteral("LD_LIBRARY_PATH"));
    const Result run =
        RunTool(folder + QStringLiteral("/nconvert"),
                {QStringLiteral("-xall"), QStringLiteral("-dpi"), QStringLiteral("72"),
                 QStringLiteral("-multi"), QStringLiteral("-out"), QStringLiteral("tiff"),
                 QStringLiteral("-o"), tiff, pdf},
                clean);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // A zero exit alone does not prove a page was written, so the output file must also be
    // non-empty.
    EXPECT_TRUE(QFileInfo(tiff).size() > 0);
    // The converter must also start from the staged folder under the same cleaned environment.
    const Result version = RunTool(folder + QStringLiteral("/vellumate-convert"),
                                   {QStringLiteral("--version")}, clean);
    EXPECT_EQ(version.exitCode, 0) << version.output.toStdString();
}

}  // namespace
}  // namespace vellumate
