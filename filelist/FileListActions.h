#pragma once

#include <QList>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "platform/FileUtil.h"

namespace vellumate {

class FileListView;
class FolderQueue;
class PointerControl;
class SettingsStore;
class UserDialogs;

// Texts and numbers of the file list's actions.
namespace FileListText {
inline const QString kOpenTitle =
    QStringLiteral("Add File(s) - Hold Ctrl to select multiple files");
inline const QString kOpenFilter = QStringLiteral("RTF Documents (*.rtf)");
inline const QString kTooManyFiles = QStringLiteral(
    "You've selected too many files to add.\r\rPlease try adding via the \"Add All\" button.");
inline const QString kExtensionPrompt = QStringLiteral(
    "Enter file extension to load:\r\r(* for all files, txt for all txt files, doc for all doc "
    "files, etc.)");
inline const QString kFolderTitle = QStringLiteral("Please select folder:");
inline const QString kExtensionKey = QStringLiteral("Extension");
inline const QString kLastFolderKey = QStringLiteral("LastFolder");
inline const QString kDragIcon = QStringLiteral("drag.ico");
}  // namespace FileListText

inline constexpr int kDeleteKey = 46;
// Screen rows above and below which a drag scrolls the list.
inline constexpr int kScrollUpBelow = 305;
inline constexpr int kScrollDownFrom = 365;

// What the file list does on the user's actions: adding through the dialog, a drop or a folder
// load, removing, clearing and drag-reordering. The list widget forwards its events here; the
// buttons' clicks land here too.
class FileListActions {
public:
    // programFolder holds the drag pointer's icon.
    FileListActions(FileListView& list, PointerControl& pointer, UserDialogs& dialogs,
                    SettingsStore& settings, QString programFolder, PathStyle style = kNativeStyle);

    // "Add RTF File(s)".
    void PushButton1_Click();
    // "Add All RTF File(s) In Folder".
    void PushButton3_Click();
    // "Clear List".
    void PushButton6_Click();

    // List events.
    void KeyDown(int keyCode);
    void DoubleClick();
    void MouseDown();
    void ItemClick(int position);
    void MouseMove(QPoint listPoint, int screenY);
    void MouseUp();
    // Whether a drag from outside is offered a drop: only lists of local files are.
    static bool OffersDrop(const QList<QUrl>& urls);
    void Drop(const QStringList& paths);

    bool Dragging() const { return dragging_; }
    // Position of the dragged entry; 0 when there is none (never set, or removed).
    int DraggedEntry() const { return dragged_; }

private:
    void RemoveSelected();
    // Appends every file of the walked folders whose name matches the pattern, except names
    // starting with "~" and hidden files. run executes each numbered statement.
    void AppendFilesOf(const FolderQueue& queue, const QString& pattern,
                       const std::function<bool(int, const std::function<void()>&)>& run);
    QString StartEntry(const QString& folder) const;

    FileListView& list_;
    PointerControl& pointer_;
    UserDialogs& dialogs_;
    SettingsStore& settings_;
    QString programFolder_;
    PathStyle style_;
    bool dragging_ = false;
    int dragged_ = 0;
};

}  // namespace vellumate
