#pragma once

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>
#include <QWidget>

#include "app/model/HistorySearch.h"

class QLabel;
class QLineEdit;

namespace corvantile {

class WorkspaceSession;

// The rows of a search: one heading row per customer, then its hits.
class SearchResultsModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        HeadingRole = Qt::UserRole + 1, // bool: a customer heading
        KindRole,
        DateRole,    // local date and time, as text
        ExcerptRole,
        RangesRole,  // QVariantList of QPoint(offset, length) in the excerpt
    };
    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void update(const std::vector<HistorySearch::Group>& groups);
    // The hit of a row; nullptr for a heading.
    const SearchHit* hit(int row) const;

private:
    struct Row {
        QString heading; // customer name on a heading row
        const SearchHit* hit = nullptr;
    };
    std::vector<HistorySearch::Group> m_groups;
    std::vector<Row> m_rows;
};

// Paints a heading or a hit: kind, date and title on the first line, the
// excerpt below with the matched words marked (the only formatting), all as
// plain text.
class SearchRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The search field above the work list and the results that replace the list
// while a query is typed. Ctrl+F (set up by the page) focuses the field;
// Escape clears the search and gives the work list back.
class SearchPanel : public QWidget {
    Q_OBJECT
public:
    SearchPanel(WorkspaceSession& session, QWidget* parent);

    QLineEdit* field() const { return m_field; }
    QListView* results() const { return m_results; }
    SearchResultsModel* rows() const { return m_rows; }
    // True while results (or the no-result line) are shown instead of the work list.
    bool searching() const;
    // Focuses the field with its text selected.
    void focusField();
    // Presses the result row `row`, as a click does.
    void activate(int row);

signals:
    // The work list is hidden (true) or shown again (false).
    void searchingChanged(bool searching);
    // A hit asks for the review sheet.
    void recordRequested(const QString& kind, const QString& id);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateResults();
    void clear();

    WorkspaceSession& m_session;
    QLineEdit* m_field = nullptr;
    QListView* m_results = nullptr;
    QLabel* m_none = nullptr;
    SearchResultsModel* m_rows = nullptr;
    bool m_searching = false;
};

} // namespace corvantile
