#include "ResultGrid.h"

#include <QFile>
#include <algorithm>
#include <climits>

#include "batch/BatchModel.h"
#include "imaging/Path.h"

namespace {

// The header texts are fixed English, never translated.
const char* const kHeaders[ResultGrid::ColumnCount] = {"No.", "Result", "Name", "Source Path & Save Path"};

// The engine keeps paths as the file system's bytes.
QString fromNative(const std::string& bytes) { return QFile::decodeName(QByteArray::fromStdString(bytes)); }

// Where the row's result goes or went: the options of its drop may place it away from the
// source. A row that names no result (no such format) shows its source's folder.
const std::string& resultFolderOf(const pix::BatchRow& row, std::string& storage) {
    if (row.destination.empty()) return row.folder;
    storage = pix::splitPath(row.destination).folder;
    return storage;
}

}  // namespace

ResultGrid::ResultGrid(const pix::BatchModel& batch, QObject* parent)
    : QAbstractTableModel(parent), m_batch(batch), m_shownRows(batch.rows().size()) {}

int ResultGrid::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    return static_cast<int>(std::min<std::size_t>(m_shownRows + 1, INT_MAX));
}

int ResultGrid::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ResultGrid::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.column() < 0 || index.column() >= ColumnCount) return {};
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    if (index.row() == 0) return QString::fromLatin1(kHeaders[index.column()]);  // the tip shows a cut-off title whole
    const auto r = static_cast<std::size_t>(index.row() - 1);
    if (r >= m_shownRows || r >= m_batch.rows().size()) return {};
    const pix::BatchRow& row = m_batch.rows()[r];

    if (role == Qt::ToolTipRole) {
        switch (index.column()) {
        case ColResult:
            if (row.result == pix::RowResult::Fail && !row.reason.empty()) return QString::fromStdString(row.reason);
            if (row.result == pix::RowResult::Success && !row.note.empty()) return QString::fromStdString(row.note);
            return {};
        case ColName:
            // The cells are narrow; the tip shows the whole path.
            return fromNative(row.folder + row.name);
        case ColFolder:
            return fromNative(row.destination.empty() ? row.folder + row.name : row.destination);
        default:
            return {};
        }
    }
    switch (index.column()) {
    case ColNumber: return QString::number(row.number);
    case ColResult: return QString::fromLatin1(pix::resultText(row.result));
    case ColName: return fromNative(row.name);
    case ColFolder: {
        std::string storage;
        return fromNative(resultFolderOf(row, storage));
    }
    default: return {};
    }
}

Qt::ItemFlags ResultGrid::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void ResultGrid::appendRows(std::size_t count, const std::function<void()>& change) {
    if (count == 0) {
        change();
        return;
    }
    const int first = static_cast<int>(m_shownRows + 1);
    beginInsertRows({}, first, first + static_cast<int>(count) - 1);
    change();
    m_shownRows = m_batch.rows().size();
    endInsertRows();
}

void ResultGrid::rowsArrived() {
    const std::size_t now = m_batch.rows().size();
    if (now <= m_shownRows) return;
    beginInsertRows({}, static_cast<int>(m_shownRows + 1), static_cast<int>(now));
    m_shownRows = now;
    endInsertRows();
}

void ResultGrid::resetRows(const std::function<void()>& change) {
    beginResetModel();
    change();
    m_shownRows = m_batch.rows().size();
    endResetModel();
}

void ResultGrid::resultsChanged(const std::vector<std::size_t>& rows) {
    if (rows.empty()) return;
    // One notice for the span: the view repaints only what is visible of it.
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    const int top = static_cast<int>(*lo + 1), bottom = static_cast<int>(*hi + 1);
    if (top >= rowCount()) return;
    // The folder too: a finished row may name another result than at its drop (a number
    // added to keep an earlier file).
    emit dataChanged(index(top, ColResult), index(std::min(bottom, rowCount() - 1), ColFolder));
}

void ResultGrid::allResultsChanged() {
    if (rowCount() > 1) emit dataChanged(index(1, ColResult), index(rowCount() - 1, ColResult));
}
