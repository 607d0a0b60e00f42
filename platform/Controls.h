#pragma once

#include <QPoint>
#include <QString>

namespace vellumate {

// The main window's pointer: default, wait (the hourglass, meaning busy) or custom (the hand).
enum class PointerShape { Default, Wait, Custom };

// The window's pointer as the logic sees it: the wait pointer means busy.
class PointerControl {
public:
    virtual ~PointerControl() = default;
    virtual PointerShape Pointer() const = 0;
    virtual void SetPointer(PointerShape shape) = 0;
    bool Busy() const { return Pointer() == PointerShape::Wait; }
};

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

}  // namespace vellumate
