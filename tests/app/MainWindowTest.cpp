/*
 * Checks the main window Form1 against its design. It covers each control's twip-converted
 * geometry and its parent, the fixed window size, fonts, captions, white backgrounds and the tab
 * order. It also checks the progress bar's values above its range, the pointer shown over buttons
 * and plain areas and while busy, and the hand cursor loaded from a file. The remaining tests
 * cover closing through the program's end handler, tabbing into the selected save option, and the
 * frames being painted white inside while their borders still show.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "app/Application.h"
#include "diag/Failure.h"
#include "support/FakeDialogs.h"
#include "support/TempDir.h"
#include "support/TestApplication.h"

using namespace vellumate;
using namespace vellumate::testing;

TEST(MainWindow, ControlsSitWhereTheyWereDesigned) {
    Form1 form;
    // Each case gives a widget's designed left, top, width and height in twips, relative to its
    // parent widget.
    struct Case {
        QWidget* widget;
        int left, top, width, height;
    } cases[] = {
        {form.listView1, 120, 120, 7800, 2535},   {form.progressBar1, 120, 6160, 7800, 405},
        {form.pushButton1, 120, 2750, 3840, 405}, {form.pushButton3, 4080, 2750, 3840, 405},
        {form.pushButton6, 120, 3260, 3840, 405}, {form.pushButton7, 4080, 3260, 3840, 405},
        {form.pushButton2, 120, 5640, 7800, 405}, {form.frame2, 120, 3710, 7800, 1815},
        {form.option2, 240, 1410, 3615, 255},     {form.option1, 240, 300, 3615, 255},
        {form.frame1, 480, 510, 6840, 810},       {form.text1, 240, 300, 5670, 345},
        {form.pushButton4, 6000, 300, 600, 345},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.widget->geometry(),
                  QRect(Twips(c.left), Twips(c.top), Twips(c.width), Twips(c.height)))
            << c.widget->objectName().toStdString();
    }
    // A window 536 by 446 pixels whose minimum and maximum sizes are equal cannot be resized.
    EXPECT_EQ(form.size(), QSize(536, 446));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_TRUE(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form.windowFlags() & Qt::WindowMaximizeButtonHint);
    // option1 sits directly in frame2, while text1 sits in frame1, which is itself inside frame2.
    EXPECT_EQ(form.option1->parentWidget(), form.frame2);
    EXPECT_EQ(form.text1->parentWidget(), form.frame1);
    EXPECT_EQ(form.frame1->parentWidget(), form.frame2);
    EXPECT_TRUE(form.option1->isChecked());
    EXPECT_EQ(form.progressBar1->Text(), "Progress Bar");
    EXPECT_EQ(form.progressBar1->Value(), 0);
}

TEST(MainWindow, FontsCaptionsAndColours) {
    Form1 form;
    EXPECT_EQ(form.font().family(), "Arial");
    EXPECT_TRUE(form.font().bold());
    EXPECT_DOUBLE_EQ(form.font().pointSizeF(), 9);
    for (QPushButton* b : {form.pushButton1, form.pushButton2, form.pushButton3, form.pushButton4,
                           form.pushButton6, form.pushButton7}) {
        EXPECT_DOUBLE_EQ(b->font().pointSizeF(), 11.25);
        EXPECT_TRUE(b->font().bold());
    }
    EXPECT_EQ(form.pushButton3->text(), "Add All RTF File(s) In Folder");
    EXPECT_EQ(form.pushButton7->text(), "Load Sample/Example Files");
    EXPECT_EQ(form.frame2->title(), "Save Option");
    EXPECT_EQ(form.listView1->toolTip(),
              "Drag and drop files here. Double-click item to remove it. Move | line to right and "
              "out of window to reveal full names.");
    for (QWidget* w : {static_cast<QWidget*>(&form), static_cast<QWidget*>(form.frame1),
                       static_cast<QWidget*>(form.frame2), static_cast<QWidget*>(form.option1),
                       static_cast<QWidget*>(form.option2)}) {
        EXPECT_EQ(w->palette().color(QPalette::Window), QColor(Qt::white));
    }
    // The tab order follows the design.
    QList<QWidget*> designed = {form.listView1,   form.progressBar1, form.pushButton1,
                                form.pushButton3, form.pushButton6,  form.pushButton7,
                                form.pushButton2, form.option2,      form.option1,
                                form.text1,       form.pushButton4};
    // Walks the focus chain from listView1 and keeps only the designed widgets, in the order met.
    // The walk stops on wrapping back to the start, or once as many widgets as designed have been
    // collected, so extra focusable widgets do not fail the test.
    QList<QWidget*> chain;
    QWidget* w = form.listView1;
    do {
        if (designed.contains(w)) chain << w;
        w = w->nextInFocusChain();
    } while (w != form.listView1 && chain.size() < designed.size());
    EXPECT_EQ(chain, designed);
}

TEST(MainWindow, ProgressBarKeepsValuesAboveTheRangeAndShowsThemFull) {
    Form1 form;
    form.progressBar1->SetValue(190);
    EXPECT_EQ(form.progressBar1->Value(), 190);
    // Value keeps 190, but the QProgressBar underneath is clamped to its maximum of 100 and so
    // shows the bar full.
    EXPECT_EQ(form.progressBar1->value(), 100);
    form.progressBar1->SetText("Processing: 100% done.rtf");
    EXPECT_EQ(form.progressBar1->Text(), "Processing: 100% done.rtf");
    // The "%" in the text is shown as written and not taken as a format placeholder.
    EXPECT_EQ(form.progressBar1->text(), "Processing: 100% done.rtf");
}

TEST(MainWindow, PointerRuleButtonsHandPlainAreasDefaultNeverWhileBusy) {
    Form1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseMove(form.pushButton1);
    // Custom is the hand pointer, shown over push buttons.
    EXPECT_EQ(form.Pointer(), PointerShape::Custom);
    QTest::mouseMove(form.frame2);
    EXPECT_EQ(form.Pointer(), PointerShape::Default);
    QTest::mouseMove(form.pushButton4);
    EXPECT_EQ(form.Pointer(), PointerShape::Custom);
    QTest::mouseMove(form.listView1->viewport());
    EXPECT_EQ(form.Pointer(), PointerShape::Default);

    // Once the wait pointer is set, it holds over buttons, frames, the window and the list alike.
    form.SetPointer(PointerShape::Wait);
    for (QWidget* w : {static_cast<QWidget*>(form.pushButton2), static_cast<QWidget*>(form.frame1),
                       static_cast<QWidget*>(&form), form.listView1->viewport()}) {
        QTest::mouseMove(w);
        EXPECT_EQ(form.Pointer(), PointerShape::Wait);
    }
    EXPECT_EQ(form.cursor().shape(), Qt::WaitCursor);
}

TEST(MainWindow, HandPointerWithoutCursorFileIsTheArrow) {
    Form1 form;
    form.SetPointer(PointerShape::Custom);
    // With no cursor file loaded, the custom pointer falls back to the arrow.
    EXPECT_EQ(form.cursor().shape(), Qt::ArrowCursor);
}

TEST(MainWindow, ClosingEndsTheProgramThroughItsHandler) {
    TempDir settings;
    FakeDialogs dialogs;
    FakePrinterSystem printers;
    int ended = 0;
    ApplicationParts parts = TestParts(settings.path(), dialogs, printers);
    // Counts calls, so the assertion below proves that closing the window calls the handler
    // exactly once.
    parts.endProgram = [&] { ++ended; };
    Application app(std::move(parts));
    app.Start();
    app.window().close();
    EXPECT_EQ(ended, 1);
}

TEST(MainWindow, HandPointerComesFromTheCursorFileWithItsHotSpot) {
    const QString cursor = qEnvironmentVariable("VELLUMATE_SOURCE") + "/resources/HAND-M.CUR";
    QFile file(cursor);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The first 14 bytes of the cursor file are read so that the expected hot spot can be computed
    // from them.
    const QByteArray head = file.read(14);
    Form1 form;
    form.LoadCustomPointer(cursor);
    form.SetPointer(PointerShape::Custom);
    EXPECT_EQ(form.cursor().shape(), Qt::BitmapCursor);
    // The hot spot's x and y are read little-endian from bytes 10–11 and 12–13 of the file.
    EXPECT_EQ(form.cursor().hotSpot(), QPoint(uchar(head[10]) | uchar(head[11]) << 8,
                                              uchar(head[12]) | uchar(head[13]) << 8));
    EXPECT_NE(form.cursor().hotSpot(), QPoint(0, 0));
    TempDir dir;
    // A file under the same name without cursor content makes the load throw Failure.
    EXPECT_THROW(form.LoadCustomPointer(dir.Write("HAND-M.CUR", "not a cursor")), Failure);
}

TEST(MainWindow, TabReachesTheSelectedOptionWhicheverItIs) {
    Form1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    struct Case {
        bool option1, option2;
        QWidget* reached;
    } cases[] = {
        {true, false, form.option1},
        {false, true, form.option2},
        {false, false, form.option2},  // neither selected: both are stops, in the designed order
    };
    for (const Case& c : cases) {
        form.SetOption1Selected(c.option1);
        form.SetOption2Selected(c.option2);
        // Clears option1 again after option2's state is applied, so that option1 is unchecked
        // whenever the case wants it so.
        if (!c.option1) form.SetOption1Selected(false);
        // Focus starts on pushButton2, the stop just before the options in the tab order, so one
        // Tab lands on the first option stop.
        form.pushButton2->setFocus(Qt::TabFocusReason);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), c.reached) << c.option1 << c.option2;
    }
    // Arrow keys still move within the group and select.
    form.SetOption1Selected(true);
    form.option1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form.option1, Qt::Key_Down);
    EXPECT_TRUE(form.option2->isChecked());
    EXPECT_EQ(QApplication::focusWidget(), form.option2);
}

TEST(MainWindow, FramesAreWhiteInsideLikeTheOptionButtons) {
    Form1 form;
    // Applies the window's size before grabbing it, so the image shows the widgets at their final
    // places.
    form.resize(form.size());
    const QImage image = form.grab().toImage();
    const qreal scale = image.devicePixelRatio();
    auto at = [&](QWidget* child, QPoint inChild) {
        // Widget coordinates are scaled by the device pixel ratio to index pixels in the grabbed
        // image.
        const QPoint p = child->mapTo(&form, inChild) * scale;
        return QColor(image.pixel(p));
    };
    // Inside Frame2 beside the option texts, and inside Frame1 below the text box.
    const QPoint frame2Inside(form.frame2->width() - 20, form.option2->geometry().center().y());
    const QPoint frame1Inside(form.frame1->width() / 2, form.frame1->height() - 6);
    EXPECT_EQ(at(form.frame2, frame2Inside), QColor(Qt::white));
    EXPECT_EQ(at(form.frame1, frame1Inside), QColor(Qt::white));
    EXPECT_EQ(at(form.option2, QPoint(form.option2->width() - 4, form.option2->height() / 2)),
              QColor(Qt::white));
    // The frame is still drawn: its left edge is not white somewhere along it.
    bool edge = false;
    // Scans the four leftmost pixel columns of frame2, from 10 pixels below its top to 10 above
    // its bottom, and stops at the first pixel that is not white.
    for (int y = 10; y < form.frame2->height() - 10 && !edge; ++y) {
        for (int x = 0; x < 4 && !edge; ++x)
            edge = at(form.frame2, QPoint(x, y)) != QColor(Qt::white);
    }
    EXPECT_TRUE(edge);
}
