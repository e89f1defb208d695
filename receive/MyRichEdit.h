#pragma once
// The receive view of the main window: the rich log view with its context menu (copy, find with
// changing highlight colours, clearing the highlights, saving a selected hex dump, clear, select
// all).

#include "platform/richview/RichView.h"
#include "platform/window/Prompts.h"

#include <cstdint>

// What the view needs of the windows around it.
class ReceiveViewHost {
public:
    virtual ~ReceiveViewHost() = default;
    // Bytes shown or captured since the last clear (0: nothing was drained yet).
    virtual uint64_t DrainedCount() = 0;
    // The view shows hexadecimal (the right bar's "H").
    virtual bool HexShown() = 0;
    virtual void ShowStatusFor(const QString& text, int milliseconds) = 0;
    // Posts the right bar's "Clr" command.
    virtual void PostClearDisplay() = 0;
    // "Time Stamps" was switched: the view shows everything again in the new way.
    virtual void TimeStampsChanged() = 0;
    // "Plot...": the plot window opens, or comes to the front.
    virtual void ShowPlot() {}
};

enum ReceiveViewCommand {
    ID_VIEW_COPY = 103,
    ID_VIEW_CLEAR = 104,
    ID_VIEW_SELECT_ALL = 105,
    ID_VIEW_SAVE_BIN = 106,
    ID_VIEW_CLEAR_FIND = 107,
    ID_VIEW_FIND = 108,
    ID_VIEW_TIME_STAMPS = 109,
    ID_VIEW_PLOT = 110,
};

// Highlight colours of the finds, index 1 to 6 (0x00BBGGRR).
inline constexpr uint32_t FIND_COLORS[7] = {0,        0xFFB5B5, 0x7FFFFF, 0xFFFFC1,
                                            0x7FFFAA, 0xE0CEFF, 0x0000FF};

class CMyRichEdit : public RichView {
    Q_OBJECT
public:
    explicit CMyRichEdit(ReceiveViewHost& host, QWidget* parent = nullptr);

    // The items the context menu offers now, in order; empty when no menu opens.
    std::vector<MenuItem> ContextMenuItems() const;
    void OnMenuCommand(int id);

    void FindAndHighlight();
    // The find itself, for a given text; returns the number of occurrences, or -1 when a long
    // text is searched in the background (the status tells the count at the end).
    int HighlightText(const QString& needle);
    void ClearFindColor();
    void SaveSelAsBin();

    // 0: no find since the view was made or the last "Clear Find Color"; else the colour used last.
    int m_findColorIndex = 0;
    // Received bytes are shown with the time they came ("Time Stamps").
    bool m_timeStamps = false;

protected:
    void RightButtonPressed(QMouseEvent* event) override;

private:
    ReceiveViewHost& m_host;
    QTimer m_findProgress;
};
