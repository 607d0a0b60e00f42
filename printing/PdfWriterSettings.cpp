/*
 * Reads and writes the PDF writer's INI-style settings file with POSIX calls only.
 * SettingsPathForCurrentUser finds the path from the password database. FormatSettings and
 * ParseSettings convert between Settings and text through Escape and Unescape. WriteSettingsFile
 * and ReadSettingsFile move that text to and from disk: writing goes through a temporary file
 * renamed over the old one, and reading checks the opened file's type, owner and size before
 * parsing.
 */
#include "printing/PdfWriterSettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vellumate::pdfwriter {

namespace {

// ParseSettings matches this line exactly, so a header with extra spaces or other letter case
// starts a different section.
const std::string kSection = std::string("[") + kPrinterName + "]";

// Only the three characters that could break a line or an escape are changed. '=' stays as it is,
// because ParseSettings splits at the first '=' and no key contains one.
std::string Escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Fails on a raw carriage return or NUL, a lone trailing backslash, or any escape but \\, \n and
// \r. In a file saved with CRLF endings each line keeps its CR, so its values fail.
bool Unescape(std::string_view value, std::string* out) {
    out->clear();
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' || c == '\0') return false;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (++i == value.size()) return false;
        switch (value[i]) {
            case '\\':
                *out += '\\';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            default:
                return false;
        }
    }
    return true;
}

std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// write may take fewer bytes than asked; the loop resumes after them and retries a call
// interrupted by a signal.
bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string SettingsPathForHome(const std::string& home) {
    std::string base = home;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing slashes are stripped first, so "/home/u/" gives "/home/u/.config/…". A root home,
    // reduced to "/", is emptied so the result starts "/.config" rather than "//.config".
    if (base == "/") base.clear();
    return base + "/.config/" + kPrinterName + ".ini";
}

std::string SettingsPathForCurrentUser() {
    // sysconf gives -1 when there is no fixed limit, and 16384 bytes is then the first try. The
    // loop doubles the buffer for as long as getpwuid_r answers ERANGE.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // Any other lookup error leaves found null and also yields the empty text. A relative home is
    // refused, as it would name a file relative to the working directory.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    return SettingsPathForHome(found->pw_dir);
}

std::string FormatSettings(const Settings& settings) {
    std::string text = kSection + "\n";
    if (settings.hasOutputFile) {
        text += std::string(kOutputFileKey) + "=" + Escape(settings.outputFile) + "\n";
    }
    if (settings.hasBypassSaveAs) {
        text += std::string(kBypassSaveAsKey) + "=" + Escape(settings.bypassSaveAs) + "\n";
    }
    return text;
}

Settings ParseSettings(std::string_view text) {
    Settings settings;
    bool inSection = false;
    // The last line needs no line feed. Each occurrence of a key replaces the earlier one, so an
    // invalid later value clears a valid earlier one.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            inSection = line == kSection;
            continue;
        }
        if (!inSection) continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Keys are not trimmed, so "OutputFile = x" is ignored.
        const std::string_view key = line.substr(0, equals);
        std::string value;
        const bool valid = Unescape(line.substr(equals + 1), &value);
        if (key == kOutputFileKey) {
            settings.hasOutputFile = valid;
            settings.outputFile = valid ? value : std::string();
        } else if (key == kBypassSaveAsKey) {
            settings.hasBypassSaveAs = valid;
            settings.bypassSaveAs = valid ? value : std::string();
        }
    }
    return settings;
}

bool WriteSettingsFile(const std::string& path, const Settings& settings, std::string* error) {
    const size_t slash = path.rfind('/');
    // A path starting with a slash always contains one, so this comes down to: absolute, and not
    // ending in a slash.
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
        if (error) *error = "Not a full file path: " + path;
        return false;
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    // Only the last folder is created. EEXIST is accepted even when that name is not a folder;
    // mkostemp then fails.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = ErrnoText("Cannot create the folder", folder);
        return false;
    }

    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = ErrnoText("Cannot create a file in", folder);
        return false;
    }
    const std::string text = FormatSettings(settings);
    // fchmod sets 0600 whatever the umask allowed. fsync makes the content durable before rename
    // lets the real name point to it.
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
    // errno is saved because close and unlink may overwrite it. While ok is still true, the saved
    // value is never used.
    int cause = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        cause = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        cause = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        errno = cause;
        if (error) *error = ErrnoText("Cannot write", path);
        return false;
    }
    return true;
}

bool ReadSettingsFile(const std::string& path, uid_t expectedOwner, Settings* settings,
                      std::string* error) {
    // Non-blocking, so that a FIFO planted under the name cannot hold the reader; anything but a
    // regular file is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = ErrnoText("Cannot open", path);
        return false;
    }
    struct stat info {};
    std::string failure;
    // The checks use the open descriptor, so they apply to the very file that will be read even if
    // the name is replaced meanwhile.
    if (fstat(fd, &info) != 0) {
        failure = ErrnoText("Cannot examine", path);
    } else if (!S_ISREG(info.st_mode)) {
        failure = "Not a regular file: " + path;
    } else if (expectedOwner != static_cast<uid_t>(-1) &&
               (info.st_uid != expectedOwner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
        failure = "Owned by another account or writable by others: " + path;
    } else if (static_cast<unsigned long long>(info.st_size) > kMaxSettingsBytes) {
        failure = "Too large: " + path;
    }
    std::string text;
    if (failure.empty()) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = ErrnoText("Cannot read", path);
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() > kMaxSettingsBytes) {
                failure = "Too large: " + path;
                break;
            }
        }
    }
    close(fd);
    if (!failure.empty()) {
        if (error) *error = failure;
        return false;
    }
    *settings = ParseSettings(text);
    return true;
}

}  // namespace vellumate::pdfwriter
