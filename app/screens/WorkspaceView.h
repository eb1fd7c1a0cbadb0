#pragma once

#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "core/foundation/Records.h"

class QButtonGroup;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QVBoxLayout;

namespace corvantile {

class AppModel;
class WorkDetailSheet;

// The workbench page: updates, work list and reminders. It reads the model and
// calls its operations; the lists are redrawn whenever the model's change.
class WorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceView(AppModel& model, QWidget* parent = nullptr);

    // The work-list filters, in the picker's order.
    static const QStringList& filters();
    // Whether a decision request (`ticket`) or a note with `status` is listed
    // under `filter`.
    static bool passes(const QString& filter, bool ticket, const std::string& status);
    // A reminder counts as done only when its `Done` member is the JSON true.
    static bool done(const Record& reminder);
    // The reminder's second line: review date (or "待确认") and owner.
    static QString reviewLine(const Record& reminder);

    const QString& filter() const { return m_filter; }
    const QString& selectedID() const { return m_selectedID; }
    const QString& selectedKind() const { return m_selectedKind; }
    bool showDetail() const { return m_showDetail; }
    // Called when the review of the selected record has ended.
    void closeDetail() { m_showDetail = false; }
    // The review sheet of the selected record while it is open.
    WorkDetailSheet* sheet() const;

signals:
    // A row was pressed: `kind` is "ticket" or "note".
    void recordSelected(const QString& kind, const QString& id);

private:
    QWidget* header();
    QWidget* location();
    QWidget* firstUse();
    QWidget* inputCard();
    QWidget* filterPicker();
    void setFilter(const QString& filter);
    void updateHeader();
    void updateLocation();
    void updateInput();
    void rebuildList();
    void rebuildReminders();
    void select(const QString& kind, const QString& id);
    void submit(bool send);

    AppModel& m_model;
    QString m_filter;
    QString m_selectedID;
    QString m_selectedKind;
    bool m_showDetail = false;
    QPointer<WorkDetailSheet> m_sheet;

    QLabel* m_badge = nullptr;
    QLabel* m_path = nullptr;
    QMenu* m_locationMenu = nullptr;
    QAction* m_openFolder = nullptr;
    QWidget* m_firstUse = nullptr;
    QPushButton* m_connection = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QWidget* m_submitRow = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_send = nullptr;
    QButtonGroup* m_filterGroup = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QWidget* m_reminders = nullptr;
    QVBoxLayout* m_reminderLayout = nullptr;
};

// One work-list row: symbol, title and subtitle, status and a chevron; the
// whole row is the button face. Its accessible name is the title.
class WorkRow : public QPushButton {
    Q_OBJECT
public:
    WorkRow(const QString& title, const QString& subtitle, const QString& status, int symbol, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
};

} // namespace corvantile
