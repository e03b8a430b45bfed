#include "signalwatcher.h"

#include <QMetaObject>
#include <windows.h>

namespace {

QString eventName(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
        return QStringLiteral("Ctrl+C");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("Ctrl+Break");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("console close");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("logoff");
    case CTRL_SHUTDOWN_EVENT:
        return QStringLiteral("shutdown");
    default:
        return QStringLiteral("console event %1").arg(event);
    }
}

} // namespace

SignalWatcher::SignalWatcher(QObject* parent)
    : QObject(parent)
{
}

SignalWatcher::~SignalWatcher()
{
    if (active != this)
        return;
    SetConsoleCtrlHandler(&SignalWatcher::consoleEvent, FALSE);
    active = nullptr;
}

bool SignalWatcher::start()
{
    active = this;
    return SetConsoleCtrlHandler(&SignalWatcher::consoleEvent, TRUE) != FALSE;
}

int __stdcall SignalWatcher::consoleEvent(unsigned long event)
{
    SignalWatcher* watcher = active;
    if (!watcher)
        return FALSE;
    QMetaObject::invokeMethod(
        watcher, [watcher, reason = eventName(event)] { emit watcher->stopRequested(reason); },
        Qt::QueuedConnection);
    // After these the system ends the process as soon as we return: give the event loop the
    // few seconds the system allows to stop first.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        for (int waited = 0; active && waited < 4000; waited += 50)
            Sleep(50);
    }
    return TRUE;
}
