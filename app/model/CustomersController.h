#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "app/model/SerialQueue.h"

namespace corvantile {

class AppModel;
class WorkspaceSession;

// One customer on the customer page.
struct CustomerRow {
    QString id;
    QString name;
    QString folder;
    QString lastActivity; // "yyyy-MM-dd" or empty
    QString stateLine;
    QString problem; // "<file>：<why>" when a file could not be read
    int openReminders = 0;
    int overdueReminders = 0;
};

// One line of a customer's timeline. Everything here is stored text, shown
// as plain text.
struct StoryEntry {
    enum class Kind { archived, note, request };
    Kind kind = Kind::archived;
    QString day; // "yyyy-MM-dd"
    QString summary;
    QString source;
    QString project;
    QString contact;
    QString nextStep; // next action, owner and due day together
    QString status;   // notes and requests: their status label
};

struct StoryReminder {
    QString id;
    QString title;
    QString owner;
    QString due;
    bool overdue = false;
};

struct StoryVolume {
    QString year;
    QString file;
};

// A customer's story as its page shows it.
struct CustomerStoryData {
    QString id;
    QString name;
    QString folder;
    QStringList files;
    QStringList problems; // unreadable files and damaged blocks, each a sentence
    QList<StoryReminder> reminders;
    QList<StoryEntry> timeline; // newest first
    QList<StoryVolume> volumes; // newest year first, collapsed until read
};

// The customer page: every customer of the current workspace with its last
// activity, open and overdue reminders and state, and one customer's story.
// The lists are read on this controller's worker and kept current by the
// workspace's refreshes while the page is shown. Lives on the UI thread.
class CustomersController : public QObject {
    Q_OBJECT

public:
    enum class Sort { activity, overdue, name };

    explicit CustomersController(AppModel& app, WorkspaceSession& session);
    ~CustomersController() override;

    // ---- The list -----------------------------------------------------------
    // The customers that pass the filter, in the chosen order.
    const QList<CustomerRow>& rows() const { return m_rows; }
    // Every customer of the workspace, by name.
    const QList<CustomerRow>& all() const { return m_all; }
    bool loading() const { return m_loading; }
    Sort sort() const { return m_sort; }
    void setSort(Sort value);
    const QString& filter() const { return m_filter; }
    // Keeps the customers whose name, folder or state line holds `value`
    // (case folded).
    void setFilter(const QString& value);
    // Shown pages keep the list current; a hidden one reads again when shown.
    void setShown(bool shown);
    // Reads the list again on the worker; a request during a reading is
    // folded into one more after it. `done` runs once the result is applied.
    void reload(std::function<void()> done = {});
    // "yyyy-MM-dd" before which an open reminder is overdue; today unless set.
    void setToday(const QString& day) { m_today = day; }
    QString today() const;

    // ---- One customer -------------------------------------------------------
    // Reads the customer's story on the worker; storyChanged() when it is there.
    void openCustomer(const QString& id);
    void closeCustomer();
    const std::optional<CustomerStoryData>& story() const { return m_story; }
    // Reads one yearly volume of the open customer; volumeRead() then.
    void openVolume(const QString& file);
    // The entries of a volume read, or nullopt while it is not.
    std::optional<QList<StoryEntry>> volume(const QString& file) const;
    // Opens a customer file (relative path) with the user's editor when it is
    // an ordinary document, else its folder; the customer's folder for "".
    void openFile(const QString& relative);
    // Ticks a reminder off through the workspace, then reads the story again.
    void tickReminder(const QString& id);
    // Starts an update naming the open customer on the workbench.
    void writeUpdate();
    // The text the workbench's editor starts with once; empty after.
    QString takeDraft();

    // ---- Export -------------------------------------------------------------
    // Asks where to save ("导出"), then exports there; a name without a known
    // ending gets ".xlsx".
    void exportChosen();
    // Writes every customer and their open reminders to `path` (.xlsx or
    // .csv by its ending) on the worker; the status line says how it went.
    void exportTo(const QString& path, std::function<void()> done = {});
    bool exporting() const { return m_exporting; }

    bool working() const { return m_queue.busy(); }

signals:
    void rowsChanged();
    void loadingChanged();
    void storyChanged();
    void volumeRead(const QString& file);
    void exportingChanged();

private:
    struct StoryState;

    void startReload();
    void applyAll(QList<CustomerRow> all);
    void arrange();
    void readStory(const QString& id);

    AppModel& m_app;
    WorkspaceSession& m_session;
    SerialQueue m_queue;
    QList<CustomerRow> m_all;
    QList<CustomerRow> m_rows;
    Sort m_sort = Sort::activity;
    QString m_filter;
    QString m_today;
    bool m_shown = false;
    bool m_stale = true;
    bool m_loading = false;
    bool m_again = false;
    std::vector<std::function<void()>> m_waiters;
    std::vector<std::function<void()>> m_nextWaiters;
    std::optional<CustomerStoryData> m_story;
    std::shared_ptr<StoryState> m_storyState;
    QString m_draft;
    bool m_exporting = false;
};

} // namespace corvantile
