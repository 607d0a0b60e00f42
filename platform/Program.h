#pragma once

#include <QString>
#include <chrono>

namespace vellumate {

// The folder the executable runs from, without a trailing separator.
QString ProgramFolder();

// Lets the window process its pending events (a no-op without an application object). The one
// place the program's logic pumps events.
void ProcessPendingEvents();

// Waits the given seconds on a monotonic clock while the window keeps processing its events.
void WaitSeconds(double seconds);

// Pauses for the duration while the window keeps processing its events (waiting in the event
// loop rather than polling it); a plain sleep without an application object.
void PauseWithEvents(std::chrono::milliseconds duration);

}  // namespace vellumate
