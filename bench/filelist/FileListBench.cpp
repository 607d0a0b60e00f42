// Adds 32,767 entries to the real list through "Add All RTF File(s) In Folder" and reports the
// time taken and the longest time the window went without processing events.
//
//   QT_QPA_PLATFORM=offscreen build/bin/bench_filelist
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"

using namespace vellumate;

namespace {

constexpr int kEntries = 32767;

// Scripts the folder load: every folder prompt answers with the tree's root and every text prompt
// with "rtf". Message texts go to standard error and are answered Ok.
class ScriptedDialogs : public UserDialogs {
public:
    explicit ScriptedDialogs(QString folder) : folder_(std::move(folder)) {}
    MessageAnswer ShowMessage(const QString& text, const QString&, MessageButtons,
                              MessageIcon) override {
        std::fprintf(stderr, "box: %s\n", qPrintable(text));
        return MessageAnswer::Ok;
    }
    QString AskText(const QString&, const QString&, const QString&) override {
        return QStringLiteral("rtf");
    }
    QString OpenFiles(const QString&, const QString&) override { return {}; }
    QString PickFolder(const QString&, const QString&) override { return folder_; }

private:
    QString folder_;
};

// Re-posts itself at every pass of the event loop and keeps the longest gap between passes.
class Heartbeat : public QObject {
public:
    // Restarts the clock and the counts, then posts the first event, so the first gap is measured
    // from this point.
    void Start() {
        clock_.start();
        last_ = 0;
        longest_ = 0;
        beats_ = 0;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
    }
    // Each user event posts the next one, so one is handled on every pass of the event loop. The
    // time between two of them is therefore how long the window went without processing events.
    bool event(QEvent* e) override {
        if (e->type() != QEvent::User) return QObject::event(e);
        const qint64 now = clock_.nsecsElapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
        ++beats_;
        QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        return true;
    }
    double LongestMs() const { return longest_ / 1e6; }
    qint64 Beats() const { return beats_; }

private:
    QElapsedTimer clock_;
    qint64 last_ = 0, longest_ = 0, beats_ = 0;
};

void MakeFiles(const QString& root, int folders) {
    for (int i = 0; i < kEntries; ++i) {
        // Files are dealt across the folders by i % folders, and only the first "folders" values
        // of i create a folder, one each. With 300 folders, file 300 goes back into folder 0.
        const QString folder = QStringLiteral("%1/folder %2").arg(root).arg(i % folders);
        if (i < folders) QDir().mkpath(folder);
        QFile file(QStringLiteral("%1/document %2.rtf").arg(folder).arg(i));
        // Opening for writing creates an empty file; its contents are never needed.
        file.open(QIODevice::WriteOnly);
    }
}

void Run(const char* label, const QString& root) {
    QTemporaryDir settings;
    ScriptedDialogs dialogs(root);
    ApplicationParts parts;
    parts.settings = SettingsStore(settings.path());
    parts.dialogs = &dialogs;
    parts.draw = [] { return 1; };
    parts.endProgram = [] {};
    Application app(std::move(parts));
    app.Start();
    // Lets the start-up events run before the clock starts.
    QCoreApplication::processEvents();

    Heartbeat heartbeat;
    QElapsedTimer clock;
    clock.start();
    heartbeat.Start();
    app.window().pushButton3->click();
    // The total time is read as soon as click() returns.
    const double totalMs = clock.nsecsElapsed() / 1e6;
    QCoreApplication::processEvents();  // the pass after the load ends its last gap
    // The entry count is read from the list itself, so a short load shows up in the output.
    std::printf(
        "%-28s: %6d entries in %7.1f ms, longest gap between event passes %6.1f ms "
        "(%lld passes)\n",
        label, app.window().listView1->Count(), totalMs, heartbeat.LongestMs(),
        static_cast<long long>(heartbeat.Beats()));
}

}  // namespace

int main(int argc, char** argv) {
    // The final argument 0 keeps any platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    QTemporaryDir trees;
    const QString one = trees.path() + "/one", many = trees.path() + "/many";
    std::printf("creating 2 x %d files under %s ...\n", kEntries, qPrintable(trees.path()));
    MakeFiles(one, 1);
    MakeFiles(many, 300);
    Run("one folder of 32,767 files", one);
    Run("300 folders, 32,767 files", many);
    return 0;
}
