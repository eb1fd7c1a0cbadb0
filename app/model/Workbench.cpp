// The workbench's own operations: saving updates, handing them to the
// assistant and ticking off reminders. Every store change runs here on the UI
// thread, so the program never contends with its own refresh for a lock.
#include "app/model/AppModel.h"

#include "app/model/ModelTexts.h"
#include "app/model/UserQuestions.h"
#include "core/business/BusinessMessages.h"
#include "core/business/BusinessStore.h"
#include "core/foundation/NativeError.h"

namespace corvantile {

namespace {
constexpr std::uint64_t kConfigLimit = 524288;
}

QString AppModel::save(const QString& text)
{
    if (!m_workspace) {
        throw NativeError(texts::kSaveNeedsWorkspace.toStdString());
    }
    const Record note = BusinessStore(m_workspace->store().root()).add(text.toStdString());
    // Stored: from here on the save has succeeded. The list reloads on the
    // worker, whose own errors (another unreadable note) go to the status line
    // as for any refresh, after this message.
    setMessage(texts::kSavedLocally);
    refreshBusiness();
    return QString::fromStdString(string(note, "Id"));
}

void AppModel::sendNote(const QString& text)
{
    if (!m_workspace) {
        throw NativeError(texts::kSendNeedsWorkspace.toStdString());
    }
    const Record note = BusinessStore(m_workspace->store().root()).add(text.toStdString());
    refreshBusiness();
    try {
        handoff(QString::fromStdString(string(note, "Id")), QString());
    } catch (...) {
        // The note is saved whatever happened to the hand-off.
        setMessage(texts::kNoteSaved + errorText(std::current_exception()));
    }
}

void AppModel::handoff(const QString& noteID, const QString& ticketID)
{
    const AssistantConnection connection = configureAssistant();
    const std::string workspace = m_workspacePath.toStdString();
    const std::string text = !noteID.isEmpty()
        ? AssistantConnection::handoff(noteID.toStdString(), workspace)
        : AssistantConnection::decisionHandoff(ticketID.toStdString(), workspace);
    m_questions.copy(QString::fromStdString(text));
    const AssistantOpening opening = openAssistant();
    if (opening != AssistantOpening::ConnectionCopied) {
        setMessage(opening == AssistantOpening::Opened ? texts::kHandedOff : texts::kInstructionCopied);
    }
}

void AppModel::completeReminder(const QString& id)
{
    if (m_workspace) {
        std::optional<BusinessStore> store;
        try {
            store.emplace(m_workspace->store().root());
        } catch (...) {
        }
        if (store) {
            try {
                store->completeAction(id.toStdString(), true);
            } catch (...) {
                setMessage(errorText(std::current_exception()));
                return;
            }
        }
    }
    refreshBusiness();
}

void AppModel::tidyWorkspace(bool automatic)
{
    if (!m_workspace || (automatic && m_tidying)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (automatic && m_lastTidy && now - *m_lastTidy < std::chrono::minutes(10)) {
        return;
    }
    m_tidying = true;
    m_lastTidy = now;
    struct Tidied {
        std::string text; // empty: nothing to tell
        bool again = false;
    };
    const std::filesystem::path root = m_workspace->store().root();
    m_workspaceQueue.post(
        [root, automatic] {
            BusinessStore store(root);
            Tidied result;
            if (automatic && !store.crowded()) {
                return result;
            }
            const auto summary = store.settle();
            result.again = !summary.complete;
            if (summary.moved > 0) {
                result.text = BusinessStore::summaryText(summary);
            } else if (!automatic) {
                result.text = summary.complete ? messages::kNothingToSettle : messages::kBusy;
            }
            return result;
        },
        [this, root, automatic](std::exception_ptr error, Tidied result) {
            m_tidying = false;
            if (!m_workspace || m_workspace->store().root() != root) {
                return;
            }
            if (result.again) {
                m_lastTidy.reset(); // the queue was busy: the next refresh tries again
            }
            if (error) {
                if (!automatic) {
                    setMessage(errorText(error));
                }
                return;
            }
            if (!result.text.empty()) {
                setMessage(QString::fromStdString(result.text));
                refreshBusiness();
            }
        });
}

void AppModel::copyConnection()
{
    try {
        const AssistantConnection connection = configureAssistant();
        const Record config = jsonRecord(connection.home().read(AssistantConnection::kConfigFile, kConfigLimit));
        const Json entry = config.at("mcpServers").at(AssistantConnection::kKey);
        const Json servers = { { "mcpServers", { { AssistantConnection::kKey, entry } } } };
        m_questions.copy(QString::fromStdString(jsonData(servers)));
        setMessage(texts::kConnectionCopied);
    } catch (...) {
        setMessage(errorText(std::current_exception()));
    }
}

} // namespace corvantile
