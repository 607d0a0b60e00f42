#pragma once

// The PDF writer's per-user settings file, shared by the program (which points the printer at the
// next PDF) and the CUPS backend (which reads it while it saves a job). Plain C++ without Qt, so
// the backend can use it.
//
// File: <home from the password database>/.config/Tallowmere PDF Writer.ini. The home folder is
// taken from the account entry, never from HOME or XDG_CONFIG_HOME: the backend runs outside the
// user's environment and both sides must name the same file.
//
//   [Tallowmere PDF Writer]
//   OutputFile=/home/ann/tmp/letter.pdf
//   BypassSaveAs=1
//
// Values are stored as UTF-8 text; a backslash, a line feed and a carriage return inside a value
// are written as \\, \n and \r, so no value can add a line of its own.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vellumate::pdfwriter {

inline constexpr char kPrinterName[] = "Tallowmere PDF Writer";
inline constexpr char kOutputFileKey[] = "OutputFile";
inline constexpr char kBypassSaveAsKey[] = "BypassSaveAs";

// Longest settings file either side accepts (the values are two paths at most).
inline constexpr size_t kMaxSettingsBytes = 64 * 1024;

struct Settings {
    bool hasOutputFile = false;
    std::string outputFile;
    bool hasBypassSaveAs = false;
    std::string bypassSaveAs;
};

// "<home>/.config/Tallowmere PDF Writer.ini".
std::string SettingsPathForHome(const std::string& home);

// The settings file of the account this process runs as (real user id), or the empty text when
// the password database has no usable home folder for it.
std::string SettingsPathForCurrentUser();

// The file's text for these values.
std::string FormatSettings(const Settings& settings);

// Reads the values back. Unknown lines are ignored; a value with a broken escape counts as absent.
Settings ParseSettings(std::string_view text);

// Replaces the file atomically (temporary name in the same folder, then rename) with mode 0600,
// creating the one missing folder above it (mode 0700). Returns false and an explanation on
// failure; the old file is then left as it was.
bool WriteSettingsFile(const std::string& path, const Settings& settings, std::string* error);

// Reads the file without following it into anything but a regular file. When expectedOwner is
// not (uid_t)-1, a file owned by another account or writable by group or others is refused.
// Returns false and an explanation when the file is missing, unsafe, too large or unreadable.
bool ReadSettingsFile(const std::string& path, uid_t expectedOwner, Settings* settings,
                      std::string* error);

}  // namespace vellumate::pdfwriter
