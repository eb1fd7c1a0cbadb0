#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace corvantile {

class AppModel;

// The main window's content: header with the help menu, the sidebar with the
// page buttons and the account button, the status strip and the current page.
class ContentView : public QWidget {
    Q_OBJECT
public:
    explicit ContentView(AppModel& model, QWidget* parent = nullptr);

    // The page widget now shown (rebuilt on every page change, with fresh state).
    QWidget* currentPage() const { return m_page; }

signals:
    void aboutRequested();

private:
    QWidget* header();
    QWidget* sidebar();
    QPushButton* nav(const QString& label, int symbol, const QString& page);
    // Makes `button` open `page` when pressed, clicked or toggled.
    void follow(QPushButton* button, const QString& page);
    QString shownPage() const;
    void showPage();
    void updateNav();
    void updateStatus();

    AppModel& m_model;
    QWidget* m_pageHost = nullptr;
    QPointer<QWidget> m_page;
    QLabel* m_message = nullptr;
    QProgressBar* m_busy = nullptr;
    QPushButton* m_accountButton = nullptr;
    QList<QPair<QPushButton*, QString>> m_navButtons;
};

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
