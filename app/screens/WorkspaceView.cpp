#include "app/screens/WorkspaceView.h"

#include <QAction>
#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/model/AppModel.h"
#include "app/model/UserQuestions.h"
#include "app/screens/Icons.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"
#include "app/screens/WorkDetailSheet.h"
#include "core/foundation/Text.h"

namespace corvantile {

namespace {

const QString kTitle = QStringLiteral("我的工作台。");
const QString kBadge = QStringLiteral("待处理");
const QString kNoWorkspace = QStringLiteral("从一个客户开始，准备你的工作区");
const QString kLocation = QStringLiteral("资料位置");
const QString kCreate = QStringLiteral("新建完整工作区");
const QString kChoose = QStringLiteral("选择已有工作区");
const QString kOpenFolder = QStringLiteral("在文件管理器打开");
const QString kPrepare = QStringLiteral("准备我的工作区");
const QString kFirstUse = QStringLiteral("首次使用可直接新建；原资料暂时不用，也可以另建独立工作区。");
const QString kInputHeading = QStringLiteral("输入新的变化");
const QString kCopyConnection = QStringLiteral("复制连接配置");
const QString kInputHint = QStringLiteral("原话保留，助手整理，你来确认。");
const QString kSaveOnly = QStringLiteral("仅保存");
const QString kSaveAndSend = QStringLiteral("保存并交给助手");
const QString kWorkList = QStringLiteral("工作清单");
const QString kMine = QStringLiteral("待我处理");
const QString kAssistant = QStringLiteral("助手处理中");
const QString kAll = QStringLiteral("全部记录");
const QString kEmpty
    = QStringLiteral("这里没有待处理事项。客户方案、判断请求和结果会集中显示，点击即可核对依据并给出意见。");
const QString kReminders = QStringLiteral("下一步与跟进提醒");
const QString kReviewDay = QStringLiteral("复核日：");
const QString kUnknownDay = QStringLiteral("待确认");
const QString kSeparator = QStringLiteral(" · ");
const QString kComplete = QStringLiteral("标记完成");
const QString kTicket = QStringLiteral("ticket");
const QString kNote = QStringLiteral("note");

QString text(const Record& record, const char* key)
{
    return QString::fromStdString(string(record, key));
}

QString status(const std::string& value)
{
    return QString::fromStdString(statusLabel(value));
}

QString cardStyle(const QString& name)
{
    return QStringLiteral("#%1 { background: white; border: 1px solid %2; border-radius: 12px; }")
        .arg(name, theme::divider().name());
}

QLabel* heading(const QString& value, QWidget* parent)
{
    auto* label = new QLabel(value, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.12);
    label->setFont(font);
    return label;
}

} // namespace

// ---- Rules ---------------------------------------------------------------------------

const QStringList& WorkspaceView::filters()
{
    static const QStringList list { kMine, kAssistant, kAll };
    return list;
}

bool WorkspaceView::passes(const QString& filter, bool ticket, const std::string& value)
{
    if (filter == kMine) {
        return ticket ? value == "pending" || value == "result_review"
                      : value == "proposed" || value == "clarify" || value == "failed";
    }
    if (filter == kAssistant) {
        return ticket ? value == "approved" || value == "processing" || value == "revision_requested"
                      : value == "saved";
    }
    return true;
}

bool WorkspaceView::done(const Record& reminder)
{
    const auto it = reminder.find("Done");
    return it != reminder.end() && it->is_boolean() && it->get<bool>();
}

QString WorkspaceView::reviewLine(const Record& reminder)
{
    const QString due = text(reminder, "Due");
    return kReviewDay + (due.isEmpty() ? kUnknownDay : due) + kSeparator + text(reminder, "Owner");
}

// ---- Row ----------------------------------------------------------------------------------

WorkRow::WorkRow(const QString& title, const QString& subtitle, const QString& statusText, int symbol, QWidget* parent)
    : QPushButton(parent)
{
    setObjectName(QStringLiteral("workRow"));
    setAccessibleName(title);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    setStyleSheet(QStringLiteral("#workRow { background: white; border: 1px solid %1; border-radius: 10px; }"
                                 "#workRow:hover { border-color: %2; }"
                                 "#workRow:pressed { background: %3; }")
                      .arg(theme::divider().name(), brand().name(), theme::content().name()));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    const qreal ratio = devicePixelRatioF();
    QPixmap pixmap = icons::symbolPixmap(static_cast<icons::Symbol>(symbol), brand(), qRound(20 * ratio));
    pixmap.setDevicePixelRatio(ratio);
    icon->setPixmap(pixmap);
    icon->setFixedSize(22, 22);
    row->addWidget(icon, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    auto* titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("rowTitle"));
    QFont font = titleLabel->font();
    font.setBold(true);
    titleLabel->setFont(font);
    titleLabel->setWordWrap(true);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // At most two lines of each text.
    titleLabel->setMaximumHeight(QFontMetrics(font).lineSpacing() * 2 + 2);
    column->addWidget(titleLabel);
    auto* subtitleLabel = widgets::secondary(subtitle, this);
    subtitleLabel->setObjectName(QStringLiteral("rowSubtitle"));
    subtitleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    subtitleLabel->setMaximumHeight(QFontMetrics(subtitleLabel->font()).lineSpacing() * 2 + 2);
    column->addWidget(subtitleLabel);
    row->addLayout(column, 1);

    auto* statusLabelWidget = new QLabel(statusText, this);
    statusLabelWidget->setObjectName(QStringLiteral("rowStatus"));
    QFont small = statusLabelWidget->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    statusLabelWidget->setFont(small);
    row->addWidget(statusLabelWidget, 0, Qt::AlignVCenter);
    auto* chevron = new QLabel(this);
    QPixmap arrow = icons::symbolPixmap(icons::Symbol::chevron, theme::secondaryText(), qRound(14 * ratio));
    arrow.setDevicePixelRatio(ratio);
    chevron->setPixmap(arrow);
    chevron->setFixedSize(14, 14);
    row->addWidget(chevron, 0, Qt::AlignVCenter);

    // The labels only show; the press belongs to the row.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
}

QSize WorkRow::sizeHint() const
{
    return layout()->sizeHint();
}

QSize WorkRow::minimumSizeHint() const
{
    return layout()->minimumSize();
}

bool WorkRow::hasHeightForWidth() const
{
    return layout()->hasHeightForWidth();
}

int WorkRow::heightForWidth(int width) const
{
    return layout()->totalHeightForWidth(width);
}

// ---- Page ---------------------------------------------------------------------------------

WorkspaceView::WorkspaceView(AppModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_filter(kMine)
{
    setObjectName(QStringLiteral("workspaceView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("workspaceScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("workspacePage"));
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, theme::content());
    page->setPalette(palette);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    column->addWidget(header());
    column->addWidget(location());
    m_firstUse = firstUse();
    column->addWidget(m_firstUse);
    column->addWidget(inputCard());
    column->addWidget(filterPicker());

    m_list = new QWidget(page);
    m_list->setObjectName(QStringLiteral("workList"));
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(8);
    column->addWidget(m_list);

    m_reminders = new QWidget(page);
    m_reminders->setObjectName(QStringLiteral("reminders"));
    m_reminderLayout = new QVBoxLayout(m_reminders);
    m_reminderLayout->setContentsMargins(0, 0, 0, 0);
    m_reminderLayout->setSpacing(10);
    column->addWidget(m_reminders);
    column->addStretch(1);
    scroll->setWidget(page);

    connect(&m_model, &AppModel::attentionCountChanged, this, &WorkspaceView::updateHeader);
    connect(&m_model, &AppModel::workspacePathChanged, this, [this] {
        updateLocation();
        updateInput();
    });
    connect(&m_model, &AppModel::connectionStatusChanged, this,
        [this] { m_connection->setText(m_model.connectionStatus()); });
    connect(&m_model, &AppModel::notesChanged, this, &WorkspaceView::rebuildList);
    connect(&m_model, &AppModel::ticketsChanged, this, &WorkspaceView::rebuildList);
    connect(&m_model, &AppModel::remindersChanged, this, &WorkspaceView::rebuildReminders);
    updateHeader();
    updateLocation();
    updateInput();
    rebuildList();
    rebuildReminders();
}

QWidget* WorkspaceView::header()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(widgets::title(kTitle, bar));
    m_badge = new QLabel(bar);
    m_badge->setObjectName(QStringLiteral("attentionBadge"));
    m_badge->setStyleSheet(
        QStringLiteral("#attentionBadge { color: %1; background: %2; border-radius: 8px;"
                       " padding: 3px 12px; font-weight: 600; }")
            .arg(brand().name(), QColor::fromRgbF(0.075f, 0.45f, 0.4f, 0.12f).name(QColor::HexArgb)));
    row->addWidget(m_badge, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return bar;
}

QWidget* WorkspaceView::location()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_path = widgets::secondary(QString(), bar);
    m_path->setObjectName(QStringLiteral("workspaceLocation"));
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_path, 1);

    auto* menuButton = new QToolButton(bar);
    menuButton->setObjectName(QStringLiteral("locationMenu"));
    menuButton->setText(kLocation);
    menuButton->setAccessibleName(kLocation);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    menuButton->setCursor(Qt::PointingHandCursor);
    menuButton->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: 1px solid %2; border-radius: 8px;"
                                             " padding: 5px 12px; background: white; }"
                                             "QToolButton::menu-indicator { image: none; }")
                                  .arg(brand().name(), theme::divider().name()));
    m_locationMenu = new QMenu(menuButton);
    m_locationMenu->setObjectName(QStringLiteral("locationMenuItems"));
    m_locationMenu->addAction(kCreate, this, [this] { m_model.createWorkspace(); });
    m_locationMenu->addAction(kChoose, this, [this] { m_model.chooseWorkspace(); });
    m_openFolder = m_locationMenu->addAction(
        kOpenFolder, this, [this] { m_model.questions().open(QUrl::fromLocalFile(m_model.workspacePath())); });
    menuButton->setMenu(m_locationMenu);
    row->addWidget(menuButton, 0, Qt::AlignVCenter);
    return bar;
}

QWidget* WorkspaceView::firstUse()
{
    auto* block = new QWidget(this);
    block->setObjectName(QStringLiteral("firstUse"));
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* prepare = new QPushButton(kPrepare, block);
    prepare->setObjectName(QStringLiteral("prepareWorkspace"));
    prepare->setCursor(Qt::PointingHandCursor);
    prepare->setStyleSheet(widgets::primaryStyle());
    connect(prepare, &QPushButton::clicked, this, [this] { m_model.createWorkspace(); });
    // A user who already keeps customer folders starts from them.
    auto* existing = widgets::button(kChoose, QStringLiteral("chooseExistingWorkspace"), widgets::ButtonKind::Plain, block);
    connect(existing, &QPushButton::clicked, this, [this] { m_model.chooseWorkspace(); });
    auto* roads = new QHBoxLayout;
    roads->setSpacing(10);
    roads->addWidget(prepare);
    roads->addWidget(existing);
    roads->addStretch(1);
    column->addLayout(roads);
    auto* note = widgets::secondary(kFirstUse, block);
    note->setObjectName(QStringLiteral("firstUseNote"));
    column->addWidget(note);
    return block;
}

QWidget* WorkspaceView::inputCard()
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("inputCard"));
    card->setStyleSheet(cardStyle(QStringLiteral("inputCard")));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 18, 16);
    column->setSpacing(12);

    auto* top = new QHBoxLayout;
    top->addWidget(heading(kInputHeading, card));
    top->addStretch(1);
    m_connection = new QPushButton(m_model.connectionStatus(), card);
    m_connection->setObjectName(QStringLiteral("connectionStatus"));
    m_connection->setFlat(true);
    m_connection->setCursor(Qt::PointingHandCursor);
    m_connection->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent;"
                                               " padding: 2px 4px; }"
                                               "QPushButton:hover { text-decoration: underline; }")
                                    .arg(brand().name()));
    QFont small = m_connection->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    m_connection->setFont(small);
    connect(m_connection, &QPushButton::clicked, this, [this] { m_model.connectAssistant(); });
    top->addWidget(m_connection);
    // For MCP assistants other than WorkBuddy: the same entry, to paste.
    auto* copy = new QPushButton(kCopyConnection, card);
    copy->setObjectName(QStringLiteral("copyConnection"));
    copy->setFlat(true);
    copy->setCursor(Qt::PointingHandCursor);
    copy->setFont(small);
    copy->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent;"
                                       " padding: 2px 4px; }"
                                       "QPushButton:hover { text-decoration: underline; }")
                            .arg(theme::secondaryText().name()));
    connect(copy, &QPushButton::clicked, this, [this] { m_model.copyConnection(); });
    top->addWidget(copy);
    column->addLayout(top);

    m_editor = new QPlainTextEdit(card);
    m_editor->setObjectName(QStringLiteral("updateInput"));
    m_editor->setAccessibleName(kInputHeading);
    m_editor->setPlaceholderText(kInputHint);
    m_editor->setMinimumHeight(125);
    m_editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; border: 1px solid %1;"
                                           " border-radius: 8px; padding: 8px; }"
                                           "QPlainTextEdit:focus { border-color: %2; }")
                                .arg(theme::divider().darker(108).name(), brand().name()));
    connect(m_editor, &QPlainTextEdit::textChanged, this, &WorkspaceView::updateInput);
    column->addWidget(m_editor);

    m_submitRow = new QWidget(card);
    m_submitRow->setObjectName(QStringLiteral("submitRow"));
    auto* bottom = new QHBoxLayout(m_submitRow);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(10);
    bottom->addWidget(widgets::secondary(kInputHint, m_submitRow), 1);
    m_save = new QPushButton(kSaveOnly, m_submitRow);
    m_save->setObjectName(QStringLiteral("saveOnly"));
    m_save->setStyleSheet(widgets::plainStyle());
    m_save->setCursor(Qt::PointingHandCursor);
    connect(m_save, &QPushButton::clicked, this, [this] { submit(false); });
    bottom->addWidget(m_save);
    m_send = new QPushButton(kSaveAndSend, m_submitRow);
    m_send->setObjectName(QStringLiteral("saveAndSend"));
    m_send->setStyleSheet(widgets::primaryStyle());
    m_send->setCursor(Qt::PointingHandCursor);
    connect(m_send, &QPushButton::clicked, this, [this] { submit(true); });
    bottom->addWidget(m_send);
    column->addWidget(m_submitRow);
    return card;
}

QWidget* WorkspaceView::filterPicker()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(heading(kWorkList, bar));

    auto* segments = new QFrame(bar);
    segments->setObjectName(QStringLiteral("workListFilter"));
    segments->setAccessibleName(kWorkList);
    segments->setStyleSheet(QStringLiteral(
        "#workListFilter { background: white; border: 1px solid %1; border-radius: 9px; }"
        "#workListFilter QPushButton { border: none; border-radius: 7px; padding: 5px 14px; background: transparent;"
        " color: %2; }"
        "#workListFilter QPushButton:checked { background: %3; color: white; }")
                                .arg(theme::divider().name(), theme::secondaryText().name(), brand().name()));
    auto* buttons = new QHBoxLayout(segments);
    buttons->setContentsMargins(3, 3, 3, 3);
    buttons->setSpacing(2);
    m_filterGroup = new QButtonGroup(this);
    m_filterGroup->setExclusive(true);
    const QStringList names { QStringLiteral("filterMine"), QStringLiteral("filterAssistant"),
        QStringLiteral("filterAll") };
    for (qsizetype i = 0; i < filters().size(); ++i) {
        auto* button = new QPushButton(filters()[i], segments);
        button->setObjectName(names[i]);
        button->setCheckable(true);
        button->setChecked(filters()[i] == m_filter);
        button->setCursor(Qt::PointingHandCursor);
        m_filterGroup->addButton(button);
        connect(button, &QPushButton::clicked, this, [this, value = filters()[i]] { setFilter(value); });
        buttons->addWidget(button);
    }
    row->addWidget(segments);
    row->addStretch(1);
    return bar;
}

void WorkspaceView::setFilter(const QString& value)
{
    if (m_filter != value) {
        m_filter = value;
        rebuildList();
    }
}

void WorkspaceView::updateHeader()
{
    m_badge->setText(kBadge + QLatin1Char(' ') + QString::number(m_model.attentionCount()));
}

void WorkspaceView::updateLocation()
{
    const bool set = !m_model.workspacePath().isEmpty();
    m_path->setText(set ? m_model.workspacePath() : kNoWorkspace);
    m_openFolder->setVisible(set);
    m_firstUse->setVisible(!set);
}

void WorkspaceView::updateInput()
{
    const bool ready = !m_editor->toPlainText().trimmed().isEmpty() && !m_model.workspacePath().isEmpty();
    m_submitRow->setEnabled(ready);
}

void WorkspaceView::submit(bool send)
{
    const QString input = m_editor->toPlainText();
    try {
        if (send) {
            m_model.sendNote(input);
        } else {
            m_model.save(input);
        }
        m_editor->clear();
    } catch (...) {
        m_model.setMessage(errorText(std::current_exception()));
    }
}

WorkDetailSheet* WorkspaceView::sheet() const
{
    return m_sheet;
}

void WorkspaceView::select(const QString& kind, const QString& id)
{
    m_selectedID = id;
    m_selectedKind = kind;
    m_showDetail = true;
    emit recordSelected(kind, id);
    // Shown without a nested event loop: a refresh meanwhile rebuilds the
    // rows, the pressed one included.
    auto* sheet = new WorkDetailSheet(m_model, kind, id, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] { closeDetail(); });
    m_sheet = sheet;
    sheet->open();
}

void WorkspaceView::rebuildList()
{
    while (QLayoutItem* item = m_listLayout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    int shown = 0;
    for (const Record& ticket : m_model.tickets()) {
        if (!passes(m_filter, true, string(ticket, "Status"))) {
            continue;
        }
        auto* row = new WorkRow(text(ticket, "Title"), text(ticket, "Customer") + kSeparator + text(ticket, "Question"),
            status(string(ticket, "Status")), static_cast<int>(icons::Symbol::checklist), m_list);
        connect(row, &QPushButton::clicked, this, [this, id = text(ticket, "Id")] { select(kTicket, id); });
        m_listLayout->addWidget(row);
        ++shown;
    }
    for (const CustomerNote& note : m_model.notes()) {
        if (!passes(m_filter, false, note.Status)) {
            continue;
        }
        auto* row = new WorkRow(QString::fromStdString(note.Text), QString::fromStdString(note.UpdatedAt),
            status(note.Status), static_cast<int>(icons::Symbol::bubble), m_list);
        connect(row, &QPushButton::clicked, this, [this, id = QString::fromStdString(note.Id)] { select(kNote, id); });
        m_listLayout->addWidget(row);
        ++shown;
    }
    if (shown == 0) {
        auto* empty = widgets::secondary(kEmpty, m_list);
        empty->setObjectName(QStringLiteral("emptyList"));
        m_listLayout->addWidget(empty);
    }
}

void WorkspaceView::rebuildReminders()
{
    while (QLayoutItem* item = m_reminderLayout->takeAt(0)) {
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    std::vector<const Record*> open;
    for (const Record& reminder : m_model.reminders()) {
        if (!done(reminder)) {
            open.push_back(&reminder);
        }
    }
    m_reminders->setVisible(!open.empty());
    if (open.empty()) {
        return;
    }
    m_reminderLayout->addWidget(heading(kReminders, m_reminders));
    auto* card = new QFrame(m_reminders);
    card->setObjectName(QStringLiteral("reminderCard"));
    card->setStyleSheet(cardStyle(QStringLiteral("reminderCard")));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 10, 18, 10);
    column->setSpacing(0);
    bool first = true;
    for (const Record* reminder : open) {
        if (!first) {
            column->addWidget(widgets::divider(card));
        }
        first = false;
        auto* item = new QWidget(card);
        item->setObjectName(QStringLiteral("reminder"));
        auto* row = new QHBoxLayout(item);
        row->setContentsMargins(0, 10, 0, 10);
        row->setSpacing(12);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(3);
        auto* what = new QLabel(text(*reminder, "Customer") + kSeparator + text(*reminder, "Title"), item);
        what->setObjectName(QStringLiteral("reminderTitle"));
        what->setWordWrap(true);
        lines->addWidget(what);
        auto* when = widgets::secondary(reviewLine(*reminder), item);
        when->setObjectName(QStringLiteral("reminderDetail"));
        lines->addWidget(when);
        row->addLayout(lines, 1);
        auto* complete = new QPushButton(kComplete, item);
        complete->setObjectName(QStringLiteral("completeReminder"));
        complete->setStyleSheet(widgets::plainStyle());
        complete->setCursor(Qt::PointingHandCursor);
        connect(complete, &QPushButton::clicked, this,
            [this, id = text(*reminder, "Id")] { m_model.completeReminder(id); });
        row->addWidget(complete, 0, Qt::AlignVCenter);
        column->addWidget(item);
    }
    m_reminderLayout->addWidget(card);
}

} // namespace corvantile
