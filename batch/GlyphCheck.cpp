/*
 * Finds the characters of a PDF that no installed scalable font can draw, and words the advice on
 * what to install. The glyph walker from PdfGlyphs.h calls Tally::Each for every glyph. Each
 * counts a character as missing when its glyph is a not-defined box, or when the fonts' combined
 * coverage (built once from fontconfig) lacks it, and files it under the script that ScriptOf
 * finds in the sorted block table. FindMissingGlyphsApart runs the same walk in a forked child
 * under a deadline and a stop flag, and reads the answer through a pipe. FontAdvice and
 * MissingGlyphsReason turn the scripts into text for the report.
 */
#include "batch/GlyphCheck.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QChar>
#include <QFile>
#include <QMap>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>

#include "batch/PdfGlyphs.h"
#include "platform/FileUtil.h"

namespace vellumate::batch {

namespace {

// The block table and FontAdvice share these package names, and FontAdvice groups scripts by these
// strings.
constexpr const char* kNotoCore = "fonts-noto-core";
constexpr const char* kNotoCjk = "fonts-noto-cjk";
constexpr const char* kEmoji = "fonts-noto-color-emoji";

// Unicode blocks by their first character. A block holds one script's letters, or symbols; a
// character between blocks, or in a block not listed, is "Other". The package is the Debian font
// package that covers the block (Noto's core set covers nearly every living script, its CJK set
// Chinese, Japanese and Korean); none for what no Debian font covers.
struct Block {
    // The range is inclusive: a character c is in the block when first <= c <= last.
    char32_t first;
    char32_t last;
    const char* script;
    // Null when no package is known. ScriptOf then gives an empty package, and FontAdvice lists
    // the script as having no package.
    const char* package;
};

// Several blocks share a script name (Latin, Arabic, Han, Symbols and others). FontAdvice takes
// the package of the first block with a name; in this table each name carries one package
// throughout.
constexpr Block kBlocks[] = {
    {0x0000, 0x024F, "Latin", kNotoCore},
    {0x0250, 0x02FF, "Latin", kNotoCore},  // IPA, spacing modifiers
    {0x0300, 0x036F, "Combining marks", kNotoCore},
    {0x0370, 0x03FF, "Greek", kNotoCore},
    {0x0400, 0x052F, "Cyrillic", kNotoCore},
    {0x0530, 0x058F, "Armenian", kNotoCore},
    {0x0590, 0x05FF, "Hebrew", kNotoCore},
    {0x0600, 0x06FF, "Arabic", kNotoCore},
    {0x0700, 0x074F, "Syriac", kNotoCore},
    {0x0750, 0x077F, "Arabic", kNotoCore},
    {0x0780, 0x07BF, "Thaana", kNotoCore},
    {0x07C0, 0x07FF, "N'Ko", kNotoCore},
    {0x0800, 0x083F, "Samaritan", kNotoCore},
    {0x0840, 0x085F, "Mandaic", kNotoCore},
    {0x0860, 0x086F, "Syriac", kNotoCore},
    {0x0870, 0x08FF, "Arabic", kNotoCore},
    {0x0900, 0x097F, "Devanagari", kNotoCore},
    {0x0980, 0x09FF, "Bengali", kNotoCore},
    {0x0A00, 0x0A7F, "Gurmukhi", kNotoCore},
    {0x0A80, 0x0AFF, "Gujarati", kNotoCore},
    {0x0B00, 0x0B7F, "Oriya", kNotoCore},
    {0x0B80, 0x0BFF, "Tamil", kNotoCore},
    {0x0C00, 0x0C7F, "Telugu", kNotoCore},
    {0x0C80, 0x0CFF, "Kannada", kNotoCore},
    {0x0D00, 0x0D7F, "Malayalam", kNotoCore},
    {0x0D80, 0x0DFF, "Sinhala", kNotoCore},
    {0x0E00, 0x0E7F, "Thai", kNotoCore},
    {0x0E80, 0x0EFF, "Lao", kNotoCore},
    {0x0F00, 0x0FFF, "Tibetan", kNotoCore},
    {0x1000, 0x109F, "Myanmar", kNotoCore},
    {0x10A0, 0x10FF, "Georgian", kNotoCore},
    {0x1100, 0x11FF, "Hangul", kNotoCjk},
    {0x1200, 0x139F, "Ethiopic", kNotoCore},
    {0x13A0, 0x13FF, "Cherokee", kNotoCore},
    {0x1400, 0x167F, "Canadian Aboriginal", kNotoCore},
    {0x1680, 0x169F, "Ogham", kNotoCore},
    {0x16A0, 0x16FF, "Runic", kNotoCore},
    {0x1780, 0x17FF, "Khmer", kNotoCore},
    {0x1800, 0x18AF, "Mongolian", kNotoCore},
    {0x1C80, 0x1C8F, "Cyrillic", kNotoCore},
    {0x1C90, 0x1CBF, "Georgian", kNotoCore},
    {0x1D00, 0x1DBF, "Latin", kNotoCore},  // phonetic extensions
    {0x1E00, 0x1EFF, "Latin", kNotoCore},
    {0x1F00, 0x1FFF, "Greek", kNotoCore},
    {0x2000, 0x2BFF, "Symbols", kNotoCore},  // punctuation, arrows, mathematics, shapes
    {0x2C60, 0x2C7F, "Latin", kNotoCore},
    {0x2D00, 0x2D2F, "Georgian", kNotoCore},
    {0x2DE0, 0x2DFF, "Cyrillic", kNotoCore},
    {0x2E80, 0x2FDF, "Han", kNotoCjk},  // radicals
    {0x3000, 0x303F, "CJK symbols", kNotoCjk},
    {0x3040, 0x309F, "Hiragana", kNotoCjk},
    {0x30A0, 0x30FF, "Katakana", kNotoCjk},
    {0x3100, 0x312F, "Bopomofo", kNotoCjk},
    {0x3130, 0x318F, "Hangul", kNotoCjk},
    {0x3190, 0x319F, "Han", kNotoCjk},
    {0x31A0, 0x31BF, "Bopomofo", kNotoCjk},
    {0x31C0, 0x31EF, "Han", kNotoCjk},  // strokes
    {0x31F0, 0x31FF, "Katakana", kNotoCjk},
    {0x3200, 0x33FF, "CJK symbols", kNotoCjk},
    {0x3400, 0x4DBF, "Han", kNotoCjk},
    {0x4DC0, 0x4DFF, "Symbols", kNotoCore},  // hexagrams
    {0x4E00, 0x9FFF, "Han", kNotoCjk},
    {0xA000, 0xA4CF, "Yi", kNotoCore},
    {0xA640, 0xA69F, "Cyrillic", kNotoCore},
    {0xA720, 0xA7FF, "Latin", kNotoCore},
    {0xA8E0, 0xA8FF, "Devanagari", kNotoCore},
    {0xA960, 0xA97F, "Hangul", kNotoCjk},
    {0xAB30, 0xAB6F, "Latin", kNotoCore},
    {0xAC00, 0xD7FF, "Hangul", kNotoCjk},
    {0xE000, 0xF8FF, "Private use", nullptr},
    {0xF900, 0xFAFF, "Han", kNotoCjk},
    {0xFB00, 0xFB06, "Latin", kNotoCore},  // ligatures
    {0xFB13, 0xFB17, "Armenian", kNotoCore},
    {0xFB1D, 0xFB4F, "Hebrew", kNotoCore},
    {0xFB50, 0xFDFF, "Arabic", kNotoCore},
    {0xFE30, 0xFE4F, "CJK symbols", kNotoCjk},
    {0xFE70, 0xFEFF, "Arabic", kNotoCore},
    {0xFF00, 0xFFEF, "CJK symbols", kNotoCjk},  // full and half width forms
    {0x10000, 0x100FF, "Linear B", kNotoCore},
    {0x10570, 0x105BF, "Vithkuqi", nullptr},
    {0x11F00, 0x11F5F, "Kawi", nullptr},
    {0x12000, 0x1247F, "Cuneiform", kNotoCore},
    {0x13000, 0x1342F, "Egyptian hieroglyphs", kNotoCore},
    {0x1D400, 0x1D7FF, "Symbols", kNotoCore},  // mathematical letters
    {0x1F000, 0x1F2FF, "Symbols", kNotoCore},  // game pieces, enclosed letters
    {0x1F300, 0x1FAFF, "Emoji", kEmoji},
    // The rarer ideographs (extensions B to H): no packaged font covers them all.
    {0x20000, 0x2FA1F, "Han (rare ideographs)", nullptr},
    {0x30000, 0x323AF, "Han (rare ideographs)", nullptr},
    {0xF0000, 0x10FFFF, "Private use", nullptr},
};

// ScriptOf's lower_bound searches by last, so the ranges must stay in ascending order. The check
// rejects a table in which an entry lies wholly below the one before it.
static_assert(std::is_sorted(std::begin(kBlocks), std::end(kBlocks),
                             [](const Block& a, const Block& b) { return a.last < b.first; }));

// Characters that take no ink of their own: whether a font has them says nothing about boxes.
bool Blank(char32_t character) {
    // A blank character is never counted missing, even when its glyph is a box (see Each).
    switch (QChar::category(character)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

// The characters the installed scalable fonts cover, together: a bit for each code point. The
// office draws only with scalable fonts, and finds them through the same fontconfig. A private
// configuration, let go once read, keeps fontconfig's own state out of the process.
const std::vector<bool>& InstalledCoverage() {
    // Built on first use and kept for the life of the process; the language runs this initialiser
    // once even when threads call at the same time. If fontconfig cannot load, every bit stays
    // false and every inked character counts as missing.
    static const std::vector<bool> coverage = [] {
        std::vector<bool> covered(0x110000);
        FcConfig* config = FcInitLoadConfigAndFonts();
        if (!config) return covered;
        // Only scalable fonts are listed, and only their charset property is fetched.
        FcPattern* pattern = FcPatternBuild(nullptr, FC_SCALABLE, FcTypeBool, FcTrue, nullptr);
        FcObjectSet* objects = FcObjectSetBuild(FC_CHARSET, nullptr);
        FcFontSet* fonts = FcFontList(config, pattern, objects);
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            FcCharSet* charset = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch) {
                continue;
            }
            FcChar32 map[FC_CHARSET_MAP_SIZE];
            FcChar32 next;
            // Each page fills map with FC_CHARSET_MAP_SIZE words of 32 bits, one bit per code
            // point counted from the page's first. Example: on page 0x100, word 2, bit 5 is 0x100
            // + 64 + 5 = 0x145.
            for (FcChar32 page = FcCharSetFirstPage(charset, map, &next); page != FC_CHARSET_DONE;
                 page = FcCharSetNextPage(charset, map, &next)) {
                for (FcChar32 word = 0; word < FC_CHARSET_MAP_SIZE; ++word) {
                    for (FcChar32 bit = 0; bit < 32; ++bit) {
                        const FcChar32 character = page + word * 32 + bit;
                        // The bound keeps a code point past 0x10FFFF out of the vector.
                        if ((map[word] >> bit & 1) && character < covered.size()) {
                            covered[character] = true;
                        }
                    }
                }
            }
        }
        // fonts can be null when listing fails; the loop above already allows for that.
        if (fonts) FcFontSetDestroy(fonts);
        FcObjectSetDestroy(objects);
        FcPatternDestroy(pattern);
        FcConfigDestroy(config);
        return covered;
    }();
    return coverage;
}

// Tallies one document's glyphs as MuPDF walks them (no exceptions may cross MuPDF's frames).
struct Tally {
    int count = 0;
    QMap<QString, int> scripts;
    bool lastNotdef = false;  // the glyph that further characters of one glyph belong to
    bool lastCounted = true;  // the character that further glyphs of one character belong to
    // The last character a glyph was given for, or 0 when that code point was out of range or
    // U+FFFD.
    char32_t lastCharacter = 0;

    void Count(char32_t character) {
        ++count;
        // Character 0 stands for a glyph with no usable code point. It goes under Unknown because
        // ScriptOf(0) would say Latin.
        ++scripts[character ? ScriptOf(character).name : QStringLiteral("Unknown")];
    }

    // Called from C code, so it must not throw. Anything thrown is caught and dropped, and that
    // glyph is then left untallied or only partly tallied.
    static void Each(void* user, int ucs, int gid, int notdef) noexcept {
        auto* self = static_cast<Tally*>(user);
        try {
            // A negative gid marks a further character of the last glyph. It takes that glyph's
            // box state instead of its own flag.
            if (gid < 0) notdef = self->lastNotdef;
            self->lastNotdef = notdef != 0;
            if (ucs < 0) {
                // A further glyph of the last character: a box among them makes it missing.
                if (notdef && !self->lastCounted) {
                    self->Count(self->lastCharacter);
                    self->lastCounted = true;
                }
                return;
            }
            const char32_t character =
                ucs > 0x10FFFF || ucs == 0xFFFD ? 0 : static_cast<char32_t>(ucs);
            self->lastCharacter = character;
            self->lastCounted = false;
            // Example: a space drawn as a box is not missing, because it is blank. A Han character
            // with a real glyph is missing when no installed font covers it. An unknown character
            // (0) is missing only when its glyph is a box.
            const bool missing = !(character && Blank(character)) &&
                                 (notdef || (character && !InstalledFontsCover(character)));
            if (missing) {
                self->Count(character);
                self->lastCounted = true;
            }
        } catch (...) {
        }
    }
};

}  // namespace

Script ScriptOf(char32_t character) {
    const auto block =
        std::lower_bound(std::begin(kBlocks), std::end(kBlocks), character,
                         [](const Block& block, char32_t c) { return block.last < c; });
    // Example: 0x1700 lies between Runic (ending at 0x16FF) and Khmer (starting at 0x1780).
    // lower_bound stops at Khmer, the first block whose last is not below 0x1700, and 0x1700 <
    // 0x1780 gives Other.
    if (block == std::end(kBlocks) || character < block->first) {
        return {QStringLiteral("Other"), QString()};
    }
    return {QString::fromLatin1(block->script),
            block->package ? QString::fromLatin1(block->package) : QString()};
}

bool InstalledFontsCover(char32_t character) {
    const std::vector<bool>& coverage = InstalledCoverage();
    // Code points at or above 0x110000 are never covered.
    return character < coverage.size() && coverage[character];
}

std::optional<MissingGlyphs> FindMissingGlyphs(const QString& pdf, QString* why) {
    Tally tally;
    char message[512] = "";
    // A nonzero result is a failure, and the message the walker wrote into the buffer becomes the
    // reason.
    if (vellumate_pdf_each_glyph(QFile::encodeName(pdf).constData(), &Tally::Each, &tally, message,
                                 sizeof message) != 0) {
        if (why) *why = QString::fromUtf8(message);
        return std::nullopt;
    }
    MissingGlyphs missing;
    missing.count = tally.count;
    // QMap keys come out sorted and unique, so the scripts list each script once, in name order.
    missing.scripts = tally.scripts.keys();
    return missing;
}

std::optional<MissingGlyphs> FindMissingGlyphsApart(const QString& pdf, int timeoutSeconds,
                                                    const std::atomic<bool>* stop, QString* why) {
    // Read here, before the fork: the child only looks characters up.
    InstalledCoverage();
    int fds[2];
    // O_CLOEXEC keeps both ends of the pipe out of any program later started through exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (why) *why = QStringLiteral("cannot make a pipe: %1").arg(ErrnoText(errno));
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        if (why) *why = QStringLiteral("cannot start the glyph check: %1").arg(ErrnoText(error));
        return std::nullopt;
    }
    if (child == 0) {
        // The count and the scripts, a line each; or "!" and the reason.
        ::close(fds[0]);
        QString problem;
        const std::optional<MissingGlyphs> found = FindMissingGlyphs(pdf, &problem);
        QByteArray answer;
        if (found) {
            answer = QByteArray::number(found->count) + '\n';
            for (const QString& script : found->scripts) answer += script.toUtf8() + '\n';
        } else {
            answer = '!' + problem.toUtf8();
        }
        const char* data = answer.constData();
        qsizetype left = answer.size();
        // The loop writes the whole answer across short writes and interrupted calls. The child
        // then leaves with _exit, so the parent's atexit handlers and static destructors do not
        // run in the child.
        while (left > 0) {
            const ssize_t written = ::write(fds[1], data, static_cast<size_t>(left));
            if (written < 0 && errno == EINTR) continue;
            // A failed write ends the child with status 1, which the parent reads as no answer.
            if (written <= 0) ::_exit(1);
            data += written;
            left -= written;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    // The deadline covers the whole wait for the answer, measured on the steady clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    QByteArray answer;
    QString problem;
    for (;;) {
        if (stop && *stop) {
            problem = QStringLiteral("stopped");
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            problem = QStringLiteral("timed out after %1 s").arg(timeoutSeconds);
            break;
        }
        pollfd readable{fds[0], POLLIN, 0};
        // Polling in 100 ms steps means the stop flag and the deadline are checked at least that
        // often while the child works.
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // The parent closed its copy of the write end, so read returns 0 once the child has exited
        // and its end is closed.
        if (got <= 0) break;  // the child is done (or gone)
        answer.append(buffer, got);
    }
    ::close(fds[0]);
    // On a stop or a timeout the child is killed before it is reaped, so the waitpid below does
    // not wait for a hung walk.
    if (!problem.isEmpty()) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The signal is tested first, so a child killed by a signal counts as crashed even if part of
    // an answer arrived.
    if (problem.isEmpty() && WIFSIGNALED(status)) {
        problem = QStringLiteral("it crashed (signal %1)").arg(WTERMSIG(status));
    } else if (problem.isEmpty() && answer.startsWith('!')) {
        problem = QString::fromUtf8(answer.mid(1));
    } else if (problem.isEmpty() &&
               (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !answer.endsWith('\n'))) {
        problem = QStringLiteral("it gave no answer");
    }
    if (!problem.isEmpty()) {
        if (why) *why = problem;
        return std::nullopt;
    }
    // Example: "3\nArabic\nHan\n" gives count 3 and the scripts Arabic and Han; "0\n" gives count
    // 0 and no scripts.
    const QList<QByteArray> lines = answer.trimmed().split('\n');
    MissingGlyphs missing;
    missing.count = lines.first().toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) missing.scripts << QString::fromUtf8(lines[i]);
    return missing;
}

QString FontAdvice(const QStringList& scripts) {
    QMap<QString, QStringList> byPackage;
    QStringList unpackaged;
    for (const QString& script : scripts) {
        QString package;
        // The first block with the name gives its package. A name found in no block, such as Other
        // or Unknown, or a block without a package, leaves the package empty.
        for (const Block& block : kBlocks) {
            if (script == QLatin1String(block.script)) {
                package = block.package ? QString::fromLatin1(block.package) : QString();
                break;
            }
        }
        if (package.isEmpty()) {
            unpackaged << script;
        } else {
            byPackage[package] << script;
        }
    }
    QStringList parts;
    // QMap orders the packages by name. Example: Arabic, Han and Unknown give "install
    // fonts-noto-cjk (Han); install fonts-noto-core (Arabic); no font package known for Unknown".
    for (auto it = byPackage.cbegin(); it != byPackage.cend(); ++it) {
        parts << QStringLiteral("install %1 (%2)")
                     .arg(it.key(), it.value().join(QStringLiteral(", ")));
    }
    if (!unpackaged.isEmpty()) {
        parts << QStringLiteral("no font package known for %1")
                     .arg(unpackaged.join(QStringLiteral(", ")));
    }
    // An empty list of scripts gives an empty string.
    return parts.join(QStringLiteral("; "));
}

QString MissingGlyphsReason(const MissingGlyphs& missing) {
    // Example: count 1 with the script Han reads "1 character no installed font can draw (Han):
    // install fonts-noto-cjk (Han)".
    return QStringLiteral("%1 character%2 no installed font can draw (%3): %4")
        .arg(missing.count)
        .arg(missing.count == 1 ? "" : "s")
        .arg(missing.scripts.join(QStringLiteral(", ")), FontAdvice(missing.scripts));
}

}  // namespace vellumate::batch
