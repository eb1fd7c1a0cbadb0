#pragma once

#include <string>

namespace corvantile {

class BusinessStore;

// Writes the customer list (as the customer page reads it) and the open
// reminders to `path`. A name ending in ".xlsx" gets a workbook with the
// sheets "客户" and "提醒", dates as real dates and columns sized to their
// text; any other name gets comma-separated UTF-8 with a byte order mark
// (so spreadsheet programs read Chinese correctly): the customers in `path`,
// the reminders beside it in "<name>-提醒.csv". A file is written whole under
// a temporary name and then renamed, so a failed export leaves no half file.
// Any thread; raises NativeError "导出失败：<why>".
void writeCustomerExport(const BusinessStore& store, const std::string& path, const std::string& today);

} // namespace corvantile
