/*
 * Keeps a command-line assistant's entry under the bridge key in line with one workspace, going
 * only through the client's own commands and reading the result back. configure compares the
 * client's current entry with the install record through ours, refuses a foreign entry unless
 * replacement is allowed, and does nothing when our entry already matches. Otherwise it backs up
 * the client's file, removes and re-adds the entry with a new connection id, checks what the
 * client stored, and only then writes the record.
 */
#include "core/assistant/ClientConnection.h"

#include "core/assistant/AssistantConnection.h"
#include "core/assistant/AssistantMessages.h"
#include "core/assistant/ClientCommand.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecordLimit = 524288;
// Claude Code keeps its whole state in ~/.claude.json; it grows with use.
constexpr std::uint64_t kClientFileLimit = 64 * 1024 * 1024;
constexpr std::chrono::seconds kClientLimit{60};

// Only a non-object entry yields nullopt; the connection id is read only from an object env.
std::optional<ClientConnection::Entry> entryFrom(const Json& entry)
{
    if (!entry.is_object()) {
        return std::nullopt;
    }
    ClientConnection::Entry result;
    result.command = string(entry, "command");
    result.args = strings(entry, "args");
    if (auto env = entry.find("env"); env != entry.end() && env->is_object()) {
        result.connectionId = string(*env, "CORVANTILE_CONNECTION_ID");
    }
    return result;
}

// The client's words, trimmed to what a status line can show.
std::string clientWords(const std::string& output)
{
    // Trailing line ends and spaces go first, then only the last 600 bytes are kept: 1000 bytes of
    // output keep bytes 400 to 999.
    std::string words = output;
    while (!words.empty() && (words.back() == '\n' || words.back() == ' ' || words.back() == '\r')) {
        words.pop_back();
    }
    constexpr std::size_t kShown = 600;
    return words.size() > kShown ? words.substr(words.size() - kShown) : words;
}

} // namespace

ClientConnection::ClientConnection(LocalStore data, fs::path home, const AssistantProfile& profile, fs::path program,
    std::map<std::string, std::string> environment)
    : m_data(std::move(data)), m_home(std::move(home)), m_profile(profile), m_program(std::move(program)),
      m_environment(std::move(environment))
{
    // This overrides any HOME in `environment`, so the client works under m_home, the same folder
    // configFile and backup use.
    m_environment["HOME"] = m_home.string();
}

std::string ClientConnection::recordFile() const
{
    return "assistant-connections/" + std::string(m_profile.id) + ".json";
}

fs::path ClientConnection::configFile() const
{
    if (m_profile.id == "claude") {
        return m_home / ".claude.json";
    }
    if (m_profile.id == "gemini") {
        return m_home / ".gemini/settings.json";
    }
    // For Codex, CODEX_HOME in the client environment comes first, then this process's non-empty
    // CODEX_HOME, else .codex under m_home.
    auto codexHome = m_environment.find("CODEX_HOME");
    const char* fromProcess = std::getenv("CODEX_HOME");
    const fs::path folder = codexHome != m_environment.end() ? fs::path(codexHome->second)
        : fromProcess && *fromProcess                         ? fs::path(fromProcess)
                                                              : m_home / ".codex";
    return folder / "config.toml";
}

std::string ClientConnection::run(const std::vector<std::string>& arguments) const
{
    const ClientAnswer answer = runClient(m_program, arguments, m_environment, kClientLimit);
    // A non-zero exit, including -1 after a time-out, raises the refusal message followed by the
    // client's trimmed output.
    require(answer.exitCode == 0, messages::kClientRefused + clientWords(answer.output));
    return answer.output;
}

std::optional<ClientConnection::Entry> ClientConnection::current() const
{
    const std::string key = AssistantConnection::kKey;
    if (m_profile.id == "codex") {
        // Codex's file is TOML; its own listing gives the entry as JSON.
        const ClientAnswer answer = runClient(m_program, {"mcp", "get", key, "--json"}, m_environment, kClientLimit);
        if (answer.exitCode != 0) {
            return std::nullopt;
        }
        // Skips anything printed before the JSON object; in that listing the entry sits under
        // "transport".
        const std::size_t start = answer.output.find('{');
        const Record shown = jsonRecord(start == std::string::npos ? answer.output : answer.output.substr(start));
        return entryFrom(shown.value("transport", Json::object()));
    }
    const fs::path file = configFile();
    const LocalStore folder(file.parent_path());
    if (!folder.exists(file.filename().string())) {
        return std::nullopt;
    }
    const Record config = jsonRecord(folder.read(file.filename().string(), kClientFileLimit));
    auto servers = config.find("mcpServers");
    if (servers == config.end() || !servers->is_object() || !servers->contains(key)) {
        return std::nullopt;
    }
    return entryFrom(servers->at(key));
}

std::optional<Record> ClientConnection::record() const
{
    try {
        // Any failure to read or parse the record counts as no record, which makes ours false.
        return jsonRecord(m_data.read(recordFile(), kRecordLimit));
    } catch (...) {
        return std::nullopt;
    }
}

bool ClientConnection::ours(const Entry& entry, const std::optional<Record>& record) const
{
    // Ours only when a record exists, the command, arguments and connection id all equal the
    // recorded ones, and the id has the record id form.
    return record && entry.command == string(*record, "Executable") && entry.args == strings(*record, "Args")
        && entry.connectionId == string(*record, "ConnectionId") && isRecordID(entry.connectionId);
}

void ClientConnection::backup() const
{
    const fs::path file = configFile();
    const LocalStore folder(file.parent_path());
    if (folder.exists(file.filename().string())) {
        // Each backup gets a new uuid name that keeps the file's extension.
        m_data.preserve("connection-backups/" + uuid() + file.extension().string(),
            folder.read(file.filename().string(), kClientFileLimit));
    }
}

std::string ClientConnection::configure(const fs::path& workspace, const fs::path& bridge, bool allowReplace) const
{
    const BusinessStore business(workspace);
    const std::string& workspacePath = business.workspace();
    // The entry points at the copy this returns, not at `bridge` itself.
    const std::string command = AssistantConnection::installBridge(m_data, bridge);
    const std::vector<std::string> args{"--customer-inbox-mcp", "--workspace", workspacePath};

    const std::optional<Entry> existing = current();
    const std::optional<Record> known = record();
    if (existing) {
        const bool mine = ours(*existing, known);
        require(mine || allowReplace, messages::kForeignEntry, NativeError::Reason::needsConsent);
        // When our entry already has this command, these arguments and the recorded workspace,
        // nothing is run or written and the existing id is returned.
        if (mine && existing->command == command && existing->args == args && string(*known, "Workspace") == workspacePath) {
            return existing->connectionId;
        }
    }

    const BridgeEntry entry{AssistantConnection::kKey, command, args, uuid()};
    backup();
    if (existing) {
        // A failing remove or add raises before the record is written, leaving the old record in
        // place.
        run(removeArguments(m_profile, entry.key));
    }
    run(addArguments(m_profile, entry));
    // The client decides what it stores; what the bridge will be started with
    // is what counts for the presence check.
    const std::optional<Entry> written = current();
    require(written && *written == Entry{command, args, entry.connectionId}, messages::kClientEntryDiffers);

    // The record is written only after that check, with the values ours later compares.
    m_data.write(recordFile(), jsonData(Record{
        {"Schema", 1},
        {"Assistant", std::string(m_profile.id)},
        {"ConnectionId", entry.connectionId},
        {"Workspace", workspacePath},
        {"Executable", command},
        {"Args", args},
        {"ConfigPath", configFile().string()},
        {"At", stamp()},
    }));
    return entry.connectionId;
}

void ClientConnection::disconnect() const
{
    const std::optional<Entry> existing = current();
    // A foreign entry, or none, is left alone, with no backup and no client run.
    if (!existing || !ours(*existing, record())) {
        return;
    }
    backup();
    run(removeArguments(m_profile, AssistantConnection::kKey));
}

std::optional<std::string> ClientConnection::configuredWorkspace() const
{
    // Any failure, including a client that cannot start, reads as no configured workspace.
    try {
        const std::optional<Record> known = record();
        const std::optional<Entry> existing = current();
        if (existing && ours(*existing, known)) {
            return string(*known, "Workspace");
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool ClientConnection::responded(const BusinessStore& workspace) const noexcept
{
    const std::optional<Record> known = record();
    return known && AssistantConnection::presenceAnswers(*known, workspace);
}

} // namespace corvantile
