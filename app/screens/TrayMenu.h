#pragma once

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace corvantile {

class AppModel;

// The menu-bar item: opens the window, shows how many records wait for the
// user (pressed, it opens the workbench), announces a new version and quits.
class TrayMenu : public QObject {
    Q_OBJECT
public:
    TrayMenu(AppModel& model, QObject* parent = nullptr);
    ~TrayMenu() override;

    QMenu* menu() const { return m_menu; }
    QSystemTrayIcon* icon() const { return m_icon; }

signals:
    void openRequested();
    void quitRequested();

private:
    void update();

    AppModel& m_model;
    QMenu* m_menu = nullptr;
    QSystemTrayIcon* m_icon = nullptr;
    QAction* m_count = nullptr;
    QAction* m_release = nullptr;
};

} // namespace corvantile
