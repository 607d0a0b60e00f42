#pragma once

#include <QPoint>
#include <QString>

namespace vellumate {

// The main window's pointer: default, wait (the hourglass, meaning busy) or custom (the hand).
enum class PointerShape { Default, Wait, Custom };

// The progress bar as the logic sees it: a value on a 0..100 scale (larger values are kept and
// shown as a full bar) and a text shown on the bar.
class ProgressIndicator {
public:
    virtual ~ProgressIndicator() = default;
    virtual double Value() const = 0;
    virtual void SetValue(double value) = 0;
    virtual QString Text() const = 0;
    virtual void SetText(const QString& text) = 0;
};

// The input list: entries whose only data is their text, positions counted from 1.
class FileListView {
public:
    virtual ~FileListView() = default;
    virtual int Count() const = 0;
    virtual QString Text(int position) const = 0;
    virtual void Append(const QString& text) = 0;

    // Editing and reordering. Position 0 means "no entry".
    virtual void Remove(int position) = 0;
    virtual void Clear() = 0;
    virtual int Selected() const = 0;
    virtual void Select(int position) = 0;
    virtual void SetText(int position, const QString& text) = 0;
    virtual void ScrollTo(int position) = 0;
    // The entry at a point given in the list's own coordinates.
    virtual int HitTest(QPoint point) const = 0;
    // The list's own pointer while an entry is dragged: the icon file's picture, or the arrow
    // when the file is missing or unreadable.
    virtual void ShowDragPointer(const QString& iconFile) = 0;
    virtual void ShowArrowPointer() = 0;
};

// What the program's logic reads and writes on the main window. The widget window implements it;
// tests may use the real window offscreen or a plain fake.
class MainWindowView {
public:
    virtual ~MainWindowView() = default;

    virtual PointerShape Pointer() const = 0;
    virtual void SetPointer(PointerShape shape) = 0;
    bool Busy() const { return Pointer() == PointerShape::Wait; }

    // Start-up dressing.
    virtual void UseButtonFaceColours() = 0;
    virtual void ApplySkin(const QString& skinFile) = 0;  // throws Failure when unreadable
    virtual void SetCaption(const QString& caption) = 0;
    virtual void SetProgramIcon() = 0;
    virtual void LoadCustomPointer(const QString& cursorFile) = 0;  // throws Failure
    virtual void AddListColumn(const QString& header) = 0;
    virtual void SetListColumnWidthTwips(int twips) = 0;

    virtual FileListView& Files() = 0;
    virtual ProgressIndicator& Progress() = 0;

    // Output location.
    virtual QString OutputFolderText() const = 0;
    virtual void SetOutputFolderText(const QString& text) = 0;
    virtual bool Option1Selected() const = 0;
    virtual void SetOption1Selected(bool selected) = 0;
    virtual bool Option2Selected() const = 0;
    virtual void SetOption2Selected(bool selected) = 0;
    virtual bool Frame1Enabled() const = 0;
    virtual void SetFrame1Enabled(bool enabled) = 0;
};

// Opening addresses and folders with the desktop's handlers.
class DesktopShell {
public:
    virtual ~DesktopShell() = default;
    // Returns false when no handler took it.
    virtual bool Open(const QString& pathOrUrl) = 0;
    // The user's desktop folder, without a trailing separator; throws Failure when unknown.
    virtual QString DesktopFolder() const = 0;
};

}  // namespace vellumate
