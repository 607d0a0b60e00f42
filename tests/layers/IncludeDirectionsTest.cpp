// The house rule: a room includes only what lies below it. Each source folder is a room; the table
// says, floor by floor from the ground, what each may include besides its own files. A file that
// includes a header from a higher floor (or from a room beside it) fails here, and so does a new
// source folder that nobody placed in the table.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <map>

#include "support/TempDir.h"

namespace {

struct Room {
    QString folder;
    // Rooms (folders) or single headers this room may include.
    QStringList mayInclude;
};

const QStringList kGround = {QStringLiteral("diag")};
const QStringList kPlatform = kGround + QStringList{QStringLiteral("platform")};
const QStringList kServices =
    kPlatform + QStringList{QStringLiteral("printing"), QStringLiteral("filelist")};
const QStringList kCore = kServices + QStringList{QStringLiteral("convert")};

// From the ground up.
const std::vector<Room> kRooms = {
    {"diag", {}},
    // The office plug-in's C interface is the one header platform takes from the tools.
    {"platform", kGround + QStringList{"tools/lo-automation/LoAutomation.h"}},
    {"platform/qt", kPlatform},
    {"printing", kPlatform},
    {"filelist", kPlatform},
    {"convert", kServices},
    // The two programs: the window, which embeds the rasteriser, and the batch converter.
    {"app", kCore + QStringList{"platform/qt", "tools/nconvert/RasteriserResource.h"}},
    // The batch converter renders in-process through the rasteriser library's C interface; its
    // main starts the HTTP service.
    {"batch", kCore + QStringList{"tools/nconvert/rasteriser.h", "batch/serve/HttpService.h",
                                  "batch/production"}},
    // Productions: numbering, load files, stamps; the converter's run drives them.
    {"batch/production", kCore + QStringList{"tools/nconvert/rasteriser.h"}},
    {"batch/cluster", kCore + QStringList{"batch"}},
    // The HTTP service stands on the converter's run; the program's main starts it (the one
    // header the batch room takes from it).
    {"batch/serve", kCore + QStringList{"batch", "tools/nconvert/rasteriser.h"}},
    // The tools own what they compile; the backend reads the settings file through the same
    // small library as the program that writes it.
    {"tools/nconvert", kGround},
    {"tools/nconvert/fuzz", {"tools/nconvert"}},
    {"tools/pdfwriter-backend", {"printing/PdfWriterSettings.h"}},
    {"tools/lo-automation", {}},
};

// Top-level folders outside the house: their sources may include anything of it.
const QStringList kApart = {"tests", "bench", "scripts", "packaging", "resources"};

// Every top-level folder whose sources the table must cover (build trees aside).
QStringList CodeFolders(const QString& root) {
    QStringList folders;
    for (const QString& name : QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!kApart.contains(name) && !name.startsWith("build")) folders << name;
    }
    return folders;
}

// The room a path (a file's, or an included header's) lies in: the longest folder of the table
// that holds it; empty when none does.
QString RoomOf(const QString& path) {
    QString best;
    for (const Room& room : kRooms) {
        if (path.startsWith(room.folder + '/') && room.folder.size() > best.size()) {
            best = room.folder;
        }
    }
    return best;
}

const Room* FindRoom(const QString& folder) {
    for (const Room& room : kRooms) {
        if (room.folder == folder) return &room;
    }
    return nullptr;
}

bool Allowed(const Room& from, const QString& header) {
    const QString target = RoomOf(header);
    if (target == from.folder) return true;
    for (const QString& allowed : from.mayInclude) {
        if (header == allowed || (!target.isEmpty() && target == allowed)) return true;
    }
    return false;
}

// Every include that breaks the table, and every source file outside it, as
// "file: includes header" or "file: in no room".
QStringList Violations(const QString& root) {
    static const QRegularExpression include(QStringLiteral(R"re(^\s*#\s*include\s+"([^"]+)")re"),
                                            QRegularExpression::MultilineOption);
    QStringList found;
    for (const QString& top : CodeFolders(root)) {
        QDirIterator files(root + '/' + top, {"*.h", "*.c", "*.cpp"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString relative = QDir(root).relativeFilePath(path);
            const Room* room = FindRoom(RoomOf(relative));
            if (room == nullptr || RoomOf(relative) != QFileInfo(relative).path()) {
                found << relative + ": in no room";
                continue;
            }
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                found << relative + ": unreadable";
                continue;
            }
            const QString text = QString::fromUtf8(file.readAll());
            for (auto match = include.globalMatch(text); match.hasNext();) {
                const QString header = match.next().captured(1);
                // A bare name is a neighbour in the same folder.
                if (!header.contains('/')) continue;
                if (!Allowed(*room, header)) found << relative + ": includes " + header;
            }
        }
    }
    found.sort();
    return found;
}

}  // namespace

TEST(IncludeDirections, EveryRoomIncludesOnlyWhatLiesBelowIt) {
    const QString root = qEnvironmentVariable("VELLUMATE_SOURCE");
    ASSERT_TRUE(QFileInfo(root + "/diag/Failure.h").isFile()) << root.toStdString();
    const QStringList violations = Violations(root);
    EXPECT_TRUE(violations.isEmpty()) << "reaching up or sideways in the house:\n"
                                      << violations.join('\n').toStdString();
}

TEST(IncludeDirections, CatchesUpwardSidewaysAndUnplacedIncludes) {
    struct Case {
        const char* file;
        const char* header;
        bool allowed;
    } cases[] = {
        {"convert/Run.cpp", "app/MainWindowView.h", false},      // up
        {"printing/Print.cpp", "filelist/FolderWalk.h", false},  // beside
        {"diag/Report.cpp", "platform/Program.h", false},        // the ground reaches up
        {"platform/Files.cpp", "platform/qt/QtShell.h", false},  // the core into the window layer
        {"tools/nconvert/x.c", "convert/FileUtil.h", false},     // a tool into the house
        {"batch/Plan.cpp", "app/Application.h", false},          // one roof into the other
        {"convert/Run.cpp", "printing/Printers.h", true},        // down
        {"app/Start.cpp", "diag/Guard.h", true},                 // down to the ground
        {"batch/cluster/main.cpp", "batch/BatchPlan.h", true},   // into its own program
        {"platform/Office.cpp", "tools/lo-automation/LoAutomation.h", true},
        {"filelist/Walk.cpp", "filelist/FolderWalk.h", true},  // its own room
        {"reports/Thing.cpp", "diag/Failure.h", false},        // a folder nobody placed
        {"convert/extra/Thing.cpp", "diag/Failure.h", false},  // nor inside a room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + c.header);
        vellumate::testing::TempDir tree;
        tree.Write(c.file, QByteArray("#include \"") + c.header + "\"\n");
        const QStringList violations = Violations(tree.path());
        EXPECT_EQ(violations.isEmpty(), c.allowed) << violations.join('\n').toStdString();
    }
}
