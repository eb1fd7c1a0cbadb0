/*
 * Draws one customer's story from CustomersController::story() into a scrolling column and clears
 * and rebuilds the whole column on each storyChanged. The order is a back link, the header,
 * problems, files, reminders, the timeline, then one collapsed toggle per yearly volume. Each
 * volume's body layout is kept in m_volumeBodies under its file. Opening a toggle fills it from a
 * volume the controller has already read, or shows a reading note and calls openVolume; volumeRead
 * then reaches fillVolume with the file name. Text taken from stored records goes through
 * storedLabel.
 */
#include "app/screens/CustomerStoryView.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/model/CustomersController.h"
#include "app/model/DisplayPaths.h"
#include "app/screens/Theme.h"
#include "app/screens/Widgets.h"

namespace corvantile {

namespace {

const QString kBack = QStringLiteral("返回客户列表");
const QString kOpenFolder = QStringLiteral("打开文件夹");
const QString kWriteUpdate = QStringLiteral("写新动态");
const QString kFiles = QStringLiteral("文件");
const QString kReminders = QStringLiteral("提醒");
const QString kNoReminders = QStringLiteral("没有未完成的提醒");
const QString kTimeline = QStringLiteral("时间线");
const QString kEmptyTimeline = QStringLiteral("还没有归档的动态");
const QString kLoading = QStringLiteral("正在读取客户资料…");
const QString kReadingVolume = QStringLiteral("正在读取…");
const QString kVolume = QStringLiteral("%1 年");
const QString kArchived = QStringLiteral("归档");
const QString kNote = QStringLiteral("动态");
const QString kRequest = QStringLiteral("工单");
const QString kDue = QStringLiteral("%1 · 负责人：%2 · 复核日：%3");
const QString kOverdue = QStringLiteral("（已逾期）");

// A bold heading at the default size, shared by the files, reminders and timeline sections.
QLabel* sectionTitle(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QString kindText(const StoryEntry& entry)
{
    // Maps each entry kind to its label; a value outside the three cases gets an empty string.
    switch (entry.kind) {
    case StoryEntry::Kind::archived:
        return kArchived;
    case StoryEntry::Kind::note:
        return kNote;
    case StoryEntry::Kind::request:
        return kRequest;
    }
    return {};
}

} // namespace

CustomerStoryView::CustomerStoryView(CustomersController& customers, QWidget* parent)
    : QWidget(parent), m_customers(customers)
{
    setObjectName(QStringLiteral("customerStory"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    m_body = new QVBoxLayout(content);
    m_body->setContentsMargins(22, 18, 22, 18);
    m_body->setSpacing(10);
    scroll->setWidget(content);
    column->addWidget(scroll);

    connect(&m_customers, &CustomersController::storyChanged, this, &CustomerStoryView::redraw);
    connect(&m_customers, &CustomersController::volumeRead, this, &CustomerStoryView::fillVolume);
    // The first draw: with no story loaded yet, it shows only the back link and kLoading.
    redraw();
}

void CustomerStoryView::redraw()
{
    widgets::clearLayout(m_body);
    // The map is emptied with the rows, so fillVolume never finds a body from an earlier draw.
    m_volumeBodies.clear();
    auto* back = widgets::button(kBack, QStringLiteral("storyBack"), widgets::ButtonKind::Link, this);
    connect(back, &QPushButton::clicked, this, &CustomerStoryView::back);
    m_body->addWidget(back, 0, Qt::AlignLeft);
    // No story yet: the back link stays usable and the sections are skipped until a later
    // storyChanged.
    if (!m_customers.story()) {
        m_body->addWidget(widgets::secondary(kLoading, this));
        m_body->addStretch(1);
        return;
    }
    addHeader();
    addProblems();
    addFiles();
    addReminders();
    addTimeline();
    addVolumes();
    m_body->addStretch(1);
}

void CustomerStoryView::addHeader()
{
    const CustomerStoryData& story = *m_customers.story();
    auto* row = new QHBoxLayout;
    auto* name = widgets::storedLabel(story.name, this);
    name->setObjectName(QStringLiteral("storyName"));
    QFont font = name->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.3);
    name->setFont(font);
    row->addWidget(name, 1);
    auto* folder = widgets::button(kOpenFolder, QStringLiteral("storyFolder"), widgets::ButtonKind::Plain, this);
    // The folder button passes an empty name to openFile, while each file button passes its own
    // stored path.
    connect(folder, &QPushButton::clicked, this, [this] { m_customers.openFile(QString()); });
    row->addWidget(folder);
    auto* write = widgets::button(kWriteUpdate, QStringLiteral("writeUpdate"), widgets::ButtonKind::Primary, this);
    // Connected straight to the controller; the view keeps no state for the new update.
    connect(write, &QPushButton::clicked, &m_customers, &CustomersController::writeUpdate);
    row->addWidget(write);
    m_body->addLayout(row);
    auto* path = widgets::storedLabel(story.folder, this);
    widgets::makeSecondary(path);
    m_body->addWidget(path);
}

void CustomerStoryView::addProblems()
{
    for (const QString& problem : m_customers.story()->problems) {
        auto* label = widgets::storedLabel(problem, this);
        label->setObjectName(QStringLiteral("storyProblem"));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, theme::error());
        label->setPalette(palette);
        m_body->addWidget(label);
    }
}

void CustomerStoryView::addFiles()
{
    m_body->addWidget(sectionTitle(kFiles, this));
    auto* flow = new QVBoxLayout;
    flow->setSpacing(2);
    for (const QString& file : m_customers.story()->files) {
        // The visible text passes shownPath through buttonText while the accessible name keeps the
        // plain shownPath, and the click opens the raw stored path.
        auto* open = widgets::button(
            widgets::buttonText(shownPath(file)), QStringLiteral("storyFile"), widgets::ButtonKind::Link, this);
        open->setAccessibleName(shownPath(file));
        connect(open, &QPushButton::clicked, this, [this, file] { m_customers.openFile(file); });
        flow->addWidget(open, 0, Qt::AlignLeft);
    }
    m_body->addLayout(flow);
}

void CustomerStoryView::addReminders()
{
    const CustomerStoryData& story = *m_customers.story();
    m_body->addWidget(sectionTitle(kReminders, this));
    if (story.reminders.isEmpty()) {
        m_body->addWidget(widgets::secondary(kNoReminders, this));
    }
    for (const StoryReminder& reminder : story.reminders) {
        // kDue takes title, owner and due date in that order, e.g. "T", "O", "D" fill %1, %2, %3,
        // and an overdue reminder gets kOverdue appended.
        QString text = kDue.arg(reminder.title, reminder.owner, reminder.due);
        if (reminder.overdue) {
            text += kOverdue;
        }
        auto* tick = new QCheckBox(widgets::buttonText(text), this);
        tick->setObjectName(QStringLiteral("storyReminder"));
        tick->setAccessibleName(text);
        // Only ticking acts. Unticking calls nothing, and the box stays as the user left it until
        // the next redraw.
        connect(tick, &QCheckBox::toggled, this, [this, id = reminder.id](bool on) {
            if (on) {
                m_customers.tickReminder(id);
            }
        });
        m_body->addWidget(tick);
    }
}

QWidget* CustomerStoryView::entryCard(const StoryEntry& entry, QWidget* parent) const
{
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("storyEntry"));
    card->setStyleSheet(widgets::cardStyle(QStringLiteral("storyEntry")));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(12, 8, 12, 8);
    column->setSpacing(3);
    // The heading is day · kind, plus · status when a status is set.
    QString heading = entry.day + QStringLiteral(" · ") + kindText(entry);
    if (!entry.status.isEmpty()) {
        heading += QStringLiteral(" · ") + entry.status;
    }
    auto* top = widgets::storedLabel(heading, card);
    widgets::makeSecondary(top);
    column->addWidget(top);
    auto* summary = widgets::storedLabel(entry.summary, card);
    QFont font = summary->font();
    font.setBold(true);
    summary->setFont(font);
    column->addWidget(summary);
    QStringList facts;
    if (!entry.source.isEmpty()) {
        // A request shows its source as is, while other kinds prefix it with a label. All facts
        // present are joined into one line.
        facts << (entry.kind == StoryEntry::Kind::request ? entry.source : QStringLiteral("来源：") + entry.source);
    }
    if (!entry.project.isEmpty()) {
        facts << QStringLiteral("项目：") + entry.project;
    }
    if (!entry.contact.isEmpty()) {
        facts << QStringLiteral("联系人：") + entry.contact;
    }
    if (!facts.isEmpty()) {
        column->addWidget(widgets::storedLabel(facts.join(QStringLiteral("；")), card));
    }
    if (!entry.nextStep.isEmpty()) {
        column->addWidget(widgets::storedLabel(entry.nextStep, card));
    }
    return card;
}

void CustomerStoryView::addTimeline()
{
    const CustomerStoryData& story = *m_customers.story();
    m_body->addWidget(sectionTitle(kTimeline, this));
    if (story.timeline.isEmpty()) {
        m_body->addWidget(widgets::secondary(kEmptyTimeline, this));
    }
    for (const StoryEntry& entry : story.timeline) {
        m_body->addWidget(entryCard(entry, this));
    }
}

void CustomerStoryView::addVolumes()
{
    for (const StoryVolume& volume : m_customers.story()->volumes) {
        auto* toggle = new QToolButton(this);
        toggle->setObjectName(QStringLiteral("storyVolume"));
        toggle->setText(kVolume.arg(volume.year));
        toggle->setCheckable(true);
        toggle->setArrowType(Qt::RightArrow);
        toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        toggle->setStyleSheet(widgets::toolButtonStyle());
        m_body->addWidget(toggle, 0, Qt::AlignLeft);
        auto* holder = new QWidget(this);
        auto* body = new QVBoxLayout(holder);
        body->setContentsMargins(16, 0, 0, 0);
        // Each volume body starts hidden and empty, and is read only when its toggle is opened.
        holder->hide();
        m_body->addWidget(holder);
        // Keyed by volume file: if two volumes share a file, the later body replaces the earlier
        // one in the map.
        m_volumeBodies.insert(volume.file, body);
        connect(toggle, &QToolButton::toggled, this, [this, toggle, holder, body, file = volume.file](bool open) {
            toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
            holder->setVisible(open);
            // Work happens only while the body is empty. The reading note fills it, so reopening a
            // volume still being read asks for it only once.
            if (open && body->isEmpty()) {
                if (m_customers.volume(file)) {
                    fillVolume(file);
                } else {
                    body->addWidget(widgets::secondary(kReadingVolume, holder));
                    // The answer arrives later through volumeRead, which the constructor connects
                    // to fillVolume.
                    m_customers.openVolume(file);
                }
            }
        });
    }
}

void CustomerStoryView::fillVolume(const QString& file)
{
    // Either lookup can miss: a file with no body in this draw, or a volume not read yet. In both
    // cases the view is left as it is.
    QVBoxLayout* body = m_volumeBodies.value(file);
    const auto entries = m_customers.volume(file);
    if (!body || !entries) {
        return;
    }
    // Removes the reading note or earlier cards before the entries are drawn.
    widgets::clearLayout(body);
    // The layout's parent widget is the holder made in addVolumes, so the cards go inside the
    // collapsible part.
    QWidget* holder = body->parentWidget();
    if (entries->isEmpty()) {
        body->addWidget(widgets::secondary(kEmptyTimeline, holder));
    }
    for (const StoryEntry& entry : *entries) {
        body->addWidget(entryCard(entry, holder));
    }
}

} // namespace corvantile
