/*
 * Shows the customer list and one customer's story in a QStackedWidget: index 0 is the list page
 * with its count, export button, filter, sort and table, and index 1 is a CustomerStoryView.
 * Filter and sort changes go straight to the controller, and its rowsChanged resets the table
 * model, which reads rows() again on each query. Activating a row opens that customer and switches
 * to the story, and the story's back signal closes the customer and returns to the list.
 * setShown(true) in the constructor and setShown(false) in the destructor tell the controller
 * whether this page exists.
 */
#include "app/screens/CustomersView.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "app/model/CustomersController.h"
#include "app/screens/CustomerStoryView.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("客户");
const QString kFilterHint = QStringLiteral("筛选客户");
const QString kByActivity = QStringLiteral("按最近动态");
const QString kByOverdue = QStringLiteral("按逾期提醒");
const QString kByName = QStringLiteral("按名称");
const QString kExport = QStringLiteral("导出");
const QString kExporting = QStringLiteral("正在导出…");
const QString kLoading = QStringLiteral("正在读取客户资料…");
const QString kCount = QStringLiteral("共 %1 位客户");
const QString kFiltered = QStringLiteral("%1 / %2 位客户");
const QString kUnreadable = QStringLiteral("无法读取：%1");
const QStringList kHeaders = {QStringLiteral("客户"), QStringLiteral("文件夹"), QStringLiteral("最近动态"),
    QStringLiteral("未完成提醒"), QStringLiteral("已逾期"), QStringLiteral("状态")};

} // namespace

// The rows of the controller as a table; display text only, so stored text
// is never taken for markup.
class CustomerTableModel : public QAbstractTableModel {
public:
    explicit CustomerTableModel(CustomersController& customers, QObject* parent)
        : QAbstractTableModel(parent), m_customers(customers)
    {
    }

    // The model holds no copy of the rows, so an empty reset is enough: attached views query every
    // count and cell again from the controller.
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A flat table: only the root index has rows, and each row has no children.
        return parent.isValid() ? 0 : static_cast<int>(m_customers.rows().size());
    }
    int columnCount(const QModelIndex& parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(kHeaders.size());
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        // Only horizontal display headers are given; the vertical header is hidden by the view.
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section < kHeaders.size()) {
            return kHeaders[section];
        }
        return {};
    }

    QVariant data(const QModelIndex& index, int role) const override
    {
        // Indexes are checked against the controller's current row count, which can change between
        // resets.
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const CustomerRow& row = m_customers.rows()[index.row()];
        // Column 4 turns red once any reminder is overdue, and column 5 turns red when the row has
        // a problem.
        if (role == Qt::ForegroundRole && index.column() == 4 && row.overdueReminders > 0) {
            return theme::error();
        }
        if (role == Qt::ForegroundRole && index.column() == 5 && !row.problem.isEmpty()) {
            return theme::error();
        }
        // The two counting columns, open and overdue reminders, are right-aligned.
        if (role == Qt::TextAlignmentRole && (index.column() == 3 || index.column() == 4)) {
            return int(Qt::AlignRight | Qt::AlignVCenter);
        }
        // Display, tooltip and accessible text all get the same text; every other role gets
        // nothing.
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole) {
            return {};
        }
        switch (index.column()) {
        case 0:
            return row.name;
        case 1:
            return row.folder;
        case 2:
            return row.lastActivity;
        case 3:
            return row.openReminders;
        case 4:
            return row.overdueReminders;
        default:
            // Column 5 shows the state line, or kUnreadable with the problem when there is one.
            return row.problem.isEmpty() ? row.stateLine : kUnreadable.arg(row.problem);
        }
    }

private:
    CustomersController& m_customers;
};

CustomersView::CustomersView(CustomersController& customers, QWidget* parent) : QWidget(parent), m_customers(customers)
{
    setObjectName(QStringLiteral("customersView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    m_stack->addWidget(listPage());
    // The story view is made once and kept; it redraws itself from storyChanged each time a
    // customer is opened.
    m_story = new CustomerStoryView(customers, m_stack);
    m_stack->addWidget(m_story);
    column->addWidget(m_stack);

    connect(&m_customers, &CustomersController::rowsChanged, this, [this] {
        m_model->reset();
        updateCount();
    });
    connect(&m_customers, &CustomersController::loadingChanged, this, &CustomersView::updateCount);
    // The export button is disabled and relabelled for as long as the controller reports an export
    // running.
    connect(&m_customers, &CustomersController::exportingChanged, this, [this] {
        m_export->setEnabled(!m_customers.exporting());
        m_export->setText(m_customers.exporting() ? kExporting : kExport);
    });
    // Going back closes the customer, shows the list and returns focus to the table.
    connect(m_story, &CustomerStoryView::back, this, [this] {
        m_customers.closeCustomer();
        m_stack->setCurrentIndex(0);
        m_table->setFocus();
    });
    updateCount();
    // Called after every connection is made, so the signals that follow from it reach this view.
    m_customers.setShown(true);
}

CustomersView::~CustomersView()
{
    m_customers.setShown(false);
}

QWidget* CustomersView::listPage()
{
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(22, 18, 22, 18);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->addWidget(widgets::title(kTitle, page));
    m_count = widgets::secondary(QString(), page);
    m_count->setObjectName(QStringLiteral("customerCount"));
    top->addWidget(m_count);
    top->addStretch(1);
    m_export = widgets::button(kExport, QStringLiteral("exportCustomers"), widgets::ButtonKind::Plain, page);
    connect(m_export, &QPushButton::clicked, &m_customers, &CustomersController::exportChosen);
    top->addWidget(m_export);
    column->addLayout(top);

    auto* tools = new QHBoxLayout;
    m_filter = new QLineEdit(page);
    m_filter->setObjectName(QStringLiteral("customerFilter"));
    m_filter->setPlaceholderText(kFilterHint);
    m_filter->setAccessibleName(kFilterHint);
    m_filter->setClearButtonEnabled(true);
    m_filter->setStyleSheet(widgets::fieldStyle());
    // The field starts from the controller's filter, so a rebuilt page shows the filter already in
    // use.
    m_filter->setText(m_customers.filter());
    connect(m_filter, &QLineEdit::textChanged, &m_customers, &CustomersController::setFilter);
    tools->addWidget(m_filter, 1);
    m_sort = new QComboBox(page);
    m_sort->setObjectName(QStringLiteral("customerSort"));
    m_sort->setAccessibleName(QStringLiteral("排序"));
    m_sort->addItems({kByActivity, kByOverdue, kByName});
    // The combo index is cast directly to and from Sort, so the item order must match the enum's
    // order.
    m_sort->setCurrentIndex(static_cast<int>(m_customers.sort()));
    connect(m_sort, &QComboBox::currentIndexChanged, this,
        [this](int index) { m_customers.setSort(static_cast<CustomersController::Sort>(index)); });
    tools->addWidget(m_sort);
    column->addLayout(tools);

    // The model is parented to this view and reads m_customers for every query.
    m_model = new CustomerTableModel(m_customers, this);
    m_table = new QTableView(page);
    m_table->setObjectName(QStringLiteral("customerTable"));
    m_table->setAccessibleName(kTitle);
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideRight);
    m_table->verticalHeader()->hide();
    // Fixed row heights: 2,000 rows are laid out without measuring each one.
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_table->setColumnWidth(0, 180);
    m_table->setColumnWidth(1, 160);
    m_table->setColumnWidth(2, 96);
    m_table->setColumnWidth(3, 84);
    m_table->setColumnWidth(4, 64);
    // activated is emitted for the platform's activate gesture, such as a double-click or Enter,
    // and passes the row to openRow.
    connect(m_table, &QTableView::activated, this, [this](const QModelIndex& index) { openRow(index.row()); });
    column->addWidget(m_table, 1);
    return page;
}

void CustomersView::openRow(int row)
{
    // Rows outside the current list are ignored, so a stale index cannot open a customer.
    if (row < 0 || row >= m_customers.rows().size()) {
        return;
    }
    m_customers.openCustomer(m_customers.rows()[row].id);
    m_stack->setCurrentIndex(1);
    m_story->setFocus();
}

void CustomersView::updateCount()
{
    const auto shown = m_customers.rows().size();
    const auto all = m_customers.all().size();
    // kLoading shows only while loading with no customers at all. Otherwise, 40 of 40 shown gives
    // kCount with 40, and 12 of 40 gives kFiltered with 12 and then 40.
    if (m_customers.loading() && all == 0) {
        m_count->setText(kLoading);
    } else {
        m_count->setText(shown == all ? kCount.arg(all) : kFiltered.arg(shown).arg(all));
    }
}

} // namespace corvantile
