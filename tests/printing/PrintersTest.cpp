/*
 * Tests the printer helpers against a fake printer system. It covers the exact texts of the error
 * and instruction boxes, how queue listings become display names, and reading the default printer,
 * switching it and putting it back. It also covers the check that the PDF writer is installed, and
 * the listing and cancelling of the PDF writer's jobs. Each fixture test fills the fake with
 * printers, defaults, jobs and injected failures, calls the helpers, then inspects the fake's
 * recorded state and the boxes shown. The switch-and-restore tests follow the caller's sequence:
 * read the default, note whether the user has their own, select the PDF writer, then restore by
 * name or clear.
 */
#include <gtest/gtest.h>

#include "platform/Program.h"
#include "printing/Printers.h"
#include "support/FakeDialogs.h"
#include "support/FakePrinterSystem.h"

using namespace vellumate;
using namespace vellumate::testing;

namespace {

// Builds a listed queue; an empty instance means the queue itself rather than a named instance of
// it, and the fourth field is left false for every queue in these tests.
PrinterQueue Queue(const QString& queue, const QString& description,
                   const QString& instance = QString()) {
    return PrinterQueue{queue, instance, description, false};
}

// Every fixture test starts with an empty fake printer system and a dialog recorder that keeps
// each box shown.
struct PrintersFixture : ::testing::Test {
    FakePrinterSystem system;
    FakeDialogs dialogs;
};

}  // namespace

// The four lines are joined with CR LF; an empty description still leaves its blank line between
// the number line and the location line.
TEST(PrinterTexts, DefaultPrinterFailureBoxIsTheSevenPiecesExactly) {
    EXPECT_EQ(DefaultPrinterFailureText(1283, "Connection refused"),
              QString("Error No: 1283\r\nConnection refused\r\nHas occured in "
                      "modPrinters.GetDefaultPrinter\r\nPlease contact Technical Support"));
    EXPECT_EQ(DefaultPrinterFailureText(-7, ""),
              QString("Error No: -7\r\n\r\nHas occured in modPrinters.GetDefaultPrinter\r\n"
                      "Please contact Technical Support"));
}

TEST(PrinterTexts, InstructionsBoxIsTheFourteenPiecesExactly) {
    // The doubled single quotes are literal characters of the expected text, and the comparison is
    // made on UTF-8 bytes.
    const QByteArray expected =
        "Tallowmere PDF Writer is not installed. Please follow these instructions:\r\n\r\n"
        "1) Go to Control Panel -> Printers and Faxes to add a local printer.\r\n"
        "2) Choose ''CPW2: (Tallowmere PDF Writer)'' on Select a Printer Port dialog box, click "
        "Next.\r\n"
        "3) Choose a Postscript printer (e.g. HP Color LaserJet PS), click Next.\r\n"
        "4) Enter Tallowmere PDF Writer as Printer name, click Next -> Finish.";
    EXPECT_EQ(PdfWriterMissingText().toUtf8(), expected);
    EXPECT_EQ(kCannotSetPrinterText, QString("Cannot set printer."));
}

// A description becomes the name only when no other queue shares it and it does not equal another
// queue's name. Otherwise the queue name is used: laser1 and laser2 share one description, and
// alpha's description is the queue name beta. The writer's queue and its instance share a
// description and still use it, because they are one queue. Instances become name/instance, and
// descriptions keep their spaces.
TEST(PrinterNames, DescriptionWhenUniqueElseQueueName) {
    const std::vector<PrinterQueue> printers = {
        Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer"),
        Queue("laser1", "Office Laser"),
        Queue("laser2", "Office Laser"),
        Queue("plain", ""),
        Queue("alpha", "beta"),  // description equal to another queue's name
        Queue("beta", ""),
        Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer", "draft"),
        Queue("mixed", "  Mixed Case  "),
    };
    QStringList names;
    for (const ListedPrinter& printer : ListPrinterNames(printers)) names << printer.name;
    EXPECT_EQ(names, QStringList({"Tallowmere PDF Writer", "laser1", "laser2", "plain", "alpha",
                                  "beta", "Tallowmere PDF Writer/draft", "  Mixed Case  "}));
}

// For each destination, the name that GetDefaultPrinter gives must select the same queue again,
// even when descriptions are shared, padded with spaces, or the default is an instance such as
// c/two.
TEST_F(PrintersFixture, SelectingTheNameGetDefaultPrinterReturnedRestoresThatQueue) {
    system.printers = {Queue("a", "Shared Name"), Queue("b", "Shared Name"),
                       Queue("c", "  Spaced Out "),
                       Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer"),
                       Queue("c", "  Spaced Out ", "two")};
    for (const QString& destination : {QString("a"), QString("b"), QString("c"), QString("c/two"),
                                       QString("Tallowmere_PDF_Writer")}) {
        SCOPED_TRACE(destination.toStdString());
        // ownDefault is the fake's per-user default, written as a queue or as queue/instance.
        system.ownDefault = destination;
        const QString saved = GetDefaultPrinter(system, dialogs);
        ASSERT_FALSE(saved.isEmpty());
        ASSERT_TRUE(SelectDefaultPrinter(system, kPdfWriterPrinterName, false, dialogs));
        EXPECT_EQ(system.ownDefault, "Tallowmere_PDF_Writer");
        // The restore asks for the failure box, yet none may appear, because the saved name is
        // valid.
        ASSERT_TRUE(SelectDefaultPrinter(system, saved, true, dialogs));
        EXPECT_EQ(system.ownDefault, destination);
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

// With no per-user default, the server's default is returned, here by queue name because lp1 has
// no description; with neither default, the result is empty and no box is shown.
TEST_F(PrintersFixture, DefaultIsTheServersWhenTheUserHasNoneAndEmptyWhenThereIsNone) {
    system.printers = {Queue("lp0", "Front Desk"), Queue("lp1", "")};
    system.serverDefault = "lp1";
    EXPECT_EQ(GetDefaultPrinter(system, dialogs), "lp1");
    system.serverDefault.clear();
    EXPECT_EQ(GetDefaultPrinter(system, dialogs), "");
    EXPECT_TRUE(dialogs.shown.empty());
}

// A listing failure while reading the default is shown once, with its code and description, the
// application title as caption, an OK button only and no icon; the function still returns empty
// instead of throwing.
TEST_F(PrintersFixture, FailureToReadTheDefaultShowsTheErrorBoxOnceAndGivesEmptyText) {
    system.printers = {Queue("lp0", "Front Desk")};
    system.ownDefault = "lp0";
    system.listFailure = Failure(1283, "Service unavailable");
    EXPECT_EQ(GetDefaultPrinter(system, dialogs), "");
    ASSERT_EQ(dialogs.Messages().size(), 1u);
    const ShownDialog box = dialogs.Messages()[0];
    EXPECT_EQ(box.text, DefaultPrinterFailureText(1283, "Service unavailable"));
    EXPECT_EQ(box.caption, ApplicationTitle());
    EXPECT_EQ(box.buttons, MessageButtons::Ok);
    EXPECT_EQ(box.icon, MessageIcon::None);
}

// Selection only accepts display names exactly as they are listed. The writer's queue name fails,
// as do a change of letter case, a trailing blank, and lp0, whose listed name is its description.
// The box appears only when the last argument asks for it, and no set call reaches the platform.
TEST_F(PrintersFixture, SelectFailsForNamesThatAreNotListedAndShowsTheBoxOnlyWhenAsked) {
    system.printers = {Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer"),
                       Queue("lp0", "Front Desk")};
    system.ownDefault = "lp0";
    const QStringList notListed = {
        "",       "tallowmere pdf writer", "Tallowmere PDF Writer ", "Tallowmere_PDF_Writer", "lp0",
        "Nowhere"};
    for (const QString& name : notListed) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(SelectDefaultPrinter(system, name, false, dialogs));
        EXPECT_TRUE(dialogs.shown.empty());
        EXPECT_FALSE(SelectDefaultPrinter(system, name, true, dialogs));
        ASSERT_EQ(dialogs.Messages().size(), 1u);
        EXPECT_EQ(dialogs.Messages()[0].text, "Cannot set printer.");
        EXPECT_EQ(dialogs.Messages()[0].caption, ApplicationTitle());
        EXPECT_EQ(dialogs.Messages()[0].icon, MessageIcon::None);
        // Cleared so that each name's box count starts from zero.
        dialogs.shown.clear();
    }
    EXPECT_EQ(system.ownDefault, "lp0");
    EXPECT_TRUE(system.setCalls.empty());
}

// A refused set call fails in the same way as an unknown name, with the box only when it is asked
// for.
TEST_F(PrintersFixture, SelectFailsWhenThePlatformRefuses) {
    system.printers = {Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer")};
    system.setFailure = Failure(70, "Permission denied");
    EXPECT_FALSE(SelectDefaultPrinter(system, kPdfWriterPrinterName, false, dialogs));
    EXPECT_TRUE(dialogs.shown.empty());
    EXPECT_FALSE(SelectDefaultPrinter(system, kPdfWriterPrinterName, true, dialogs));
    EXPECT_EQ(dialogs.MessageTexts(), QStringList({"Cannot set printer."}));

    system.setFailure.reset();
    system.listFailure = Failure(1283, "Service unavailable");
    EXPECT_FALSE(SelectDefaultPrinter(system, kPdfWriterPrinterName, false, dialogs));
    // The count still holds only the earlier box, so a listing failure with the box flag false
    // adds none.
    EXPECT_EQ(dialogs.shown.size(), 1u);
}

// A user who relies on the server default is switched to the PDF writer and back by clearing their
// own default, after which GetDefaultPrinter again reports the server's printer.
TEST_F(PrintersFixture, AUserWithoutADefaultOfTheirOwnHasNoneAfterSwitchingBack) {
    system.printers = {Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer"),
                       Queue("lp0", "Front Desk")};
    system.serverDefault = "lp0";

    const QString saved = GetDefaultPrinter(system, dialogs);
    const bool hadOwn = HasOwnDefaultPrinter(system);
    // lp0 has a unique description, so that description is the name saved.
    EXPECT_EQ(saved, "Front Desk");
    EXPECT_FALSE(hadOwn);
    ASSERT_TRUE(SelectDefaultPrinter(system, kPdfWriterPrinterName, false, dialogs));
    EXPECT_EQ(GetDefaultPrinter(system, dialogs), kPdfWriterPrinterName);
    ASSERT_TRUE(hadOwn ? SelectDefaultPrinter(system, saved, false, dialogs)
                       : ClearOwnDefaultPrinter(system));
    EXPECT_EQ(system.ownDefault, "");
    EXPECT_EQ(GetDefaultPrinter(system, dialogs), "Front Desk");

    // When the user's own default cannot be read, the caller restores by name.
    system.readOwnFailure = Failure(70, "Permission denied");
    EXPECT_TRUE(HasOwnDefaultPrinter(system));
    system.setFailure = Failure(70, "Permission denied");
    // The same injected set failure also makes clearing report failure.
    EXPECT_FALSE(ClearOwnDefaultPrinter(system));
}

// The installed check needs one queue whose description matches the writer's name letter for
// letter. A queue name alone counts as missing, as do case or blank differences. Two queues
// sharing the description also count as missing, since shared descriptions fall back to queue
// names.
TEST_F(PrintersFixture, CheckPdfWriterInstalledComparesNamesExactly) {
    const struct {
        const char* what;
        std::vector<PrinterQueue> printers;
        bool boxShown;
    } cases[] = {
        {"no printer", {}, true},
        {"other letter case", {Queue("t", "tallowmere pdf writer")}, true},
        {"trailing blank", {Queue("t", "Tallowmere PDF Writer ")}, true},
        {"queue name only", {Queue("Tallowmere_PDF_Writer", "")}, true},
        {"two queues sharing the description",
         {Queue("a", "Tallowmere PDF Writer"), Queue("b", "Tallowmere PDF Writer")},
         true},
        {"installed",
         {Queue("lp0", "Front"), Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer")},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's boxes so that each case counts only its own.
        dialogs.shown.clear();
        system.printers = c.printers;
        CheckPdfWriterInstalled(system, dialogs);
        if (c.boxShown) {
            ASSERT_EQ(dialogs.Messages().size(), 1u);
            EXPECT_EQ(dialogs.Messages()[0].text, PdfWriterMissingText());
            EXPECT_EQ(dialogs.Messages()[0].caption, ApplicationTitle());
            EXPECT_EQ(dialogs.Messages()[0].buttons, MessageButtons::Ok);
            EXPECT_EQ(dialogs.Messages()[0].icon, MessageIcon::None);
        } else {
            EXPECT_TRUE(dialogs.shown.empty());
        }
    }
}

// A listing failure reaches the caller unchanged, with no box of its own.
TEST_F(PrintersFixture, CheckPdfWriterInstalledPassesListingFailuresOn) {
    system.listFailure = Failure(1283, "Service unavailable");
    try {
        CheckPdfWriterInstalled(system, dialogs);
        // Reached only when no Failure was thrown.
        FAIL() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), 1283);
        EXPECT_EQ(failure.description(), "Service unavailable");
    }
    EXPECT_TRUE(dialogs.shown.empty());
}

// Only the writer's queue is asked for jobs. Passing true keeps held, pending and processing jobs
// and drops completed and aborted ones, and cancelling acts on the same unfinished set.
TEST_F(PrintersFixture, PdfWriterJobsAreThoseOfItsQueueAndOnlyUnfinishedOnesAreCancelled) {
    system.printers = {Queue("Office", "Office Laser"),
                       Queue("Tallowmere_PDF_Writer", "Tallowmere PDF Writer")};
    system.jobs = {{3, JobState::kCompleted},
                   {4, JobState::kAborted},
                   {5, JobState::kHeld},
                   {6, JobState::kPending},
                   {7, JobState::kProcessing}};
    EXPECT_EQ(PdfWriterJobs(system, false).size(), 5u);
    std::vector<int> active;
    for (const SpoolerJob& job : PdfWriterJobs(system, true)) active.push_back(job.id);
    EXPECT_EQ(active, (std::vector<int>{5, 6, 7}));

    std::vector<int> cancelled;
    for (const SpoolerJob& job : CancelPdfWriterJobs(system)) cancelled.push_back(job.id);
    EXPECT_EQ(cancelled, (std::vector<int>{5, 6, 7}));
    EXPECT_TRUE(PdfWriterJobs(system, true).empty());
    // The completed job keeps its state, so cancelling changes only unfinished jobs.
    EXPECT_EQ(system.jobs[0].state, JobState::kCompleted);
    // jobQueues records each queue the fake was asked about.
    for (const QString& queue : system.jobQueues) EXPECT_EQ(queue, "Tallowmere_PDF_Writer");

    // Without the PDF writer there is nothing of it to list or stop.
    system.printers = {Queue("Office", "Office Laser")};
    // Cleared so the next checks show that no job query is made when the writer is not listed.
    system.jobQueues.clear();
    EXPECT_TRUE(PdfWriterJobs(system, true).empty());
    EXPECT_TRUE(CancelPdfWriterJobs(system).empty());
    EXPECT_TRUE(system.jobQueues.empty());
}
