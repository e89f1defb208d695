#pragma once
// The plot window: a window of its own beside the main one, drawing the numbers in the received
// lines since the last clear and following new ones. A bar of controls (follow the last N
// samples or seconds, x as sample number or arrival time, pause, fit, export as PNG or CSV), the
// plot, and a legend with each series' last value, minimum and maximum whose boxes hide or show
// a series. Pausing the plot leaves receiving alone; closing it too.

#include "platform/richview/RichSource.h"
#include "plot/PlotData.h"
#include "plot/PlotView.h"

#include <QTimer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QSpinBox;
class QTreeWidget;

// What the plot needs of the main window.
class PlotHost {
public:
    virtual ~PlotHost() = default;
    // The stored received bytes and how many there are now.
    virtual RichSource& PlotLog() = 0;
    virtual uint64_t PlotLogSize() = 0;
    // Where the samples' file may go (the receive log's folder).
    virtual std::string PlotFolder() = 0;
    // Where the window is as it closes (the host keeps it if the user moved or sized it).
    virtual void PlotPlaced(const QRect& geometry) = 0;
};

class CPlotDlg : public QWidget {
    Q_OBJECT
public:
    explicit CPlotDlg(PlotHost& host, QWidget* parent = nullptr);
    ~CPlotDlg() override;

    // Bytes arrived or the log was cleared: reads what is new unless paused.
    void LogChanged();

    PlotData& Data() { return *m_data; }
    PlotView& View() { return *m_view; }
    bool CaughtUp() const { return m_caughtUp; }
    // The series the legend names, in its order.
    QStringList LegendNames() const;

    // Starts writing the data, all of it or the visible range, as CSV with a header row: at
    // once for a short range, else a slice per turn of the event loop, so the window goes on
    // (the status line tells how far). errno of a failure to begin, 0 when under way.
    int WriteCsv(const QString& path, bool visibleOnly);
    bool CsvBusy() const { return m_csv.fd >= 0; }
    // How the last export ended: 0 when written whole, else errno (ECANCELED: the log was
    // cleared meanwhile).
    int CsvError() const { return m_csv.error; }
    // The plot as shown, as PNG; errno of a failure, 0 when written.
    int WritePng(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Catch();
    void UpdateLegend();
    void UpdateStatus();
    void FollowChanged();
    void ExportPng();
    void ExportCsv(bool visibleOnly);
    void CsvSlice();
    void EndCsv(int error);
    void TellWriteFailed(const QString& path, int error);

    PlotHost& m_host;
    std::unique_ptr<PlotData> m_data;
    PlotView* m_view = nullptr;
    QTreeWidget* m_legend = nullptr;
    QCheckBox* m_follow = nullptr;
    QSpinBox* m_span = nullptr;
    QComboBox* m_axis = nullptr;
    QCheckBox* m_pause = nullptr;
    QLabel* m_status = nullptr;
    QTimer m_catchTimer;  // reads on while a long log is behind
    QTimer m_legendTimer; // the legend's figures, a few times a second at most
    QTimer m_csvTimer;    // the next slice of an export
    struct CsvExport {
        int fd = -1;
        uint64_t next = 0, to = 0;
        uint64_t generation = 0; // the data's when it began (a clear makes new)
        QString path;
        int error = 0;
    } m_csv;
    bool m_caughtUp = true;
};
