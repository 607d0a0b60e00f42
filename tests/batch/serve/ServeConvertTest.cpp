// vellumate-convert --serve end to end: the real program, the real LibreOffice and our rasteriser,
// driven over HTTP. Each test starts one service and runs its cases one after the other on it,
// so the office starts only a few times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "support/ConverterDocuments.h"
#include "support/TempDir.h"

namespace vellumate::testing {
namespace {

// Facts read back from an answer's TIFF. The resolution and compression come from the first page
// only, since they are read before the loop that walks the pages; each stays 0 when libtiff cannot
// open the bytes.
struct TiffFacts {
    int pages = 0;
    float xres = 0;
    uint16_t compression = 0;
};

// libtiff reads from a path, so the answer's bytes are written to answer.tiff in the test's
// folder, read, and removed. Every call uses that same name, so two calls must not run at once.
TiffFacts ReadTiffBytes(const TempDir& dir, const std::string& bytes) {
    const QString path = dir.Write("answer.tiff", QByteArray::fromStdString(bytes));
    TiffFacts facts;
    TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
    if (!tiff) return facts;
    // These are read while libtiff is still on the first directory, before TIFFReadDirectory moves
    // on.
    TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &facts.xres);
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &facts.compression);
    // The do-while counts the first directory before trying to read the next one, so a one-page
    // TIFF gives 1 and a three-page answer gives 3.
    do {
        ++facts.pages;
    } while (TIFFReadDirectory(tiff));
    TIFFClose(tiff);
    QFile::remove(path);
    return facts;
}

// Checks `done` before each sleep, so a condition that already holds returns true at once. It
// polls every 50 ms and gives up once more than `ms` have passed with `done` still false: 10000 ms
// allows about 200 tries.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QThread::msleep(50);
    }
    return true;
}

// A raw connection, for clients that send what a library would not (or go away mid-way).
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { Close(); }
    bool Connected() const { return connected_; }
    // Loops because send() may take only part of the buffer. MSG_NOSIGNAL turns a connection the
    // service has already closed (as after an early 413) into an error rather than a SIGPIPE that
    // would end the test process. The first error stops sending silently.
    void Send(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += n;
        }
    }
    // One answer: its head and as much body as it announces (or what came before the service
    // closed, or 30 s passed). A client told "Connection: close" closes itself.
    QByteArray ReadAll() {
        // SO_RCVTIMEO bounds each recv() to 30 s, so a service that keeps the connection open
        // without sending more ends the read with what has come.
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Only the head is searched. The leading \r\n stops a header whose name merely ends in
        // Content-Length from matching.
        static const QRegularExpression length("\r\nContent-Length: (\\d+)\r\n",
                                               QRegularExpression::CaseInsensitiveOption);
        QByteArray answer;
        char buffer[4096];
        for (;;) {
            const qsizetype end = answer.indexOf("\r\n\r\n");
            if (end >= 0) {
                // The head is taken up to end + 2, which keeps the \r\n after its last header
                // line, so a Content-Length that is the last header still matches.
                const auto match = length.match(QString::fromLatin1(answer.left(end + 2)));
                // The body starts at end + 4. With the head ending at 100 and Content-Length 50,
                // reading stops once 154 bytes are in. An answer with no Content-Length is read
                // until the service closes or the timeout passes.
                if (match.hasMatch() && answer.size() >= end + 4 + match.captured(1).toLongLong())
                    break;
            }
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // 0 means the service closed and a negative value means an error or the receive
            // timeout; either way the bytes read so far are returned.
            if (n <= 0) break;
            answer.append(buffer, n);
        }
        return answer;
    }
    // Setting fd_ to -1 makes a second call (from the destructor after an explicit Close) do
    // nothing.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// One vellumate-convert --serve child process. Start, then WaitReady, then any number of Client()
// calls; Stop ends it. Its TMPDIR is a tmp folder inside the test's folder, so RequestFiles and
// the emptiness checks after a stop see only this service's files.
class Service {
public:
    explicit Service(const TempDir& dir) : temp_(dir.MakeDir("tmp")) {}
    // Kills a service that is still running, as when an ASSERT ended the test before Stop.
    ~Service() {
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished(10000);
        }
    }

    // Starts the service on a free port; false (with the program's words) when it did not.
    bool Start(const QStringList& arguments, QString* said = nullptr) {
        // TEMP is removed so that TMPDIR alone decides where the service keeps its request files.
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", temp_);
        environment.remove("TEMP");
        process_->setProcessEnvironment(environment);
        process_->start(ConverterBin() + "/vellumate-convert", arguments);
        if (!process_->waitForStarted(10000)) return false;
        // Started with port 0, the service picks its own port, and the test learns it only from
        // this line on standard output.
        static const QRegularExpression serving("Serving on http://127\\.0\\.0\\.1:(\\d+)/");
        // out_ accumulates because the line may arrive in pieces. WaitUntil's result is not used:
        // the process state checked next decides between success and failure.
        WaitUntil(
            [&] {
                process_->waitForReadyRead(50);
                out_ += QString::fromUtf8(process_->readAllStandardOutput());
                return serving.match(out_).hasMatch() || process_->state() != QProcess::Running;
            },
            30000);
        // A program that exited, for instance because it refused its options, hands back its
        // standard error through `said`.
        if (process_->state() != QProcess::Running) {
            err_ = QString::fromUtf8(process_->readAllStandardError());
            if (said) *said = err_;
            return false;
        }
        port_ = serving.match(out_).captured(1).toInt();
        return true;
    }

    // Listening does not mean ready. /health answers 200 only when conversions can be served, so
    // this polls for up to 90 s with a fresh client each try.
    bool WaitReady() {
        return WaitUntil(
            [&] {
                auto answer = Client()->Get("/health");
                return answer && answer->status == 200;
            },
            90000);
    }

    // A new client on every call, so concurrent threads never share a connection. The 120 s read
    // timeout leaves room for a conversion. A non-empty token adds a bearer Authorization header;
    // an empty one adds none.
    std::unique_ptr<httplib::Client> Client(const std::string& token = {}) const {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
        client->set_read_timeout(120, 0);
        client->set_write_timeout(30, 0);
        if (!token.empty()) client->set_bearer_token_auth(token);
        return client;
    }

    int Port() const { return port_; }
    QString Temp() const { return temp_; }

    // The request folders and files the service holds in its temporary folder now.
    QStringList RequestFiles() const {
        QStringList found;
        QDirIterator it(temp_, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.contains("/request-")) found << path;
        }
        return found;
    }

    // Sends the signal and waits for the end; returns the exit code (-1 when it did not end).
    int Stop(int signal) {
        ::kill(static_cast<pid_t>(process_->processId()), signal);
        if (!process_->waitForFinished(60000)) return -1;
        out_ += QString::fromUtf8(process_->readAllStandardOutput());
        err_ += QString::fromUtf8(process_->readAllStandardError());
        return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }

    // Standard output first, then standard error. Standard error is read only after a failed start
    // or on Stop.
    QString Log() const { return out_ + err_; }

private:
    QString temp_;
    std::unique_ptr<QProcess> process_;
    QString out_;
    QString err_;
    int port_ = 0;
};

// One counter of the service's metrics (0 when absent).
double Metric(const httplib::Client& client, const std::string& line,
              const std::string& token = {}) {
    // The token goes in an explicit header because the client passed in may have been made without
    // one.
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    // httplib's Get is not const, hence the cast.
    auto answer = const_cast<httplib::Client&>(client).Get("/metrics", headers);
    // -1 marks metrics that could not be fetched, apart from the 0 of a counter that is absent.
    if (!answer || answer->status != 200) return -1;
    const QString text = QString::fromStdString(answer->body);
    for (const QString& row : text.split('\n')) {
        // The name and labels must match exactly and be followed by a space, so
        // "vellumate_pages_total" never matches a labelled line. The value is the last field:
        // "vellumate_pages_total 7" gives 7.
        if (row.startsWith(QString::fromStdString(line) + ' ')) {
            return row.section(' ', -1).toDouble();
        }
    }
    return 0;
}

// The error's code ("error"), as the report gives it.
std::string ErrorCode(const httplib::Result& answer) {
    // These placeholders can never equal a real code, so an EXPECT_EQ on them fails with a
    // readable message.
    if (!answer) return "(no answer)";
    const QJsonValue code =
        QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object()["error"];
    return code.isString() ? code.toString().toStdString() : "(not a string)";
}

std::string Reason(const httplib::Result& answer) {
    // A transport failure is given as httplib's error text so that assertion messages say why no
    // answer came.
    if (!answer) return "(no answer: " + httplib::to_string(answer.error()) + ")";
    return QJsonDocument::fromJson(QByteArray::fromStdString(answer->body))
        .object()["reason"]
        .toString()
        .toStdString();
}

class ServeConvert : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ConverterOfficeInstalled()) {
            GTEST_SKIP() << "LibreOffice or the office plug-in is not installed";
        }
    }
};

// One worker (-j 1), four waiting places, bodies up to 200K and a 60 s limit, all shared by the
// cases below in order.
TEST_F(ServeConvert, ConvertsRequestsOnWarmOfficesAndAnswersEveryErrorWithItsCode) {
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.Start({"--serve", "127.0.0.1:0", "-j", "1", "--queue", "4", "--max-bytes",
                               "200K", "--timeout", "60"}));
    ASSERT_TRUE(service.WaitReady()) << service.Log().toStdString();
    auto client = service.Client();

    // A document as the body, its kind from its name.
    const std::string rtf = RtfOfPages(3).toStdString();
    // The ".rtf" in the name gives the kind, and the answer's file name is the same name with
    // .tiff.
    auto answer = client->Post("/convert?name=letter.rtf", rtf, "application/octet-stream");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    ASSERT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(answer->get_header_value("Content-Type"), "image/tiff");
    EXPECT_EQ(answer->get_header_value("X-Page-Count"), "3");
    EXPECT_NE(answer->get_header_value("Content-Disposition").find("letter.tiff"),
              std::string::npos);
    EXPECT_EQ(ReadTiffBytes(dir, answer->body).pages, 3);

    // Its kind from the media type, with image options in the query.
    answer = client->Post("/convert?mode=bw&compress=g4&dpi=100", RtfOfPages(1).toStdString(),
                          "application/rtf");
    ASSERT_TRUE(answer && answer->status == 200) << Reason(answer);
    const TiffFacts bw = ReadTiffBytes(dir, answer->body);
    EXPECT_EQ(bw.pages, 1);
    EXPECT_EQ(bw.xres, 100.0f);
    EXPECT_EQ(bw.compression, COMPRESSION_CCITTFAX4);

    // Only the pages asked for.
    answer = client->Post("/convert?name=letter.rtf&pages=2-3", rtf, "application/octet-stream");
    ASSERT_TRUE(answer && answer->status == 200) << Reason(answer);
    EXPECT_EQ(answer->get_header_value("X-Page-Count"), "2");
    EXPECT_EQ(ReadTiffBytes(dir, answer->body).pages, 2);

    // One file of a form, a DOCX LibreOffice wrote.
    QFile docx(QStringLiteral(VELLUMATE_SOURCE_DIR) + "/tests/batch/files/report.docx");
    ASSERT_TRUE(docx.open(QIODevice::ReadOnly));
    const std::string docxBytes = docx.readAll().toStdString();
    answer =
        client->Post("/convert", httplib::MultipartFormDataItems{{"file", docxBytes, "report.docx",
                                                                  "application/octet-stream"}});
    ASSERT_TRUE(answer && answer->status == 200) << Reason(answer);
    EXPECT_GE(ReadTiffBytes(dir, answer->body).pages, 1);

    // Every refusal, with its code and a reason that says why.
    const std::string random(3000, '\x7f');
    // Each case is checked for its status, a JSON body, a reason holding the given text, and the
    // error code.
    const struct {
        const char* what;
        std::string path;
        std::string body;
        int status;
        const char* reason;
        const char* code;  // the report's code for the same failure
    } refusals[] = {
        {"a resolution out of range", "/convert?name=a.rtf&dpi=20", rtf, 400, "--dpi takes",
         "bad-option"},
        {"G4 without black and white", "/convert?name=a.rtf&compress=g4", rtf, 400,
         "needs --mode bw", "bad-option"},
        {"an unknown option", "/convert?name=a.rtf&colour=red", rtf, 400, "unknown option",
         "bad-option"},
        // Page lists are checked as --pages checks them; a page beyond the document's end is
        // the document's fault, as one the office cannot open.
        {"a page list out of order", "/convert?name=a.rtf&pages=3-1", rtf, 400, "--pages takes",
         "bad-option"},
        {"a page beyond the end", "/convert?name=a.rtf&pages=2,5", rtf, 422,
         "asks for page 5, but it has 3 pages", "page-out-of-range"},
        {"one file a page, which a response cannot hold", "/convert?name=a.rtf&split-pages=1", rtf,
         400, "unknown option \"split-pages\"", "bad-option"},
        {"an empty document", "/convert?name=a.rtf", "", 400, "is empty", "empty"},
        {"random bytes named DOCX", "/convert?name=a.docx", random, 415, "is not a DOCX document",
         "wrong-kind"},
        {"random bytes named RTF", "/convert?name=a.rtf", random, 415, "is not an RTF document",
         "wrong-kind"},
        {"an RTF cut short, which the office cannot open", "/convert?name=cut.rtf",
         RtfOfPages(3).left(60).toStdString(), 422, "could not open it", "office-cannot-open"},
        {"no kind at all", "/convert", rtf, 415, "what kind of document", "unknown-kind"},
        {"a kind we do not convert", "/convert?name=a.pdf", rtf, 415, "what kind of document",
         "unknown-kind"},
        {"a body over --max-bytes", "/convert?name=a.rtf", std::string(300 * 1024, 'x'), 413,
         "--max-bytes", "too-large"},
    };
    for (const auto& refusal : refusals) {
        // A fresh client for each case, because a 413 may cut the previous connection while its
        // body is still being sent.
        auto client2 = service.Client();
        answer = client2->Post(refusal.path, refusal.body, "application/octet-stream");
        // The 300 KiB body can be refused before it is all sent, leaving the client with no
        // answer; that case checks nothing.
        if (refusal.status == 413 && !answer) continue;  // cut off while it still sent
        ASSERT_TRUE(answer) << refusal.what;
        EXPECT_EQ(answer->status, refusal.status) << refusal.what << ": " << answer->body;
        EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json") << refusal.what;
        EXPECT_NE(Reason(answer).find(refusal.reason), std::string::npos)
            << refusal.what << ": " << Reason(answer);
        EXPECT_EQ(ErrorCode(answer), refusal.code) << refusal.what;
        // The service's private paths are not the caller's business.
        EXPECT_EQ(Reason(answer).find("request-"), std::string::npos) << Reason(answer);
    }
    // Two files in one form.
    answer = service.Client()->Post(
        "/convert", httplib::MultipartFormDataItems{{"a", rtf, "a.rtf", "application/rtf"},
                                                    {"b", rtf, "b.rtf", "application/rtf"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_EQ(ErrorCode(answer), "bad-request");

    // Over --max-bytes is refused from the announced length before the body is read, and while
    // a body of unannounced length streams in.
    {
        // A raw client, because httplib would send a body to match its Content-Length; here only
        // the head announcing 999999999 bytes goes out, and the 413 must come without any body.
        RawClient raw(service.Port());
        ASSERT_TRUE(raw.Connected());
        raw.Send(
            "POST /convert?name=big.rtf HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999\r\n\r\n");
        const QByteArray said = raw.ReadAll();
        EXPECT_TRUE(said.startsWith("HTTP/1.1 413")) << said.toStdString();
    }
    // The count is taken beforehand, because the chunked client may see its connection cut rather
    // than an answer; the rising counter shows the refusal instead.
    const double refused413 = Metric(*client, "vellumate_requests_total{code=\"413\"}");
    {
        RawClient raw(service.Port());
        raw.Send(
            "POST /convert?name=big.rtf HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        // 14 chunks of 16384 bytes make 229376 bytes, past 200K (204800). No closing zero-size
        // chunk is sent, so the refusal must come from counting bytes as they stream in.
        const QByteArray chunk(16384, 'x');
        for (int i = 0; i < 14; ++i)
            raw.Send(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
        raw.ReadAll();
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return Metric(*client, "vellumate_requests_total{code=\"413\"}") > refused413; },
        10000));

    // A client gone mid-upload, and one gone while its document converts: nothing of theirs stays.
    {
        // Announces 150000 bytes, sends 50000, and closes when the scope ends. Waiting until
        // request files appear makes the close happen after storing has begun.
        RawClient raw(service.Port());
        raw.Send(
            "POST /convert?name=gone.rtf HTTP/1.1\r\nHost: x\r\nContent-Length: 150000\r\n\r\n");
        raw.Send(QByteArray(50000, 'x'));
        EXPECT_TRUE(WaitUntil([&] { return !service.RequestFiles().isEmpty(); }, 10000))
            << "the upload was never stored";
    }
    {
        // set_read_timeout(0, 20000) is 20 ms, so this client gives up while its document
        // converts; the answer is ignored.
        auto impatient = service.Client();
        impatient->set_read_timeout(0, 20000);
        impatient->Post("/convert?name=impatient.rtf", RtfOfPages(2).toStdString(),
                        "application/rtf");
    }
    // Both abandoned requests must leave no request files and an empty queue within 30 s.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return service.RequestFiles().isEmpty() &&
                   Metric(*client, "vellumate_queue_length") == 0;
        },
        30000))
        << service.RequestFiles().join('\n').toStdString();

    // What was counted.
    EXPECT_GE(Metric(*client, "vellumate_documents_total{result=\"converted\"}"), 4);
    EXPECT_GE(Metric(*client, "vellumate_pages_total"), 7);
    EXPECT_GE(Metric(*client, "vellumate_documents_total{result=\"failed\"}"), 2);
    // One office, matching -j 1.
    EXPECT_EQ(Metric(*client, "vellumate_offices_running"), 1);
    EXPECT_GE(Metric(*client, "vellumate_conversion_seconds_count"), 4);
    // "/" serves the upload page, an HTML form.
    answer = client->Get("/");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find("<form"), std::string::npos);

    // A stop: exit status of SIGTERM, nothing left in the temporary folder.
    EXPECT_EQ(service.Stop(SIGTERM), 143) << service.Log().toStdString();
    EXPECT_TRUE(QDir(service.Temp())
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                    .isEmpty())
        << QDir(service.Temp())
               .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
               .join(' ')
               .toStdString();
}

// Each argument set must be refused at start with exit code 2 and the given words on standard
// error.
TEST_F(ServeConvert, OtherMachinesNeedAPrivateTokenFile) {
    TempDir dir;
    const struct {
        const char* what;
        QStringList arguments;
        const char* said;
    } refusals[] = {
        {"every address without a token", {"--serve", "0.0.0.0:0"}, "needs --token-file"},
        {"a token file others can read",
         {"--serve", "0.0.0.0:0", "--token-file", "open"},
         "readable by others"},
        {"a short token", {"--serve", "127.0.0.1:0", "--token-file", "short"}, "shorter than"},
        {"no token file", {"--serve", "0.0.0.0:0", "--token-file", "missing"}, "cannot read"},
        {"a bad port", {"--serve", "127.0.0.1:99999"}, "PORT from 0 to 65535"},
        {"a watch at once", {"--serve", "0", "--watch", "in", "-o", "out"}, "exclude each other"},
        {"service options alone", {"--queue", "3", "x.rtf"}, "go with --serve"},
    };
    // 26 characters but mode 0644, so only its permissions are wrong; the short token gets 0600 so
    // only its length is wrong.
    dir.Write("open", "0123456789abcdef0123456789");
    ::chmod(QFile::encodeName(dir.Path("open")).constData(), 0644);
    dir.Write("short", "abc");
    ::chmod(QFile::encodeName(dir.Path("short")).constData(), 0600);
    for (const auto& refusal : refusals) {
        QStringList arguments = refusal.arguments;
        // The placeholders become paths in the test's folder; "missing" is never written.
        for (QString& argument : arguments) {
            if (argument == "open" || argument == "short" || argument == "missing")
                argument = dir.Path(argument);
        }
        QProcess process;
        process.start(ConverterBin() + "/vellumate-convert", arguments);
        // Each refusal must end the program within 30 s, so no service stays running.
        ASSERT_TRUE(process.waitForFinished(30000)) << refusal.what;
        EXPECT_EQ(process.exitCode(), 2) << refusal.what;
        const QString said = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(said.contains(refusal.said)) << refusal.what << ": " << said.toStdString();
    }
}

TEST_F(ServeConvert, TokenOverloadAndTimeout) {
    TempDir dir;
    const std::string token = "s3cret-token-0123456789";
    // The file ends in a newline while clients send the token without one, and mode 0600 keeps it
    // private. A 2 s --timeout and 8 waiting places follow.
    dir.Write("token", QByteArray::fromStdString(token + "\n"));
    ::chmod(QFile::encodeName(dir.Path("token")).constData(), 0600);
    Service service(dir);
    ASSERT_TRUE(service.Start({"--serve", "127.0.0.1:0", "-j", "1", "--queue", "8", "--timeout",
                               "2", "--token-file", dir.Path("token")}));
    ASSERT_TRUE(service.WaitReady()) << service.Log().toStdString();
    const std::string rtf = RtfOfPages(1).toStdString();

    // The token: none, a wrong one, the right one; health needs none.
    for (const std::string& given : {std::string(), std::string("wrong-token-0123456789x")}) {
        auto answer = service.Client(given)->Post("/convert?name=a.rtf", rtf, "application/rtf");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        EXPECT_EQ(ErrorCode(answer), "unauthorised");
        EXPECT_EQ(answer->get_header_value("WWW-Authenticate"), "Bearer");
        // Metrics are guarded too; /health is not, since WaitReady polls it without a token.
        EXPECT_EQ(service.Client(given)->Get("/metrics")->status, 401);
    }
    auto answer = service.Client(token)->Post("/convert?name=a.rtf", rtf, "application/rtf");
    ASSERT_TRUE(answer && answer->status == 200) << Reason(answer);
    // The token must never be written to the service's output.
    EXPECT_FALSE(service.Log().contains(QString::fromStdString(token)));

    // 64 clients at once against 1 office and 8 waiting places: only 200s and 503s, every one
    // answered.
    std::vector<int> statuses(64, 0);
    std::vector<std::string> retryAfter(64);
    std::vector<std::string> codes(64);
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            auto answer =
                service.Client(token)->Post("/convert?name=a.rtf", rtf, "application/rtf");
            // A transport failure becomes -100 minus httplib's error number, so it shows apart in
            // the summary and breaks the sum checked below.
            statuses[i] = answer ? answer->status : -100 - static_cast<int>(answer.error());
            if (answer) retryAfter[i] = answer->get_header_value("Retry-After");
            if (answer && answer->status == 503) codes[i] = ErrorCode(answer);
        });
    }
    for (std::thread& client : clients) client.join();
    std::map<int, int> counted;
    for (int i = 0; i < 64; ++i) {
        ++counted[statuses[i]];
        if (statuses[i] == 503) {
            EXPECT_GE(std::atoi(retryAfter[i].c_str()), 1);
            EXPECT_EQ(codes[i], "queue-full");
        }
    }
    std::string summary;
    for (const auto& [status, count] : counted)
        summary += std::to_string(status) + ": " + std::to_string(count) + " ";
    // Every one of the 64 clients must get either 200 or 503, with at least one of each.
    EXPECT_EQ(counted[200] + counted[503], 64) << summary;
    EXPECT_GE(counted[200], 1) << summary;
    EXPECT_GE(counted[503], 1) << summary;

    // A document past --timeout: 504, the office replaced. Its pages are full of text: nearly
    // empty pages lay out and render too fast to pass even a short limit.
    answer = service.Client(token)->Post("/convert?name=long.rtf",
                                         RtfOfFullPages(400).toStdString(), "application/rtf");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 504) << answer->body;
    EXPECT_EQ(ErrorCode(answer), "timeout");
    EXPECT_NE(Reason(answer).find("timed out"), std::string::npos) << Reason(answer);
    std::cout << "past --timeout: " << Reason(answer) << "\n";
    // A restart is waited for only when the reason blames the office program; a timeout reached
    // elsewhere need not replace it.
    if (Reason(answer).find("office program") != std::string::npos) {
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Metric(*service.Client(), "vellumate_office_restarts_total", token) >= 1;
            },
            60000));
    }
    // Readiness, then an ordinary conversion, show that the service works again after the timeout.
    ASSERT_TRUE(service.WaitReady());
    answer = service.Client(token)->Post("/convert?name=a.rtf", rtf, "application/rtf");
    ASSERT_TRUE(answer && answer->status == 200) << Reason(answer);

    EXPECT_EQ(service.Stop(SIGTERM), 143) << service.Log().toStdString();
    // Nothing of any request may remain after the stop.
    EXPECT_TRUE(service.RequestFiles().isEmpty());
}

// A free port on the loopback, for a helper program that cannot take port 0.
int FreePort() {
    // Binding to port 0 on the loopback lets the system choose a port, which is read back and
    // released for chromedriver to take.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A WebDriver session in headless Chromium, through chromedriver's HTTP protocol.
class Browser {
public:
    // port_ is declared before client_, so it is set first and client_ is built with the chosen
    // port.
    Browser(const QString& driver, const QString& chromium, const QString& profile)
        : port_(FreePort()), client_("127.0.0.1", port_) {
        client_.set_read_timeout(120, 0);
        process_.start(driver, {QString("--port=%1").arg(port_)});
        process_.waitForStarted(10000);
        // Waits up to 30 s for chromedriver to answer /status before asking for a session.
        WaitUntil(
            [&] {
                auto answer = client_.Get("/status");
                return answer && answer->status == 200;
            },
            30000);
        // The Chromium profile is a folder in the test's folder, so the run does not use the
        // user's own profile.
        QJsonObject options{
            {"binary", chromium},
            {"args", QJsonArray{"--headless=new", "--no-sandbox", "--disable-gpu",
                                "--disable-dev-shm-usage", "--user-data-dir=" + profile}}};
        const QJsonObject session =
            Call("POST", "/session",
                 {{"capabilities",
                   QJsonObject{{"alwaysMatch", QJsonObject{{"browserName", "chrome"},
                                                           {"goog:chromeOptions", options}}}}}});
        // An empty sessionId, as when the session request failed, makes Started() false.
        id_ = session["value"].toObject()["sessionId"].toString().toStdString();
    }
    // The session is deleted while the driver still runs, and only then is the driver killed.
    ~Browser() {
        if (!id_.empty()) client_.Delete("/session/" + id_);
        process_.kill();
        process_.waitForFinished(10000);
    }
    bool Started() const { return !id_.empty(); }

    // Only POST and GET are used. A transport failure gives an empty object, which makes the
    // callers' lookups empty.
    QJsonObject Call(const std::string& method, const std::string& path, const QJsonObject& body) {
        const std::string json = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        auto answer =
            method == "POST" ? client_.Post(path, json, "application/json") : client_.Get(path);
        if (!answer) return {};
        return QJsonDocument::fromJson(QByteArray::fromStdString(answer->body)).object();
    }
    // The session's own endpoints answer inside "value".
    QJsonValue Session(const std::string& path, const QJsonObject& body) {
        return Call("POST", "/session/" + id_ + path, body)["value"];
    }
    // The element reference comes back under the fixed key the WebDriver protocol uses for
    // elements; an empty string means the element was not found.
    std::string Element(const QString& css) {
        const QJsonObject found =
            Session("/element", {{"using", "css selector"}, {"value", css}}).toObject();
        return found["element-6066-11e4-a52e-4f735466cecf"].toString().toStdString();
    }
    // An async script is handed a callback as its last argument and must call it to return.
    QJsonValue Script(const QString& script, bool async = false) {
        return Session(async ? "/execute/async" : "/execute/sync",
                       {{"script", script}, {"args", QJsonArray{}}});
    }

private:
    int port_;
    httplib::Client client_;
    QProcess process_;
    std::string id_;
};

TEST_F(ServeConvert, TheUploadPageConvertsInHeadlessChromium) {
    const QString driver = QStandardPaths::findExecutable("chromedriver");
    const QString chromium = QStandardPaths::findExecutable("chromium");
    if (driver.isEmpty() || chromium.isEmpty()) {
        GTEST_SKIP() << "the browser test needs Debian's chromium and chromium-driver";
    }
    TempDir dir;
    Service service(dir);
    ASSERT_TRUE(service.Start({"--serve", "127.0.0.1:0", "-j", "1"}));
    ASSERT_TRUE(service.WaitReady()) << service.Log().toStdString();
    Browser browser(driver, chromium, dir.MakeDir("profile"));
    ASSERT_TRUE(browser.Started()) << "chromedriver did not start a session";

    // The browser opens the service's upload page.
    browser.Session("/url", {{"url", QString("http://127.0.0.1:%1/").arg(service.Port())}});
    const QString letter = dir.Write("docs/letter.rtf", RtfOfPages(2));
    const QString junk = dir.Write("docs/junk.docx", QByteArray(2000, '\x7f'));
    const std::string files = browser.Element("#files");
    ASSERT_FALSE(files.empty());
    // Two paths separated by a newline fill the file input with both files at once.
    browser.Session("/element/" + files + "/value", {{"text", letter + "\n" + junk}});
    browser.Script("document.getElementById('mode').value = 'gray';");
    browser.Session("/element/" + browser.Element("#convert") + "/click", {});

    QStringList items;
    // Each result item is read as status|pages|text, and the wait lasts until there are two items
    // and neither is still busy.
    EXPECT_TRUE(WaitUntil(
        [&] {
            items.clear();
            for (const QJsonValue& item :
                 browser
                     .Script("return Array.from(document.querySelectorAll('#results li'))"
                             ".map(li => li.dataset.status + '|' + (li.dataset.pages || '') + "
                             "'|' + li.textContent);")
                     .toArray()) {
                items << item.toString();
            }
            return items.size() == 2 && !items.join('\n').contains("busy|");
        },
        60000))
        << items.join('\n').toStdString() << "\nservice:\n"
        << service.Log().toStdString();
    ASSERT_EQ(items.size(), 2) << items.join('\n').toStdString();
    EXPECT_TRUE(items[0].startsWith("done|2|letter.tiff")) << items[0].toStdString();
    EXPECT_TRUE(items[1].startsWith("failed||junk.docx: 415")) << items[1].toStdString();
    EXPECT_TRUE(items[1].contains("is not a DOCX document")) << items[1].toStdString();

    // The download link holds the TIFF itself: a grey TIFF of two pages.
    const QJsonArray head =
        browser
            .Script(
                "const done = arguments[arguments.length - 1];"
                "const link = document.querySelector('#results a');"
                "fetch(link.href).then(r => r.arrayBuffer()).then(b => {"
                "  const v = new Uint8Array(b); done([link.download, v[0], v[1], v.length]);"
                "});",
                true)
            .toArray();
    ASSERT_EQ(head.size(), 4) << QJsonDocument(head).toJson().toStdString();
    EXPECT_EQ(head[0].toString(), "letter.tiff");
    // A TIFF that begins "II" is little-endian, the first half of the header IsTiff accepts.
    EXPECT_EQ(head[1].toInt(), 'I');
    EXPECT_EQ(head[2].toInt(), 'I');
    EXPECT_GT(head[3].toInt(), 1000);
    // The service must still stop cleanly with SIGTERM's exit code after serving the browser.
    EXPECT_EQ(service.Stop(SIGTERM), 143);
}

}  // namespace
}  // namespace vellumate::testing
