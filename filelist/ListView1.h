#pragma once

#include <QCursor>
#include <QTreeWidget>
#include <memory>
#include <optional>

#include "platform/Controls.h"

namespace vellumate {

class FileListActions;

// ListView1: a one-column report view whose entries hold nothing but their text. Its keys, mouse
// buttons, moves and drops go to the file list's actions.
class ListView1 : public QTreeWidget, public FileListView {
    Q_OBJECT
public:
    explicit ListView1(QWidget* parent);

    // Where the list's events go; without actions the list only shows its entries.
    void SetActions(std::shared_ptr<FileListActions> actions) { actions_ = std::move(actions); }

    int Count() const override { return topLevelItemCount(); }
    QString Text(int position) const override;
    void Append(const QString& text) override;
    void Remove(int position) override;
    void Clear() override;
    int Selected() const override;
    void Select(int position) override;
    void SetText(int position, const QString& text) override;
    void ScrollTo(int position) override;
    int HitTest(QPoint point) const override;
    void ShowDragPointer(const QString& iconFile) override;
    void ShowArrowPointer() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QTreeWidgetItem* ItemAt(int position) const;
    // Runs an action; nothing it throws may cross the event loop.
    template <typename F>
    void Forward(F&& action);

    std::shared_ptr<FileListActions> actions_;
    // The drag pointer, loaded once per icon file.
    QString dragIconFile_;
    std::optional<QCursor> dragCursor_;
};

}  // namespace vellumate
