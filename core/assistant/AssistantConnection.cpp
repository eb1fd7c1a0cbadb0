/*
 * Keeps one MCP server entry, under m_key, in the configuration file of the home store, and a
 * record in the data store of what was written. configure installs a content-addressed copy of the
 * bridge and uses the record to decide whether an existing entry is this installation's. It
 * returns early when nothing would change; otherwise it backs up the old file, checks that the
 * file is unchanged, and writes the configuration, then the record. disconnect removes the entry
 * under the same ownership and change checks. responded and presenceAnswers match the record
 * against the workspace's presence file and a live process.
 */
#include "core/assistant/AssistantConnection.h"

#include <cerrno>
#include <csignal>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/assistant/AssistantMessages.h"
#include "core/foundation/Digest.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Stamp.h"
#include "core/foundation/SystemError.h"
#include "core/foundation/UniqueFd.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

constexpr std::uint64_t kSmallestBridge = 1025;
constexpr std::uint64_t kLargestBridge = 20971519;
constexpr std::uint64_t kRecordLimit = 524288;
constexpr std::uint64_t kPresenceLimit = 8192;
constexpr std::int64_t kTimeout = 60000;

// The bridge program's bytes; the size is checked before the whole file is read.
Bytes readBridge(const std::filesystem::path& bridge)
{
    const std::string what = bridge.string();
    UniqueFd file(::open(bridge.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        throwErrno(what);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        throwErrno(what);
    }
    if (S_ISDIR(st.st_mode)) {
        throwErrno(EISDIR, what);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is bounded before the buffer is allocated; a file outside the bounds, or one that
    // is not a regular file, such as a FIFO, is refused as incomplete.
    require(S_ISREG(st.st_mode) && size >= kSmallestBridge && size <= kLargestBridge, messages::kBridgeIncomplete);
    Bytes bytes(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(file.get(), bytes.data() + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwErrno(what);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A file that shrank or grew while it was read is not a complete program.
    char extra;
    // One more byte read must hit end of file: a file that grew leaves the loop with done == size
    // but fails here, and one that shrank leaves done short.
    require(done == size && ::read(file.get(), &extra, 1) == 0, messages::kBridgeIncomplete);
    return bytes;
}

void makeExecutable(const std::filesystem::path& program)
{
    // O_NOFOLLOW makes the open fail when the path's last part is a symbolic link, so the mode is
    // set on the file itself through its descriptor.
    UniqueFd file(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || ::fchmod(file.get(), 0700) != 0) {
        throwErrno(program.string());
    }
}

// Any exception from reading or parsing gives nullopt, so callers treat a missing or unreadable
// record as no record.
std::optional<Record> readRecord(const LocalStore& store, std::string_view relative, std::uint64_t limit) noexcept
{
    try {
        return jsonRecord(store.read(relative, limit));
    } catch (...) {
        return std::nullopt;
    }
}

// The record's EntryHash is this hash of the entry as written; any later edit of the entry changes
// it, and the entry is then no longer treated as this installation's.
std::string entryHash(const Json& entry)
{
    return sha256(jsonData(entry));
}

} // namespace

AssistantConnection::AssistantConnection(LocalStore data, const std::filesystem::path& home)
    : m_data(std::move(data)), m_home(home)
{
}

std::string AssistantConnection::configure(const std::filesystem::path& workspace, const std::filesystem::path& bridge,
    bool allowReplace) const
{
    const BusinessStore business(workspace);
    const std::string& workspacePath = business.workspace();

    const std::string command = installBridge(m_data, bridge);

    const std::string configPath = m_home.path(kConfigFile, true).string();
    std::optional<Bytes> before;
    Record config = Json::object();
    // Without a file, before stays empty, and the later check then requires the file to be still
    // absent.
    if (m_home.exists(kConfigFile)) {
        before = m_home.read(kConfigFile, kRecordLimit);
        config = jsonRecord(*before);
    }
    Json servers = Json::object();
    if (auto it = config.find("mcpServers"); it != config.end()) {
        require(it->is_object(), messages::kConfigFormat);
        servers = *it;
    }

    const std::optional<Record> record = readRecord(m_data, kRecordFile, kRecordLimit);
    const Json* existing = nullptr;
    if (auto it = servers.find(m_key); it != servers.end()) {
        existing = &*it;
        // Ownership needs a readable record, a matching hash and the same configuration path;
        // anything else raises needsConsent unless allowReplace is set.
        const bool ours = record && entryHash(*existing) == string(*record, "EntryHash") && string(*record, "ConfigPath") == configPath;
        require(ours || allowReplace, messages::kForeignEntry, NativeError::Reason::needsConsent);
    }

    // A fresh id is made on every write; it reaches the bridge through env, so that presence can
    // be matched to this entry.
    const std::string connection = uuid();
    const Json args = Json::array({"--customer-inbox-mcp", "--workspace", workspacePath});
    const Record entry{
        {"type", "stdio"},
        {"command", command},
        {"args", args},
        {"timeout", kTimeout},
        {"env", Record{{"CORVANTILE_CONNECTION_ID", connection}}},
    };

    if (existing && existing->is_object() && record) {
        auto existingCommand = existing->find("command");
        auto existingArgs = existing->find("args");
        // env and timeout are not compared, because the new id always differs; the hash check
        // covers them for the stored entry. When all of these hold, the stored id is returned and
        // nothing is written.
        const bool same = existingCommand != existing->end() && *existingCommand == command && existingArgs != existing->end()
            && *existingArgs == args && string(*record, "Workspace") == workspacePath
            && entryHash(*existing) == string(*record, "EntryHash") && isRecordID(string(*record, "ConnectionId"));
        if (same) {
            return string(*record, "ConnectionId");
        }
    }

    if (before) {
        m_data.preserve("connection-backups/" + uuid() + ".json", *before);
    }

    // Someone else may have changed the file since it was read; never overwrite
    // that. A change between this look and the rename below cannot be seen.
    const bool existsNow = m_home.exists(kConfigFile);
    // With a file, it must still exist and read back byte for byte; without one, it must still be
    // missing.
    const bool unchanged = before ? existsNow && m_home.read(kConfigFile, kRecordLimit) == *before : !existsNow;
    require(unchanged, messages::kConfigChanged);

    // Only this key is replaced; other servers and other top-level members are kept.
    servers[m_key] = entry;
    config["mcpServers"] = servers;
    m_home.write(kConfigFile, jsonData(config));

    m_data.write(kRecordFile, jsonData(Record{
        {"Schema", 1},
        {"ConnectionId", connection},
        {"Workspace", workspacePath},
        {"Executable", command},
        {"ConfigPath", configPath},
        {"EntryHash", entryHash(entry)},
        {"At", stamp()},
    }));
    return connection;
}

std::string AssistantConnection::installBridge(const LocalStore& data, const std::filesystem::path& bridge)
{
    const Bytes program = readBridge(bridge);
    const std::string command = data.preserve("bridge/" + sha256(program) + "/CorvantileBridge", program).string();
    makeExecutable(command);
    return command;
}

bool AssistantConnection::responded(const BusinessStore& workspace) const noexcept
{
    const std::optional<Record> record = readRecord(m_data, kRecordFile, kRecordLimit);
    return record && presenceAnswers(*record, workspace);
}

bool AssistantConnection::presenceAnswers(const Record& record, const BusinessStore& workspace) noexcept
{
    try {
        const std::optional<Record> presence
            = readRecord(workspace.store(), ".corvantile/customer-inbox/assistant-presence.json", kPresenceLimit);
        if (!presence || !record.is_object()) {
            return false;
        }
        if (string(record, "Workspace") != workspace.workspace() || string(*presence, "Workspace") != workspace.workspace()) {
            return false;
        }
        // The same id and executable tie the presence to this entry, so a bridge started from
        // another entry or another program copy does not count.
        if (string(record, "ConnectionId") != string(*presence, "ConnectionId")
            || string(record, "Executable") != string(*presence, "Executable")) {
            return false;
        }
        auto connected = presence->find("Connected");
        if (connected == presence->end() || !connected->is_boolean() || !connected->get<bool>()) {
            return false;
        }
        auto pid = presence->find("Pid");
        std::optional<std::int64_t> number = pid != presence->end() ? integralValue(*pid) : std::nullopt;
        // Pid 0, 1, negatives and values beyond pid_t are refused; kill with 0 or a negative pid
        // would address a process group rather than one process.
        if (!number || *number <= 1 || *number > std::numeric_limits<pid_t>::max()) {
            return false;
        }
        // Signal 0 only checks that the process exists and may be signalled; any failure,
        // including lack of permission, reads as not connected.
        return ::kill(static_cast<pid_t>(*number), 0) == 0;
    } catch (...) {
        return false;
    }
}

void AssistantConnection::disconnect() const
{
    if (!m_home.exists(kConfigFile)) {
        return;
    }
    const Bytes before = m_home.read(kConfigFile, kRecordLimit);
    Record config = jsonRecord(before);
    auto servers = config.find("mcpServers");
    if (servers == config.end() || !servers->is_object() || !servers->contains(m_key)) {
        return;
    }
    const std::optional<Record> record = readRecord(m_data, kRecordFile, kRecordLimit);
    const std::string configPath = m_home.path(kConfigFile, false).string();
    if (!record || entryHash(servers->at(m_key)) != string(*record, "EntryHash") || string(*record, "ConfigPath") != configPath) {
        return; // not ours: somebody else's connection stays
    }
    // The backup is taken first; the re-read then refuses if the file changed since it was read,
    // before anything is written.
    m_data.preserve("connection-backups/" + uuid() + ".json", before);
    require(m_home.read(kConfigFile, kRecordLimit) == before, messages::kConfigChanged);
    servers->erase(m_key);
    m_home.write(kConfigFile, jsonData(config));
}

std::string AssistantConnection::handoff(const std::string& noteID, const std::string& workspace)
{
    return "使用Corvantile客户动态连接器处理动态 " + noteID + "。目标workspace必须与工具真实返回完全一致：" + workspace
        + "。先读取原话、补充、revision，再查客户并完整读取ContextVersion；未返回或不匹配workspace时停止并提示重连，不得改用其他目录或模拟成功。"
          "区分事实、个人判断、团队意见、待办；事件日未知留空，截止日放DueDate，业务待办放OpenQuestions，仅归属阻断放Questions。"
          "提交归档方案后查询状态；需要人工判断时提交工单。不得直接改客户文件、销售阶段或发邮件，归档由用户在Corvantile确认。";
}

std::string AssistantConnection::decisionHandoff(const std::string& requestID, const std::string& workspace)
{
    return "使用Corvantile客户动态连接器读取工单 " + requestID + "。先核对工具返回workspace为 " + workspace
        + "，不一致或无工具就停止。读取当前修订号、人工意见、客户上下文；仅approved可claim_decision_request，"
          "按实际授权准备资料，结果文件只在本客户目录；用获得的leaseToken和新revision报告结果。"
          "revision_requested先按用户意见修改方案，pending等待人工。不得自动发信、改变销售阶段或伪称完成，最终由用户确认。";
}

} // namespace corvantile
