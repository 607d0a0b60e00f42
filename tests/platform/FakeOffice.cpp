// A stand-in for the office program, for testing how the program drives its own offices and
// bounds calls into one that stops answering. Started the way the office is started; it forks
// once (a starter and the office proper, one process group), leaves a temporary file in TMPDIR as
// the office does (naming the printer override variables it was given, if any), and listens on
// the pipe named by --accept=pipe,name=NAME;... at /tmp/OSL_PIPE_<uid>_NAME.
// Each request line ("hello", "open URL", "print", "close", "export URL URL", "terminate") is
// answered "ok" ("export" first writes a small PDF at the second URL), except the one whose first
// word FAKE_OFFICE_HANG names: that one is never answered. With FAKE_OFFICE_STARTER_LINGERS set,
// the starter stays a few seconds after the office proper has ended. The request whose first word
// FAKE_OFFICE_DIE names kills the office proper instead of answering (as a kill -9 of the office
// does; its starter then ends). With FAKE_OFFICE_PRINT_TO set, "print" first writes a small PDF
// naming the open document there, as the printer and the PDF writer would.
// Started with the print switch (-p FILE) instead, it prints FILE that way (after
// FAKE_OFFICE_PRINT_DELAY_MS; never when FAKE_OFFICE_HANG is "print") and ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        *line += c;
    }
}

// A file: URL's path, its %XX escapes decoded.
std::string PathOfUrl(const std::string& url) {
    std::string path;
    const std::string scheme = "file://";
    const size_t start = url.rfind(scheme, 0) == 0 ? scheme.size() : 0;
    for (size_t i = start; i < url.size(); ++i) {
        if (url[i] == '%' && i + 2 < url.size()) {
            path += static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += url[i];
        }
    }
    return path;
}

void Reply(int fd, const char* text) {
    if (write(fd, text, std::strlen(text)) < 0) std::_Exit(1);
}

// What the printer would make of the document: a PDF at FAKE_OFFICE_PRINT_TO, written under a
// temporary name and renamed into place.
void PrintTo(const std::string& document) {
    const char* target = std::getenv("FAKE_OFFICE_PRINT_TO");
    if (!target || !*target) return;
    const std::string part = std::string(target) + ".part";
    if (FILE* pdf = std::fopen(part.c_str(), "w")) {
        std::fprintf(pdf, "%%PDF-1.4\n%% %s\n%%%%EOF\n", document.c_str());
        std::fclose(pdf);
        std::rename(part.c_str(), target);
    }
}

int Serve(const std::string& pipe, const std::string& hang, const std::string& die) {
    if (const char* tmp = std::getenv("TMPDIR")) {
        const std::string scratch = std::string(tmp) + "/lu" + std::to_string(getpid()) + ".tmp";
        if (FILE* file = std::fopen(scratch.c_str(), "w")) {
            for (const char* name : {"LPDEST", "PRINTER"}) {
                if (std::getenv(name)) std::fprintf(file, "%s\n", name);
            }
            std::fclose(file);
        }
    }
    const std::string path = "/tmp/OSL_PIPE_" + std::to_string(geteuid()) + "_" + pipe;
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4) != 0) {
        return 1;
    }
    std::string document;
    for (;;) {
        const int connection = accept(listener, nullptr, nullptr);
        if (connection < 0) return 1;
        std::string line;
        while (ReadLine(connection, &line)) {
            const std::string verb = line.substr(0, line.find(' '));
            if (verb == hang) {
                pause();  // never answers
            }
            if (verb == die) raise(SIGKILL);
            if (verb == "open") document = PathOfUrl(line.substr(line.find(' ') + 1));
            if (verb == "print") PrintTo(document);
            if (verb == "export") {
                // Like an office, it reads the document first.
                const size_t inputStart = line.find(' ') + 1;
                const std::string input =
                    PathOfUrl(line.substr(inputStart, line.rfind(' ') - inputStart));
                if (FILE* document = std::fopen(input.c_str(), "r")) {
                    std::fclose(document);
                } else {
                    Reply(connection, ("cannot read " + input + "\n").c_str());
                    continue;
                }
                const std::string output = PathOfUrl(line.substr(line.rfind(' ') + 1));
                if (FILE* pdf = std::fopen(output.c_str(), "w")) {
                    std::fputs("%PDF-1.4\n%%EOF\n", pdf);
                    std::fclose(pdf);
                }
            }
            Reply(connection, "ok\n");
            if (verb == "terminate") {
                unlink(path.c_str());
                return 0;
            }
        }
        close(connection);
    }
}

// The print switch: prints the document and ends.
int PrintAndEnd(const std::string& document, const std::string& hang) {
    if (const char* delay = std::getenv("FAKE_OFFICE_PRINT_DELAY_MS")) {
        usleep(static_cast<useconds_t>(std::atoi(delay)) * 1000);
    }
    if (hang == "print") {
        for (;;) pause();
    }
    PrintTo(document);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pipe;
    std::string printed;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::string prefix = "--accept=pipe,name=";
        if (argument.rfind(prefix, 0) == 0) {
            pipe = argument.substr(prefix.size(), argument.find(';') - prefix.size());
        }
        if (argument == "-p" && i + 1 < argc) printed = argv[++i];
    }
    if (pipe.empty() && printed.empty()) return 2;
    const char* hang = std::getenv("FAKE_OFFICE_HANG");
    const char* die = std::getenv("FAKE_OFFICE_DIE");
    const pid_t office = fork();
    if (office < 0) return 1;
    if (office == 0 && !printed.empty()) return PrintAndEnd(printed, hang ? hang : "");
    if (office == 0) return Serve(pipe, hang ? hang : "", die ? die : "");
    int status = 0;
    while (waitpid(office, &status, 0) < 0) {
    }
    // As a starter may do: still there a while after the office proper has gone.
    if (std::getenv("FAKE_OFFICE_STARTER_LINGERS")) sleep(5);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
