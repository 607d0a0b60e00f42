/*
 * Holds the main window's state in plain fields instead of widgets. Setters store the value, and
 * some also append it to a history (pointers, progress values and texts, scrolledTo) so that tests
 * can check the sequence. Files() and Progress() hand out the owned FakeFileList and FakeProgress.
 * The file list counts positions from 1 and uses 0 for no selection, and the two option setters
 * keep the options from both being selected.
 */
#pragma once

#include <QStringList>

#include "app/MainWindowView.h"
#include "diag/Failure.h"

namespace vellumate::testing {

class FakeProgress : public ProgressIndicator {
public:
    double Value() const override { return value; }
    void SetValue(double v) override {
        value = v;
        values.push_back(v);
    }
    QString Text() const override { return text; }
    void SetText(const QString& t) override {
        text = t;
        texts << t;
    }
    double value = 0;
    // The text the progress indicator starts with, before any SetText.
    QString text = QStringLiteral("Progress Bar");
    std::vector<double> values;
    QStringList texts;
};

class FakeFileList : public FileListView {
public:
    int Count() const override { return static_cast<int>(entries.size()); }
    QString Text(int position) const override {
        // Positions are 1-based, so the valid range is 1 to Count(); anything else throws a
        // Failure.
        if (position < 1 || position > Count())
            throw Failure(9, QStringLiteral("Index out of bounds"));
        return entries.at(position - 1);
    }
    void Append(const QString& text) override { entries << text; }
    void Remove(int position) override {
        // Keeps the selection on the same entry: removing the selected row clears it to 0, and
        // removing a row above it shifts it up by one. For example, with row 3 selected, removing
        // row 1 leaves row 2 selected.
        entries.removeAt(position - 1);
        if (selected == position) selected = 0;
        if (selected > position) --selected;
    }
    void Clear() override {
        entries.clear();
        selected = 0;
    }
    int Selected() const override { return selected; }
    // Stores the position as given, with no check against Count().
    void Select(int position) override { selected = position; }
    void SetText(int position, const QString& text) override { entries[position - 1] = text; }
    void ScrollTo(int position) override { scrolledTo << position; }
    // Rows of 10 units from the top.
    int HitTest(QPoint point) const override {
        // Each row is 10 units high, so y = 25 gives row 3. The y >= 0 check is needed because
        // integer division would turn y = -5 into row 1. Points below the last row give 0.
        const int row = point.y() / 10 + 1;
        return point.y() >= 0 && row <= Count() ? row : 0;
    }
    void ShowDragPointer(const QString& iconFile) override { listPointer = iconFile; }
    void ShowArrowPointer() override { listPointer = QStringLiteral("arrow"); }

    QStringList entries;
    // 0 means no row is selected.
    int selected = 0;
    QList<int> scrolledTo;
    QString listPointer;
};

// A window without widgets, for logic tests that need no screen.
class FakeWindow : public MainWindowView {
public:
    PointerShape Pointer() const override { return pointer; }
    void SetPointer(PointerShape shape) override {
        pointer = shape;
        pointers.push_back(shape);
    }
    void UseButtonFaceColours() override { buttonFace = true; }
    void ApplySkin(const QString& file) override { skin = file; }
    void SetCaption(const QString& text) override { caption = text; }
    void SetProgramIcon() override { icon = true; }
    void LoadCustomPointer(const QString& file) override { cursorFile = file; }
    void AddListColumn(const QString& header) override { columns << header; }
    void SetListColumnWidthTwips(int twips) override { columnTwips = twips; }
    FileListView& Files() override { return files; }
    ProgressIndicator& Progress() override { return progress; }
    QString OutputFolderText() const override { return outputFolder; }
    void SetOutputFolderText(const QString& text) override { outputFolder = text; }
    bool Option1Selected() const override { return option1; }
    void SetOption1Selected(bool s) override {
        // Selecting one option clears the other, but deselecting one does not select the other, so
        // both can end up false.
        option1 = s;
        if (s) option2 = false;
    }
    bool Option2Selected() const override { return option2; }
    void SetOption2Selected(bool s) override {
        option2 = s;
        if (s) option1 = false;
    }
    bool Frame1Enabled() const override { return frame1; }
    void SetFrame1Enabled(bool e) override { frame1 = e; }

    PointerShape pointer = PointerShape::Default;
    std::vector<PointerShape> pointers;
    bool buttonFace = false;
    QString skin, caption, cursorFile, outputFolder;
    bool icon = false;
    QStringList columns;
    int columnTwips = 0;
    FakeFileList files;
    FakeProgress progress;
    // The window starts with the first option selected and the frame enabled.
    bool option1 = true, option2 = false, frame1 = true;
};

}  // namespace vellumate::testing
