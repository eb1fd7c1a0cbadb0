#pragma once

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableView;

namespace corvantile {

class CustomerStoryView;
class CustomersController;
class CustomerTableModel;

// The "客户" page: every customer with last activity, open and overdue
// reminders and state, a filter, the order, "导出", and a customer's story
// when a row is opened (Enter or a double click).
class CustomersView : public QWidget {
    Q_OBJECT
public:
    explicit CustomersView(CustomersController& customers, QWidget* parent = nullptr);
    ~CustomersView() override;

    QTableView* table() const { return m_table; }

private:
    QWidget* listPage();
    void openRow(int row);
    void showStory();
    void updateCount();

    CustomersController& m_customers;
    QStackedWidget* m_stack = nullptr;
    QLineEdit* m_filter = nullptr;
    QComboBox* m_sort = nullptr;
    QPushButton* m_export = nullptr;
    QLabel* m_count = nullptr;
    QTableView* m_table = nullptr;
    CustomerTableModel* m_model = nullptr;
    CustomerStoryView* m_story = nullptr;
};

} // namespace corvantile
