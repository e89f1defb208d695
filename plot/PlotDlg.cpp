/*
 * Runs a window that draws the log's numbers, with a legend, a status line and export to PNG and
 * CSV. LogChanged leads to Catch, which has PlotData read one budget and comes back by a timer
 * while it is behind; the view is told at each turn, the legend less often. A CSV export also runs
 * in slices between events, with its state in m_csv. Both work on the one m_data, so an export has
 * to notice when a cleared log has voided its sample numbers.
 */
#include "plot/PlotDlg.h"

#include "platform/Files.h"

#include <QBuffer>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kCatchBytes = 4 << 20; // read per turn of the event loop while behind
constexpr int kLegendMs = 250;

QString Figure(double value) {
    return QString::number(value, 'g', 7);
}

// A CSV field: quoted when it holds a separator, a quote or a line end.
QByteArray CsvField(const std::string& text) {
    QByteArray field = QByteArray::fromStdString(text);
    if (field.contains(',') || field.contains('"') || field.contains('\n') ||
        field.contains('\r')) {
        // Inner quotes are doubled before the outer ones go on, or those would be doubled too: a"b
        // becomes "a""b".
        field.replace("\"", "\"\"");
        field = '"' + field + '"';
    }
    return field;
}

} // namespace

// The controls get their first values before their signals are connected, so no handler runs on a
// half-built window; the calls at the end do that first work instead.
CPlotDlg::CPlotDlg(PlotHost& host, QWidget* parent)
    : QWidget(parent, Qt::Window), m_host(host),
      m_data(std::make_unique<PlotData>(host.PlotFolder())) {
    setWindowTitle(QStringLiteral("Tarvo Plot"));
    // Closing deletes the object, so it has to come from new, and no pointer to it may be used
    // afterwards.
    setAttribute(Qt::WA_DeleteOnClose);

    m_follow = new QCheckBox(QStringLiteral("Follow last"), this);
    m_follow->setChecked(true);
    m_span = new QSpinBox(this);
    m_span->setRange(1, 100000000);
    m_span->setValue(1000);
    m_axis = new QComboBox(this);
    m_axis->addItem(QStringLiteral("samples"));
    m_axis->addItem(QStringLiteral("seconds"));
    m_pause = new QCheckBox(QStringLiteral("Pause"), this);
    auto* fit = new QPushButton(QStringLiteral("Fit"), this);
    auto* png = new QPushButton(QStringLiteral("PNG..."), this);
    auto* csv = new QPushButton(QStringLiteral("CSV..."), this);
    auto* csvMenu = new QMenu(csv);
    csvMenu->addAction(QStringLiteral("All data..."), this, [this] { ExportCsv(false); });
    csvMenu->addAction(QStringLiteral("Visible range..."), this, [this] { ExportCsv(true); });
    csv->setMenu(csvMenu);

    auto* bar = new QHBoxLayout;
    bar->addWidget(m_follow);
    bar->addWidget(m_span);
    bar->addWidget(m_axis);
    bar->addWidget(m_pause);
    bar->addStretch(1);
    bar->addWidget(fit);
    bar->addWidget(png);
    bar->addWidget(csv);

    m_view = new PlotView(this);
    m_legend = new QTreeWidget(this);
    m_legend->setColumnCount(4);
    m_legend->setHeaderLabels({QStringLiteral("Series"), QStringLiteral("Last"),
                               QStringLiteral("Min"), QStringLiteral("Max")});
    m_legend->setRootIsDecorated(false);
    m_legend->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    auto* split = new QSplitter(this);
    split->addWidget(m_view);
    split->addWidget(m_legend);
    split->setStretchFactor(0, 4);
    split->setStretchFactor(1, 1);

    m_status = new QLabel(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(bar);
    layout->addWidget(split, 1);
    layout->addWidget(m_status);
    resize(760, 420);

    connect(m_follow, &QCheckBox::toggled, this, &CPlotDlg::FollowChanged);
    connect(m_span, &QSpinBox::valueChanged, this, &CPlotDlg::FollowChanged);
    // SetXAxis comes first: a changed span emits valueChanged, and FollowChanged then hands the
    // view a number meant in the new unit.
    connect(m_axis, &QComboBox::currentIndexChanged, this, [this](int index) {
        m_view->SetXAxis(index == 1 ? PlotView::XAxis::Time : PlotView::XAxis::Samples);
        // The span keeps its meaning in the new unit: a thousand samples, ten seconds.
        m_span->setValue(index == 1 ? 10 : 1000);
    });
    connect(m_pause, &QCheckBox::toggled, this, [this](bool paused) {
        if (!paused) {
            LogChanged();
        }
    });
    connect(fit, &QPushButton::clicked, m_view, &PlotView::FitAll);
    connect(png, &QPushButton::clicked, this, &CPlotDlg::ExportPng);
    // The view has ended following by itself; without the blocker the box would run FollowChanged
    // and send SetFollow back to it.
    connect(m_view, &PlotView::FollowEnded, this, [this] {
        const QSignalBlocker quiet(m_follow);
        m_follow->setChecked(false);
    });
    // Texts and icons emit this too, so UpdateLegend blocks it while it writes. A row's index is
    // its series' index: the rows must not be sorted.
    connect(m_legend, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (column == 0) {
            m_view->SetShown(size_t(m_legend->indexOfTopLevelItem(item)),
                             item->checkState(0) == Qt::Checked);
        }
    });

    // The catch and CSV timers fire once, and their handlers start them again while work remains.
    // At 0 ms they still go through the event loop, so input and painting get a turn between
    // slices.
    m_catchTimer.setSingleShot(true);
    m_catchTimer.setInterval(0);
    connect(&m_catchTimer, &QTimer::timeout, this, &CPlotDlg::Catch);
    m_csvTimer.setSingleShot(true);
    m_csvTimer.setInterval(0);
    connect(&m_csvTimer, &QTimer::timeout, this, &CPlotDlg::CsvSlice);
    m_legendTimer.setSingleShot(true);
    m_legendTimer.setInterval(kLegendMs);
    connect(&m_legendTimer, &QTimer::timeout, this, &CPlotDlg::UpdateLegend);

    m_view->SetData(m_data.get());
    FollowChanged();
    LogChanged();
}

CPlotDlg::~CPlotDlg() {
    if (CsvBusy()) {
        ::close(m_csv.fd); // what was written stays; the window that could tell is gone
    }
}

void CPlotDlg::LogChanged() {
    if (m_pause->isChecked()) {
        return;
    }
    Catch();
}

// The log's size is asked anew each time, so bytes that came since the last turn count. A timer
// shot already waiting when Pause is ticked still reads one budget; only the next is withheld.
void CPlotDlg::Catch() {
    m_caughtUp = m_data->Catch(m_host.PlotLog(), m_host.PlotLogSize(), kCatchBytes);
    if (!m_caughtUp && !m_pause->isChecked()) {
        m_catchTimer.start();
    }
    m_view->DataChanged();
    // An active timer is left to run: starting it again at each turn would put the legend off as
    // long as data kept coming.
    if (!m_legendTimer.isActive()) {
        m_legendTimer.start();
    }
}

// Brings the rows in line with the series, reusing rows so that the user's ticks stay. Unblocked,
// the texts and ticks set here would come back as itemChanged and call SetShown.
void CPlotDlg::UpdateLegend() {
    const QSignalBlocker quiet(m_legend);
    for (size_t s = 0; s < m_data->SeriesCount(); ++s) {
        QTreeWidgetItem* item = m_legend->topLevelItem(int(s));
        if (item == nullptr) {
            item = new QTreeWidgetItem(m_legend);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(0, Qt::Checked);
        }
        // A name can change later, from "1" to "temp" when a header comes. The swatch is drawn
        // only then and for a new row, whose text is still empty.
        if (item->text(0) != QString::fromStdString(m_data->Name(s))) {
            item->setText(0, QString::fromStdString(m_data->Name(s)));
            QPixmap swatch(12, 12);
            swatch.fill(m_view->SeriesColor(s));
            item->setIcon(0, QIcon(swatch));
        }
        const PlotData::Stats& stats = m_data->SeriesStats(s);
        item->setText(1, stats.any ? Figure(stats.last) : QString());
        item->setText(2, stats.any ? Figure(stats.min) : QString());
        item->setText(3, stats.any ? Figure(stats.max) : QString());
    }
    // A cleared log: fewer series than rows.
    while (m_legend->topLevelItemCount() > int(m_data->SeriesCount())) {
        delete m_legend->takeTopLevelItem(m_legend->topLevelItemCount() - 1);
    }
    UpdateStatus();
}

QStringList CPlotDlg::LegendNames() const {
    QStringList names;
    for (int i = 0; i < m_legend->topLevelItemCount(); ++i) {
        names << m_legend->topLevelItem(i)->text(0);
    }
    return names;
}

void CPlotDlg::UpdateStatus() {
    QStringList parts;
    parts << QStringLiteral("%1 samples").arg(m_data->Samples());
    if (m_data->SkippedLines() > 0) {
        parts << QStringLiteral("%1 lines skipped").arg(m_data->SkippedLines());
    }
    if (m_data->Capped()) {
        parts << QStringLiteral("more than %1 series: the rest are not shown")
                     .arg(LineParser::kMaxSeries);
    }
    if (!m_data->Ok()) {
        parts << QStringLiteral("the disk is full: the plot stops here");
    }
    if (!m_caughtUp) {
        parts << QStringLiteral("reading the log...");
    }
    if (CsvBusy()) {
        parts << QStringLiteral("writing %1: %2 of %3 samples")
                     .arg(QFileInfo(m_csv.path).fileName())
                     .arg(m_csv.next)
                     .arg(m_csv.to);
    } else if (m_csv.error == ECANCELED) {
        parts << QStringLiteral("%1 not written whole: the log was cleared")
                     .arg(QFileInfo(m_csv.path).fileName());
    }
    m_status->setText(parts.join(QStringLiteral(", ")));
}

void CPlotDlg::FollowChanged() {
    m_view->SetFollow(m_follow->isChecked(), m_span->value());
}

// The place is reported before the base class handles the event, while the window is still there;
// geometry() leaves its frame out.
void CPlotDlg::closeEvent(QCloseEvent* event) {
    m_host.PlotPlaced(geometry());
    QWidget::closeEvent(event);
}

// Gives 0 or an errno value. The picture is encoded in memory first, so if that fails the file at
// path has not been emptied; save gives no errno, hence EIO.
int CPlotDlg::WritePng(const QString& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!m_view->grab().save(&buffer, "PNG")) {
        return EIO;
    }
    return WriteFileBytes(path.toStdString(), O_WRONLY | O_CREAT | O_TRUNC, bytes.constData(),
                          size_t(bytes.size()))
        .error;
}

// Writes the header and the first slice; the timer brings the rest. The result covers only the
// opening and the header: CsvSlice tells its own failures, and returning them too would show two
// messages.
int CPlotDlg::WriteCsv(const QString& path, bool visibleOnly) {
    if (CsvBusy()) {
        EndCsv(ECANCELED); // a new export replaces the one under way
    }
    const int fd = OpenUserFileForWriting(path.toStdString(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        m_csv.error = errno;
        return m_csv.error;
    }
    // The end is fixed now, so samples that come while the slices run are not written. CsvSlice
    // compares the generation to notice a cleared log.
    m_csv = CsvExport{fd, 0, m_data->Samples(), m_data->Generation(), path, 0};
    if (visibleOnly) {
        std::tie(m_csv.next, m_csv.to) = m_view->VisibleSamples();
    }
    QByteArray header = "sample,time_ms";
    for (size_t s = 0; s < m_data->SeriesCount(); ++s) {
        header += ',' + CsvField(m_data->Name(s));
    }
    header += '\n';
    if (const int error = WriteAll(fd, header.constData(), size_t(header.size())); error != 0) {
        EndCsv(error);
        return error;
    }
    CsvSlice();
    return 0;
}

// Writes up to kRows rows, then waits for its timer: for 120000 samples the slices end at 50000,
// 100000 and 120000, and the third closes the file. The generation is checked before any value is
// read, since after a reset the numbers in m_csv no longer name the same samples.
void CPlotDlg::CsvSlice() {
    if (!CsvBusy()) {
        return;
    }
    if (m_data->Generation() != m_csv.generation) {
        EndCsv(ECANCELED); // the samples it was writing are gone
        return;
    }
    constexpr uint64_t kRows = 50000; // a few tens of milliseconds
    const uint64_t end = std::min(m_csv.to, m_csv.next + kRows);
    QByteArray text;
    for (uint64_t k = m_csv.next; k < end; ++k) {
        text += QByteArray::number(qulonglong(k)) + ',';
        const double time = m_data->Times().Value(k);
        if (!std::isnan(time)) {
            text += QByteArray::number(qlonglong(time));
        }
        for (size_t s = 0; s < m_data->SeriesCount(); ++s) {
            text += ',';
            // A curve counts from its own start: with first 100, sample 150 is its value 50, and
            // sample 99 gets an empty field, which keeps the columns in line. Without the test, k
            // - first would wrap round below zero.
            const uint64_t first = m_data->First(s);
            const double value = k >= first ? m_data->Series(s).Value(k - first) : std::nan("");
            if (!std::isnan(value)) {
                text += QByteArray::number(value, 'g', 17);
            }
        }
        text += '\n';
    }
    m_csv.next = end;
    const int error = WriteAll(m_csv.fd, text.constData(), size_t(text.size()));
    if (error != 0 || m_csv.next >= m_csv.to) {
        // EndCsv comes before the message box, which runs an event loop of its own: by then the
        // timer is stopped and the file closed. The test reads m_csv.error because the close may
        // have added an error.
        EndCsv(error);
        if (m_csv.error != 0) {
            TellWriteFailed(m_csv.path, m_csv.error); // a full disk, or the close failed
        }
        return;
    }
    UpdateStatus();
    m_csvTimer.start();
}

// The first error is kept; one from close counts only if the writes went well, as a file system
// may report a failed write no sooner than here. The path stays in m_csv for the messages.
void CPlotDlg::EndCsv(int error) {
    m_csvTimer.stop();
    if (::close(m_csv.fd) != 0 && error == 0) {
        error = errno;
    }
    m_csv.fd = -1;
    m_csv.error = error;
    UpdateStatus();
}

void CPlotDlg::TellWriteFailed(const QString& path, int error) {
    QMessageBox::warning(this, QStringLiteral("Tarvo"),
                         QStringLiteral("Can't write %1, error = %2")
                             .arg(path, QString::fromStdString(FileErrorText(error))));
}

void CPlotDlg::ExportPng() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Plot as PNG"),
        QDir::current().filePath(QStringLiteral("plot.png")), QStringLiteral("PNG images (*.png)"));
    if (path.isEmpty()) {
        return;
    }
    if (const int error = WritePng(path); error != 0) {
        TellWriteFailed(path, error);
    }
}

// The range is taken after the dialog closes, so it can include samples that came while it was
// open.
void CPlotDlg::ExportCsv(bool visibleOnly) {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Save Plot Data as CSV"),
        QDir::current().filePath(QStringLiteral("plot.csv")), QStringLiteral("CSV files (*.csv)"));
    if (path.isEmpty()) {
        return;
    }
    // A failure later on, in a slice, is told there.
    if (const int error = WriteCsv(path, visibleOnly); error != 0) {
        TellWriteFailed(path, error);
    }
}
