// The processes the glyph check runs in, apart from the converter: a MuPDF crash on a strange
// PDF ends a helper and its document, never the run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "batch/GlyphCheck.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// The glyph check runs in helper processes that live as long as the run and take one document
// after another: a fork per document cost a process's set-up and, while the renderers worked,
// made every page they wrote copy itself. A helper that crashes, hangs or is stopped ends with
// its document, as a child of its own did, and the next document gets a fresh one.
//
// One stream socket per helper. A request is the PDF's path; an answer is the count and the
// scripts, a line each, or "!" and the reason; each goes as its length (4 bytes) and its bytes.

struct GlyphHelper {
    pid_t pid = -1;
    int socket = -1;
};

bool SendAll(int fd, const char* data, size_t left) {
    while (left > 0) {
        const ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

bool SendMessage(int fd, const QByteArray& message) {
    const uint32_t size = static_cast<uint32_t>(message.size());
    return SendAll(fd, reinterpret_cast<const char*>(&size), sizeof size) &&
           SendAll(fd, message.constData(), static_cast<size_t>(message.size()));
}

// The helper's side: blocking reads, one request at a time, until the run closes its end.
bool ReceiveAll(int fd, char* data, size_t left) {
    while (left > 0) {
        const ssize_t got = ::read(fd, data, left);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}

[[noreturn]] void ServeGlyphChecks(int fd) {
    for (;;) {
        uint32_t size = 0;
        if (!ReceiveAll(fd, reinterpret_cast<char*>(&size), sizeof size)) ::_exit(0);
        QByteArray path(static_cast<qsizetype>(size), '\0');
        if (!ReceiveAll(fd, path.data(), size)) ::_exit(0);
        QString problem;
        const std::optional<MissingGlyphs> found =
            FindMissingGlyphs(QFile::decodeName(path), &problem);
        QByteArray answer;
        if (found) {
            answer = QByteArray::number(found->count) + '\n';
            for (const QString& script : found->scripts) answer += script.toUtf8() + '\n';
        } else {
            answer = '!' + problem.toUtf8();
        }
        if (!SendMessage(fd, answer)) ::_exit(1);
    }
}

// Helpers waiting for a document. Each has one caller at a time: taken out while it works.
class GlyphHelpers {
public:
    // A waiting helper, or a fresh one (*fresh says which).
    std::optional<GlyphHelper> Take(bool* fresh, QString* why) {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                const GlyphHelper helper = idle_.back();
                idle_.pop_back();
                *fresh = false;
                return helper;
            }
        }
        *fresh = true;
        return Start(why);
    }

    void Give(const GlyphHelper& helper) {
        std::lock_guard lock(mutex_);
        idle_.push_back(helper);
    }

    // Ends a helper and says how: killed first when it may still be working.
    static int End(GlyphHelper& helper, bool kill) {
        if (kill) ::kill(helper.pid, SIGKILL);
        ::close(helper.socket);
        int status = 0;
        while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
        }
        helper = {};
        return status;
    }

private:
    static std::optional<GlyphHelper> Start(QString* why) {
        // Read here, before the fork: the helper only looks characters up.
        InstalledFontsCover(U' ');
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            if (why) *why = QStringLiteral("cannot make a socket: %1").arg(ErrnoText(errno));
            return std::nullopt;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            const int error = errno;
            ::close(ends[0]);
            ::close(ends[1]);
            if (why)
                *why = QStringLiteral("cannot start the glyph check: %1").arg(ErrnoText(error));
            return std::nullopt;
        }
        if (child == 0) {
            // It keeps nothing of the run's open but its own end: no other helper's socket, so
            // that a helper that ends is seen to end, and no document or office pipe.
            const unsigned own = static_cast<unsigned>(ends[1]);
            if (own > 3) ::close_range(3, own - 1, 0);
            ::close_range(own + 1, ~0U, 0);
            ServeGlyphChecks(ends[1]);
        }
        ::close(ends[1]);
        return GlyphHelper{child, ends[0]};
    }

    std::mutex mutex_;
    std::vector<GlyphHelper> idle_;
};

// Never destroyed, so that a render thread still checking a document as the process ends finds
// it: the helpers end by themselves when the run's ends of their sockets close with the process.
GlyphHelpers& Helpers() {
    static GlyphHelpers* const helpers = new GlyphHelpers;
    return *helpers;
}

}  // namespace

std::optional<MissingGlyphs> FindMissingGlyphsApart(const QString& pdf, int timeoutSeconds,
                                                    const std::atomic<bool>* stop, QString* why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // A helper that ended while it waited (a signal to the process group, say) takes no request:
    // its document goes to the next one, or to a fresh one.
    std::optional<GlyphHelper> helper;
    for (bool fresh = false; !fresh;) {
        helper = Helpers().Take(&fresh, why);
        if (!helper) return std::nullopt;
        if (SendMessage(helper->socket, QFile::encodeName(pdf))) break;
        GlyphHelpers::End(*helper, true);
        if (fresh) {
            if (why) *why = QStringLiteral("the glyph check ended as it started");
            return std::nullopt;
        }
    }
    QByteArray answer;
    QString problem;
    bool ended = false;  // the helper closed its end before it answered
    for (;;) {
        if (answer.size() >= 4) {
            uint32_t size = 0;
            std::memcpy(&size, answer.constData(), sizeof size);
            if (static_cast<quint64>(answer.size()) >= 4 + quint64(size)) break;
        }
        if (stop && *stop) {
            problem = QStringLiteral("stopped");
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            problem = QStringLiteral("timed out after %1 s").arg(timeoutSeconds);
            break;
        }
        pollfd readable{helper->socket, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(helper->socket, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ended = true;
            break;
        }
        answer.append(buffer, got);
    }
    if (problem.isEmpty() && !ended) {
        Helpers().Give(*helper);
        answer.remove(0, 4);
    } else {
        const int status = GlyphHelpers::End(*helper, !ended);
        if (problem.isEmpty() && WIFSIGNALED(status)) {
            problem = QStringLiteral("it crashed (signal %1)").arg(WTERMSIG(status));
        } else if (problem.isEmpty()) {
            problem = QStringLiteral("it gave no answer");
        }
    }
    if (problem.isEmpty() && answer.startsWith('!')) {
        problem = QString::fromUtf8(answer.mid(1));
    } else if (problem.isEmpty() && !answer.endsWith('\n')) {
        problem = QStringLiteral("it gave no answer");
    }
    if (!problem.isEmpty()) {
        if (why) *why = problem;
        return std::nullopt;
    }
    const QList<QByteArray> lines = answer.trimmed().split('\n');
    MissingGlyphs missing;
    missing.count = lines.first().toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) missing.scripts << QString::fromUtf8(lines[i]);
    return missing;
}

}  // namespace vellumate::batch
