#pragma once

#include <QMainWindow>

class QTimer;

namespace corvantile {

class AppModel;
class ContentView;

// The main window (identifier "workbench"). When first shown it runs the
// start-up task (restore, refresh, background check) and starts the three
// timers; closing it stops them and drops what the start-up task had left.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);

    ContentView* content() const { return m_content; }
    // Whether the start-up task has run to its end (for tests).
    bool started() const { return m_started; }

signals:
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void startUp();
    void showAbout();
    void fitScreen();

    AppModel& m_model;
    ContentView* m_content = nullptr;
    bool m_startedUp = false;
    bool m_started = false;
    QTimer* m_refresh = nullptr;
    QTimer* m_reporting = nullptr;
    QTimer* m_checks = nullptr;
};

} // namespace corvantile
