#include "app/Application.h"

#include <QPushButton>
#include <cstdlib>

#include "app/Startup.h"
#include "filelist/FileListActions.h"

namespace vellumate {

Application::Application() : Application(SettingsStore()) {}

Application::Application(SettingsStore settings)
    : settings_(std::move(settings)),
      form_(std::make_unique<Form1>()),
      dialogs_(std::make_unique<QtDialogs>(form_.get())),
      draw_(DrawOneToHundredFromClock),
      endProgram_([] { std::_Exit(0); }) {
    Connect();
}

Application::~Application() = default;

void Application::Connect() {
    form_->SetCloseHandler([this] { OnClose(); });

    // The file list: its own events, and the buttons that add to it and clear it.
    auto files = std::make_shared<FileListActions>(
        *form_, [this]() -> UserDialogs& { return Dialogs(); }, settings_);
    form_->listView1->SetActions(files);
    QObject::connect(form_->pushButton1, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton1_Click(); });
    QObject::connect(form_->pushButton3, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton3_Click(); });
    QObject::connect(form_->pushButton6, &QPushButton::clicked, form_.get(),
                     [files] { files->PushButton6_Click(); });
}

void Application::Load() {
    StartupContext context{*form_, settings_, Dialogs(), Shell(), draw_, {}, {}};
    RunStartup(context);
}

void Application::Start() {
    Load();
    form_->show();
}

void Application::OnClose() {
    // Closing ends the program at once, even in the middle of work.
    endProgram_();
}

}  // namespace vellumate
