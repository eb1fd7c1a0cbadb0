#pragma once

#include <QPointer>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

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

} // namespace corvantile
