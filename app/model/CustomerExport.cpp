/*
 * Exports a store's customers and open reminders as one .xlsx workbook with two sheets, or as two
 * CSV files. Each table is first built as header strings plus rows of typed Cells, then written to
 * a hidden temporary file beside the target and renamed over it. A failed write removes the
 * temporary file and leaves the target as it was. Every error becomes a NativeError whose message
 * starts with "导出失败".
 */
#include "app/model/CustomerExport.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/business/BusinessStore.h"
#include "core/business/CustomerTimeline.h"
#include "core/foundation/NativeError.h"
#include "core/foundation/Digest.h"

namespace corvantile {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFailed = "导出失败";

// The kind picks the writer call; the value always travels as a string, so a number is parsed back
// when the workbook is written.
struct Cell {
    enum class Kind { text, number, date };
    Kind kind = Kind::text;
    std::string text; // the text, the number or "yyyy-MM-dd"
};

struct Table {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<Cell>> rows;
};

Cell text(std::string value)
{
    return {Cell::Kind::text, std::move(value)};
}

Cell number(int value)
{
    return {Cell::Kind::number, std::to_string(value)};
}

// An empty or malformed day stays text: a real date or nothing.
Cell day(std::string value)
{
    // Only the length and the dashes at positions 4 and 7 are checked, so a value of nine
    // characters, or one without both dashes, stays text.
    const bool real = value.size() == 10 && value[4] == '-' && value[7] == '-';
    return {real ? Cell::Kind::date : Cell::Kind::text, std::move(value)};
}

Table customerTable(const std::vector<CustomerSummary>& customers)
{
    Table table{"客户", {"客户", "文件夹", "最近动态", "未完成提醒", "已逾期提醒", "状态", "读取问题"}, {}};
    for (const auto& customer : customers) {
        table.rows.push_back({text(customer.name), text(customer.folder), day(customer.lastActivity),
            number(customer.openReminders), number(customer.overdueReminders), text(customer.stateLine),
            text(customer.problem)});
    }
    return table;
}

Table reminderTable(const std::vector<Record>& reminders, const std::string& today)
{
    Table table{"提醒", {"客户", "项目", "提醒", "负责人", "复核日", "已逾期"}, {}};
    for (const auto& reminder : reminders) {
        // Done reminders are skipped, and a reminder without "Done" counts as open.
        if (reminder.value("Done", false)) {
            continue;
        }
        const std::string due = string(reminder, "Due");
        table.rows.push_back({text(string(reminder, "Customer")), text(string(reminder, "Project")),
            text(string(reminder, "Title")), text(string(reminder, "Owner")), day(due),
            text(!due.empty() && due < today ? "是" : "否")});
    }
    return table;
}

// Columns as wide as their longest text, a wide character counting twice.
std::size_t displayWidth(const std::string& text)
{
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The UTF-8 lead byte gives the sequence length, and three- and four-byte characters count
        // as two columns. For example, "客户" is six bytes and has a width of 4.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

std::vector<double> columnWidths(const Table& table)
{
    std::vector<double> widths;
    for (std::size_t c = 0; c < table.headers.size(); ++c) {
        std::size_t widest = displayWidth(table.headers[c]);
        for (const auto& row : table.rows) {
            // Every row needs as many cells as there are headers. Dates always count as 10 because
            // they are shown as yyyy-mm-dd. The result is capped at 60 and padded by 2, so a
            // widest text of width 20 gives a column of 22.
            widest = std::max(widest, row[c].kind == Cell::Kind::date ? 10 : displayWidth(row[c].text));
        }
        widths.push_back(static_cast<double>(std::min<std::size_t>(widest, 60) + 2));
    }
    return widths;
}

void check(lxw_error error)
{
    if (error != LXW_NO_ERROR) {
        throw NativeError(std::string(kFailed) + "：" + lxw_strerror(error));
    }
}

void writeSheet(lxw_workbook* book, const Table& table, lxw_format* bold, lxw_format* date)
{
    lxw_worksheet* sheet = workbook_add_worksheet(book, table.name.c_str());
    if (!sheet) {
        throw NativeError(std::string(kFailed) + "：" + table.name);
    }
    const std::vector<double> widths = columnWidths(table);
    for (std::size_t c = 0; c < widths.size(); ++c) {
        const auto column = static_cast<lxw_col_t>(c);
        check(worksheet_set_column(sheet, column, column, widths[c], nullptr));
        check(worksheet_write_string(sheet, 0, column, table.headers[c].c_str(), bold));
    }
    // Freezes the header row so it stays visible while scrolling.
    worksheet_freeze_panes(sheet, 1, 0);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const auto row = static_cast<lxw_row_t>(r + 1);
        for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
            const Cell& cell = table.rows[r][c];
            const auto column = static_cast<lxw_col_t>(c);
            if (cell.kind == Cell::Kind::number) {
                check(worksheet_write_number(sheet, row, column, std::stod(cell.text), nullptr));
            } else if (cell.kind == Cell::Kind::date) {
                // The date is built from the year, month and day substrings at midnight. The date
                // format shows it back as yyyy-mm-dd.
                lxw_datetime when{std::stoi(cell.text.substr(0, 4)), std::stoi(cell.text.substr(5, 2)),
                    std::stoi(cell.text.substr(8, 2)), 0, 0, 0.0};
                check(worksheet_write_datetime(sheet, row, column, &when, date));
            } else if (!cell.text.empty()) {
                // Strings only: stored text never becomes a formula.
                check(worksheet_write_string(sheet, row, column, cell.text.c_str(), nullptr));
            }
        }
    }
}

// A name beside `path` for writing before the rename.
fs::path temporaryBeside(const fs::path& path)
{
    // The name starts with a dot and carries part of a fresh identifier, so two exports do not
    // collide. Staying in the target's folder keeps the rename on one filesystem.
    return path.parent_path() / ("." + path.filename().string() + "." + uuid().substr(0, 8) + ".tmp");
}

void moveInPlace(const fs::path& from, const fs::path& to)
{
    std::error_code error;
    fs::rename(from, to, error);
    if (error) {
        // The temporary file is removed and the target keeps its previous contents.
        fs::remove(from, error);
        throw NativeError(std::string(kFailed) + "：" + to.string());
    }
}

void writeWorkbook(const fs::path& path, const std::vector<Table>& tables)
{
    const fs::path temporary = temporaryBeside(path);
    lxw_workbook* book = workbook_new(temporary.c_str());
    if (!book) {
        throw NativeError(std::string(kFailed) + "：" + path.string());
    }
    try {
        lxw_format* bold = workbook_add_format(book);
        format_set_bold(bold);
        lxw_format* date = workbook_add_format(book);
        format_set_num_format(date, "yyyy-mm-dd");
        for (const auto& table : tables) {
            writeSheet(book, table, bold, date);
        }
    } catch (...) {
        workbook_close(book);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    // libxlsxwriter writes the file only when the book is closed, so this result decides whether
    // the export succeeded.
    const lxw_error closed = workbook_close(book);
    if (closed != LXW_NO_ERROR) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        check(closed);
    }
    moveInPlace(temporary, path);
}

// RFC 4180 quoting. A cell a spreadsheet would take for a formula gets a
// leading apostrophe: the text comes from files and the assistant.
std::string csvField(const Cell& cell)
{
    std::string value = cell.text;
    // Only text cells get the apostrophe; number and date cells are written as they stand.
    if (cell.kind == Cell::Kind::text && !value.empty() && std::string_view("=+-@\t\r").find(value[0]) != std::string::npos) {
        value.insert(0, "'");
    }
    // A field without a comma, quote, CR or LF stays bare. Otherwise it is wrapped in quotes with
    // inner quotes doubled, so a"b becomes "a""b".
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (char c : value) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

void writeCsv(const fs::path& path, const Table& table)
{
    // The UTF-8 byte order mark lets spreadsheet programs read the Chinese text as UTF-8.
    std::string out = "\xEF\xBB\xBF";
    auto line = [&](const std::vector<Cell>& cells) {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            out += (c ? "," : "") + csvField(cells[c]);
        }
        out += "\r\n";
    };
    std::vector<Cell> headers;
    for (const auto& header : table.headers) {
        headers.push_back(text(header));
    }
    line(headers);
    for (const auto& row : table.rows) {
        line(row);
    }
    const fs::path temporary = temporaryBeside(path);
    {
        // Binary mode keeps the "\r\n" line ends unchanged.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(out.data(), static_cast<std::streamsize>(out.size()));
        // Flushing first makes a failed write show up in the stream state before the rename.
        file.flush();
        if (!file) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw NativeError(std::string(kFailed) + "：" + path.string());
        }
    }
    moveInPlace(temporary, path);
}

} // namespace

void writeCustomerExport(const BusinessStore& store, const std::string& path, const std::string& today)
{
    const std::vector<Table> tables = {
        customerTable(customerSummaries(store, today)), reminderTable(store.actions(), today)};
    const fs::path target(path);
    std::string extension = target.extension().string();
    // The extension is lowercased, so ".XLSX" also gives a workbook. Any other extension, or none,
    // gives CSV.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (extension == ".xlsx") {
        writeWorkbook(target, tables);
        return;
    }
    writeCsv(target, tables[0]);
    // Customers go to `path` itself and reminders to a sibling file named "<stem>-提醒.csv". The
    // customer file is already in place before the reminder file is written.
    writeCsv(target.parent_path() / (target.stem().string() + "-提醒.csv"), tables[1]);
}

} // namespace corvantile
