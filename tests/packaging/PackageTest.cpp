// The Debian package end to end: cpack builds it from this build tree, lintian finds nothing that
// is not meant, apt installs it on this machine, the desktop files, manual pages and icons are in
// place and valid, the installed program started as a file manager starts it lists the documents
// it was given and converts them with its printer, and purging takes the queue and the backend
// away. Afterwards the developer set-up's printer (backend and queue from the build) is put back.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSize>
#include <QStandardPaths>
#include <vector>

#include "app/Samples.h"
#include "support/TempDir.h"

namespace vellumate {
namespace {

const QString kQueue = QStringLiteral("Tallowmere_PDF_Writer");
const QString kLibDir = QStringLiteral("/usr/lib/vellumate");
const QString kPackage = QStringLiteral("vellumate");

struct Result {
    int exitCode = -1;
    QString output;  // standard output and standard error together
};

Result RunTool(const QString& program, const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 300000) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Result result;
    if (!process.waitForStarted(10000)) {
        result.output = program + QStringLiteral(" did not start: ") + process.errorString();
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        result.output = QString::fromUtf8(process.readAll()) + QStringLiteral("\n(timed out)");
        return result;
    }
    result.output = QString::fromUtf8(process.readAll());
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QProcessEnvironment AptEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    return environment;
}

bool PackageInstalled() {
    const Result status = RunTool(QStringLiteral("dpkg-query"),
                                  {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), kPackage});
    return status.exitCode == 0 && status.output.contains(QStringLiteral("install ok installed"));
}

bool QueueExists() {
    return RunTool(QStringLiteral("lpstat"), {QStringLiteral("-v"), kQueue}).exitCode == 0;
}

// The queue's settings as cupsd holds them ("name=value" for each attribute asked for).
QStringList QueueAttributes(const QStringList& names) {
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", kQueue.toUtf8().constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    std::vector<QByteArray> storage;
    std::vector<const char*> requested;
    for (const QString& name : names) storage.push_back(name.toUtf8());
    for (const QByteArray& name : storage) requested.push_back(name.constData());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(requested.size()), nullptr, requested.data());
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    QStringList found;
    if (response == nullptr) return found;
    for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute != nullptr;
         attribute = ippNextAttribute(response)) {
        if (ippGetName(attribute) == nullptr || ippGetGroupTag(attribute) != IPP_TAG_PRINTER)
            continue;
        char value[1024];
        ippAttributeString(attribute, value, sizeof value);
        found << QString::fromUtf8(ippGetName(attribute)) + QLatin1Char('=') +
                     QString::fromUtf8(value);
    }
    ippDelete(response);
    return found;
}

QString BackendFile() {
    const Result serverbin =
        RunTool(QStringLiteral("cups-config"), {QStringLiteral("--serverbin")});
    const QString folder =
        serverbin.exitCode == 0 ? serverbin.output.trimmed() : QStringLiteral("/usr/lib/cups");
    return folder + QStringLiteral("/backend/tallowmere-pdf");
}

// The package names of a Depends field (the first of each set of alternatives).
QStringList DependencyNames(const QString& depends) {
    QStringList names;
    for (const QString& entry : depends.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        QString name = entry.split(QLatin1Char('|')).first().trimmed();
        name = name.section(QLatin1Char(' '), 0, 0).section(QLatin1Char('('), 0, 0).trimmed();
        if (!name.isEmpty()) names << name;
    }
    return names;
}

// Runs the desktop entry's command ("$@": the program and the documents a file manager passes)
// on a virtual display and lists the windows it shows once started. Then presses "Start
// Converting" and waits for the TIFFs TIFF1 and TIFF2 (renamed into place, so complete once
// there), then ends the program. The state file says "up" when the program was still running at
// the end, else its exit.
const char* const kRunInstalled = R"(
windows() {
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    info=$(xwininfo -id "$id")
    case "$info" in *IsViewable*) printf '%s\n' "$info" | sed -n 's/^xwininfo: Window id: [^ ]* //p' ;; esac
  done
}
"$@" >"$OUT/program.log" 2>&1 &
pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Vellumate Software$' | head -n 1)
sleep "$SECONDS_UP"
windows >"$OUT/windows"
if [ -n "$window" ]; then
  xdotool mousemove --window "$window" "$BUTTON_X" "$BUTTON_Y" click 1
  waited=0
  while [ ! -e "$TIFF1" ] || [ ! -e "$TIFF2" ]; do
    [ "$waited" -ge "$RUN_SECONDS" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
    waited=$((waited + 1))
  done
fi
if kill -0 "$pid" 2>/dev/null; then
  echo up >"$OUT/state"
  kill "$pid"
  wait "$pid" || true
else
  wait "$pid" && echo "exited 0" >"$OUT/state" || echo "exited $?" >"$OUT/state"
fi
)";

// Width and height of a PNG file from its header; (0, 0) when it is not one.
QSize PngSize(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray head = file.read(24);
    if (head.size() < 24 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR")
        return {};
    auto number = [&](int at) {
        return (static_cast<uchar>(head[at]) << 24) | (static_cast<uchar>(head[at + 1]) << 16) |
               (static_cast<uchar>(head[at + 2]) << 8) | static_cast<uchar>(head[at + 3]);
    };
    return QSize(number(16), number(20));
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "installing the package needs root; run the tests as root";
        for (const char* tool : {"dpkg", "dpkg-deb", "apt-get"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << tool << " is not available: this machine cannot install packages";
            }
        }
        QFile backend(BackendFile());
        if (backend.open(QIODevice::ReadOnly)) savedBackend_ = backend.readAll();
        touchedMachine_ = true;
    }

    // Whatever happened, the package goes and the developer set-up's printer comes back as it
    // was: the backend file that was installed before (other checkouts on this machine may have
    // installed theirs) and the queue; without one, this build's backend.
    void TearDown() override {
        if (!touchedMachine_) return;
        if (PackageInstalled()) {
            RunTool(QStringLiteral("apt-get"),
                    {QStringLiteral("purge"), QStringLiteral("-y"), kPackage}, AptEnvironment());
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VELLUMATE_ROOT"),
                           QStringLiteral(VELLUMATE_TEST_SOURCE_DIR));
        environment.insert(QStringLiteral("VELLUMATE_BUILD"),
                           QStringLiteral(VELLUMATE_TEST_BUILD_DIR));
        Result restore;
        if (savedBackend_.isEmpty()) {
            restore = RunTool(
                QStringLiteral("bash"),
                {QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/scripts/setup.d/20-cups.post.sh")},
                environment);
        } else {
            const QString copy = saved_.Write(QStringLiteral("backend"), savedBackend_);
            restore = RunTool(QStringLiteral("install"),
                              {QStringLiteral("-o"), QStringLiteral("root"), QStringLiteral("-g"),
                               QStringLiteral("root"), QStringLiteral("-m"), QStringLiteral("0700"),
                               copy, BackendFile()});
            if (restore.exitCode == 0) {
                restore = RunTool(QStringLiteral("sh"),
                                  {QStringLiteral(VELLUMATE_TEST_SOURCE_DIR
                                                  "/tools/pdfwriter-backend/pdfwriter-queue.sh"),
                                   QStringLiteral("install")},
                                  environment);
            }
        }
        EXPECT_EQ(restore.exitCode, 0)
            << "restoring the developer printer: " << restore.output.toStdString();
        EXPECT_TRUE(QueueExists()) << "the developer queue was not restored";
        QFile backend(BackendFile());
        if (!savedBackend_.isEmpty() && backend.open(QIODevice::ReadOnly)) {
            EXPECT_TRUE(backend.readAll() == savedBackend_)
                << "the earlier backend was not restored";
        }
    }

    QByteArray savedBackend_;  // the backend installed before the test, if any
    testing::TempDir saved_;
    bool touchedMachine_ = false;
};

TEST_F(PackageTest, InstallsStartsAndPurgesCleanly) {
    testing::TempDir work;

    // 1. Build the package from this build tree.
    const Result cpack =
        RunTool(QStringLiteral(VELLUMATE_TEST_CPACK),
                {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                 QStringLiteral(VELLUMATE_TEST_BUILD_DIR "/CPackConfig.cmake"),
                 QStringLiteral("-B"), work.Path(QStringLiteral("package"))});
    ASSERT_EQ(cpack.exitCode, 0) << cpack.output.toStdString();
    const QStringList debs =
        QDir(work.Path(QStringLiteral("package"))).entryList({QStringLiteral("vellumate_*.deb")});
    ASSERT_EQ(debs.size(), 1) << cpack.output.toStdString();
    const QString deb = work.Path(QStringLiteral("package/") + debs.first());
    RecordProperty("package_bytes", std::to_string(QFileInfo(deb).size()));
    // One copy of MuPDF (in the rasteriser library) keeps the package small.
    EXPECT_LE(QFileInfo(deb).size(), 40 * 1000 * 1000) << "the package has grown past 40 MB";

    // 2. Its control data: Debian package names only, the program's libraries among them.
    const Result depends =
        RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, QStringLiteral("Depends")});
    ASSERT_EQ(depends.exitCode, 0) << depends.output.toStdString();
    const QStringList dependencies = DependencyNames(depends.output);
    for (const char* needed :
         {"libc6", "libqt6widgets6", "libqt6gui6", "libqt6core6", "qt6-qpa-plugins", "libcups2",
          "libtiff6", "libreoffice-writer", "cups-daemon", "cups-client", "ghostscript",
          "fonts-liberation2", "xdg-utils"}) {
        EXPECT_TRUE(dependencies.contains(QString::fromLatin1(needed)))
            << needed << " missing from Depends: " << depends.output.toStdString();
    }
    const Result contents = RunTool(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), deb});
    ASSERT_EQ(contents.exitCode, 0) << contents.output.toStdString();
    bool backendRootOnly = false;
    for (const QString& line : contents.output.split(QLatin1Char('\n'))) {
        if (line.endsWith(QStringLiteral(".") + BackendFile())) {
            backendRootOnly = line.startsWith(QStringLiteral("-rwx------ root/root"));
        }
    }
    EXPECT_TRUE(backendRootOnly) << "the backend is not in the package as -rwx------ root/root:\n"
                                 << contents.output.toStdString();

    // Lintian: no error or warning beyond what the package's overrides explain (the overridden
    // tags would be warnings), and every override still matches something (a stale one would
    // hide nothing and mislead).
    const Result lintian = RunTool(QStringLiteral("lintian"),
                                   {QStringLiteral("--fail-on"), QStringLiteral("error,warning"),
                                    QStringLiteral("--display-info"), deb});
    EXPECT_EQ(lintian.exitCode, 0) << lintian.output.toStdString();
    for (const char* stale : {"unused-override", "mismatched-override"}) {
        EXPECT_FALSE(lintian.output.contains(QString::fromLatin1(stale)))
            << lintian.output.toStdString();
    }

    // 3. Install it. The developer queue goes first, so the package must make its own.
    if (QueueExists()) {
        const Result removeQueue =
            RunTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), kQueue});
        ASSERT_EQ(removeQueue.exitCode, 0) << removeQueue.output.toStdString();
    }
    const Result install = RunTool(QStringLiteral("apt-get"),
                                   {QStringLiteral("install"), QStringLiteral("-y"),
                                    QStringLiteral("--no-install-recommends"), deb},
                                   AptEnvironment());
    ASSERT_EQ(install.exitCode, 0) << install.output.toStdString();
    ASSERT_TRUE(PackageInstalled());
    for (const QString& dependency : dependencies) {
        const Result status =
            RunTool(QStringLiteral("dpkg-query"),
                    {QStringLiteral("-W"), QStringLiteral("-f=${Status}"), dependency});
        EXPECT_TRUE(status.output.contains(QStringLiteral("install ok installed")))
            << "dependency " << dependency.toStdString() << " is not an installed Debian package";
    }

    // 4. The installed layout.
    EXPECT_EQ(QFileInfo(QStringLiteral("/usr/bin/vellumate")).canonicalFilePath(),
              kLibDir + QStringLiteral("/vellumate"));
    for (const char* file : {"vellumate", "libvellumate-lo-automation.so", "HAND-M.CUR", "drag.ico",
                             "pdfwriter-queue.sh"}) {
        EXPECT_TRUE(QFileInfo(kLibDir + QLatin1Char('/') + QString::fromLatin1(file)).isFile())
            << file;
    }
    const QStringList sampleNames =
        QDir(QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/resources/Samples"))
            .entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(sampleNames.isEmpty());
    EXPECT_EQ(QDir(kLibDir + QStringLiteral("/Samples")).entryList(QDir::Files, QDir::Name),
              sampleNames);
    EXPECT_TRUE(
        QFileInfo(QStringLiteral("/usr/share/icons/hicolor/64x64/apps/vellumate.png")).isFile());
    const QString desktopFile = QStringLiteral("/usr/share/applications/vellumate.desktop");
    ASSERT_TRUE(QFileInfo(desktopFile).isFile());
    const Result validate = RunTool(QStringLiteral("desktop-file-validate"), {desktopFile});
    EXPECT_EQ(validate.exitCode, 0) << validate.output.toStdString();
    EXPECT_FALSE(validate.output.contains(QStringLiteral("error:")))
        << validate.output.toStdString();
    const QString entry = [&] {
        QFile file(desktopFile);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    auto entryValue = [&](const QString& key) {
        for (const QString& line : entry.split(QLatin1Char('\n'))) {
            if (line.startsWith(key + QLatin1Char('='))) return line.mid(key.size() + 1);
        }
        return QString();
    };
    const QStringList exec = entryValue(QStringLiteral("Exec")).split(QLatin1Char(' '));
    ASSERT_EQ(exec, QStringList({QStringLiteral("vellumate"), QStringLiteral("%F")}))
        << "a file manager must be able to hand the program its files";
    EXPECT_TRUE(
        entryValue(QStringLiteral("MimeType")).startsWith(QStringLiteral("application/rtf;")))
        << entry.toStdString();
    EXPECT_EQ(entryValue(QStringLiteral("Categories")), QStringLiteral("Office;"));

    const QString metainfo =
        QStringLiteral("/usr/share/metainfo/org.vellumate.Vellumate.metainfo.xml");
    const Result appstream = RunTool(QStringLiteral("appstreamcli"),
                                     {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                      QStringLiteral("--explain"), metainfo});
    EXPECT_EQ(appstream.exitCode, 0) << appstream.output.toStdString();
    EXPECT_FALSE(appstream.output.contains(QStringLiteral("W: ")))
        << appstream.output.toStdString();

    // Every manual page the package carries renders without a warning, the program's own among
    // them, and man finds it by name.
    const QStringList pages =
        QDir(QStringLiteral("/usr/share/man/man1"))
            .entryList({QStringLiteral("vellumate*.1.gz"), QStringLiteral("nconvert.1.gz")});
    EXPECT_TRUE(pages.contains(QStringLiteral("vellumate.1.gz"))) << pages.join(' ').toStdString();
    EXPECT_TRUE(pages.contains(QStringLiteral("nconvert.1.gz"))) << pages.join(' ').toStdString();
    QProcessEnvironment manEnvironment = QProcessEnvironment::systemEnvironment();
    manEnvironment.insert(QStringLiteral("MANWIDTH"), QStringLiteral("80"));
    manEnvironment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    for (const QString& page : pages) {
        const QString name = page.section(QLatin1Char('.'), 0, 0);
        const Result rendered = RunTool(QStringLiteral("man"),
                                        {QStringLiteral("--warnings"), QStringLiteral("-l"),
                                         QStringLiteral("/usr/share/man/man1/") + page},
                                        manEnvironment);
        EXPECT_EQ(rendered.exitCode, 0) << page.toStdString() << rendered.output.toStdString();
        EXPECT_TRUE(rendered.output.contains(QStringLiteral("NAME")) &&
                    rendered.output.contains(QStringLiteral("SYNOPSIS")) &&
                    // A NAME line that wraps is justified: "name  -  what".
                    rendered.output.contains(QRegularExpression(QRegularExpression::escape(name) +
                                                                QStringLiteral(" +- +"))))
            << page.toStdString() << ":\n"
            << rendered.output.toStdString();
        // groff's own complaints ("troff: <stdin>:12: warning: ..."), not the page's words.
        EXPECT_FALSE(rendered.output.contains(QStringLiteral("warning:")))
            << page.toStdString() << ":\n"
            << rendered.output.toStdString();
        const Result found =
            RunTool(QStringLiteral("man"), {QStringLiteral("-w"), name}, manEnvironment);
        EXPECT_EQ(found.output.trimmed(), QStringLiteral("/usr/share/man/man1/") + page);
    }

    // The icon at each size the icon theme looks for, and the scalable one.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString icon =
            QStringLiteral("/usr/share/icons/hicolor/%1x%1/apps/vellumate.png").arg(size);
        EXPECT_EQ(PngSize(icon), QSize(size, size)) << icon.toStdString();
    }
    QFile scalable(QStringLiteral("/usr/share/icons/hicolor/scalable/apps/vellumate.svg"));
    ASSERT_TRUE(scalable.open(QIODevice::ReadOnly));
    EXPECT_TRUE(scalable.readAll().contains("<svg "));

    // What opens the samples folder on "Yes" comes with the package.
    EXPECT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty());

    const QFileInfo backend(BackendFile());
    ASSERT_TRUE(backend.isFile()) << BackendFile().toStdString();
    EXPECT_EQ(backend.ownerId(), 0u);
    EXPECT_EQ(backend.groupId(), 0u);
    struct stat backendStat {};
    ASSERT_EQ(stat(QFile::encodeName(BackendFile()).constData(), &backendStat), 0);
    EXPECT_EQ(backendStat.st_mode & 07777, 0700u);

    // Every library of the installed programs and of the rasteriser library resolves (the copy of
    // the rasteriser the program carries is the installed nconvert but for its search path, and
    // it runs when the program converts below).
    for (const QString& elf :
         {kLibDir + QStringLiteral("/vellumate"),
          kLibDir + QStringLiteral("/libvellumate-lo-automation.so"), BackendFile(),
          kLibDir + QStringLiteral("/nconvert"), kLibDir + QStringLiteral("/vellumate-convert"),
          kLibDir + QStringLiteral("/libvellumate-raster.so")}) {
        const Result ldd = RunTool(QStringLiteral("ldd"), {elf});
        EXPECT_EQ(ldd.exitCode, 0) << elf.toStdString() << ": " << ldd.output.toStdString();
        EXPECT_FALSE(ldd.output.contains(QStringLiteral("not found"))) << elf.toStdString() << ":\n"
                                                                       << ldd.output.toStdString();
    }

    // 5. The queue the package's post-install step made.
    const Result device = RunTool(QStringLiteral("lpstat"), {QStringLiteral("-v"), kQueue});
    EXPECT_EQ(device.exitCode, 0) << "no queue after installing:\n" << install.output.toStdString();
    EXPECT_TRUE(device.output.contains(QStringLiteral("tallowmere-pdf:/")))
        << device.output.toStdString();
    const QStringList attributes = QueueAttributes(
        {QStringLiteral("printer-info"), QStringLiteral("printer-is-shared"),
         QStringLiteral("printer-error-policy"), QStringLiteral("printer-op-policy"),
         QStringLiteral("printer-is-accepting-jobs"), QStringLiteral("printer-state")});
    for (const char* attribute :
         {"printer-info=Tallowmere PDF Writer", "printer-is-shared=false",
          "printer-error-policy=abort-job", "printer-op-policy=authenticated",
          "printer-is-accepting-jobs=true", "printer-state=idle"}) {
        EXPECT_TRUE(attributes.contains(QString::fromLatin1(attribute)))
            << attribute << " not in: " << attributes.join(QLatin1Char(' ')).toStdString();
    }
    const Result state = RunTool(QStringLiteral("lpstat"),
                                 {QStringLiteral("-p"), kQueue, QStringLiteral("-a"), kQueue});
    EXPECT_TRUE(state.output.contains(QStringLiteral("enabled"))) << state.output.toStdString();
    EXPECT_TRUE(state.output.contains(kQueue + QStringLiteral(" accepting requests")))
        << state.output.toStdString();

    // 6. Started as a file manager starts it, with two documents: it stays up with its main window
    //    and nothing else (a missing PDF writer or a failing start-up step would show a box), it
    //    records the installed sample documents in a fresh settings file, and both documents are in
    //    its list: "Start Converting" makes a TIFF of each, and nothing else, in the output folder.
    const QString docs = work.MakeDir(QStringLiteral("Documents to file"));
    const QString output = work.MakeDir(QStringLiteral("out"));
    const QStringList documents = {docs + QStringLiteral("/Letter to Supplier.rtf"),
                                   docs + QStringLiteral("/Quarterly Report.rtf")};
    for (const QString& document : documents) {
        ASSERT_TRUE(QFile::copy(
            kLibDir + QStringLiteral("/Samples/") + QFileInfo(document).fileName(), document));
    }
    const QString configFolder = work.MakeDir(QStringLiteral("config"));
    {
        QSettings stored(configFolder + QStringLiteral("/Tallowmere.ini"), QSettings::IniFormat);
        stored.beginGroup(QStringLiteral("Vellumate Software"));
        stored.setValue(QStringLiteral("Output Folder"), output + QLatin1Char('/'));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configFolder);
    environment.insert(QStringLiteral("OUT"), work.MakeDir(QStringLiteral("run")));
    environment.insert(QStringLiteral("SECONDS_UP"), QStringLiteral("3"));
    environment.insert(QStringLiteral("RUN_SECONDS"), QStringLiteral("240"));
    // The centre of "Start Converting" in the window (twips 120, 5640, 7800 x 405; 15 per pixel).
    environment.insert(QStringLiteral("BUTTON_X"), QString::number((120 + 7800 / 2) / 15));
    environment.insert(QStringLiteral("BUTTON_Y"), QString::number((5640 + 405 / 2) / 15));
    const QStringList tiffs = {output + QStringLiteral("/Letter to Supplier.tiff"),
                               output + QStringLiteral("/Quarterly Report.tiff")};
    environment.insert(QStringLiteral("TIFF1"), tiffs[0]);
    environment.insert(QStringLiteral("TIFF2"), tiffs[1]);
    QStringList command = {
        QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 1280x1024x24"),
        QStringLiteral("sh"), QStringLiteral("-c"), QString::fromLatin1(kRunInstalled),
        QStringLiteral("sh"), exec.first()};
    command << documents;  // in place of %F
    const Result run = RunTool(QStringLiteral("xvfb-run"), command, environment, 400000);
    auto read = [&](const QString& name) {
        QFile file(work.Path(QStringLiteral("run/") + name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    };
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(read(QStringLiteral("state")), QStringLiteral("up"))
        << "program output:\n"
        << read(QStringLiteral("program.log")).toStdString();
    EXPECT_EQ(read(QStringLiteral("windows")), QStringLiteral("\"Vellumate Software\""))
        << "program output:\n"
        << read(QStringLiteral("program.log")).toStdString();
    EXPECT_EQ(QDir(output).entryList(QDir::Files, QDir::Name),
              QStringList({QStringLiteral("Letter to Supplier.tiff"),
                           QStringLiteral("Quarterly Report.tiff")}))
        << "program output:\n"
        << read(QStringLiteral("program.log")).toStdString();
    for (const QString& tiff : tiffs) {
        QFile file(tiff);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("II*\0", 4))
            << tiff.toStdString() << " is not a TIFF";
    }

    QSettings settings(work.Path(QStringLiteral("config/Tallowmere.ini")), QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Vellumate Software"));
    const QString snapshot = settings.value(kSnapshotKey).toString();
    ASSERT_FALSE(snapshot.isEmpty()) << "no Snapshot in " << settings.fileName().toStdString();
    QStringList recorded = UnscrambleRecord(snapshot).split(QLatin1Char('|'));
    recorded.sort();
    QStringList expected;
    for (const QString& name : sampleNames)
        expected << kLibDir + QStringLiteral("/Samples/") + name;
    EXPECT_EQ(recorded, expected);

    // 7. Purge: the program, the queue and the backend are gone.
    const Result purge =
        RunTool(QStringLiteral("apt-get"),
                {QStringLiteral("purge"), QStringLiteral("-y"), kPackage}, AptEnvironment());
    ASSERT_EQ(purge.exitCode, 0) << purge.output.toStdString();
    EXPECT_FALSE(PackageInstalled());
    EXPECT_FALSE(QueueExists()) << purge.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(BackendFile()));
    EXPECT_FALSE(QFileInfo::exists(kLibDir));
    EXPECT_FALSE(QFileInfo(QStringLiteral("/usr/bin/vellumate")).exists());
    EXPECT_FALSE(QFileInfo::exists(desktopFile));
}

// Without a reachable CUPS the package still installs and removes: the maintainer scripts say so
// and how to finish, and the queue script reports the failure. Stand-ins for the CUPS tools (a
// scheduler that never answers) keep the machine's own CUPS out of it.
TEST(PackageScripts, UnreachableCupsNeverFailsInstallOrRemove) {
    testing::TempDir work;
    const QString bin = work.MakeDir(QStringLiteral("bin"));
    for (const char* tool :
         {"lpstat", "lpadmin", "cupsenable", "cupsaccept", "cupsd", "systemctl"}) {
        const QString file =
            work.Write(QStringLiteral("bin/") + QString::fromLatin1(tool),
                       "#!/bin/sh\necho \"$0 $*\" >>\"$(dirname \"$0\")/../calls\"\nexit 1\n");
        QFile::setPermissions(
            file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QString queueScript =
        QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/tools/pdfwriter-backend/pdfwriter-queue.sh");
    // The maintainer scripts with the queue script taken from the source tree.
    auto script = [&](const QString& name) {
        QFile file(QStringLiteral(VELLUMATE_TEST_SOURCE_DIR "/packaging/debian/") + name);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        QByteArray text = file.readAll();
        text.replace("/usr/lib/vellumate/pdfwriter-queue.sh", queueScript.toUtf8());
        return work.Write(name, text);
    };
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));

    const Result postinst =
        RunTool(QStringLiteral("sh"),
                {script(QStringLiteral("postinst")), QStringLiteral("configure")}, environment);
    EXPECT_EQ(postinst.exitCode, 0) << postinst.output.toStdString();
    EXPECT_TRUE(postinst.output.contains(queueScript + QStringLiteral(" install")))
        << postinst.output.toStdString();

    EXPECT_TRUE(postinst.output.contains(QStringLiteral("could not be started")))
        << postinst.output.toStdString();
    QFile calls(work.Path(QStringLiteral("calls")));
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    const QString called = QString::fromUtf8(calls.readAll());
    EXPECT_TRUE(called.contains(QStringLiteral("/cupsd")) ||
                called.contains(QStringLiteral("systemctl start")))
        << "the scheduler was not started: " << called.toStdString();
    EXPECT_FALSE(called.contains(QStringLiteral("lpadmin"))) << called.toStdString();

    const Result prerm =
        RunTool(QStringLiteral("sh"), {script(QStringLiteral("prerm")), QStringLiteral("remove")},
                environment);
    EXPECT_EQ(prerm.exitCode, 0) << prerm.output.toStdString();
    EXPECT_TRUE(prerm.output.contains(QStringLiteral("was left in CUPS")))
        << prerm.output.toStdString();

    const Result postrm =
        RunTool(QStringLiteral("sh"), {script(QStringLiteral("postrm")), QStringLiteral("purge")},
                environment);
    EXPECT_EQ(postrm.exitCode, 0) << postrm.output.toStdString();
}

}  // namespace
}  // namespace vellumate
