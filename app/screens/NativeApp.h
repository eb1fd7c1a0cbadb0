#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include "app/screens/MainWindow.h"

namespace corvantile {

class AppModel;
class DesktopNotifier;
class TrayMenu;
class WorkDetailSheet;
class UserQuestions;

// The program's frame: the one main window, the menu-bar item when the
// desktop has a tray, and the work scheduled by the launch options.
//
// Closing the window keeps the program running only while a tray icon exists;
// without one nothing could bring the window back, so closing quits.
class NativeApp : public QObject {
    Q_OBJECT
public:
    // The model the launch-time code reaches; set whenever a window is shown.
    static AppModel* model;

    // Notifications go through `bus` (the session bus unless given).
    NativeApp(AppModel& model, UserQuestions& questions, bool tray, QObject* parent = nullptr);
    NativeApp(AppModel& model, UserQuestions& questions, bool tray, const QDBusConnection& bus,
        QObject* parent = nullptr);
    ~NativeApp() override;

    // Loads Qt's own Chinese texts (context menus of text fields, file
    // dialogs, message-box buttons) from the system's Qt translations; false
    // when they are not installed, and the program then goes on in English.
    static bool loadQtTranslations();

    // Shows the window and schedules --confirm-update and --native-smoke-test.
    void start();
    // Shows the window (a new one after it was closed) and brings it forward.
    void openWindow();

    // Shows the window with the review sheet of one record (a notification
    // was activated); a sheet already open gives way to it.
    void openRecord(const QString& kind, const QString& id);

    MainWindow* window() const { return m_window; }
    TrayMenu* tray() const { return m_tray; }
    DesktopNotifier* notifier() const { return m_notifier; }
    // The sheet openRecord() opened, while it is open.
    WorkDetailSheet* sheet() const;

private:
    void windowClosed();

    AppModel& m_model;
    UserQuestions& m_questions;
    QPointer<MainWindow> m_window;
    QPointer<WorkDetailSheet> m_sheet;
    TrayMenu* m_tray = nullptr;
    DesktopNotifier* m_notifier = nullptr;
};

} // namespace corvantile
