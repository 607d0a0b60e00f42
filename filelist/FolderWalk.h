#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

namespace vellumate {

class UserDialogs;

// An ordered collection of folder paths, each ending in a separator. Duplicates are allowed;
// positions count from 1.
class FolderQueue {
public:
    FolderQueue() = default;
    explicit FolderQueue(QStringList entries) : entries_(std::move(entries)) {}

    void Append(const QString& folder) { entries_.append(folder); }
    int Count() const { return static_cast<int>(entries_.size()); }
    const QString& Item(int position) const { return entries_.at(position - 1); }
    void Remove(int position) { entries_.removeAt(position - 1); }
    // Removes the first entry equal to the folder; returns its position, 0 when there is none.
    int RemoveFirst(const QString& folder);
    const QStringList& Entries() const { return entries_; }

private:
    QStringList entries_;
};

// Lets the window process its pending events at the points a long operation offers, but at most
// once per interval: a pass of the event loop costs far more than one directory entry, and a few
// milliseconds between passes are not noticeable.
class EventPump {
public:
    explicit EventPump(qint64 intervalMs = 5) : intervalNs_(intervalMs * 1000000) {}
    void operator()();

private:
    qint64 intervalNs_;
    QElapsedTimer sinceLast_;
};

// What the walk asks of the file system. The real one reads the disk; tests put failures and
// attribute values in its place.
class WalkFileSystem {
public:
    struct Folder {
        int attributes = 0;
        bool isRoot = false;
        // Identity of the real folder, so a folder reached through a link is walked once.
        quint64 device = 0;
        quint64 inode = 0;
    };

    virtual ~WalkFileSystem() = default;
    // The folder at the path; nothing when the path is not a folder or cannot be read (the
    // folder test). Throws Failure when a folder is there but cannot be examined.
    virtual std::optional<Folder> GetFolder(const QString& path);
    // Calls visit with the name of each subfolder (links to folders included) in name order
    // (NameOrderLess). Throws Failure with code 70 (permission denied), 76 (path not found) or
    // another code when the listing fails; names found before the failure are still visited.
    virtual void ForEachSubFolder(const QString& path,
                                  const std::function<void(const QString& name)>& visit);
};

WalkFileSystem& RealWalkFileSystem();

// Extends the queue by every subfolder of its folders, breadth-first by level. Folders that
// cannot be listed for lack of access or because they vanished are removed; a folder whose
// attributes are exactly 22 or 1046 contributes nothing; names of 260 characters or more and
// names with unsafe characters are left out with everything below them. Each real folder is
// walked once, so links that lead back up the tree end. Failures of the walk itself are reported
// through ReportError and the walk goes on.
void GetSubDirectories2016(FolderQueue& queue, bool recursive, UserDialogs& dialogs,
                           WalkFileSystem& fileSystem = RealWalkFileSystem());

// The file names returned by ListFiles, used from 1 to UpperBound(); UpperBound() is 0 when
// nothing matched.
class FileNameArray {
public:
    int UpperBound() const { return static_cast<int>(items_.size()) - 1; }
    // Index 1..UpperBound() (0 only when nothing matched).
    const QString& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }

private:
    friend FileNameArray ListFiles(const QString&, const QString&);
    std::vector<QString> items_{QString()};
};

// The names of the files (hidden ones included, folders excluded) in one folder that match the
// pattern, in name order (NameOrderLess). "*" and "?" are wildcards, letter case is
// ignored and "*.*" matches every name. Reports nothing: an unreadable folder lists nothing.
FileNameArray ListFiles(const QString& folder, const QString& pattern);

// The order in which the original platform's file system lists a folder: names compared code unit
// by code unit after upper-casing, so letter case does not count and "_" comes after the letters;
// names equal but for case are kept apart by their exact text, so the order is always the same.
// (Linux's own directory order is that of a hash table, which would scramble the list.)
bool NameOrderLess(const QString& a, const QString& b);

// Matches a name against a directory-search pattern ("*", "?", any letter case; a trailing ".*"
// also matches a name without extension, so "*.*" matches every name).
bool MatchesWildcard(const QString& name, const QString& pattern);

// True when the name holds a control character (below 32 or 127 to 159) or "?".
bool HasUnsafeChars(const QString& name);

// The folder dialog: the chosen folder without a trailing separator (the root keeps its one), or
// the empty text when cancelled.
QString BrowseForFolder(UserDialogs& dialogs, const QString& title, const QString& initialFolder);

}  // namespace vellumate
