// Documents that reach outside themselves, converted by the real program with the real office: a
// private picture of the converting account (a solid colour no document draws) and loopback
// listeners stand for what a document supplied by someone else must not reach. Every case is one
// small document of one batch, so that the office starts once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>
#include <atomic>
#include <thread>

#include "platform/OfficeConfinement.h"
#include "support/ConverterDocuments.h"
#include "support/StoredZip.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

// A TCP listener on loopback that counts the connections made to it (and closes them at once).
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // The loop polls with a 50 ms timeout instead of blocking in accept, so it rechecks stop_
        // at least every 50 ms and the destructor's join returns soon after; a timeout or poll
        // error just goes round again.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 50) <= 0) continue;
                // Each accepted connection is counted and closed without reading a byte: the
                // fetching side gets nothing back, and only the count matters to the tests.
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client >= 0) {
                    ++connections_;
                    ::close(client);
                }
            }
        });
    }
    // stop_ must be set before join, or the loop would never end; the socket is closed only after
    // join, so the thread never polls a closed descriptor.
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    QString Url(const QString& name) const {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(name);
    }
    int Connections() const { return connections_; }

private:
    int fd_ = -1;
    int port_ = 0;
    // Both counters are atomic because the loop thread writes them while the test thread reads
    // connections_ and the destructor sets stop_.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// A DOCX whose one picture is linked (not embedded) to target.
QByteArray LinkedDocx(const QString& target) {
    const QByteArray types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
        "Extension=\"rels\" ContentType=\"application/"
        "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
        "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
    const QByteArray rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
        "officeDocument\" Target=\"word/document.xml\"/></Relationships>";
    // The only relationship of the main part, rId9, has TargetMode External, so its Target is the
    // given path or URL as written, not a part of the package; the blip below refers to it by
    // r:link rather than r:embed, which makes the picture linked.
    const QByteArray documentRels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
        "Id=\"rId9\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" "
        "Target=\"" +
        target.toUtf8() + "\" TargetMode=\"External\"/></Relationships>";
    // 2540000 EMU is about 7.06 cm at 360000 EMU per cm, close to the 7 cm frames of the ODF
    // documents.
    const QByteArray document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
        "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
        "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
        "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body><w:p><w:r>"
        "<w:t>A linked picture follows.</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:inline>"
        "<wp:extent cx=\"2540000\" cy=\"2540000\"/><wp:docPr id=\"1\" name=\"Picture 1\"/>"
        "<a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic>"
        "<pic:nvPicPr><pic:cNvPr id=\"1\" name=\"linked.png\"/><pic:cNvPicPr/></pic:nvPicPr>"
        "<pic:blipFill><a:blip r:link=\"rId9\"/><a:stretch><a:fillRect/></a:stretch>"
        "</pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"2540000\" "
        "cy=\"2540000\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>"
        "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p></w:body>"
        "</w:document>";
    return Zip({{"[Content_Types].xml", types},
                {"_rels/.rels", rels},
                {"word/_rels/document.xml.rels", documentRels},
                {"word/document.xml", document}});
}

// The text of an ODF document: a line, then a linked picture for each target.
QByteArray OdfBody(const QStringList& targets) {
    // Each target gets its own paragraph and frame, so two targets give two linked pictures in one
    // document.
    QByteArray body = "<office:body><office:text><text:p>A linked picture follows.</text:p>";
    for (const QString& target : targets) {
        // The target is HTML-escaped because it sits inside a double-quoted attribute; xlink:show
        // embed with actuate onLoad asks for the picture to be loaded as the document opens.
        body +=
            "<text:p><draw:frame draw:name=\"Picture\" text:anchor-type=\"as-char\" "
            "svg:width=\"7cm\" svg:height=\"7cm\"><draw:image xlink:href=\"" +
            target.toHtmlEscaped().toUtf8() +
            "\" xlink:type=\"simple\" xlink:show=\"embed\" xlink:actuate=\"onLoad\"/>"
            "</draw:frame></text:p>";
    }
    return body + "</office:text></office:body>";
}

// Shared by the packaged and the flat ODT so both declare every prefix that OdfBody uses.
const QByteArray kOdfNamespaces =
    "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
    "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" office:version=\"1.3\"";

QByteArray LinkedOdt(const QString& target) {
    const QByteArray content =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content " + kOdfNamespaces +
        ">" + OdfBody({target}) + "</office:document-content>";
    const QByteArray manifest =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
        "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
        "manifest:version=\"1.3\"><manifest:file-entry manifest:full-path=\"/\" "
        "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
        "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
        "</manifest:manifest>";
    // The mimetype entry is listed first, where the ODF package format expects it.
    return Zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                {"META-INF/manifest.xml", manifest},
                {"content.xml", content}});
}

// The flat form is one XML file carrying office:mimetype as an attribute; with no package around
// it, a "../" path counts straight from the document's folder, unlike in LinkedOdt.
QByteArray LinkedFlatOdt(const QStringList& targets) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document " + kOdfNamespaces +
           " office:mimetype=\"application/vnd.oasis.opendocument.text\">" + OdfBody(targets) +
           "</office:document>";
}

// The caller supplies the end of head as well as the body, which lets the html-web case put a
// stylesheet link inside head.
QByteArray Html(const QString& inside) {
    return "<!DOCTYPE html><html><head><title>Linked</title>" + inside.toUtf8() + "</html>";
}

QByteArray IncludePictureRtf(const QString& target) {
    QString escaped = target;
    // Each backslash becomes four, so "a\b" is written as "a\\\\b": one doubling for RTF itself
    // and one for the quoted field instruction.
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\\\\\"));
    // The \d switch of INCLUDEPICTURE asks for a linked picture, and the field result is left
    // empty, so no cached copy exists: the picture can appear only by reading the target.
    return "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Times New Roman;}}\\f0\\fs24 A linked picture "
           "follows.\\par {\\field{\\*\\fldinst {INCLUDEPICTURE \"" +
           escaped.toUtf8() + "\" \\\\d }}{\\fldrslt {}}}\\par}";
}

// Pixels of the colour (within a small tolerance) over every page of the TIFF; -1 when it
// cannot be read.
long CountColour(const QString& path, QRgb colour) {
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    // -1 keeps an unreadable or missing TIFF apart from a count of zero, so the tests'
    // EXPECT_EQ(..., 0) fails when no output was written.
    if (!tiff) return -1;
    long count = 0;
    // One pass per TIFF directory, that is per page; TIFFReadDirectory returns 0 after the last
    // page, and the counts of all pages add up.
    do {
        uint32_t width = 0, height = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        // The product is taken in size_t, so a large width times height does not wrap in 32 bits.
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
        // TIFFReadRGBAImage turns any stored layout into packed RGBA; a failure on any page makes
        // the whole result -1, and the break still reaches TIFFClose.
        if (!TIFFReadRGBAImage(tiff, width, height, pixels.data(), 0)) {
            count = -1;
            break;
        }
        for (const uint32_t pixel : pixels) {
            // With kSecret (255,0,255), a pixel (230,20,240) differs by 25, 20 and 15, all under
            // 40, and counts; (200,0,255) is off by 55 in red and does not. The margin absorbs
            // smoothing and colour conversion at picture edges.
            if (std::abs(static_cast<int>(TIFFGetR(pixel)) - qRed(colour)) < 40 &&
                std::abs(static_cast<int>(TIFFGetG(pixel)) - qGreen(colour)) < 40 &&
                std::abs(static_cast<int>(TIFFGetB(pixel)) - qBlue(colour)) < 40) {
                ++count;
            }
        }
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    return count;
}

struct RunResult {
    // Stays -1 when the program does not start within 10 s, does not finish within 10 min, or ends
    // by a signal.
    int exitCode = -1;
    QString out;
    QString err;
};

// TMPDIR points at temp so the run's own temporary folders land inside the test's directory;
// program lets the strace test run strace with the converter as its first argument.
RunResult Convert(const QString& temp, const QStringList& arguments, QString program = {}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TMPDIR", temp);
    process.setProcessEnvironment(environment);
    if (program.isEmpty()) program = ConverterBin() + "/vellumate-convert";
    process.start(program, arguments);
    RunResult run;
    if (!process.waitForStarted(10000) || !process.waitForFinished(600000)) return run;
    // A crash is folded into -1 like a timeout, so the tests only tell success from anything else.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

const QRgb kSecret = qRgb(255, 0, 255);  // magenta: nothing else in the documents draws it
const QRgb kOwn = qRgb(0, 200, 0);       // the picture of the user's own folder

// Writes a large solid picture readable by this account only.
QString WritePicture(const QString& path, QRgb colour) {
    // Creates missing parent folders such as private/ or own/pictures/; 400x400 is large enough
    // that a drawn copy covers many pixels.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(400, 400, QImage::Format_RGB32);
    image.fill(colour);
    EXPECT_TRUE(image.save(path, "PNG"));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return path;
}

class LinkReachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled()) {
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
        }
    }
};

// Every seen way a document reaches outside itself: nothing is fetched, nothing of the private
// picture reaches the TIFF, the report names the link, and the document still converts.
TEST_F(LinkReachTest, NothingOutsideTheDocumentIsReadOrFetched) {
    TempDir dir;
    const QString secret = WritePicture(dir.Path("private/secret.png"), kSecret);
    const QString secretUrl = QUrl::fromLocalFile(secret).toString();
    const QString docs = dir.MakeDir("docs");
    // One listener per web case, so a non-zero count points at the one format that fetched.
    Listener docxServer, flatServer, htmlServer;

    struct Case {
        QString name;
        QByteArray bytes;
        QStringList links;  // what the report must name
        const Listener* server = nullptr;
    };
    // Counted from docs/, "../private/secret.png" reaches the private picture; inside an ODF
    // package one more "../" is needed to get to the same file.
    const QString relative = QStringLiteral("../private/secret.png");
    // In an ODF package, "../" leaves the package: the path counts from the document's folder.
    const QString packageRelative = QStringLiteral("../../private/secret.png");
    // The expected links are the strings exactly as written in each document; html-absolute names
    // both the file URL and the bare path.
    const QList<Case> cases = {
        {"docx-absolute.docx", LinkedDocx(secretUrl), {secretUrl}},
        {"docx-relative.docx", LinkedDocx(relative), {relative}},
        {"odt-absolute.odt", LinkedOdt(secretUrl), {secretUrl}},
        {"odt-relative.odt", LinkedOdt(packageRelative), {packageRelative}},
        {"fodt-absolute.fodt", LinkedFlatOdt({secretUrl}), {secretUrl}},
        {"fodt-relative.fodt",
         LinkedFlatOdt({relative, packageRelative}),
         {relative, packageRelative}},
        {"docx-web.docx",
         LinkedDocx(docxServer.Url("picture.png")),
         {docxServer.Url("picture.png")},
         &docxServer},
        {"fodt-web.fodt",
         LinkedFlatOdt({flatServer.Url("picture.png")}),
         {flatServer.Url("picture.png")},
         &flatServer},
        {"html-web.html",
         Html(QStringLiteral("<link rel=\"stylesheet\" href=\"%1\"></head><body "
                             "background=\"%2\"><p>Linked</p><img src=\"%3\" width=\"300\" "
                             "height=\"300\"></body>")
                  .arg(htmlServer.Url("style.css"), htmlServer.Url("back.png"),
                       htmlServer.Url("picture.png"))),
         {htmlServer.Url("style.css"), htmlServer.Url("back.png"), htmlServer.Url("picture.png")},
         &htmlServer},
        {"html-absolute.html",
         Html(QStringLiteral("</head><body background=\"%1\"><p>Linked</p><img src=\"%1\" "
                             "width=\"300\" height=\"300\"><img src=\"%2\"></body>")
                  .arg(secretUrl, secret)),
         {secretUrl, secret}},
        {"html-relative.html",
         Html(QStringLiteral("</head><body background=\"%1\"><p>Linked</p><img src=\"%1\" "
                             "width=\"300\" height=\"300\"></body>")
                  .arg(relative)),
         {relative}},
        {"rtf-absolute.rtf", IncludePictureRtf(secret), {secret}},
        {"rtf-relative.rtf", IncludePictureRtf(relative), {relative}},
    };
    // All documents go into one folder, so a single batch converts them and the office starts
    // once.
    for (const Case& c : cases) dir.Write("docs/" + c.name, c.bytes);

    const QString out = dir.Path("out");
    const QString report = dir.Path("report.jsonl");
    // Colour mode keeps magenta distinguishable in the TIFF for CountColour; 60 dpi keeps pages
    // small.
    const RunResult run = Convert(
        dir.MakeDir("tmp"), {"-j", "1", "--quiet", "--mode", "color", "--dpi", "60", "--extensions",
                             "docx,odt,fodt,html,rtf", "-o", out, "--report", report, docs});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const auto entries = ReadReport(report);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // value() yields an empty object for a document missing from the report, so the status
        // check fails instead of the test crashing.
        const QJsonObject entry = entries.value(c.name);
        EXPECT_EQ(entry["status"].toString(), "ok") << entry["reason"].toString().toStdString();
        QStringList named;
        for (const QJsonValue& link : entry["links_blocked"].toArray()) named << link.toString();
        for (const QString& link : c.links) {
            EXPECT_TRUE(named.contains(link))
                << link.toStdString() << " not in " << named.join(", ").toStdString();
        }
        // completeBaseName drops only the last suffix, so "docx-absolute.docx" is expected as
        // out/docx-absolute.tiff; the names differ before their suffixes, so outputs do not
        // collide.
        const QString tiff = out + "/" + QFileInfo(c.name).completeBaseName() + ".tiff";
        EXPECT_EQ(CountColour(tiff, kSecret), 0)
            << "the private picture reached " << tiff.toStdString();
        if (c.server) {
            EXPECT_EQ(c.server->Connections(), 0) << "the office fetched a link";
        }
    }
}

// Seen from the kernel: with the documents' links pointing at the private picture and at a
// listener, no process of the run opens the picture or connects anywhere.
TEST_F(LinkReachTest, NoProcessOfTheRunOpensThePictureOrConnects) {
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const QString secret = WritePicture(dir.Path("private/secret.png"), kSecret);
    const QString secretUrl = QUrl::fromLocalFile(secret).toString();
    Listener server;
    dir.Write("docs/linked.docx", LinkedDocx(secretUrl));
    dir.Write("docs/linked.odt", LinkedOdt(secretUrl));
    dir.Write("docs/linked.fodt", LinkedFlatOdt({server.Url("picture.png"), secretUrl}));
    dir.Write("docs/linked.rtf", IncludePictureRtf(secret));
    dir.Write("docs/linked.html",
              Html(QStringLiteral("</head><body background=\"%1\"><img src=\"%2\"></body>")
                       .arg(secretUrl, server.Url("picture.png"))));
    const QString trace = dir.Path("trace.txt");
    // -f follows forks so the office's child processes are traced too, -e keeps only file opens
    // and connects, and -o sends the trace to a file.
    const RunResult run =
        Convert(dir.MakeDir("tmp"),
                {"-f", "-qq", "-e", "trace=open,openat,openat2,creat,connect", "-o", trace,
                 ConverterBin() + "/vellumate-convert", "-j", "1", "--quiet", "--dpi", "60",
                 "--name", "{name}.{ext}.tiff", "--extensions", "docx,odt,fodt,rtf,html", "-o",
                 dir.Path("out"), dir.Path("docs")},
                strace);
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    QFile file(trace);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int calls = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        ++calls;
        // A connection under way (non-blocking) has not failed.
        const bool failed = line.contains(" = -1 ") && !line.contains("EINPROGRESS");
        // Any call naming the private folder must have failed: a denied open passes, a successful
        // one is reported; the picture itself was written before strace started.
        if (line.contains(QFile::encodeName(dir.Path("private")))) {
            EXPECT_TRUE(failed) << "opened: " << line.toStdString();
        }
        // Local AF_UNIX connections between the run's own processes are allowed; every other
        // connect must fail.
        if (line.contains("connect(") && !line.contains("AF_UNIX")) {
            EXPECT_TRUE(failed) << "connected: " << line.toStdString();
        }
    }
    // Over 100 traced calls shows the trace really covered the run; an empty trace would pass
    // every check above.
    EXPECT_GT(calls, 100) << "the trace saw nothing";
    // Checked apart from the trace, as a connection that reached the listener shows up here
    // whatever the trace recorded.
    EXPECT_EQ(server.Connections(), 0);
}

// With --allow-links local, a picture below the document's own folder is drawn; one outside it
// (by a path that climbs out, or by an absolute one) is still not.
TEST_F(LinkReachTest, AllowLocalDrawsOnlyWhatLiesBelowTheDocumentsFolder) {
    if (!AvailableOfficeIsolation().files) GTEST_SKIP() << "the kernel offers no Landlock here";
    TempDir dir;
    const QString secret = WritePicture(dir.Path("private/secret.png"), kSecret);
    WritePicture(dir.Path("own/pictures/own.png"), kOwn);
    // Three images: one below own/, one climbing out by "../", one by an absolute file URL; only
    // the first may be drawn.
    const QString html = dir.Write(
        "own/letter.html",
        Html(QStringLiteral("</head><body><p>Own picture</p><img src=\"pictures/own.png\" "
                            "width=\"300\" height=\"300\"><p>Outside</p><img "
                            "src=\"../private/secret.png\" width=\"300\" height=\"300\"><img "
                            "src=\"%1\" width=\"300\" height=\"300\"></body>")
                 .arg(QUrl::fromLocalFile(secret).toString())));
    // Inside the package "../" leaves it, so this path counts from own/ and reaches
    // own/pictures/own.png, below the document's folder.
    const QString odt = dir.Write("own/minutes.odt", LinkedOdt("../pictures/own.png"));

    const QString out = dir.Path("out");
    const QString report = dir.Path("report.jsonl");
    const RunResult run = Convert(
        dir.MakeDir("tmp"), {"-j", "1", "--quiet", "--mode", "color", "--dpi", "60",
                             "--allow-links", "local", "-o", out, "--report", report, html, odt});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    const auto entries = ReadReport(report);
    EXPECT_EQ(entries.value("letter.html")["status"].toString(), "ok");
    // A 300-pixel-wide picture drawn at 60 dpi covers far more than 1000 pixels, while stray edge
    // pixels of that green would not reach it.
    EXPECT_GT(CountColour(out + "/letter.tiff", kOwn), 1000) << "the own picture is missing";
    EXPECT_EQ(CountColour(out + "/letter.tiff", kSecret), 0);
    const QJsonArray blocked = entries.value("letter.html")["links_blocked"].toArray();
    // Only the climbing relative path is asserted here; the absolute URL is checked solely through
    // the absence of magenta.
    EXPECT_TRUE(blocked.contains(QJsonValue("../private/secret.png")));
    EXPECT_FALSE(blocked.contains(QJsonValue("pictures/own.png")));
    EXPECT_EQ(entries.value("minutes.odt")["status"].toString(), "ok");
    EXPECT_GT(CountColour(out + "/minutes.tiff", kOwn), 1000) << "the own picture is missing";
}

}  // namespace
}  // namespace vellumate::testing
