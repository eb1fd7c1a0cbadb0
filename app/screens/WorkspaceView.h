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
class QScrollArea;
class QVBoxLayout;

namespace corvantile {

class SearchPanel;
class WorkDetailSheet;
class WorkListHistory;
class WorkListModel;
class WorkListView;
class WorkspaceSession;

// The workbench page. What the day needs comes first: "今天" (reminders due
// today or overdue, and what waits for review), then the work list as the
// page's main content; the update editor stays one line high until it is
// used (Ctrl+N), and the later reminders follow the list. It reads the model
// and calls its operations; the lists are list views over row models that
// follow the model's lists record by record.
class WorkspaceView : public QWidget {
    Q_OBJECT
public:
    explicit WorkspaceView(WorkspaceSession& session, QWidget* parent = nullptr);
    ~WorkspaceView() override;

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

    // The work list and the reminders (their rows are in their models):
    // those due today or overdue in "今天", the others below the work list.
    WorkListView* workList() const { return m_listView; }
    WorkListView* todayList() const { return m_todayView; }
    WorkListView* reminderList() const { return m_reminderView; }
    // Whether the update editor is open (full height, with its buttons).
    bool editorOpen() const { return m_editorOpen; }
    // "更早的记录" under "全部记录": the yearly archive.
    WorkListView* historyList() const { return m_historyView; }
    WorkListHistory* history() const { return m_history; }
    // The search field and its results above the work list.
    SearchPanel* searchPanel() const { return m_searchPanel; }
    // Presses the work row titled `title`, as a click does; false when no row has it.
    bool pressRow(const QString& title);

signals:
    // A row was pressed: `kind` is "ticket" or "note".
    void recordSelected(const QString& kind, const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* header();
    QWidget* location();
    QWidget* firstUse();
    QWidget* inputCard();
    QWidget* todayBand(QWidget* page);
    // How many reminders "今天" shows until it is opened out.
    int todayRows() const;
    // What a reminder row's buttons and menu do, in either list.
    void followReminders(WorkListView* list);
    void openReminder(const QString& id);
    QMenu* reminderMenu(const QString& id, bool withComplete);
    void choosePostponeDate(const QString& id);
    // Opens the editor while it has the focus or holds text.
    void updateEditorSize();
    QWidget* filterPicker();
    // "更早的记录" below the work list, and the reminders below that.
    QWidget* historyBlock(QWidget* page);
    QWidget* remindersBlock(QWidget* page);
    // Lists and header follow the search field and the session.
    void followSearch();
    void followSession();
    void setFilter(const QString& filter);
    void updateHeader();
    void updateLocation();
    void updateInput();
    void updateList();
    void updateReminders();
    void updateHistory();
    void markPending();
    void select(const QString& kind, const QString& id);
    void submit(bool send);
    void handOffSaved();

    WorkspaceSession& m_session;
    QString m_filter;
    QString m_selectedID;
    QString m_selectedKind;
    bool m_showDetail = false;
    QPointer<WorkDetailSheet> m_sheet;
    // The note "仅保存" stored last: marked once the refresh lists it.
    QString m_savedID;
    QString m_pendingMark;

    QScrollArea* m_scroll = nullptr;
    SearchPanel* m_searchPanel = nullptr;
    QWidget* m_filterBar = nullptr;
    QLabel* m_badge = nullptr;
    QLabel* m_path = nullptr;
    QMenu* m_locationMenu = nullptr;
    QAction* m_openFolder = nullptr;
    QAction* m_tidy = nullptr;
    QWidget* m_firstUse = nullptr;
    QWidget* m_inputCard = nullptr;
    QLabel* m_inputHeading = nullptr;
    bool m_editorOpen = true;
    // Focus anywhere in the application opens or closes the editor; dropped
    // before the children go, as closing a child sheet moves the focus.
    QMetaObject::Connection m_focusFollow;
    QWidget* m_today = nullptr;
    QPushButton* m_todayReview = nullptr;
    QPushButton* m_todayMore = nullptr;
    bool m_todayExpanded = false;
    WorkListModel* m_todayRows = nullptr;
    WorkListView* m_todayView = nullptr;
    QPushButton* m_connection = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QWidget* m_submitRow = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_send = nullptr;
    QWidget* m_savedBar = nullptr;
    QButtonGroup* m_filterGroup = nullptr;
    WorkListModel* m_rows = nullptr;
    WorkListView* m_listView = nullptr;
    QLabel* m_empty = nullptr;
    QWidget* m_historyBlock = nullptr;
    WorkListHistory* m_history = nullptr; // the session's
    WorkListView* m_historyView = nullptr;
    QWidget* m_reminders = nullptr;
    WorkListModel* m_reminderRows = nullptr;
    WorkListView* m_reminderView = nullptr;
};

} // namespace corvantile
