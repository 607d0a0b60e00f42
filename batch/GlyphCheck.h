#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <optional>

namespace vellumate::batch {

// The writing system a character belongs to (by its Unicode block) and the Debian package whose
// fonts draw it; package is empty when no packaged font is known to cover it.
struct Script {
    QString name;
    QString package;
};
Script ScriptOf(char32_t character);

// Whether an installed scalable font (as fontconfig lists them, read once) covers the character.
bool InstalledFontsCover(char32_t character);

// Characters of a document that come out as empty boxes: no installed font can draw them.
struct MissingGlyphs {
    int count = 0;
    QStringList scripts;  // sorted, each once
};

// Reads the glyphs the office's PDF draws. A character is missing when its glyph is its font's
// empty box (glyph 0), or when no installed font covers it: the office embeds its fallback box
// under a new glyph number in a font subset, so glyph 0 alone does not find every box; and a font
// may claim a character yet draw its box (a symbol font's characters). Blanks and format
// characters take no ink and are left out. Returns nothing and sets *why when the PDF cannot be
// read.
std::optional<MissingGlyphs> FindMissingGlyphs(const QString& pdf, QString* why);

// The same in a child process of its own, ended after timeoutSeconds or as soon as *stop is set:
// the office's PDF carries content streams of the document's own (a PDF picture goes in as it is),
// and a crash or an endless loop in reading them must cost this check, not the run. Nothing is
// returned (and *why says why) when the child failed, took too long or was stopped.
std::optional<MissingGlyphs> FindMissingGlyphsApart(const QString& pdf, int timeoutSeconds,
                                                    const std::atomic<bool>* stop, QString* why);

// What to install for the scripts: "fonts-noto-cjk (Han, Hiragana)", and the scripts no packaged
// font covers. Empty for no scripts.
QString FontAdvice(const QStringList& scripts);

// Why a document with missing glyphs fails under --strict.
QString MissingGlyphsReason(const MissingGlyphs& missing);

}  // namespace vellumate::batch
