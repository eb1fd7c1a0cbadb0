// The assistant working without a window, one run per record.
#include "app/model/AssistantRuns.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

#include "app/model/AppModel.h"
#include "app/model/AssistantTexts.h"
#include "app/model/WorkspaceSession.h"
#include "core/assistant/AssistantProfiles.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/LocalStore.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {

// Measured in bytes of the log, not in characters. A log of at most 600 bytes is read whole.
constexpr qint64 kWordsShown = 600;

// The path is relative to the data folder. There is one log per record id, and start() truncates
// it, so only the latest run's output survives.
QString runLog(const QString& id)
{
    return QStringLiteral("assistant-runs/") + id + QStringLiteral(".log");
}

// The end of the log: what the client said last.
QString lastWords(const QString& file)
{
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    if (log.size() > kWordsShown) {
        log.seek(log.size() - kWordsShown);
    }
    return QString::fromUtf8(log.readAll()).trimmed();
}

} // namespace

AssistantRuns::AssistantRuns(AppModel& app) : QObject(&app), m_app(app) {}

AssistantRuns::~AssistantRuns()
{
    // Each run is marked stopped and its signals disconnected, so finished() does not run during
    // teardown. The process group gets SIGTERM, then the process is killed and waited for up to 3
    // seconds; runs are handled one after another.
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
        it->stopped = true;
        it->process->disconnect(this);
        ::kill(-static_cast<pid_t>(it->process->processId()), SIGTERM);
        it->process->kill();
        it->process->waitForFinished(3000);
    }
}

QSet<QString> AssistantRuns::working() const
{
    QSet<QString> ids;
    for (auto it = m_runs.begin(); it != m_runs.end(); ++it) {
        ids.insert(it.key());
    }
    return ids;
}

QString AssistantRuns::logFile(const QString& id) const
{
    const LocalStore* local = m_app.local();
    // Empty when there is no data folder or the record never had a run.
    if (!local || !local->exists(runLog(id).toStdString())) {
        return {};
    }
    return fromPath(local->path(runLog(id).toStdString(), false));
}

QString AssistantRuns::recordState(const QString& id, bool ticket) const
{
    // Gives "Status/Revision" of the record, for example "open/3". It is empty when there is no
    // store or the read throws. finished() compares this text before and after a run to tell
    // whether anything changed.
    const BusinessStore* store = m_app.session().store();
    if (!store) {
        return {};
    }
    try {
        const Record record = ticket ? store->ticket(id.toStdString()) : store->note(id.toStdString());
        return QString::fromStdString(string(record, "Status") + "/" + std::to_string(integer(record, "Revision")));
    } catch (...) {
        return {};
    }
}

void AssistantRuns::start(const QString& id, bool ticket, const QString& program, const QStringList& arguments,
    const QString& folder, const QString& assistantName)
{
    const LocalStore* local = m_app.local();
    // Nothing happens without a data folder, or while a run for this record is still going.
    if (!local || running(id)) {
        return;
    }
    const QString log = fromPath(local->path(runLog(id).toStdString(), true));
    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(folder);
    // Merged channels send stdout and stderr into the same log, which lastWords() later reads.
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardOutputFile(log, QIODevice::Truncate);
    // Standard input is the null device, so the client sees end of input instead of waiting for
    // someone to type.
    process->setStandardInputFile(QProcess::nullDevice());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), fromPath(m_app.environment().home));
    // The client's own words, without a stack trace after them.
    environment.insert(QStringLiteral("RUST_BACKTRACE"), QStringLiteral("0"));
    process->setProcessEnvironment(environment);
    // Its own process group, so that stopping it ends the bridge it started too.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });
    // `before` is captured before the process starts, so any change the run makes shows up as a
    // difference.
    Run run{process, ticket, recordState(id, ticket), assistantName, false};
    connect(process, &QProcess::finished, this, [this, id] { finished(id); });
    // A program that never starts emits no finished signal, so this error is routed to finished()
    // as well.
    connect(process, &QProcess::errorOccurred, this, [this, id](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            finished(id);
        }
    });
    // The run is inserted before start(), so signals emitted while starting find it by id.
    m_runs.insert(id, run);
    process->start();
    if (!process->waitForStarted(10000)) {
        const QString reason = process->errorString();
        // The error signal can reach finished() while waitForStarted() is still waiting, and
        // finished() erases the run; hence the check.
        if (m_runs.contains(id)) {
            m_runs.remove(id);
        }
        process->deleteLater();
        emit runsChanged(id);
        throw NativeError((texts::kRunFailedToStart + reason).toStdString());
    }
    emit runsChanged(id);
}

void AssistantRuns::stop(const QString& id)
{
    auto it = m_runs.find(id);
    if (it == m_runs.end()) {
        return;
    }
    // The flag makes finished() report a stop instead of a failure. Neither signal is awaited
    // here; finished() runs once the process has exited.
    it->stopped = true;
    const auto pid = static_cast<pid_t>(it->process->processId());
    if (pid > 0) {
        ::kill(-pid, SIGTERM);
    }
    it->process->terminate();
}

QString AssistantRuns::failureText(const Run& run, const QString& id) const
{
    const QString words = lastWords(logFile(id));
    // A failure to start outranks whatever the log says.
    if (run.process->error() == QProcess::FailedToStart) {
        return texts::kRunFailedToStart + run.process->errorString();
    }
    const QString ended = run.ticket ? texts::kNoDecisionResult : texts::kNoProposal;
    // A recognised cause gets its own text followed by the client's last words. Any other cause
    // falls back to the generic text for a note or a decision request, with the words appended
    // only when there are some.
    switch (runFailure(words.toStdString())) {
    case RunFailure::notSignedIn:
        return texts::kNotSignedIn + words;
    case RunFailure::outOfQuota:
        return texts::kOutOfQuota + words;
    case RunFailure::noNetwork:
        return texts::kNoNetwork + words;
    case RunFailure::other:
        break;
    }
    return words.isEmpty() ? ended : ended + texts::kClientSaid + words;
}

void AssistantRuns::finished(const QString& id)
{
    auto it = m_runs.find(id);
    if (it == m_runs.end()) {
        return;
    }
    // The run is copied before erase() invalidates the iterator.
    const Run run = *it;
    m_runs.erase(it);
    // A proposal or a reported result changed the record; anything else is
    // not done, whatever the client printed.
    if (run.stopped) {
        m_app.setMessage(texts::kRunStopped);
    } else if (recordState(id, run.ticket) == run.before) {
        m_app.setMessage(failureText(run, id));
    }
    // Deletion is deferred because this call can come from one of the process's own signals. The
    // session refresh lets views see the changed record.
    run.process->deleteLater();
    m_app.session().refresh();
    emit runsChanged(id);
}

} // namespace corvantile
