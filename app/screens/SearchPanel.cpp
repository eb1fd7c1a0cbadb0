/*
 * Provides the history search panel: a query field whose text drives the session's HistorySearch,
 * and a list that shows the grouped hits. SearchResultsModel flattens the groups into heading rows
 * and hit rows, and SearchRowDelegate paints each kind. SearchPanel refreshes the model on every
 * text change and on every resultsChanged signal. Activating a hit either emits recordRequested
 * for a record or opens the matched file. The keys let Escape clear, Down enter the list and Enter
 * activate.
 */
#include "app/screens/SearchPanel.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/UserQuestions.h"
#include "app/model/WorkspaceSession.h"
#include "app/model/DisplayTimes.h"
#include "app/model/UserQuestions.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kPlaceholder = QStringLiteral("搜索客户、动态和档案");
const QString kResults = QStringLiteral("搜索结果");
const QString kNone = QStringLiteral("没有找到匹配的记录");
const QString kNoCustomer = QStringLiteral("未归属客户");
const QString kOpenedAtLine = QStringLiteral("已打开客户档案，匹配的内容从第 %1 行开始。");
constexpr int kPadding = 8;

QString local(const std::string& stamp)
{
    // The stored stamp is shown relative to the current UTC time through display::shortTime.
    return display::shortTime(QString::fromStdString(stamp), QDateTime::currentDateTimeUtc());
}

// UTF-16 ranges of the core map one to one onto QString positions.
QList<QTextLayout::FormatRange> marks(const QVariantList& ranges, const QFont& base)
{
    QList<QTextLayout::FormatRange> formats;
    QFont bold = base;
    bold.setBold(true);
    // Each range carries its start in x and its length in y; every match is drawn bold on the
    // highlight colour.
    for (const auto& value : ranges) {
        const QPoint range = value.toPoint();
        QTextLayout::FormatRange format;
        format.start = range.x();
        format.length = range.y();
        format.format.setFont(bold);
        format.format.setBackground(theme::highlight());
        formats << format;
    }
    return formats;
}

} // namespace

// ---- Rows ------------------------------------------------------------------------------

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractListModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

Qt::ItemFlags SearchResultsModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) {
        return Qt::NoItemFlags;
    }
    // Heading rows are enabled but not selectable, so only hit rows can be selected.
    return m_rows[static_cast<std::size_t>(index.row())].hit ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::ItemIsEnabled;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    const Row& row = m_rows[static_cast<std::size_t>(index.row())];
    // Heading rows answer only display text, accessible text and HeadingRole=true; every other
    // role is empty.
    if (!row.hit) {
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
            return row.heading;
        }
        return role == HeadingRole ? QVariant(true) : QVariant();
    }
    const SearchHit& hit = *row.hit;
    switch (role) {
    case Qt::DisplayRole:
        return QString::fromStdString(hit.title);
    case Qt::AccessibleTextRole:
        // Screen readers get the whole row as one sentence: kind, local date, title and excerpt,
        // joined by full-width commas.
        return QString::fromStdString(hit.kind) + QStringLiteral("，") + local(hit.date) + QStringLiteral("，")
            + QString::fromStdString(hit.title) + QStringLiteral("，") + QString::fromStdString(hit.excerpt);
    case HeadingRole:
        return false;
    case KindRole:
        return QString::fromStdString(hit.kind);
    case DateRole:
        return local(hit.date);
    case ExcerptRole:
        return QString::fromStdString(hit.excerpt);
    case RangesRole: {
        QVariantList ranges;
        // Core offsets and lengths are narrowed to int inside QPoint, the start/length pair that
        // marks() reads back.
        for (const auto& [offset, length] : hit.ranges) {
            ranges << QPoint(static_cast<int>(offset), static_cast<int>(length));
        }
        return ranges;
    }
    default:
        return {};
    }
}

// Example: groups A (two hits) and B (one hit) become five rows: heading A, hit, hit, heading B,
// hit. A group with an empty customer gets the unassigned heading instead.
void SearchResultsModel::update(const std::vector<HistorySearch::Group>& groups)
{
    beginResetModel();
    // Groups are copied into m_groups first, and the hit pointers point into that copy, so they
    // stay valid until the next update() replaces it.
    m_groups = groups;
    m_rows.clear();
    for (const auto& group : m_groups) {
        m_rows.push_back(Row{group.customer.isEmpty() ? kNoCustomer : group.customer, nullptr});
        for (const auto& hit : group.hits) {
            m_rows.push_back(Row{{}, &hit});
        }
    }
    endResetModel();
}

const SearchHit* SearchResultsModel::hit(int row) const
{
    // Null for rows out of range and for heading rows, which lets callers skip headings with one
    // check.
    return row >= 0 && row < rowCount() ? m_rows[static_cast<std::size_t>(row)].hit : nullptr;
}

// ---- Painting --------------------------------------------------------------------------

QSize SearchRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // With a 16-pixel font height, a heading is 16 + 2×8 = 32 pixels tall and a hit row is 2×16 +
    // 3×8 = 56.
    const QFontMetrics metrics(option.font);
    if (index.data(SearchResultsModel::HeadingRole).toBool()) {
        return QSize(0, metrics.height() + 2 * kPadding);
    }
    // No width of its own: a row takes the list's width and elides, so the
    // list never scrolls sideways.
    return QSize(0, 2 * metrics.height() + 3 * kPadding);
}

void SearchRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    // Content is inset by kPadding on all sides; the second line starts one line height plus
    // kPadding below the top, which with the two outer paddings accounts for sizeHint's three.
    const QRect area = option.rect.adjusted(kPadding, kPadding, -kPadding, -kPadding);
    const QFontMetrics metrics(option.font);
    if (index.data(SearchResultsModel::HeadingRole).toBool()) {
        QFont bold = option.font;
        bold.setBold(true);
        painter->setFont(bold);
        painter->setPen(theme::text());
        painter->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
            QFontMetrics(bold).elidedText(index.data().toString(), Qt::ElideRight, area.width()));
        painter->restore();
        return;
    }
    // Hit rows get the highlight fill when selected or focused; headings never do.
    if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus)) {
        painter->fillRect(option.rect, theme::highlight());
    }
    // First line: kind · date · title.
    const QString head = index.data(SearchResultsModel::KindRole).toString() + QStringLiteral(" · ")
        + index.data(SearchResultsModel::DateRole).toString() + QStringLiteral("  ") + index.data().toString();
    painter->setPen(theme::secondaryText());
    painter->drawText(QRect(area.left(), area.top(), area.width(), metrics.height()), Qt::AlignLeft | Qt::TextSingleLine,
        metrics.elidedText(head, Qt::ElideRight, area.width()));

    // Second line: the excerpt, line breaks shown as spaces (same length, so
    // the match ranges still fit), matches marked.
    QString excerpt = index.data(SearchResultsModel::ExcerptRole).toString();
    // Replacing one character with one keeps every index, so the match ranges still point at the
    // same text.
    for (QChar& c : excerpt) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t')) {
            c = QLatin1Char(' ');
        }
    }
    QTextLayout layout(excerpt, option.font);
    QTextOption text;
    // No wrapping: the excerpt stays one line and is cut at the area's edge by the clip rectangle
    // rather than elided, so the match formats keep their positions.
    text.setWrapMode(QTextOption::NoWrap);
    layout.setTextOption(text);
    layout.setFormats(marks(index.data(SearchResultsModel::RangesRole).toList(), option.font));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(area.width());
    }
    layout.endLayout();
    painter->setPen(theme::text());
    painter->setClipRect(area);
    layout.draw(painter, QPointF(area.left(), area.top() + metrics.height() + kPadding));
    painter->restore();
}

// ---- Panel -------------------------------------------------------------------------------

SearchPanel::SearchPanel(WorkspaceSession& session, QWidget* parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("searchPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("searchField"));
    m_field->setPlaceholderText(kPlaceholder);
    m_field->setAccessibleName(kPlaceholder);
    m_field->setStyleSheet(widgets::fieldStyle());
    // Both the field and the list are filtered, so eventFilter() sees their key presses first.
    m_field->installEventFilter(this);
    column->addWidget(m_field);

    m_rows = new SearchResultsModel(this);
    m_results = new QListView(this);
    m_results->setObjectName(QStringLiteral("searchResults"));
    m_results->setAccessibleName(kResults);
    m_results->setModel(m_rows);
    m_results->setItemDelegate(new SearchRowDelegate(m_results));
    m_results->setUniformItemSizes(false);
    m_results->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_results->setResizeMode(QListView::Adjust);
    m_results->setMinimumHeight(360);
    m_results->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_results->installEventFilter(this);
    // The list stays hidden until updateResults() has rows to show.
    m_results->hide();
    connect(m_results, &QListView::clicked, this, [this](const QModelIndex& index) { activate(index.row()); });
    column->addWidget(m_results);
    m_none = widgets::secondary(kNone, this);
    m_none->setObjectName(QStringLiteral("searchNone"));
    m_none->hide();
    column->addWidget(m_none);

    HistorySearch& search = m_session.search();
    // Every edit sets the query and redraws at once; resultsChanged redraws again when the search
    // delivers new groups.
    connect(m_field, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_session.search().setQuery(text);
        updateResults();
    });
    connect(&search, &HistorySearch::resultsChanged, this, &SearchPanel::updateResults);
}

bool SearchPanel::searching() const
{
    return m_searching;
}

void SearchPanel::focusField()
{
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

void SearchPanel::clear()
{
    m_field->clear();
    m_session.search().clear();
    updateResults();
}

void SearchPanel::activate(int row)
{
    const SearchHit* hit = m_rows->hit(row);
    if (!hit) {
        return;
    }
    const HistorySearch::Target target = m_session.search().target(*hit);
    // A record target takes precedence over a file, and a target with neither does nothing.
    if (!target.kind.isEmpty()) {
        emit recordRequested(target.kind, target.id);
    } else if (!target.file.isEmpty()) {
        // The desktop's default application takes no line: the status line
        // says where the matched block starts.
        if (m_session.app().questions().open(QUrl::fromLocalFile(target.file)) && target.line > 0) {
            m_session.app().setMessage(kOpenedAtLine.arg(target.line));
        }
    }
}

void SearchPanel::updateResults()
{
    const HistorySearch& search = m_session.search();
    // A query of only spaces counts as no search, so it shows neither results nor the empty
    // notice.
    const bool searching = !m_field->text().trimmed().isEmpty();
    m_rows->update(searching ? search.groups() : std::vector<HistorySearch::Group>{});
    // answered() must be non-empty before the empty notice shows, so it does not appear while no
    // answer exists yet.
    const bool answered = searching && !search.answered().isEmpty();
    m_results->setVisible(searching && m_rows->rowCount() > 0);
    m_none->setVisible(answered && m_rows->rowCount() == 0);
    // searchingChanged fires only when the state actually flips, not on every keystroke.
    if (searching != m_searching) {
        m_searching = searching;
        emit searchingChanged(searching);
    }
}

bool SearchPanel::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == m_field || watched == m_results) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Escape is consumed only while a search is shown; otherwise it passes on to the default
        // handling.
        if (key->key() == Qt::Key_Escape && m_searching) {
            clear();
            m_field->setFocus(Qt::OtherFocusReason);
            return true;
        }
        // Enter activates the current row; on a heading row hit() is null and activate() does
        // nothing.
        if (watched == m_results && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            activate(m_results->currentIndex().row());
            return true;
        }
        // Down from the field walks into the results.
        if (watched == m_field && key->key() == Qt::Key_Down && m_results->isVisible()) {
            m_results->setFocus(Qt::TabFocusReason);
            // Focus lands on the first hit, skipping the heading row above it.
            for (int row = 0; row < m_rows->rowCount(); ++row) {
                if (m_rows->hit(row)) {
                    m_results->setCurrentIndex(m_rows->index(row));
                    break;
                }
            }
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace corvantile
