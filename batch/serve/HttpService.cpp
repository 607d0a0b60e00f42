// The HTTP side of the service (cpp-httplib): requests are read on the library's worker threads,
// each upload streamed to a private file while its size is counted, handed to the run through
// the service's feed and answered with the TIFF streamed from disk. The run (the offices, the
// render workers and the watchdog) is the one a batch or a watch uses, on the main thread. One
// file past 450 lines: the handlers share the service's state (feed, token, private folder) and
// its answers' forms; the feed and the page have files of their own.
#include "batch/serve/HttpService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "batch/BatchPlan.h"
#include "batch/DocumentKind.h"
#include "batch/ErrorCodes.h"
#include "batch/Leftovers.h"
#include "batch/PrintedNames.h"
#include "batch/serve/ServiceFeed.h"
#include "batch/serve/UploadPage.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

using Clock = std::chrono::steady_clock;

// The shortest token accepted: a guessable one is no lock.
constexpr int kLeastTokenLength = 16;
// Threads that answer beyond the places in the queue: health, metrics and refusals never wait
// behind conversions.
constexpr int kSpareThreads = 4;
constexpr time_t kReadTimeoutSeconds = 30;

// The query parameters that are the command line's image options, taken with the same names
// and checks.
const QStringList kImageOptions = {QStringLiteral("mode"),     QStringLiteral("dpi"),
                                   QStringLiteral("compress"), QStringLiteral("threshold"),
                                   QStringLiteral("dither"),   QStringLiteral("profile"),
                                   QStringLiteral("pages")};

// Extensions by the media type a body may be sent with.
const std::pair<const char*, const char*> kMediaTypes[] = {
    {"application/rtf", "rtf"},
    {"text/rtf", "rtf"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.text-flat-xml", "fodt"},
    {"text/plain", "txt"},
    {"text/html", "html"},
};

QString FromStd(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }

// An error: its code (ErrorCodes.h, as the report gives it) and its reason.
void Answer(httplib::Response& response, int status, const char* code, const QString& reason) {
    // The body is one compact JSON object, {"error": code, "reason": reason}, ended by a newline,
    // and the status is set with it; callers return straight after, so this is the whole answer.
    QJsonObject object;
    object[QStringLiteral("error")] = QLatin1String(code);
    object[QStringLiteral("reason")] = reason;
    response.status = status;
    response.set_content(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n",
                         "application/json");
}

// The status a document the run could not convert is answered with, by its code.
int StatusOfFailure(const QString& code) {
    // A run failure's code picks the HTTP status: a timeout is 504, a wrong kind 415, an empty
    // document 400, an office that would not start 503, and any other code, an empty one included,
    // falls to 422.
    if (code == QLatin1String(errors::kTimeout)) return 504;
    if (code == QLatin1String(errors::kWrongKind)) return 415;
    if (code == QLatin1String(errors::kEmpty)) return 400;
    if (code == QLatin1String(errors::kOfficeStartFailed)) return 503;
    return 422;
}

// The image options of a request as the command line reads them; why not, or empty.
QString RequestOptions(const httplib::Request& request, ImageOptions* image) {
    // The query is rebuilt as the argument list the command line would get, so a request's options
    // pass the very parsing and checks of the command line; the first entry is the program's name,
    // as argv has.
    QStringList arguments{QStringLiteral("vellumate-convert")};
    for (const auto& [key, value] : request.params) {
        const QString name = FromStd(key);
        // The name parameter is the document's file name, read by Convert, not an image option, so
        // it is not passed to the parser.
        if (name == QLatin1String("name")) continue;
        if (!kImageOptions.contains(name)) {
            return QStringLiteral("unknown option \"%1\" (options: %2)")
                .arg(name, kImageOptions.join(QStringLiteral(", ")));
        }
        if (name == QLatin1String("dither")) {
            // dither is a flag: "1", "true" or a bare "dither" with no value turn it on, and any
            // other value, such as "0", leaves it off.
            if (value == "1" || value == "true" || value.empty()) arguments << "--dither";
            continue;
        }
        arguments << QStringLiteral("--") + name << FromStd(value);
    }
    // A document argument follows the options, as on a command line.
    arguments << QStringLiteral("document");
    const ParsedCommandLine parsed =
        ParseCommandLine(arguments, QProcessEnvironment::systemEnvironment());
    if (!parsed.options) {
        // Only the parser's first line is kept, and its program prefix is cut off, so the reason
        // reads as a sentence about the request.
        QString why = parsed.text.section(QLatin1Char('\n'), 0, 0);
        why.remove(QRegularExpression(QStringLiteral("^vellumate-convert: ")));
        // The command line names an unknown option with its dashes (and perhaps the nearest
        // one); a request names query parameters.
        static const QRegularExpression unknown(
            QStringLiteral("^unknown options? '?(?:--?)?([A-Za-z0-9-]+)"),
            QRegularExpression::CaseInsensitiveOption);
        // For example, "unknown option '--colour'" becomes "colour is not an option of this
        // converter", naming the query parameter rather than a dashed flag.
        if (const auto match = unknown.match(why); match.hasMatch()) {
            return QStringLiteral("%1 is not an option of this converter").arg(match.captured(1));
        }
        return why;
    }
    *image = parsed.options->image;
    // An empty reason means the options were accepted and *image holds them; *image is left
    // untouched on any refusal.
    return {};
}

// The extension a request's document is read as: its name's (the name parameter, or the
// multipart file's name), else its media type's. Empty when neither says a kind we convert.
QString ExtensionOf(const QString& name, const std::string& mediaType) {
    // A given name decides alone: if its extension is not a kind we convert, the answer is empty
    // and the media type is not consulted.
    if (!name.isEmpty()) {
        const QString extension = QFileInfo(name).suffix().toLower();
        // The extension is tested through a made-up name "x.<extension>", so KindOfName judges it
        // exactly as it would judge a file on disk.
        return KindOfName(QStringLiteral("x.") + extension) == DocumentKind::kUnknown ? QString()
                                                                                      : extension;
    }
    // Media type parameters are cut at the first ';', so "text/plain; charset=utf-8" matches
    // "text/plain" and gives "txt".
    const std::string type = mediaType.substr(0, mediaType.find(';'));
    for (const auto& [media, extension] : kMediaTypes) {
        if (type == media) return QString::fromLatin1(extension);
    }
    return {};
}

// The document's file name without folder or odd characters, for the answer's file name.
QString SafeStem(const QString& name) {
    // completeBaseName drops any folders and only the last suffix, so "../notes.v2.docx" gives
    // "notes.v2".
    QString stem = QFileInfo(name).completeBaseName();
    // Quotes, slashes and other characters outside the list become '_', so the stem can sit inside
    // the quoted filename of the Content-Disposition header.
    stem.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9._ -]")), QStringLiteral("_"));
    return stem.isEmpty() ? QStringLiteral("document") : stem.left(120);
}

// Builds the Prometheus text exposition: each metric gets its HELP and TYPE lines, then its
// samples.
QString MetricsText(const ServiceCounts& counts) {
    QString text;
    auto metric = [&](const char* name, const char* type, const char* help) {
        text += QStringLiteral("# HELP %1 %2\n# TYPE %1 %3\n").arg(name, help, type);
    };
    metric("vellumate_documents_total", "counter", "Documents converted and failed.");
    text += QStringLiteral("vellumate_documents_total{result=\"converted\"} %1\n")
                .arg(counts.converted);
    text += QStringLiteral("vellumate_documents_total{result=\"failed\"} %1\n").arg(counts.failed);
    metric("vellumate_pages_total", "counter", "Pages of the documents converted.");
    text += QStringLiteral("vellumate_pages_total %1\n").arg(counts.pages);
    metric("vellumate_queue_length", "gauge",
           "Requests holding a place in the queue (uploading, waiting or being converted).");
    text += QStringLiteral("vellumate_queue_length %1\n").arg(counts.queued);
    metric("vellumate_offices_running", "gauge", "Office processes started.");
    text += QStringLiteral("vellumate_offices_running %1\n").arg(counts.officesRunning);
    metric("vellumate_office_restarts_total", "counter",
           "Office processes started again (recycled, or replaced after a crash or a timeout).");
    text += QStringLiteral("vellumate_office_restarts_total %1\n").arg(counts.officeRestarts);
    metric("vellumate_requests_total", "counter", "Conversion requests answered, by status.");
    // One sample per HTTP status answered, as counted by CountAnswer after each /convert request.
    for (const auto& [status, count] : counts.answers) {
        text += QStringLiteral("vellumate_requests_total{code=\"%1\"} %2\n").arg(status).arg(count);
    }
    metric("vellumate_conversion_seconds", "histogram",
           "Seconds from a document's arrival to its end in the run.");
    long total = 0;
    for (size_t i = 0; i < counts.secondsCounts.size(); ++i) {
        // A bucket with no bound of its own, the entry past the end of secondsBuckets, is written
        // as the +Inf bucket.
        const QString bound = i < counts.secondsBuckets.size()
                                  ? QString::number(counts.secondsBuckets[i])
                                  : QStringLiteral("+Inf");
        text += QStringLiteral("vellumate_conversion_seconds_bucket{le=\"%1\"} %2\n")
                    .arg(bound)
                    .arg(counts.secondsCounts[i]);
        // total is overwritten, not summed, so it ends as the last bucket's count, which is
        // written as the histogram's _count.
        total = counts.secondsCounts[i];
    }
    text += QStringLiteral("vellumate_conversion_seconds_sum %1\n").arg(counts.secondsSum);
    text += QStringLiteral("vellumate_conversion_seconds_count %1\n").arg(total);
    return text;
}

// The state every handler shares: the options, the token, the private uploads folder and the feed
// that hands documents to the run. Handlers run on the server's worker threads at once, so the
// counter is atomic and the feed is the only way to the run.
class Service {
public:
    // The feed's capacity is jobs + queue places: one per document being converted plus the ones
    // allowed to wait.
    Service(const BatchOptions& options, const QByteArray& token, const QString& uploads)
        : options_(options),
          token_(token),
          uploads_(uploads),
          feed_(options.jobs + options.serve.queue) {}

    ServiceFeed& Feed() { return feed_; }
    void Route(httplib::Server& server);

private:
    bool Authorised(const httplib::Request& request, httplib::Response& response);
    void Convert(const httplib::Request& request, httplib::Response& response,
                 const httplib::ContentReader& reader);
    void Refuse(httplib::Response& response, int status, const char* code, const QString& reason);
    int RetryAfterSeconds() const;

    // Held by reference: the options must outlive the Service, as they do in RunServe.
    const BatchOptions& options_;
    const QByteArray token_;
    const QString uploads_;
    ServiceFeed feed_;
    // Numbers each request's private folder; the atomic increment gives concurrent requests
    // distinct folders.
    std::atomic<long> requests_{0};
};

void Service::Route(httplib::Server& server) {
    // The upload page needs no token; only /metrics and /convert check it.
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(UploadPageHtml(), "text/html; charset=utf-8");
    });
    server.Get("/health", [this](const httplib::Request&, httplib::Response& response) {
        // Health is 503 until an office is ready and again once the service is stopping, so a load
        // balancer sends nothing before or after the run can take it.
        const bool ready = feed_.OfficeReady() && !feed_.Stopping();
        response.status = ready ? 200 : 503;
        response.set_content(ready ? "{\"status\":\"ready\"}\n" : "{\"status\":\"starting\"}\n",
                             "application/json");
    });
    server.Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
        if (!Authorised(request, response)) return;
        response.set_content(MetricsText(feed_.Counts()).toStdString(),
                             "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Post("/convert", [this](const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
        // Every /convert answer is counted by its status after Convert returns, refusals and
        // failures included, for vellumate_requests_total.
        Convert(request, response, reader);
        feed_.CountAnswer(response.status);
    });
}

bool Service::Authorised(const httplib::Request& request, httplib::Response& response) {
    // With no token configured every request passes; RunServe allows that only on a loopback
    // address.
    if (token_.isEmpty()) return true;
    const std::string header = request.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    // The scheme is matched case-insensitively, so "bearer abc..." is accepted; the header must be
    // longer than "Bearer " so an empty token after it never reaches the comparison.
    const bool bearer = header.size() > scheme.size() &&
                        std::equal(scheme.begin(), scheme.end(), header.begin(),
                                   [](char a, char b) { return tolower(a) == tolower(b); });
    if (bearer && TokenMatches(token_, QByteArray::fromStdString(header.substr(scheme.size())))) {
        return true;
    }
    // A refusal names the scheme in WWW-Authenticate, as a 401 answer is expected to.
    response.set_header("WWW-Authenticate", "Bearer");
    Answer(response, 401, errors::kUnauthorised,
           QStringLiteral("this service needs its token (Authorization: Bearer)"));
    return false;
}

void Service::Refuse(httplib::Response& response, int status, const char* code,
                     const QString& reason) {
    // The rest of the body is not read: the connection ends with this answer.
    response.set_header("Connection", "close");
    Answer(response, status, code, reason);
}

int Service::RetryAfterSeconds() const {
    // Estimates how long the queue ahead will take to clear, for Retry-After.
    const ServiceCounts counts = feed_.Counts();
    const long done = counts.converted + counts.failed;
    // With nothing finished yet, two seconds per document is assumed.
    const double mean = done > 0 ? counts.secondsSum / static_cast<double>(done) : 2.0;
    // For example, a mean of 2.0 s, 10 queued and 4 jobs give 2.0 × 10 / 4 = 5 s; jobs below 1
    // count as 1, so there is no division by zero.
    const double wait = mean * counts.queued / std::max(1, options_.jobs);
    // Rounded up and held between 1 and 120 seconds.
    return static_cast<int>(std::clamp(std::ceil(wait), 1.0, 120.0));
}

void Service::Convert(const httplib::Request& request, httplib::Response& response,
                      const httplib::ContentReader& reader) {
    // Checks run cheapest first: token, options and declared size are all judged before a queue
    // place is taken or a byte of the body read.
    if (!Authorised(request, response)) return;
    ImageOptions image;
    if (const QString why = RequestOptions(request, &image); !why.isEmpty()) {
        return Refuse(response, 400, errors::kBadOption, why);
    }
    const qint64 maxBytes = options_.serve.maxBytes;
    // The declared Content-Length is only a first test; the size actually received is counted
    // again below, since the header can be absent or wrong. A multipart body may run 64 KiB over
    // --max-bytes for its boundaries and part headers, e.g. 10,065,536 bytes declared for a
    // 10,000,000 limit.
    if (request.has_header("Content-Length") &&
        std::strtoll(request.get_header_value("Content-Length").c_str(), nullptr, 10) >
            maxBytes + (request.is_multipart_form_data() ? 65536 : 0)) {
        return Refuse(
            response, 413, errors::kTooLarge,
            QStringLiteral("the document is larger than %1 bytes (--max-bytes)").arg(maxBytes));
    }
    const QString folder = uploads_ + QStringLiteral("/request-%1").arg(++requests_);
    // Admit gives no ticket when all jobs + queue places are taken, or when the service is
    // stopping, which the next lines tell apart.
    std::shared_ptr<Ticket> ticket = feed_.Admit(folder);
    if (!ticket) {
        if (feed_.Stopping())
            return Refuse(response, 503, errors::kStopping,
                          QStringLiteral("the service is stopping"));
        response.set_header("Retry-After", std::to_string(RetryAfterSeconds()));
        return Refuse(response, 503, errors::kQueueFull,
                      QStringLiteral("the queue is full (%1 documents); try again later")
                          .arg(options_.jobs + options_.serve.queue));
    }
    // The folder is made with mode 0700, so other users cannot read the document or the TIFF.
    if (::mkdir(NativePath(folder).constData(), 0700) != 0) {
        ticket->folder.clear();
        return Refuse(response, 500, errors::kInternal,
                      QStringLiteral("cannot make a private folder: ") + ErrnoText(errno));
    }

    // The body goes to a private file as it arrives, never whole into memory.
    const QString upload = folder + QStringLiteral("/upload");
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // planted at that path.
    const int fd = ::open(NativePath(upload).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Refuse(response, 500, errors::kInternal,
                      QStringLiteral("cannot store the document: ") + ErrnoText(errno));
    }
    qint64 received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    int files = 0;
    QString name = FromStd(request.get_param_value("name"));
    bool inFile = false;
    // Called for each piece of the body; returning false stops the library's read. The running
    // total is checked before writing, so a piece that would cross the limit is never written.
    auto store = [&](const char* data, size_t length) {
        if (feed_.Stopping()) return false;
        received += static_cast<qint64>(length);
        if (received > maxBytes) {
            tooLarge = true;
            return false;
        }
        // write may take only part of a piece, or be interrupted by a signal (EINTR, retried), so
        // it loops until the piece is all on disk.
        while (length > 0) {
            const ssize_t wrote = ::write(fd, data, length);
            if (wrote < 0 && errno == EINTR) continue;
            // A write of zero bytes counts as failure, so a full disk cannot leave the loop
            // spinning.
            if (wrote <= 0) {
                writeFailed = true;
                return false;
            }
            data += wrote;
            length -= static_cast<size_t>(wrote);
        }
        return true;
    };
    bool read;
    if (request.is_multipart_form_data()) {
        read = reader(
            [&](const httplib::MultipartFormData& part) {
                // Each part's header says whether it is the file; a second file part returns false
                // and ends the read, leaving files at 2 for the answer below.
                inFile = !part.filename.empty();
                if (inFile && ++files > 1) return false;
                if (inFile) name = FromStd(part.filename);
                return true;
            },
            [&](const char* data, size_t length) {
                if (!inFile) {
                    // Form fields are not kept, but count against the size.
                    received += static_cast<qint64>(length);
                    tooLarge = tooLarge || received > maxBytes;
                    return !tooLarge;
                }
                return store(data, length);
            });
    } else {
        // A plain body is the document itself, stored whole as it arrives.
        read = reader([&](const char* data, size_t length) { return store(data, length); });
    }
    // The descriptor is closed before any answer, on every path; a failed close can mean data
    // never reached the disk, so it counts as a write failure.
    const bool closed = ::close(fd) == 0;
    // Every cause below also leaves read false, so the specific reasons are tested first and the
    // generic "could not be read" only last.
    if (tooLarge) {
        return Refuse(
            response, 413, errors::kTooLarge,
            QStringLiteral("the document is larger than %1 bytes (--max-bytes)").arg(maxBytes));
    }
    if (files > 1)
        return Refuse(response, 400, errors::kBadRequest,
                      QStringLiteral("one document per request"));
    if (feed_.Stopping())
        return Refuse(response, 503, errors::kStopping, QStringLiteral("the service is stopping"));
    if (writeFailed || !closed) {
        return Refuse(response, 507, errors::kWriteFailed,
                      QStringLiteral("cannot store the document: ") + ErrnoText(errno));
    }
    if (!read)
        return Refuse(response, 400, errors::kBadRequest,
                      QStringLiteral("the request's body could not be read"));
    if (request.is_multipart_form_data() && files == 0) {
        return Refuse(response, 400, errors::kBadRequest, QStringLiteral("the form holds no file"));
    }

    // The kind is settled only now, since a multipart file's name is known only once its part has
    // been read.
    const QString extension = ExtensionOf(name, request.get_header_value("Content-Type"));
    if (extension.isEmpty()) {
        // Refusals for the document's kind are counted apart from run failures.
        feed_.CountRefused();
        return Answer(response, 415, errors::kUnknownKind,
                      QStringLiteral("say what kind of document this is: a name with its "
                                     "extension (rtf, doc, docx, odt, fodt, txt, html), or its "
                                     "media type"));
    }
    const QString input = folder + QStringLiteral("/document.") + extension;
    // Renamed within its own folder, the upload takes the extension the run's converters go by.
    if (::rename(NativePath(upload).constData(), NativePath(input).constData()) != 0) {
        return Answer(response, 500, errors::kInternal,
                      QStringLiteral("cannot store the document: ") + ErrnoText(errno));
    }
    const char* inputCode = "";
    if (const QString why = CheckInput(input, &inputCode); !why.isEmpty()) {
        feed_.CountRefused();
        // CheckInput names the problem by code: an empty document is a bad request (400), anything
        // else an unsupported kind (415).
        return Answer(response, qstrcmp(inputCode, errors::kEmpty) == 0 ? 400 : 415, inputCode,
                      QStringLiteral("the document ") + why);
    }

    ticket->document.input = input;
    ticket->document.output = folder + QStringLiteral("/document.tiff");
    ticket->document.image = image;
    feed_.Submit(ticket);
    // The run ends a document past --timeout in each of its two stages; this bound only keeps a
    // request from waiting for ever should the run not come back.
    const auto deadline = ticket->received + std::chrono::seconds(2 * options_.timeoutSeconds + 30);
    // Wait returns false both when the service is stopping and at the deadline; the stopping flag
    // tells the two apart.
    if (!feed_.Wait(ticket, deadline)) {
        if (feed_.Stopping())
            return Answer(response, 503, errors::kStopping,
                          QStringLiteral("the service is stopping"));
        return Answer(response, 504, errors::kTimeout,
                      QStringLiteral("timed out after %1 s waiting for the conversion")
                          .arg(2 * options_.timeoutSeconds + 30));
    }
    // A copy: the ticket, and the document in it, end before the answer is sent.
    const Document done = ticket->document;
    if (done.status != Status::Ok) {
        QString reason = done.reason;
        // The private path means nothing to the caller: the document's own name does.
        reason.replace(input, name.isEmpty() ? QStringLiteral("the document") : name);
        const QByteArray code =
            done.code.isEmpty() ? QByteArray(errors::kInternal) : done.code.toLatin1();
        return Answer(response, StatusOfFailure(done.code), code.constData(), reason);
    }
    // The TIFF is opened before the folder is removed; O_NOFOLLOW refuses a link in its place.
    const int tiff = ::open(NativePath(done.output).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    // fstat on the open descriptor gives the size that the content provider declares as the body's
    // length.
    if (tiff < 0 || ::fstat(tiff, &info) != 0) {
        if (tiff >= 0) ::close(tiff);
        return Answer(response, 500, errors::kInternal, QStringLiteral("the TIFF went missing"));
    }
    // Open, the TIFF needs no name: the request's folder goes now, whatever becomes of the
    // answer.
    QDir(folder).removeRecursively();
    // The ticket is let go here, before the streaming starts, so it does not outlive this call.
    ticket.reset();
    response.status = 200;
    response.set_header("X-Page-Count", std::to_string(done.pages));
    response.set_header("Content-Disposition",
                        "attachment; filename=\"" + SafeStem(name).toStdString() + ".tiff\"");
    response.set_content_provider(
        static_cast<size_t>(info.st_size), "image/tiff",
        [tiff](size_t offset, size_t length, httplib::DataSink& sink) {
            char buffer[65536];
            const ssize_t got =
                ::pread(tiff, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
            if (got <= 0) return false;
            return sink.write(buffer, static_cast<size_t>(got));
        },
        [tiff](bool) { ::close(tiff); });
}

}  // namespace

// Reads the service token from a file; the answer is empty on success or a reason, and *token is
// cleared whenever there is a reason.
QString ReadTokenFile(const QString& path, QByteArray* token) {
    const int fd = ::open(NativePath(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return QStringLiteral("cannot read the token file %1: %2").arg(path, ErrnoText(errno));
    // The checks use fstat on the descriptor already open, so they apply to the very file that is
    // then read, not to whatever the path names later.
    struct stat info;
    QString why;
    if (::fstat(fd, &info) != 0) {
        why = QStringLiteral("cannot read the token file %1: %2").arg(path, ErrnoText(errno));
    } else if (!S_ISREG(info.st_mode)) {
        why = QStringLiteral("the token file %1 is not a regular file").arg(path);
    } else if (info.st_mode & S_IROTH) {
        why =
            QStringLiteral("the token file %1 is readable by others (chmod o-r, or 600)").arg(path);
    } else {
        QFile file;
        // QFile opened on a descriptor leaves it open by default, so the ::close below is still
        // needed; at most 4096 bytes are read, and surrounding whitespace, such as a trailing
        // newline, is trimmed.
        if (file.open(fd, QIODevice::ReadOnly)) *token = file.read(4096).trimmed();
        // A file that could not be read leaves the token empty, so it fails here as too short.
        if (token->size() < kLeastTokenLength) {
            why = QStringLiteral("the token in %1 is shorter than %2 characters")
                      .arg(path)
                      .arg(kLeastTokenLength);
        } else if (token->contains('\n') || token->contains(' ')) {
            why = QStringLiteral("the token in %1 holds spaces or several lines").arg(path);
        }
    }
    ::close(fd);
    if (!why.isEmpty()) token->clear();
    return why;
}

// Hashing both sides gives two 32-byte SHA-256 digests, so the loop's length and running time do
// not depend on the given token's length or where it differs.
bool TokenMatches(const QByteArray& expected, const QByteArray& given) {
    // Digests of equal length, compared byte by byte without stopping at the first difference.
    const QByteArray a = QCryptographicHash::hash(expected, QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(given, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    // An empty expected token never matches, even if the given one is empty too.
    return difference == 0 && !expected.isEmpty();
}

bool IsLoopback(const QString& address) {
    // Only the literal name localhost is taken; other host names are not resolved and so count as
    // not loopback.
    if (address == QLatin1String("localhost")) return true;
    in_addr v4;
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6;
    return ::inet_pton(AF_INET6, address.toLatin1().constData(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
}

// Serves until the run ends: the HTTP server listens on its own thread while RunFeed drives the
// run on the calling thread; then the feed is stopped before the server so waiting requests get
// their answers.
int RunServe(const BatchOptions& options, const RunTools& tools, FILE* report) {
    const ServeOptions& serve = options.serve;
    auto usage = [](const QString& why) {
        fprintf(stderr, "vellumate-convert: %s\n", qPrintable(TerminalText(why)));
        return ExitCode::kUsage;
    };
    QByteArray token;
    // A token file is checked even on a loopback address; without one, the service may listen only
    // on loopback.
    if (!serve.tokenFile.isEmpty()) {
        if (const QString why = ReadTokenFile(serve.tokenFile, &token); !why.isEmpty()) {
            return usage(why);
        }
    } else if (!IsLoopback(serve.address)) {
        return usage(QStringLiteral("--serve on %1 answers other machines: it needs --token-file")
                         .arg(serve.address));
    }

    EndDeadRuns();
    // QTemporaryDir removes the uploads folder and every request folder left in it when it goes
    // out of scope, on each return path.
    QTemporaryDir uploads(RunFolderTemplate());
    if (!uploads.isValid()) {
        return usage(QStringLiteral("cannot make a temporary folder: ") + uploads.errorString());
    }
    Service service(options, token, uploads.path());
    httplib::Server server;
    // For example, 4 jobs and a queue of 16 give 24 threads: 20 for conversions and 4 spare.
    const int threads = options.jobs + serve.queue + kSpareThreads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Reads and writes that stall for 30 s end the connection, so a stalled client cannot hold a
    // thread for ever.
    server.set_read_timeout(kReadTimeoutSeconds, 0);
    server.set_write_timeout(kReadTimeoutSeconds, 0);
    // Idle keep-alive connections are dropped after 2 s so they free their threads soon.
    server.set_keep_alive_timeout(2);
    service.Route(server);
    // The library listens with a backlog of 5: a burst of clients would find their connections
    // reset before they are accepted. The socket is listened on again with the system's bound.
    int listening = -1;
    // The library calls this for the socket it makes, before binding; keeping its descriptor lets
    // the backlog be raised after the bind.
    server.set_socket_options([&listening](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = socket;
    });

    const std::string host = serve.address.toStdString();
    int port = serve.port;
    // Port 0 asks for any free port; bind_to_any_port returns the one chosen, so the port printed
    // below is real.
    if (port == 0) {
        port = server.bind_to_any_port(host);
    } else if (!server.bind_to_port(host, port)) {
        port = -1;
    }
    if (port <= 0) {
        return usage(QStringLiteral("cannot listen on %1:%2: %3")
                         .arg(serve.address)
                         .arg(serve.port)
                         .arg(ErrnoText(errno)));
    }
    // listen on a socket already listening just resets its backlog, here to the system's
    // SOMAXCONN.
    if (listening >= 0) ::listen(listening, SOMAXCONN);
    std::thread listener([&server] { server.listen_after_bind(); });
    // An IPv6 address is printed in brackets, as a URL needs.
    const QString shown = serve.address.contains(QLatin1Char(':'))
                              ? QStringLiteral("[%1]").arg(serve.address)
                              : serve.address;
    if (!options.quiet) {
        printf("Serving on http://%s:%d/ (POST /convert). Ctrl-C or SIGTERM stops.\n",
               qPrintable(shown), port);
        fflush(stdout);
    }
    // RunFeed returns only when the run ends, by a signal or a failure; its code becomes the
    // process's exit code.
    const int code = RunFeed(options, service.Feed(), tools, report);
    // Requests still waiting are answered and uploads cut off; the listener's threads end with
    // them.
    service.Feed().Stop();
    // stop makes listen_after_bind return, so the join cannot hang; the join must come before
    // return, since the thread uses the server on this stack.
    server.stop();
    listener.join();
    return code;
}

}  // namespace vellumate::batch
