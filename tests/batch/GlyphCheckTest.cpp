// Which characters count as missing glyphs, the scripts they are named by and the advice given.
#include <gtest/gtest.h>

#include "batch/GlyphCheck.h"
#include "support/TempDir.h"

namespace vellumate::batch {
namespace {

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
    for (const auto& test : cases) {
        const Script script = ScriptOf(test.character);
        EXPECT_EQ(script.name.toStdString(), test.script)
            << "U+" << std::hex << static_cast<unsigned>(test.character);
        EXPECT_EQ(script.package.toStdString(), test.package)
            << "U+" << std::hex << static_cast<unsigned>(test.character);
    }
}

TEST(GlyphCheck, AdviceGroupsScriptsByPackageAndNamesThoseWithoutOne) {
    EXPECT_EQ(FontAdvice({}), "");
    EXPECT_EQ(FontAdvice({"Thai"}), "install fonts-noto-core (Thai)");
    EXPECT_EQ(FontAdvice({"Devanagari", "Han", "Hiragana", "Private use", "Thai", "Vithkuqi"}),
              "install fonts-noto-cjk (Han, Hiragana); install fonts-noto-core (Devanagari, "
              "Thai); no font package known for Private use, Vithkuqi");
    EXPECT_EQ(MissingGlyphsReason({1, {"Vithkuqi"}}),
              "1 character no installed font can draw (Vithkuqi): no font package known for "
              "Vithkuqi");
    EXPECT_EQ(MissingGlyphsReason({12, {"Hangul", "Thai"}}),
              "12 characters no installed font can draw (Hangul, Thai): install fonts-noto-cjk "
              "(Hangul); install fonts-noto-core (Thai)");
}

TEST(GlyphCheck, InstalledFontsCoverLatinButNotAScriptNoPackagedFontHas) {
    EXPECT_TRUE(InstalledFontsCover(U'A'));
    EXPECT_TRUE(InstalledFontsCover(U'\u00e9'));
    // Vithkuqi and the newest ideographs have no font in Debian: nothing installed covers them.
    EXPECT_FALSE(InstalledFontsCover(U'\U00010570'));
    EXPECT_FALSE(InstalledFontsCover(U'\U00030000'));
}

TEST(GlyphCheck, AFileThatIsNoPdfGivesNoCountButAReason) {
    testing::TempDir dir;
    for (const QByteArray& content :
         {QByteArray(), QByteArray("not a PDF at all"), QByteArray("%PDF-1.4\n1 0 obj <<")}) {
        const QString path = dir.Write("x.pdf", content);
        QString why;
        EXPECT_FALSE(FindMissingGlyphs(path, &why).has_value()) << content.toStdString();
        EXPECT_FALSE(why.isEmpty()) << content.toStdString();
    }
    QString why;
    EXPECT_FALSE(FindMissingGlyphs(dir.Path("nonexistent.pdf"), &why).has_value());
    EXPECT_FALSE(why.isEmpty());
}

}  // namespace
}  // namespace vellumate::batch
