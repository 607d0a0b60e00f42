/*
 * Builds the windowed program from given or default parts and connects each control to its
 * handler. The constructor replaces each missing part with the real one, then builds the
 * conversion steps and the run on the window, dialogs and printers, and Connect attaches the
 * handlers. Load or Start must follow to run start-up. Closing the window stops the office
 * processes, abandons the run and ends the process.
 */
#include "app/Application.h"

#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <cstdlib>

#include "app/Samples.h"
#include "app/Startup.h"
#include "convert/SystemSteps.h"
#include "diag/Guard.h"
#include "filelist/FileListActions.h"
#include "filelist/FolderWalk.h"
#include "platform/OfficeRegistry.h"
#include "platform/Program.h"
#include "printing/PdfWriter.h"
#include "printing/Printers.h"
#include "printing/WordProcessor.h"

namespace vellumate {

Application::Application(ApplicationParts parts)
    : settings_(std::move(parts.settings)),
      form_(std::make_unique<Form1>()),
      printers_(parts.printers),
      dialogs_(parts.dialogs),
      shell_(parts.shell),
      programFolder_(parts.programFolder.isEmpty() ? ProgramFolder() : parts.programFolder),
      draw_(parts.draw ? std::move(parts.draw) : DrawOneToHundredFromClock),
      endProgram_(parts.endProgram ? std::move(parts.endProgram) : [] { std::_Exit(0); }) {
    // Members are initialised in declaration order, so form_ exists before the Qt dialogs that
    // take it as parent. The owners (cups_, qtDialogs_, qtShell_) stay null when the parts
    // supplied that piece.
    if (printers_ == nullptr) {
        cups_ = std::make_unique<CupsPrinterSystem>();
        printers_ = cups_.get();
    }
    if (dialogs_ == nullptr) {
        qtDialogs_ = std::make_unique<QtDialogs>(form_.get());
        dialogs_ = qtDialogs_.get();
    }
    if (shell_ == nullptr) {
        qtShell_ = std::make_unique<QtShell>();
        shell_ = qtShell_.get();
    }
    // Steps are made only after the printers and dialogs are settled, because the default
    // SystemSteps is built on them. run_ refers to steps_ and is declared after it, so it is
    // destroyed first.
    steps_ = std::move(parts.steps);
    if (!steps_) {
        const QString pdfWriterSettings = parts.pdfWriterSettingsFile.isEmpty()
                                              ? PdfWriterSettingsFile()
                                              : parts.pdfWriterSettingsFile;
        steps_ = std::make_unique<SystemSteps>(*form_, Dialogs(), *printers_, pdfWriterSettings,
                                               std::move(parts.loadRasteriser));
    }
    run_ = std::make_unique<ConversionRun>(*form_, Dialogs(), *steps_, parts.timings);
    Connect();
}

Application::~Application() = default;

template <typename F>
void Application::Unguarded(const QString& location, F&& handler) {
    // An exception of any type stops here: it is turned into a failure report, and control returns
    // to the event loop.
    try {
        handler();
    } catch (...) {
        ReportError(Dialogs(), location, 0, ToFailure(std::current_exception()));
    }
}

void Application::Connect() {
    form_->SetCloseHandler([this] { OnClose(); });

    // The output location must exist before the handlers below can run, since they reach it
    // through this.
    outputLocation_ = std::make_unique<OutputLocation>(*form_, settings_, Dialogs());
    for (QRadioButton* option : {form_->option1, form_->option2}) {
        QObject::connect(option, &QRadioButton::clicked, form_.get(), [this] {
            Unguarded(Location::kOptionClick, [this] { outputLocation_->OptionClicked(); });
        });
    }
    QObject::connect(
        form_->text1, &QLineEdit::textChanged, form_.get(), [this](const QString& text) {
            // The text is taken by reference; the handler runs before the slot returns, while the
            // argument still exists.
            Unguarded(Location::kTextChange, [&] { outputLocation_->TextChanged(text); });
        });
    // There is no Unguarded wrapper here, because BrowseClicked sets up its own Guard.
    QObject::connect(form_->pushButton4, &QPushButton::clicked, form_.get(),
                     [this] { outputLocation_->BrowseClicked(); });
    QObject::connect(form_->pushButton2, &QPushButton::clicked, form_.get(),
                     [this] { run_->PushButton2_Click(); });
    QObject::connect(form_->pushButton7, &QPushButton::clicked, form_.get(), [this] {
        LoadSamples(form_->Files(), settings_, Dialogs(), Shell(), programFolder_);
    });

    // The file list: its own events, and the buttons that add to it and clear it.
    auto files = std::make_shared<FileListActions>(form_->Files(), *form_, Dialogs(), settings_,
                                                   programFolder_);
    // The list actions are shared: the list view and each button lambda hold a reference, and
    // files_ keeps one for AddStartPaths.
    files_ = files;
    form_->listView1->SetActions(files);
    QObject::connect(form_->pushButton1, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton1_Click(); });
    QObject::connect(form_->pushButton3, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton3_Click(); });
    QObject::connect(form_->pushButton6, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton6_Click(); });
}

void Application::Load() {
    StartupContext context{*form_, settings_, Dialogs(), Shell(), programFolder_, *this};
    RunStartup(context);
}

int Application::DrawOneToHundred() { return draw_(); }

void Application::RecordSamples() { vellumate::RecordSamples(settings_, programFolder_); }

void Application::CheckPdfWriterInstalled() {
    vellumate::CheckPdfWriterInstalled(*printers_, Dialogs());
}

void Application::Start() {
    Load();
    form_->show();
}

void Application::AddStartPaths(const QStringList& arguments) {
    QStringList paths;
    // Relative arguments resolve against the folder that is current at the call: "docs/a.rtf" run
    // from /home/u gives /home/u/docs/a.rtf. Absolute paths pass through unchanged.
    const QDir workingFolder = QDir::current();
    for (const QString& argument : arguments) {
        // An empty argument names no file; it would otherwise become the working folder.
        if (!argument.isEmpty()) paths << workingFolder.absoluteFilePath(argument);
    }
    // Nothing is dropped when every argument was empty.
    if (!paths.isEmpty()) files_->Drop(paths);
}

void Application::OnClose() {
    // Closing ends the program at once, even in the middle of work; a run in progress first gives
    // the user's default printer back and removes the rasteriser it installed.
    EndOfficeProcesses();  // the run's office, with its profile, pipes and temporary files
    run_->AbandonForClose();
    // This runs last, after the office processes and the run are dealt with; the window has
    // already accepted the close event.
    endProgram_();
}

}  // namespace vellumate
