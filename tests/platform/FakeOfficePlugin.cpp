// A stand-in for the office plug-in that speaks a line protocol with FakeOffice: each call sends
// one request line and waits, without any bound of its own, for the answer. When the office is
// killed the connection breaks and a waiting call fails, as a real one does. Built also as an
// older plug-in (FAKE_PLUGIN_NO_EXPORT: no PDF export) and as one of another interface version
// (FAKE_PLUGIN_VERSION).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lo-automation/LoAutomation.h"

struct VloSession {
    int fd = -1;
};

namespace {

int Fail(VloError* error, const std::string& message) {
    if (error) {
        error->code = 440;
        std::snprintf(error->message, sizeof error->message, "%s", message.c_str());
    }
    return -1;
}

int Request(VloSession* session, const std::string& line, VloError* error) {
    if (!session) return Fail(error, "no word processor");
    const std::string request = line + "\n";
    if (send(session->fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return Fail(error, "the word processor went away");
    }
    std::string answer;
    char c;
    while (read(session->fd, &c, 1) == 1) {
        if (c == '\n') return answer == "ok" ? 0 : Fail(error, answer);
        answer += c;
    }
    return Fail(error, "the word processor went away");
}

}  // namespace

extern "C" {

#ifndef FAKE_PLUGIN_VERSION
#define FAKE_PLUGIN_VERSION VLO_API_VERSION
#endif

__attribute__((visibility("default"))) int vlo_api_version(void) { return FAKE_PLUGIN_VERSION; }

__attribute__((visibility("default"))) VloSession* vlo_connect(const char* pipeName,
                                                               VloError* error) {
    const std::string path = "/tmp/OSL_PIPE_" + std::to_string(geteuid()) + "_" + pipeName;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        Fail(error, "not answering yet");
        return nullptr;
    }
    auto* session = new VloSession;
    session->fd = fd;
    if (Request(session, "hello", error) != 0) {
        close(fd);
        delete session;
        return nullptr;
    }
    return session;
}

__attribute__((visibility("default"))) int vlo_open(VloSession* session, const char* url, int,
                                                    VloError* error) {
    return Request(session, std::string("open ") + url, error);
}

__attribute__((visibility("default"))) int vlo_print(VloSession* session, VloError* error) {
    return Request(session, "print", error);
}

__attribute__((visibility("default"))) int vlo_close(VloSession* session, int, VloError* error) {
    return Request(session, "close", error);
}

__attribute__((visibility("default"))) int vlo_terminate(VloSession* session, VloError* error) {
    return Request(session, "terminate", error);
}

#ifndef FAKE_PLUGIN_NO_EXPORT
__attribute__((visibility("default"))) int vlo_export_pdf(VloSession* session, const char* inputUrl,
                                                          const char* outputUrl, VloError* error) {
    return Request(session, std::string("export ") + inputUrl + " " + outputUrl, error);
}

// As the office tells it: the filter a real office would choose for the document's extension,
// "Text" for a document with "loaded-as-text" in its name (what an office does with a file it
// cannot recognise), and one page.
__attribute__((visibility("default"))) int vlo_export(VloSession* session,
                                                      const VloExportRequest* request,
                                                      VloExportResult* result, VloError* error) {
    const int code = vlo_export_pdf(session, request->inputUrl, request->outputUrl, error);
    if (code != 0 || !result) return code;
    const std::string url = request->inputUrl;
    const auto endsWith = [&](const char* end) {
        const size_t n = std::strlen(end);
        return url.size() >= n && url.compare(url.size() - n, n, end) == 0;
    };
    const char* filter = endsWith(".docx")  ? "MS Word 2007 XML"
                         : endsWith(".odt") ? "writer8"
                         : endsWith(".doc") ? "MS Word 97"
                         : endsWith(".rtf") ? "Rich Text Format"
                                            : "Text";
    if (url.find("loaded-as-text") != std::string::npos) filter = "Text";
    std::snprintf(result->filterName, sizeof result->filterName, "%s", filter);
    result->pageCount = 1;
    return 0;
}
#endif

__attribute__((visibility("default"))) void vlo_release(VloSession* session) {
    if (!session) return;
    close(session->fd);
    delete session;
}

}  // extern "C"
