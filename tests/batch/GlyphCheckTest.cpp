// Which characters count as missing glyphs, the scripts they are named by and the advice given.
#include <gtest/gtest.h>

#include "batch/GlyphCheck.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

// Each row pairs a code point with the script name and font package that ScriptOf must report. The
// rows cover block edges (U+0E7F is still Thai, U+0E80 is already Lao), a presentation form,
// private use at both ends, and code points outside every listed block, which come back as "Other"
// with no package.
TEST(GlyphCheck, CharactersAreNamedByTheirScriptAndTheFontPackageForIt) {
    const struct {
        char32_t character;
        const char* script;
        const char* package;  // "" when no Debian font is known to cover it
    } cases[] = {
        {U'A', "Latin", "fonts-noto-core"},
        {U'\u00e9', "Latin", "fonts-noto-core"},
        {U'\u03a9', "Greek", "fonts-noto-core"},
        {U'\u0416', "Cyrillic", "fonts-noto-core"},
        {U'\u05d0', "Hebrew", "fonts-noto-core"},
        {U'\u0627', "Arabic", "fonts-noto-core"},
        {U'\ufeb3', "Arabic", "fonts-noto-core"},  // a presentation form
        {U'\u0915', "Devanagari", "fonts-noto-core"},
        {U'\u0e01', "Thai", "fonts-noto-core"},
        {U'\u0e7f', "Thai", "fonts-noto-core"},  // the block's last character
        {U'\u0e80', "Lao", "fonts-noto-core"},   // the next block's first
        {U'\u3042', "Hiragana", "fonts-noto-cjk"},
        {U'\u30c6', "Katakana", "fonts-noto-cjk"},
        {U'\u4e2d', "Han", "fonts-noto-cjk"},
        {U'\u9fff', "Han", "fonts-noto-cjk"},
        {U'\u570b', "Han", "fonts-noto-cjk"},  // traditional
        {U'\uac00', "Hangul", "fonts-noto-cjk"},
        {U'\uff21', "CJK symbols", "fonts-noto-cjk"},
        {U'\U0001f600', "Emoji", "fonts-noto-color-emoji"},
        {U'\U00013000', "Egyptian hieroglyphs", "fonts-noto-core"},
        {U'\U00010570', "Vithkuqi", ""},
        {U'\U00030000', "Han (rare ideographs)", ""},
        {U'\ue000', "Private use", ""},
        {U'\U0010fffd', "Private use", ""},
        {U'\u1ab0', "Other", ""},      // combining marks extended: not in the table
        {U'\U0001e000', "Other", ""},  // between blocks of the table
    };
    // Each check streams the code point in hex, so a failing row is named, for example "U+e7f" for
    // the last Thai character.
    for (const auto& test : cases) {
        const Script script = ScriptOf(test.character);
        EXPECT_EQ(script.name.toStdString(), test.script)
            << "U+" << std::hex << static_cast<unsigned>(test.character);
        EXPECT_EQ(script.package.toStdString(), test.package)
            << "U+" << std::hex << static_cast<unsigned>(test.character);
    }
}

// An empty script list gives empty advice. Scripts sharing a package go into one clause, in the
// order given. fonts-noto-cjk comes before fonts-noto-core even though the first script,
// Devanagari, maps to core. Scripts without a package close the text in one "no font package
// known" clause.
TEST(GlyphCheck, AdviceGroupsScriptsByPackageAndNamesThoseWithoutOne) {
    EXPECT_EQ(FontAdvice({}), "");
    EXPECT_EQ(FontAdvice({"Thai"}), "install fonts-noto-core (Thai)");
    EXPECT_EQ(FontAdvice({"Devanagari", "Han", "Hiragana", "Private use", "Thai", "Vithkuqi"}),
              "install fonts-noto-cjk (Han, Hiragana); install fonts-noto-core (Devanagari, "
              "Thai); no font package known for Private use, Vithkuqi");
    // The count picks singular or plural ("1 character", "12 characters"). The scripts go in
    // parentheses, and the FontAdvice text follows after the colon.
    EXPECT_EQ(MissingGlyphsReason({1, {"Vithkuqi"}}),
              "1 character no installed font can draw (Vithkuqi): no font package known for "
              "Vithkuqi");
    EXPECT_EQ(MissingGlyphsReason({12, {"Hangul", "Thai"}}),
              "12 characters no installed font can draw (Hangul, Thai): install fonts-noto-cjk "
              "(Hangul); install fonts-noto-core (Thai)");
}

// This test depends on the fonts installed on the machine running it. It holds only where Latin is
// covered and nothing covers Vithkuqi or U+30000.
TEST(GlyphCheck, InstalledFontsCoverLatinButNotAScriptNoPackagedFontHas) {
    EXPECT_TRUE(InstalledFontsCover(U'A'));
    EXPECT_TRUE(InstalledFontsCover(U'\u00e9'));
    // Vithkuqi and the newest ideographs have no font in Debian: nothing installed covers them.
    EXPECT_FALSE(InstalledFontsCover(U'\U00010570'));
    EXPECT_FALSE(InstalledFontsCover(U'\U00030000'));
}

// A one-page PDF showing "Hi AB" in Helvetica, with A re-encoded as U+E000 (a private-use
// character no installed font has) and B as U+0E01 (Thai, which the installed fonts cover).
QByteArray PdfWithAPrivateUseCharacter() {
    // The content stream shows "Hi AB" with font F1 at 12 points. Its byte length goes into the
    // stream object's /Length.
    const QByteArray stream = "BT /F1 12 Tf 10 50 Td (Hi AB) Tj ET";
    // Objects are numbered from 1 by their position here, which the "N 0 R" references rely on.
    // The Differences array assigns codes in sequence: 65 ('A') gets uniE000 and 66 ('B') gets
    // uni0E01.
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Resources << /Font << /F1 5 0 R "
        ">> >> /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(stream.size()) + " >>\nstream\n" + stream +
            "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding "
        "/BaseEncoding /WinAnsiEncoding /Differences [65 /uniE000 /uni0E01] >> >>"};
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        // The offset is recorded before the object is appended, so it points at the "N 0 obj" line
        // that the xref table must locate.
        offsets << pdf.size();
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // The table has one more entry than there are objects, because entry 0 is the free-list head
    // with generation 65535. Five objects give "0 6".
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    // startxref holds the byte offset of the "xref" keyword recorded before the table was written.
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

TEST(GlyphCheck, CountsCharactersNoInstalledFontHasHereAndInAChildProcess) {
    testing::TempDir dir;
    const QString pdf = dir.Write("a.pdf", PdfWithAPrivateUseCharacter());
    QString why;
    const std::optional<MissingGlyphs> here = FindMissingGlyphs(pdf, &why);
    ASSERT_TRUE(here.has_value()) << why.toStdString();
    // Only 'A' is missing: H, i and the space are Latin, and 'B' maps to Thai, which the installed
    // fonts cover. That gives a count of 1 in the single script "Private use".
    EXPECT_EQ(here->count, 1);
    EXPECT_EQ(here->scripts, QStringList{"Private use"});

    // With no stop flag, the child-process variant must produce the same count and scripts as the
    // in-process call.
    const std::optional<MissingGlyphs> apart = FindMissingGlyphsApart(pdf, 60, nullptr, &why);
    ASSERT_TRUE(apart.has_value()) << why.toStdString();
    EXPECT_EQ(apart->count, 1);
    EXPECT_EQ(apart->scripts, QStringList{"Private use"});

    // The child's reason comes back; a stop ends the child at once.
    const QString text = dir.Write("text.pdf", "not a PDF at all");
    why.clear();
    EXPECT_FALSE(FindMissingGlyphsApart(text, 60, nullptr, &why).has_value());
    EXPECT_FALSE(why.isEmpty());
    // The flag is already set before the call, so the child is ended at once and the reason is
    // exactly "stopped".
    const std::atomic<bool> stopped{true};
    EXPECT_FALSE(FindMissingGlyphsApart(pdf, 60, &stopped, &why).has_value());
    EXPECT_EQ(why, "stopped");
}

TEST(GlyphCheck, AFileThatIsNoPdfGivesNoCountButAReason) {
    testing::TempDir dir;
    // The three cases are an empty file, plain text, and a PDF header followed by an unterminated
    // object. Each must give no count and a non-empty reason.
    for (const QByteArray& content :
         {QByteArray(), QByteArray("not a PDF at all"), QByteArray("%PDF-1.4\n1 0 obj <<")}) {
        const QString path = dir.Write("x.pdf", content);
        QString why;
        EXPECT_FALSE(FindMissingGlyphs(path, &why).has_value()) << content.toStdString();
        EXPECT_FALSE(why.isEmpty()) << content.toStdString();
    }
    QString why;
    // A path that does not exist also yields no count but a reason.
    EXPECT_FALSE(FindMissingGlyphs(dir.Path("nonexistent.pdf"), &why).has_value());
    EXPECT_FALSE(why.isEmpty());
}

}  // namespace
}  // namespace vellumate::batch
