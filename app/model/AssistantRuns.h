#pragma once

#include <QHash>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

class QProcess;

namespace corvantile {

class AppModel;

// The assistant runs without a window ("后台整理"): one per note or decision
// request, its output in `assistant-runs/<id>.log` of the data folder. When one
// ends, the record is read again: a run that changed nothing is a failure the
// user sees, in Chinese with the client's own words after it. UI thread.
class AssistantRuns : public QObject {
    Q_OBJECT
public:
    explicit AssistantRuns(AppModel& app);
    ~AssistantRuns() override;

    // Starts `program` with `arguments` in `folder` for the note (or, with
    // `ticket`, the decision request) `id`. Raises NativeError when it cannot
    // start; a run already going for the record is left going.
    void start(const QString& id, bool ticket, const QString& program, const QStringList& arguments,
        const QString& folder, const QString& assistantName);
    // Whether an assistant works on the record now.
    bool running(const QString& id) const { return m_runs.contains(id); }
    // Every record an assistant works on now.
    QSet<QString> working() const;
    // Ends the run (its helpers too); the record stays as it is.
    void stop(const QString& id);
    // The log of the record's last run (empty when it never ran).
    QString logFile(const QString& id) const;

signals:
    // A run started or ended for the record.
    void runsChanged(const QString& id);

private:
    struct Run {
        QProcess* process = nullptr;
        bool ticket = false;
        QString before; // the record's status and revision when it started
        QString assistant;
        bool stopped = false;
    };
    QString recordState(const QString& id, bool ticket) const;
    void finished(const QString& id);
    QString failureText(const Run& run, const QString& id) const;

    AppModel& m_app;
    QHash<QString, Run> m_runs;
};

} // namespace corvantile
