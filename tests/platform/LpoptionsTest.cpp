/*
 * Tests the lpoptions text helpers: LpoptionsDefault reads which destination the last Default line
 * names, and LpoptionsWithDefault rewrites the text so that a given destination is the default.
 * The round-trip cases require that switching to a temporary default and back to the user's own
 * gives the original text byte for byte, including where the old default line stood and which
 * options it carried.
 */
#include <gtest/gtest.h>

#include "platform/Lpoptions.h"

using namespace vellumate;

TEST(Lpoptions, ReadsTheLastDefaultLine) {
    EXPECT_EQ(LpoptionsDefault(""), "");
    EXPECT_EQ(LpoptionsDefault("Dest a sides=two-sided-long-edge\n"), "");
    EXPECT_EQ(LpoptionsDefault("Default a\nDest b x=1\n"), "a");
    // Keywords match in any letter case and after leading spaces, and a line starting with # does
    // not count. The later of the two real Default lines wins, so the result is b rather than
    // a/draft.
    EXPECT_EQ(LpoptionsDefault("  default a/draft copies=2\nDEFAULT b\n# Default c\n"), "b");
}

TEST(Lpoptions, SwitchingToAnotherDefaultAndBackGivesTheSameText) {
    const struct {
        const char* before;
        const char* own;  // the user's default before the switch; empty: none
        const char* during;
    } cases[] = {
        {"", "", "Default PDF\n"},
        {"Dest a sides=one-sided\n", "", "Dest a sides=one-sided\nDefault PDF\n"},
        {"# mine\nDefault lp0\nDest a x=1\n", "lp0", "# mine\nDefault PDF\nDest a x=1\n"},
        {"Default lp0 sides=two-sided-long-edge\nDest a x=1\n", "lp0",
         "Dest lp0 sides=two-sided-long-edge\nDest a x=1\nDefault PDF\n"},
        {"Default lp0/draft\n", "lp0/draft", "Dest lp0/draft\nDefault PDF\n"},
        {"Dest PDF media=A4\nDefault lp0\n", "lp0", "Default PDF media=A4\n"},
        {"Default PDF\n", "PDF", "Default PDF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        const QByteArray during = LpoptionsWithDefault(c.before, "PDF");
        EXPECT_EQ(during, c.during);
        EXPECT_EQ(LpoptionsDefault(during), "PDF");
        // Restoring with an empty own default must also drop the Default line that was added, so
        // the text comes back as it was.
        const QByteArray after = LpoptionsWithDefault(during, c.own);
        EXPECT_EQ(LpoptionsDefault(after), QByteArray(c.own));
        EXPECT_EQ(after, QByteArray(c.before));
    }
}

TEST(Lpoptions, NamesCompareWithoutLetterCaseAndOtherLinesStay) {
    EXPECT_EQ(LpoptionsWithDefault("Default lp0", "PDF"), "Default PDF");
    // The existing Dest line for the name matches without regard to case and becomes the Default
    // line. It keeps its own spelling, pdf, and its options.
    EXPECT_EQ(LpoptionsWithDefault("Dest pdf copies=2\nDest b y=2\n", "PDF"),
              "Default pdf copies=2\nDest b y=2\n");
    // An empty name removes every Default line, which leaves nothing of this text.
    EXPECT_EQ(LpoptionsWithDefault("Default a\nDefault b\n", ""), "");
    // Duplicate default lines collapse into one.
    EXPECT_EQ(LpoptionsWithDefault("Default a\nDefault PDF\n", "PDF"), "Default PDF\n");
}
