#include "filelist/FileListActions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include "diag/Failure.h"
#include "diag/Guard.h"
#include "diag/UserDialogs.h"
#include "filelist/FolderWalk.h"
#include "platform/Controls.h"
#include "platform/SettingsStore.h"

namespace vellumate {

namespace {

// A file whose attributes are exactly these is left out of folder loads and folder drops.
constexpr int kHiddenArchive = Attribute::kHidden + Attribute::kArchive;

using Runner = std::function<bool(int, const std::function<void()>&)>;

// A folder held open while its files are examined by name.
struct FolderDescriptor {
    explicit FolderDescriptor(const QString& folder)
        : fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~FolderDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;
    int fd;
};

Runner Guarded(Guard& guard) {
    return [&guard](int step, const std::function<void()>& statement) {
        return guard.Step(step, statement);
    };
}

}  // namespace

FileListActions::FileListActions(FileListView& list, PointerControl& pointer, UserDialogs& dialogs,
                                 SettingsStore& settings, QString programFolder, PathStyle style)
    : list_(list),
      pointer_(pointer),
      dialogs_(dialogs),
      settings_(settings),
      programFolder_(std::move(programFolder)),
      style_(style) {}

void FileListActions::PushButton1_Click() {
    Guard guard(dialogs_, Location::kAddFiles);
    // A selection that does not fit the dialog's buffer ends the click with its own box.
    guard.SetInterceptor([this](const Failure& failure) {
        if (failure.code() != FailureCode::kSelectionTooLarge) return false;
        dialogs_.ShowMessage(FileListText::kTooManyFiles, ApplicationTitle(), MessageButtons::Ok,
                             MessageIcon::None);
        return true;
    });
    FileListView& list = list_;
    QString selection;
    guard.Step(100, [&] {
        selection = dialogs_.OpenFiles(FileListText::kOpenTitle, FileListText::kOpenFilter);
    });
    if (guard.Stopped() || selection.isEmpty()) return;
    const QStringList parts = selection.split(QChar(u'\0'));
    if (parts.size() == 1) {
        guard.Step(102, [&] { list.Append(parts.first()); });
        return;
    }
    // The folder first, then each chosen name in the dialog's order.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        guard.Step(104, [&] { list.Append(JoinPath(parts.first(), parts[i], style_)); });
    }
}

void FileListActions::PushButton3_Click() {
    Guard guard(dialogs_, Location::kAddFolder);
    QString answer;
    guard.Step(100, [&] {
        answer = dialogs_.AskText(FileListText::kExtensionPrompt, ApplicationTitle(),
                                  settings_.Read(FileListText::kExtensionKey, "rtf"));
    });
    if (answer.isEmpty()) return;
    guard.Step(102, [&] { settings_.Write(FileListText::kExtensionKey, answer); });

    QString folder;
    guard.Step(104, [&] {
        folder = BrowseForFolder(dialogs_, FileListText::kFolderTitle,
                                 settings_.Read(FileListText::kLastFolderKey, QString()));
    });
    if (folder.isEmpty()) return;
    guard.Step(106, [&] { settings_.Write(FileListText::kLastFolderKey, folder); });

    guard.Step(108, [&] { pointer_.SetPointer(PointerShape::Wait); });
    FolderQueue queue;
    guard.Step(110, [&] {
        queue = FolderQueue(QStringList{StartEntry(folder)});
        GetSubDirectories2016(queue, true, dialogs_);
    });
    AppendFilesOf(queue, QStringLiteral("*.") + answer, Guarded(guard));
    guard.Step(116, [&] { pointer_.SetPointer(PointerShape::Default); });
}

void FileListActions::PushButton6_Click() {
    Guard guard(dialogs_, Location::kClearList);
    guard.Step(100, [&] {
        if (pointer_.Busy()) return;
        list_.Clear();
        dragged_ = 0;
    });
}

void FileListActions::AppendFilesOf(const FolderQueue& queue, const QString& pattern,
                                    const Runner& run) {
    FileListView& list = list_;
    // Besides the walk's own points: a folder of tens of thousands of files must not freeze the
    // window while they are added.
    EventPump letWindowProcessEvents;
    const QStringList folders = queue.Entries();
    for (const QString& entry : folders) {
        const QString folder = entry.chopped(1);  // without its trailing separator
        FileNameArray names;
        run(112, [&] { names = ListFiles(folder, pattern); });
        const FolderDescriptor opened(entry);
        for (int i = 1; i <= names.UpperBound(); ++i) {
            letWindowProcessEvents();
            if (names[i].startsWith(QLatin1Char('~'))) continue;
            const QString path = JoinPath(folder, names[i], style_);
            // One look at the file answers both tests: an existing file (links followed) whose
            // attributes are not exactly hidden + archive.
            const int attributes =
                opened.fd >= 0 ? FileAttributesAt(opened.fd, names[i]) : FileAttributes(path);
            if (attributes < 0 || (attributes & Attribute::kArchive) == 0 ||
                attributes == kHiddenArchive) {
                continue;
            }
            run(114, [&] { list.Append(path); });
        }
    }
}

QString FileListActions::StartEntry(const QString& folder) const {
    // A root already ends in its separator.
    return folder.endsWith(style_.separator) ? folder : folder + style_.separator;
}

void FileListActions::RemoveSelected() {
    if (pointer_.Busy()) return;
    FileListView& list = list_;
    const int selected = list.Selected();
    if (list.Count() == 0 || selected == 0) return;
    list.Remove(selected);
    // The dragged entry is a reference to an entry: it follows its entry or goes with it.
    if (dragged_ == selected) {
        dragged_ = 0;
    } else if (dragged_ > selected) {
        --dragged_;
    }
}

void FileListActions::KeyDown(int keyCode) {
    if (keyCode == kDeleteKey) RemoveSelected();
}

void FileListActions::DoubleClick() { RemoveSelected(); }

void FileListActions::MouseDown() {
    dragging_ = true;
    // A press away from the entries moves nothing: only an entry clicked in this press is dragged.
    dragged_ = 0;
}

void FileListActions::ItemClick(int position) {
    FileListView& list = list_;
    if (position < 1 || position > list.Count()) return;
    list.ShowDragPointer(JoinPath(programFolder_, FileListText::kDragIcon));
    list.Select(position);
    dragged_ = position;
}

void FileListActions::MouseMove(QPoint listPoint, int screenY) {
    if (!pointer_.Busy()) pointer_.SetPointer(PointerShape::Default);
    if (!dragging_) return;
    FileListView& list = list_;
    const int under = list.HitTest(listPoint);
    if (under == 0 || dragged_ == 0 || dragged_ > list.Count()) return;
    const QString draggedText = list.Text(dragged_);
    const QString underText = list.Text(under);
    if (draggedText == underText) return;

    list.SetText(dragged_, underText);
    list.SetText(under, draggedText);
    list.Select(under);
    dragged_ = under;
    if (screenY < kScrollUpBelow && under >= 2) {
        list.ScrollTo(under - 1);
    } else if (screenY >= kScrollDownFrom && list.Count() >= under + 1) {
        list.ScrollTo(under + 1);
    }
}

void FileListActions::MouseUp() {
    dragging_ = false;
    list_.ShowArrowPointer();
}

bool FileListActions::OffersDrop(const QList<QUrl>& urls) {
    if (urls.isEmpty()) return false;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) return false;
    }
    return true;
}

void FileListActions::Drop(const QStringList& paths) {
    FileListView& list = list_;
    const Runner direct = [](int, const std::function<void()>& statement) {
        statement();
        return true;
    };
    for (const QString& path : paths) {
        // A path that vanishes or cannot be examined while the drop runs costs that path only;
        // the entries added so far stay. The walk reports its own failures.
        try {
            if (!IsFolder(path)) {
                list.Append(path);
                continue;
            }
            FolderQueue queue(QStringList{StartEntry(path)});
            GetSubDirectories2016(queue, true, dialogs_);
            AppendFilesOf(queue, QStringLiteral("*.*"), direct);
        } catch (const std::exception&) {
            continue;
        }
    }
}

}  // namespace vellumate
