#pragma once
// The table behind the result grid `sg`: row 0 is the header row, shown as an ordinary
// row (it scrolls and can be selected like the others); row r >= 1 is the r-th file of
// the batch model. The texts are read from the batch model when a cell is drawn, so a
// drop of ten thousand files costs one row-insertion notice, not ten thousand items.
#include <QAbstractTableModel>
#include <cstddef>
#include <functional>
#include <vector>

namespace pix {
class BatchModel;
}

class ResultGrid : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColNumber, ColResult, ColName, ColFolder, ColumnCount };

    explicit ResultGrid(const pix::BatchModel& batch, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The views must hear of a change to the batch model's rows before and after it
    // happens, so the window makes the change through these.
    void appendRows(std::size_t count, const std::function<void()>& change);
    void resetRows(const std::function<void()>& change);
    // Rows the batch model has made on its own (they arrive through deliver()) are shown:
    // until then the views do not count them.
    void rowsArrived();

    // Result cells (and where the result went) of these batch rows (indexes into
    // BatchModel::rows()) have changed.
    void resultsChanged(const std::vector<std::size_t>& rows);
    // Result cells of any row may have changed (a cancel marks all queued rows).
    void allResultsChanged();

private:
    const pix::BatchModel& m_batch;
    std::size_t m_shownRows = 0;  // batch rows the views have been told of
};
