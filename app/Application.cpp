#include "app/Application.h"

#include <cstdlib>

#include "app/Startup.h"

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
