#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/business/BusinessStore.h"
#include "core/foundation/Records.h"

namespace corvantile {

class WorkspaceSession;
class SerialQueue;

// The review of one record opened from the workbench: an inbox note with the
// assistant's archive proposal, or a decision request. It holds the record as
// last loaded, the user's comment and the last failure, and offers exactly the
// decisions that fit the record's status. Every decision is one store call on
// the current workspace, made on the UI thread; afterwards the record is
// reloaded and the workbench refreshed. It follows the record on disk: when the
// workbench's lists change and the record with them, it reloads in place while
// the user has typed nothing, and otherwise keeps the comment and says the
// view is outdated (its decisions then wait for reload()). A decision on a
// stale view is still refused by the store.
//
// The record itself is one small file read on the UI thread; what needs the
// customer folders (the customer names of the event cards, the documents of a
// decision request, the archive preview) is read in one pass on a worker after
// every load, and `detailsChanged` tells when it is there.
class WorkDetail : public QObject {
    Q_OBJECT
public:
    // A titled text block; blocks with an empty text are not shown.
    using Section = std::pair<QString, QString>;

    // One button of the sheet, left to right.
    struct Action {
        QString label;
        bool prominent = false;
        // "返回": the sheet closes and nothing else happens.
        bool closes = false;
        std::function<void()> run;
        // False: shown but not pressable (an archive whose preview was refused).
        bool enabled = true;
        // Shown on the left beside "返回", away from where the decision buttons
        // stand, so a second press never lands on it.
        bool leading = false;
    };

    // One customer file the archive writes: the block it adds on top.
    struct PreviewFile {
        QString path;
        QString block;
    };

    // `kind` "ticket" is a decision request; anything else a note.
    WorkDetail(WorkspaceSession& session, QString kind, QString id, QObject* parent = nullptr);
    ~WorkDetail() override;

    const QString& kind() const { return m_kind; }
    const QString& id() const { return m_id; }
    bool ticket() const { return m_kind == QLatin1String("ticket"); }
    // `kind` "volumes": the split of a customer's long files into yearly
    // volumes (`id` is the customer's); its preview shows every file whole.
    bool volumes() const { return m_kind == QLatin1String("volumes"); }
    const Record& record() const { return m_record; }
    const QString& feedback() const { return m_feedback; }
    const QString& error() const { return m_error; }
    void setFeedback(const QString& text);

    // "核对工单与依据" or "核对本次归档".
    QString title() const;
    // The record as last loaded lives in the yearly archive: it is shown for
    // reading only, with "返回" as its one button and no comment field.
    bool readOnly() const { return !m_archiveYear.isEmpty(); }
    // The line that says so, empty for an active record.
    QString readOnlyNotice() const;
    // The record changed on disk since it was shown and the user had typed a
    // comment: the sheet says so and offers reload(); its decisions are not
    // pressable until then.
    bool outdated() const { return m_outdated; }
    // The record as last loaded could be read (false before the first read
    // and after a failed one): only then are decisions offered.
    bool readable() const { return m_readable; }
    // The status of the record as the user reads it.
    QString statusText() const;

    // Fills the record, or the error line when it cannot be read; then reads
    // the details on a worker.
    void load();
    // Loads again after the user asked for it (the store refused a stale
    // view): the error line is cleared when the record could be read, the
    // comment stays.
    void reload();
    // Whether the details of the record as last loaded have been read.
    bool detailsReady() const { return m_detailsReady; }
    // Runs one store call on the current workspace; on success the comment and
    // the error are cleared, the workbench refreshes and the record reloads,
    // on failure the error line shows the store's words and the comment stays.
    // Does nothing for a read-only record.
    void act(const std::function<void(const BusinessStore&)>& operation);

    // The content blocks in their order. For a decision request the customer's
    // documents follow `leadingSections()` and the output buttons follow
    // `trailingSections()`; for a note the event cards and the archive preview
    // follow `leadingSections()`.
    std::vector<Section> leadingSections() const;
    std::vector<Section> trailingSections() const;
    // The customer's files (path, text) of a decision request; empty on any failure.
    std::vector<Section> documents() const;
    // A customer file's path as stored (`\`-separated) written with this
    // system's separator, for showing only.
    // The entries of `Outputs`, as stored.
    QStringList outputs() const;
    // One card per archived event, each a list of blocks; customer names come
    // with the details.
    std::vector<std::vector<Section>> eventCards() const;
    static std::vector<Section> eventCard(const Record& event, const QString& customerName);

    // What "确认归档" would write, file by file, computed by the same code as
    // the archive itself; empty unless the note holds a proposal to confirm.
    // `refusal` receives the store's words when the proposal cannot be applied.
    // Both come with the details.
    std::vector<PreviewFile> preview(QString* refusal = nullptr) const;

    // The buttons that fit the record as last loaded, "返回" first; only
    // "返回" while the record cannot be read.
    std::vector<Action> actions();

    // Opens one output of a decision request: an ordinary document with its
    // default application, anything that could run (a program, a launcher, a
    // script, a folder) only as its folder in the file manager. Entries that
    // leave the workspace and any failure are ignored.
    void openOutput(const QString& entry) const;

signals:
    void recordChanged();
    void detailsChanged();
    void feedbackChanged();
    void errorChanged();
    void outdatedChanged();

private:
    // The current workspace's store; nothing without a workspace or when it cannot be opened.
    std::optional<BusinessStore> store() const;
    void setError(const QString& text);
    void handoff(const QString& noteID, const QString& ticketID);
    // "停止助手整理" and "查看助手日志" while an assistant works on the record.
    void runActions(std::vector<Action>& actions);
    void clarify();
    void readDetails();
    std::vector<Action> decisions();
    // Reads the record again after the workbench's lists changed (see the
    // class comment); a record that cannot be read any more takes the
    // decisions away.
    void follow();
    // The record as the store has it now; raises when it cannot be read.
    Record readRecord(const BusinessStore& store) const;
    void setOutdated(bool outdated);
    void setUnreadable(std::exception_ptr error);

    WorkspaceSession& m_session;
    QString m_kind;
    QString m_id;
    Record m_record = Record::object();
    QString m_feedback;
    QString m_error;
    bool m_outdated = false;
    bool m_readable = false;

    // The archive year of the record as last loaded; empty while it is active.
    QString m_archiveYear;
    bool m_detailsReady = false;
    std::map<std::string, QString> m_customerNames;
    std::vector<Record> m_customers; // scanned with the details, for the archive
    std::vector<Section> m_documents;
    std::vector<PreviewFile> m_preview;
    QString m_refusal;
    std::string m_volumesVersion; // of the preview shown, which apply must still match
    std::unique_ptr<SerialQueue> m_details;
    // Answers of earlier loads that arrive late are dropped.
    int m_loads = 0;
};

} // namespace corvantile
